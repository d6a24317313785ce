/*
 * Asks the TCP/IP server's routing socket for dumps of links, addresses and routes and picks
 * single values out of the answers. A public query builds its request, sends it through a query
 * object that owns the socket and the receive buffer, and walks the datagrams message by message,
 * with find_attribute looking inside a message. Numbers in the messages are big-endian, and
 * lengths are checked before what they cover is read. Messages and attributes point into the
 * query's buffer, so they hold only until its next receive. The chosen transport is the one state
 * the queries share.
 */
#include "probe/supervisor/net_settings_rtnl.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_os_vantorius.h"

namespace {

constexpr uint32_t kHeader = 16;
constexpr uint32_t kLinkBody = 16, kAddressBody = 8, kRouteBody = 12;
constexpr uint8_t kIpv4 = 2;
constexpr uint8_t kSecondary = 0x01;

const rtnl_transport* chosen;
// Tells a transport set to null from none set: after rtnl_set_transport(nullptr) every query fails
// instead of falling back to the image's transport.
bool chosen_set;

const rtnl_transport* transport() {
  if (chosen_set) return chosen;
  return rtnl_image_transport ? rtnl_image_transport() : nullptr;
}

// Messages and attributes start on 4-byte boundaries: a length of 18 takes 20 bytes, one of 20
// stays 20.
uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

// Zeroes the whole request, so the builders need to set only the body bytes that are not 0. The
// buffer at m must hold length bytes.
void put_header(uint8_t* m, uint32_t length, uint16_t type, uint32_t process) {
  memset(m, 0, length);
  pb_be32_store(m, length);
  pb_be16_store(m + 4, type);
  pb_be16_store(m + 6, RTNL_DUMP_FLAGS);
  pb_be32_store(m + 8, 0);
  pb_be32_store(m + 12, process);
}

// One message of a datagram, with its length checked against what arrived.
struct message {
  const uint8_t* at;
  uint32_t length;
  uint16_t type() const { return pb_be16_load(at + 4); }
};

// The messages of one datagram in order; a message whose length is below its header or beyond
// the datagram ends the walk.
struct datagram {
  const uint8_t* bytes;
  uint32_t size;
  uint32_t at = 0;
  bool next(message* m) {
    // Testing size against the header first keeps the subtraction from wrapping.
    if (size < kHeader || at > size - kHeader) return false;
    uint32_t length = pb_be32_load(bytes + at);
    if (length < kHeader || length > size - at) return false;
    m->at = bytes + at;
    m->length = length;
    uint32_t step = align4(length);
    // The last message may come without its padding, so the step is clamped to the end: a message
    // of 18 bytes in a datagram of 18 ends the walk there, not at 20.
    at = step > size - at ? size : at + step;
    return true;
  }
};

// The payload of the first attribute of `type` behind the message's fixed part; null when the
// message has none (or its attributes do not fit it).
const uint8_t* find_attribute(const message& m, uint32_t fixed, uint16_t type, uint32_t* size) {
  // Callers check beforehand that the message holds its fixed part. An attribute's length counts
  // its own 4-byte header, so a length of 8 means 4 bytes of payload; below 4 the walk could stand
  // still, hence the refusal. *size is written only when the attribute is found.
  uint32_t at = kHeader + fixed;
  while (at + 4 <= m.length) {
    uint32_t length = pb_be16_load(m.at + at);
    if (length < 4 || length > m.length - at) return nullptr;
    if (pb_be16_load(m.at + at + 2) == type) {
      *size = length - 4;
      return m.at + at + 4;
    }
    at += align4(length);
  }
  return nullptr;
}

void report_error(const char* request, const message& m) {
  // The error number is the first word behind the header; a message too short to hold it is
  // reported as 0.
  int32_t number = m.length >= kHeader + 4 ? int32_t(pb_be32_load(m.at + kHeader)) : 0;
  pb_printf("RTM_%s error %d\n", request, number);
}

// One query: a socket of its own, its dump request, and the answers handed to `walk` one
// datagram at a time until walk decides (answers 1) or nothing more is queued.
struct query {
  const rtnl_transport* t = transport();
  int32_t socket = -1;
  alignas(4) uint8_t buffer[RTNL_RECEIVE_SIZE];

  // A partial send counts as a failure. The socket may be open by then, and the destructor closes
  // it on every way out of the caller.
  bool start(const uint8_t* request, uint32_t length) {
    if (!t) return false;
    socket = t->open(t->context);
    if (socket < 0) return false;
    return t->send(t->context, socket, request, length) == int32_t(length);
  }
  // The next datagram; false when nothing more came.
  bool receive(datagram* d) {
    // Each receive overwrites the buffer, which ends the use of earlier messages. A count larger
    // than the buffer is cut to the buffer's size, so the walk stays inside it.
    int32_t n = t->receive(t->context, socket, buffer, sizeof buffer);
    if (n <= 0) return false;
    *d = datagram{buffer, uint32_t(n) > sizeof buffer ? uint32_t(sizeof buffer) : uint32_t(n)};
    return true;
  }
  ~query() {
    if (t && socket >= 0) t->close(t->context, socket);
  }
  // Works before start(), since the transport is picked when the query is constructed; a transport
  // without a process function gives 0.
  uint32_t process() const { return t && t->process ? t->process(t->context) : 0; }
};

// The index is at offset 20, so callers first check that the message holds the whole link body.
int32_t link_index(const message& m) { return int32_t(pb_be32_load(m.at + kHeader + 4)); }

}  // namespace

void rtnl_set_transport(const rtnl_transport* t) {
  chosen = t;
  chosen_set = true;
}

uint32_t rtnl_link_request(uint8_t out[32], uint32_t process) {
  put_header(out, kHeader + kLinkBody, RTNL_GETLINK, process);
  out[16] = kIpv4;
  pb_be32_store(out + 28, 0xFFFFFFFFu);  // change mask
  return kHeader + kLinkBody;
}

uint32_t rtnl_address_request(uint8_t out[24], uint32_t process) {
  put_header(out, kHeader + kAddressBody, RTNL_GETADDR, process);
  out[16] = kIpv4;
  out[19] = 253;  // scope
  return kHeader + kAddressBody;
}

uint32_t rtnl_route_request(uint8_t out[28], uint32_t process) {
  put_header(out, kHeader + kRouteBody, RTNL_GETROUTE, process);
  out[16] = kIpv4;
  out[20] = 254;  // the main table
  return kHeader + kRouteBody;
}

uint32_t rtnl_prefix_mask(uint32_t prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24, 1 << 8
  // less 1 is 0xFF, and its complement is 0xFFFFFF00.
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix)) - 1);
}

int32_t rtnl_interface_index(const char* name) {
  query q;
  uint8_t request[32];
  // The request is filled while the arguments are evaluated, so it is complete when start() sends
  // it.
  if (!name || !q.start(request, rtnl_link_request(request, q.process()))) return -1;
  size_t wanted = strlen(name);
  datagram d{nullptr, 0};
  while (q.receive(&d)) {
    message m;
    while (d.next(&m)) {
      switch (m.type()) {
        case RTNL_NEWLINK: {
          if (m.length < kHeader + kLinkBody) break;
          uint32_t size = 0;
          const uint8_t* text = find_attribute(m, kLinkBody, RTNL_LINK_NAME, &size);
          if (!text) break;
          // The name may come with or without a NUL. Comparing lengths as well as bytes keeps
          // "et0" from matching "et01".
          const void* nul = memchr(text, 0, size);
          size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - text) : size;
          if (n == wanted && memcmp(text, name, n) == 0) return link_index(m);
          break;
        }
        case RTNL_DONE:
          return -1;
        case RTNL_ERROR:
          report_error("GETLINK", m);
          return -1;
        default:
          break;
      }
    }
  }
  return -1;
}

int32_t rtnl_address_attribute(int32_t index, uint16_t attribute, uint32_t* out) {
  query q;
  uint8_t request[24];
  if (!out || !q.start(request, rtnl_address_request(request, q.process()))) return -1;
  bool stored = false;
  datagram d{nullptr, 0};
  while (q.receive(&d)) {
    message m;
    while (d.next(&m)) {
      switch (m.type()) {
        case RTNL_NEWADDR: {
          if (m.length < kHeader + kAddressBody) break;
          // The interface index is the word at offset 20; addresses flagged secondary are passed
          // over, so only a primary address answers.
          if (int32_t(pb_be32_load(m.at + 20)) != index || (m.at[18] & kSecondary)) break;
          // The netmask is worked out from the prefix length in byte 17, not read from an
          // attribute. The walk then goes on to the end of the dump, so a later primary address of
          // the interface replaces the mask, and an error message still makes the query fail.
          if (attribute == RTNL_NETMASK_ATTRIBUTE) {
            *out = rtnl_prefix_mask(m.at[17]);
            stored = true;
            break;
          }
          uint32_t size = 0;
          const uint8_t* payload = find_attribute(m, kAddressBody, attribute, &size);
          // The first matching address decides: without a 4-byte attribute of this type the query
          // fails, and later addresses are not tried.
          if (!payload || size < 4) return -1;
          *out = pb_be32_load(payload);
          return 0;
        }
        case RTNL_DONE:
          return stored ? 0 : -1;
        case RTNL_ERROR:
          report_error("GETADDR", m);
          return -1;
        default:
          break;
      }
    }
  }
  // The answers may stop without a closing message; a mask already stored still counts.
  return stored ? 0 : -1;
}

int32_t rtnl_link_attribute(int32_t index, uint16_t attribute, void* buffer, uint32_t length,
                            uint32_t* copied) {
  // Cleared before anything can fail, so a caller that passes copied sees 0 after each failure.
  if (copied) *copied = 0;
  query q;
  uint8_t request[32];
  if (!q.start(request, rtnl_link_request(request, q.process()))) return -1;
  datagram d{nullptr, 0};
  while (q.receive(&d)) {
    message m;
    while (d.next(&m)) {
      if (m.type() == RTNL_DONE) return -1;
      if (m.type() == RTNL_ERROR) {
        report_error("GETLINK", m);
        return -1;
      }
      if (m.type() != RTNL_NEWLINK || m.length < kHeader + kLinkBody || link_index(m) != index)
        continue;
      uint32_t size = 0;
      const uint8_t* payload = find_attribute(m, kLinkBody, attribute, &size);
      if (!payload) continue;
      // A longer attribute is cut to the caller's length without an error; copied tells how many
      // bytes were taken.
      uint32_t n = size < length ? size : length;
      if (n && buffer) memcpy(buffer, payload, n);
      if (copied) *copied = n;
      return 0;
    }
  }
  return -1;
}

// Every message of every datagram is looked at: a dump may pack several routes into one
// datagram, and the default route need not come first.
int32_t rtnl_default_gateway(uint32_t* gateway, uint32_t* interface) {
  uint32_t g = 0, i = 0;
  if (gateway) *gateway = 0;
  if (interface) *interface = 0;
  query q;
  uint8_t request[28];
  if (!q.start(request, rtnl_route_request(request, q.process()))) return -1;
  datagram d{nullptr, 0};
  while (q.receive(&d)) {
    message m;
    while (d.next(&m)) {
      if (m.type() == RTNL_ERROR) {
        report_error("GETROUTE", m);
        return -1;
      }
      // Whatever is not a full route message ends the search, including the message that closes
      // the dump.
      if (m.type() != RTNL_NEWROUTE || m.length < kHeader + kRouteBody) return -1;
      // Byte 17 is the destination's prefix length; 0 matches every address, which makes it the
      // default route.
      if (m.at[17] != 0) continue;  // not the default route
      uint32_t size = 0;
      const uint8_t* pg = find_attribute(m, kRouteBody, RTNL_ROUTE_GATEWAY, &size);
      bool has_gateway = pg && size >= 4;
      if (has_gateway) g = pb_be32_load(pg);
      const uint8_t* pi = find_attribute(m, kRouteBody, RTNL_ROUTE_OUTPUT, &size);
      bool has_interface = pi && size >= 4;
      if (has_interface) i = pb_be32_load(pi);
      // The first default route decides. Both outputs are written even if only one attribute was
      // found, in which case the answer is -1 and the other output is 0, so callers must check the
      // result before using either.
      if (gateway) *gateway = g;
      if (interface) *interface = i;
      return has_gateway && has_interface ? 0 : -1;
    }
  }
  return -1;
}
