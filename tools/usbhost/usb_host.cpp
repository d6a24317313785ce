/*
 * Plays the USB host towards a board reached over a Unix stream socket, where a bus event, state
 * query or token is one request message answered by one reply. Link::exchange moves the messages,
 * the token methods reduce a reply to its kind, and retried() repeats a NAKed token until a
 * deadline. Packet loops build on that, control and bulk transfers build on the loops and log to
 * the capture if there is one, and enumerate() runs the standard requests in order. The link must
 * be connected first, and the control packet size must be set before longer control transfers.
 * Failures come back as a Result, with the text in most cases left in error_.
 */
#include "tools/usbhost/usb_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace usbhost {

using namespace usbwire;

// --- The link ----------------------------------------------------------------------------------

bool Link::connect(const std::string& path, std::string* error) {
  // Drops an earlier connection, so that reconnecting does not leak its descriptor.
  close();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero must fit as well; the copy below takes
  // size() + 1 bytes.
  if (path.size() >= sizeof address.sun_path) {
    *error = path + ": too long for a socket address";
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = path + ": " + strerror(errno);
    // Closed only after the message is built, since closing may change errno.
    close();
    return false;
  }
  return true;
}

void Link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// send() may take only part of the bytes, so the loop advances by what went. MSG_NOSIGNAL turns a
// closed peer into an error return; without it SIGPIPE would end the process.
bool write_all(int fd, const uint8_t* p, size_t n, std::string* error) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = std::string("the link: ") + strerror(errno);
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A stream has no message bounds, so one read may return less than asked. A return of 0 means the
// peer closed, and errno says nothing then, hence the separate message.
bool read_all(int fd, uint8_t* p, size_t n, std::string* error) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error = r == 0 ? "the board closed the link" : std::string("the link: ") + strerror(errno);
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

// Sends one request and blocks until its whole reply is in, so there is never more than one
// outstanding. The header's length is overwritten from the payload, whatever the caller set. It
// has 16 bits, so a payload must not exceed 65535 bytes.
bool Link::exchange(const Header& request, const std::vector<uint8_t>& payload, Header* reply,
                    std::vector<uint8_t>* reply_payload, std::string* error) {
  if (fd_ < 0) {
    *error = "not connected";
    return false;
  }
  std::vector<uint8_t> message(kHeaderBytes);
  Header h = request;
  h.length = uint16_t(payload.size());
  encode(h, message.data());
  message.insert(message.end(), payload.begin(), payload.end());
  if (!write_all(fd_, message.data(), message.size(), error)) return false;
  uint8_t header[kHeaderBytes];
  if (!read_all(fd_, header, sizeof header, error)) return false;
  *reply = decode(header);
  reply_payload->resize(reply->length);
  if (reply->length && !read_all(fd_, reply_payload->data(), reply->length, error)) return false;
  // Tested only after the payload has been read: the payload is the error text, and leaving it
  // unread would put the next exchange out of step.
  if (reply->kind == kError) {
    *error = "the board refused the request: " +
             std::string(reply_payload->begin(), reply_payload->end());
    return false;
  }
  return true;
}

// --- Bus events and tokens ---------------------------------------------------------------------

const char* result_name(Result r) {
  switch (r) {
    case Result::Ok: return "ok";
    case Result::Stall: return "stalled";
    case Result::NakTimeout: return "NAKed until the time-out";
    case Result::NoAnswer: return "no answer";
    case Result::LinkError: return "link failed";
    case Result::Protocol: return "protocol error";
  }
  return "?";
}

// Lets callers record the reason and return in one statement. Link errors do not pass through
// here, because exchange() has already written error_.
Result UsbHost::fail(Result r, const std::string& why) {
  error_ = why;
  return r;
}

Result UsbHost::bus_event(uint8_t kind, uint8_t argument, const std::vector<uint8_t>& payload) {
  Header reply;
  std::vector<uint8_t> data;
  if (!link_.exchange({kind, 0, 0, argument, 0}, payload, &reply, &data, &error_))
    return Result::LinkError;
  if (reply.kind != kDone) return fail(Result::Protocol, "unexpected reply to a bus event");
  return Result::Ok;
}

Result UsbHost::vbus(bool on) { return bus_event(kVbus, on ? 1 : 0); }
Result UsbHost::reset(bool high_speed) { return bus_event(kReset, high_speed ? 1 : 0); }
Result UsbHost::suspend() { return bus_event(kSuspend, 0); }
Result UsbHost::resume() { return bus_event(kResume, 0); }
// The frame number travels high byte first: 0x0123 goes out as 01 23.
Result UsbHost::start_of_frame(uint16_t frame) {
  return bus_event(kSof, 0, {uint8_t(frame >> 8), uint8_t(frame)});
}

Result UsbHost::state(BusState* s) {
  Header reply;
  std::vector<uint8_t> data;
  if (!link_.exchange({kState, 0, 0, 0, 0}, {}, &reply, &data, &error_))
    return Result::LinkError;
  // A longer reply is accepted and its extra bytes ignored. *s is written only after this check.
  if (reply.kind != kStateReply || data.size() < kStateBytes)
    return fail(Result::Protocol, "unexpected reply to a state request");
  s->attached = data[kStateAttached];
  s->vbus = data[kStateVbus];
  s->high_speed = data[kStateSpeed];
  s->suspended = data[kStateSuspended];
  return Result::Ok;
}

namespace {

// Backs off between retries: at once for a while, then sleeping up to a millisecond.
struct Retry {
  std::chrono::steady_clock::time_point deadline;
  unsigned tries = 0;
  // The steady clock keeps a change of the wall clock from stretching or cutting the wait. With 0
  // ms the first again() already refuses, so the caller's first attempt is the only one.
  explicit Retry(unsigned ms)
      : deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  bool again() {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    tries++;
    // The first 32 retries only yield. Then the pause in microseconds equals the try number: 33 at
    // try 33, 500 at try 500, and 1000 from try 1000 on.
    if (tries > 32)
      std::this_thread::sleep_for(std::chrono::microseconds(tries > 1000 ? 1000 : tries));
    else
      std::this_thread::yield();
    return true;
  }
};

}  // namespace

// Repeats a whole transfer, but only for NoAnswer; a stall or a NAK time-out goes straight back.
// The deadline is checked between attempts, so the transfer runs at least once and may end after
// the deadline.
Result UsbHost::until_answered(const std::function<Result()>& transfer) {
  Retry retry(nak_timeout_ms_);
  for (;;) {
    Result r = transfer();
    if (r != Result::NoAnswer || !retry.again()) return r;
  }
}

Result UsbHost::wait_attached(unsigned timeout_ms) {
  Retry retry(timeout_ms);
  for (;;) {
    BusState s;
    Result r = state(&s);
    if (r != Result::Ok) return r;
    if (s.attached) return Result::Ok;
    if (!retry.again()) return fail(Result::NoAnswer, "the device never attached (pull-up off)");
    // Comes on top of the pause inside again(), so the state is asked for at most about every 2
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Returns the kind of the reply, or 0 when the exchange failed and error_ is already set. The
// other token methods do the same, and their callers turn 0 into LinkError.
uint8_t UsbHost::setup_token(uint8_t address, const uint8_t setup[8]) {
  Header reply;
  std::vector<uint8_t> data;
  if (!link_.exchange({kSetup, address, 0, 0, 0}, std::vector<uint8_t>(setup, setup + 8), &reply,
                      &data, &error_))
    return 0;
  return reply.kind;
}

uint8_t UsbHost::in_token(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* data) {
  Header reply;
  if (!link_.exchange({kIn, address, endpoint, 0, 0}, {}, &reply, data, &error_)) return 0;
  return reply.kind;
}

uint8_t UsbHost::out_token(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data) {
  Header reply;
  std::vector<uint8_t> ignored;
  if (!link_.exchange({kOut, address, endpoint, 0, 0}, data, &reply, &ignored, &error_)) return 0;
  return reply.kind;
}

// A data stage or a bulk transfer in: packets until a short one (a zero-length packet
// included) or limit bytes.
Result UsbHost::read_packets(uint8_t address, uint8_t endpoint, unsigned max_packet, size_t limit,
                             std::vector<uint8_t>* data) {
  // With limit 18 and 8-byte packets, 8, 8 and 2 arrive and the short one ends the read. With
  // limit 16, two full packets reach the limit and no empty packet is awaited. On an error, data
  // keeps what came before it.
  data->clear();
  for (;;) {
    std::vector<uint8_t> packet;
    Result r = in_packet(address, endpoint, &packet);
    if (r != Result::Ok) return r;
    if (packet.size() > max_packet)
      return fail(Result::Protocol, "a packet larger than the endpoint's maximum");
    data->insert(data->end(), packet.begin(), packet.end());
    // The limit need not be a multiple of the packet size: with limit 9 and 8-byte packets, a
    // second full packet makes 16 bytes and fails here.
    if (data->size() > limit) return fail(Result::Protocol, "more data than asked for (babble)");
    if (packet.size() < max_packet || data->size() == limit) return Result::Ok;
  }
}

// A data stage or a bulk transfer out: data in packets of max_packet; *done counts what went.
Result UsbHost::write_packets(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data,
                              unsigned max_packet, size_t* done) {
  // With a maximum of 64, 130 bytes go as 64, 64 and 2. Empty data sends nothing at all.
  // max_packet must not be 0, or n would stay 0 and the loop would never advance. *done grows only
  // after an acknowledgement.
  for (*done = 0; *done < data.size();) {
    size_t n = std::min<size_t>(max_packet, data.size() - *done);
    Result r = out_packet(address, endpoint, std::vector<uint8_t>(data.begin() + long(*done),
                                                                  data.begin() + long(*done + n)));
    if (r != Result::Ok) return r;
    *done += n;
  }
  return Result::Ok;
}

// A token repeated while it is NAKed: Ok once it gets the answer wanted.
Result UsbHost::retried(uint8_t wanted, const char* token, const std::function<uint8_t()>& send) {
  // The deadline starts anew for each packet, so a long transfer may take far more than one
  // time-out in total.
  Retry retry(nak_timeout_ms_);
  for (;;) {
    uint8_t reply = send();
    if (reply == wanted) return Result::Ok;
    switch (reply) {
      case kStall: return fail(Result::Stall, "stalled");
      // Not retried here; a caller that expects silence for a while wraps the transfer in
      // until_answered().
      case kNone: return fail(Result::NoAnswer, "no answer at that address");
      case 0: return Result::LinkError;
      case kNak:
        // Counts each NAK received, the one that runs into the time-out included.
        naks_++;
        if (!retry.again()) return fail(Result::NakTimeout, "NAKed until the time-out");
        continue;
      default: return fail(Result::Protocol, std::string("unexpected reply to ") + token);
    }
  }
}

Result UsbHost::in_packet(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* data) {
  return retried(kData, "IN", [&] { return in_token(address, endpoint, data); });
}

Result UsbHost::out_packet(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data) {
  return retried(kAck, "OUT", [&] { return out_token(address, endpoint, data); });
}

// --- Transfers ---------------------------------------------------------------------------------

namespace {

// Gives the negative Linux error numbers that usbmon records carry. NoAnswer, LinkError and
// Protocol all become -71, so a capture does not tell them apart.
int32_t usbmon_status(Result r) {
  switch (r) {
    case Result::Ok: return 0;
    case Result::Stall: return -32;       // -EPIPE
    case Result::NakTimeout: return -110;  // -ETIMEDOUT
    default: return -71;                   // -EPROTO
  }
}

}  // namespace

// Runs the SETUP, data and status stages on endpoint 0. Bit 7 of the first setup byte gives the
// direction, and bytes 6 and 7 the length, low byte first: 12 00 means 18 bytes.
Result UsbHost::control(uint8_t address, const uint8_t setup[8], const std::vector<uint8_t>& out,
                        std::vector<uint8_t>* in) {
  bool is_in = setup[0] & 0x80;
  uint16_t length = uint16_t(setup[6] | setup[7] << 8);
  uint8_t ep = is_in ? 0x80 : 0x00;
  uint64_t id = pcap_ ? pcap_->submit(UsbmonPcap::kControl, address, ep, setup, out, length) : 0;
  std::vector<uint8_t> got;
  // The exits below go through here, so a submitted transfer also gets its completion in the
  // capture, and the caller gets the bytes that arrived before a failure. An OUT transfer is
  // logged as all of its bytes or none.
  auto finish = [&](Result r) {
    if (pcap_)
      pcap_->complete(id, UsbmonPcap::kControl, address, ep, usbmon_status(r), got,
                      uint32_t(is_in ? got.size() : (r == Result::Ok ? out.size() : 0)));
    if (in) *in = got;
    return r;
  };
  // SETUP is sent once and not through retried(): a NAK here lands in the default case as a
  // protocol error.
  switch (setup_token(address, setup)) {
    case kAck: break;
    case kNone: return finish(fail(Result::NoAnswer, "no answer to SETUP"));
    case 0: return finish(Result::LinkError);
    default: return finish(fail(Result::Protocol, "SETUP not acknowledged"));
  }
  Result r;
  // An IN request of length 0 has no data stage and takes the other branch, where its status stage
  // is an IN packet.
  if (is_in && length) {
    r = read_packets(address, 0, ep0_size_, length, &got);
    if (r != Result::Ok) return finish(r);
    // The status stage runs against the data direction, so data read in is closed by an empty OUT
    // packet.
    r = out_packet(address, 0, {});
  } else {
    // A request without data needs an empty out; both sizes are then 0, write_packets sends
    // nothing and only the status stage is left.
    if (out.size() != length) return finish(fail(Result::Protocol, "data is not wLength bytes"));
    size_t done = 0;
    r = write_packets(address, 0, out, ep0_size_, &done);
    if (r != Result::Ok) return finish(r);
    std::vector<uint8_t> status;
    r = in_packet(address, 0, &status);
    if (r == Result::Ok && !status.empty())
      r = fail(Result::Protocol, "the status stage carried data");
  }
  return finish(r);
}

Result UsbHost::bulk_out(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data,
                         unsigned max_packet, bool zlp) {
  if (!max_packet) return fail(Result::Protocol, "maximum packet size 0");
  uint8_t ep = endpoint & 0x0F;
  uint64_t id = pcap_ ? pcap_->submit(UsbmonPcap::kBulk, address, ep, nullptr, data,
                                      uint32_t(data.size()))
                      : 0;
  size_t done = 0;
  // With zlp, 128 bytes in 64-byte packets are followed by an empty packet, so the receiver can
  // tell that the transfer is over. 130 bytes need none, as the last packet is already short.
  Result r = write_packets(address, ep, data, max_packet, &done);
  // An empty transfer counts as ending on a whole packet: its zero-length packet is all of it.
  if (r == Result::Ok && zlp && done % max_packet == 0) r = out_packet(address, ep, {});
  if (pcap_) pcap_->complete(id, UsbmonPcap::kBulk, address, ep, usbmon_status(r), {},
                             uint32_t(done));
  return r;
}

Result UsbHost::bulk_in(uint8_t address, uint8_t endpoint, unsigned max_packet, size_t limit,
                        std::vector<uint8_t>* data) {
  if (!max_packet) return fail(Result::Protocol, "maximum packet size 0");
  // The capture wants the direction bit in the endpoint address, while the token below takes the
  // bare number.
  uint8_t ep = uint8_t(endpoint | 0x80);
  uint64_t id =
      pcap_ ? pcap_->submit(UsbmonPcap::kBulk, address, ep, nullptr, {}, uint32_t(limit)) : 0;
  Result r = read_packets(address, endpoint & 0x0F, max_packet, limit, data);
  if (pcap_) pcap_->complete(id, UsbmonPcap::kBulk, address, ep, usbmon_status(r), *data,
                             uint32_t(data->size()));
  return r;
}

// --- Enumeration -------------------------------------------------------------------------------

std::vector<uint8_t> standard::setup(uint8_t request_type, uint8_t request, uint16_t value,
                                     uint16_t index, uint16_t length) {
  // The 16-bit fields go low byte first, as USB orders them: a length of 0x0112 becomes 12 01.
  return {request_type, request, uint8_t(value), uint8_t(value >> 8),
          uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
}

namespace {

// The descriptor type sits in the high byte of the value and the index in the low one: type 3,
// index 2 gives 0x0302.
Result get_descriptor(UsbHost& host, uint8_t address, uint8_t type, uint8_t index,
                      uint16_t language, uint16_t length, std::vector<uint8_t>* out) {
  std::vector<uint8_t> s =
      standard::setup(0x80, standard::kGetDescriptor, uint16_t(type << 8 | index), language, length);
  return host.control(address, s.data(), {}, out);
}

std::string ascii_of(const std::vector<uint8_t>& d) {
  std::string s;
  // Skips the two header bytes, then stops at the descriptor's own length or at the bytes
  // received, whichever is less. An empty d ends the loop before d[0] is read. Units outside
  // printable ASCII become '?'.
  for (size_t i = 2; i + 1 < d.size() && i < d[0]; i += 2) {
    uint16_t c = uint16_t(d[i] | d[i + 1] << 8);
    s += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  return s;
}

}  // namespace

// The order is fixed: reset, first read at address 0, SET_ADDRESS, then everything else at the new
// address. *e is cleared first and on failure holds what was read until then. Missing strings are
// not a failure.
Result enumerate(UsbHost& host, bool high_speed, uint8_t address, bool configure,
                 Enumeration* e) {
  *e = Enumeration();
  e->high_speed = high_speed;
  Result r = host.reset(high_speed);
  if (r != Result::Ok) return r;
  // As Linux does: the first 8 bytes at address 0 give the control packet size.
  std::vector<uint8_t> head;
  // This read still uses the packet size the host already holds, which may be wrong for this
  // device. A packet shorter than that ends it, so only the 8 bytes up to the packet size are
  // required.
  r = get_descriptor(host, 0, standard::kDeviceDescriptor, 0, 0, 64, &head);
  if (r != Result::Ok) return r;
  if (head.size() < 8 || head[1] != standard::kDeviceDescriptor) return Result::Protocol;
  host.set_control_packet_size(head[7]);
  std::vector<uint8_t> s = standard::setup(0x00, standard::kSetAddress, address, 0, 0);
  // Sent to address 0, status stage included, as the device still listens there until that stage
  // is over.
  r = host.control(0, s.data(), {}, nullptr);
  if (r != Result::Ok) return r;
  // The set-address recovery interval: the device may take a moment to answer at its new
  // address (its firmware writes the address once the status stage is over).
  r = host.until_answered(
      [&] { return get_descriptor(host, address, standard::kDeviceDescriptor, 0, 0, 18, &e->device); });
  if (r != Result::Ok) return r;
  if (e->device.size() != 18) return Result::Protocol;
  std::vector<uint8_t> config9;
  // The 9-byte head is read only to learn the total length from bytes 2 and 3: 20 00 means 32
  // bytes. The second read then asks for the configuration with its interfaces and endpoints.
  r = get_descriptor(host, address, standard::kConfigurationDescriptor, 0, 0, 9, &config9);
  if (r != Result::Ok) return r;
  if (config9.size() < 4) return Result::Protocol;
  uint16_t total = uint16_t(config9[2] | config9[3] << 8);
  r = get_descriptor(host, address, standard::kConfigurationDescriptor, 0, 0, total,
                     &e->configuration);
  if (r != Result::Ok) return r;
  std::vector<uint8_t> languages;
  // String descriptor 0 lists language codes, and the first is used for the reads below. If it
  // cannot be read, they go ahead with the language the cleared *e holds.
  if (get_descriptor(host, address, standard::kStringDescriptor, 0, 0, 255, &languages) ==
          Result::Ok &&
      languages.size() >= 4)
    e->language = uint16_t(languages[2] | languages[3] << 8);
  // Tries indices 1 to 5 without looking at which ones the device descriptor names; an index that
  // fails is simply left out of e->strings.
  for (unsigned index = 1; index <= 5; index++) {
    std::vector<uint8_t> d;
    if (get_descriptor(host, address, standard::kStringDescriptor, uint8_t(index), e->language,
                       255, &d) == Result::Ok &&
        d.size() >= 2)
      e->strings[index] = ascii_of(d);
  }
  if (configure) {
    s = standard::setup(0x00, standard::kSetConfiguration, 1, 0, 0);
    r = host.control(address, s.data(), {}, nullptr);
  }
  // String failures do not show up here: without configure, r is still the Ok of the configuration
  // read.
  return r;
}

// The address must include the direction bit, so 0x81 and 0x01 are different endpoints. The first
// match wins, and its size is read low byte first: 00 02 gives 512. Without a match the result is
// 0, which the bulk transfers reject.
unsigned endpoint_packet_size(const std::vector<uint8_t>& c, uint8_t endpoint) {
  // Each descriptor starts with its own length. Requiring at least 2 keeps a zero length from
  // looping forever and ends the walk on malformed data.
  for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i])
    if (c[i + 1] == 5 && i + 6 < c.size() + 0 && c[i + 2] == endpoint)
      return unsigned(c[i + 4] | c[i + 5] << 8);
  return 0;
}

std::string describe(const Enumeration& e) {
  char line[256];
  std::string out;
  const std::vector<uint8_t>& d = e.device;
  if (d.size() == 18) {
    snprintf(line, sizeof line,
             "device: bLength %u bDescriptorType %u bcdUSB %04x bDeviceClass %u "
             "bDeviceSubClass %u bDeviceProtocol %u bMaxPacketSize0 %u idVendor 0x%04x "
             "idProduct 0x%04x bcdDevice %04x iManufacturer %u iProduct %u iSerialNumber %u "
             "bNumConfigurations %u\n",
             d[0], d[1], d[2] | d[3] << 8, d[4], d[5], d[6], d[7], d[8] | d[9] << 8,
             d[10] | d[11] << 8, d[12] | d[13] << 8, d[14], d[15], d[16], d[17]);
    out += line;
  }
  const std::vector<uint8_t>& c = e.configuration;
  // The same walk by descriptor length. A known type is decoded only if the bytes it prints were
  // received; otherwise it falls through to the generic line, so a truncated tail is still shown
  // without reading past the end.
  for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] == 2 && i + 8 < c.size()) {
      snprintf(line, sizeof line,
               "configuration: wTotalLength %u bNumInterfaces %u bConfigurationValue %u "
               "iConfiguration %u bmAttributes 0x%02x bMaxPower %u\n",
               c[i + 2] | c[i + 3] << 8, c[i + 4], c[i + 5], c[i + 6], c[i + 7], c[i + 8]);
    } else if (c[i + 1] == 4 && i + 8 < c.size()) {
      snprintf(line, sizeof line,
               "  interface: bInterfaceNumber %u bAlternateSetting %u bNumEndpoints %u "
               "bInterfaceClass 0x%02x bInterfaceSubClass 0x%02x bInterfaceProtocol 0x%02x "
               "iInterface %u\n",
               c[i + 2], c[i + 3], c[i + 4], c[i + 5], c[i + 6], c[i + 7], c[i + 8]);
    } else if (c[i + 1] == 5 && i + 6 < c.size()) {
      snprintf(line, sizeof line,
               "    endpoint: bEndpointAddress 0x%02x bmAttributes 0x%02x wMaxPacketSize %u "
               "bInterval %u\n",
               c[i + 2], c[i + 3], c[i + 4] | c[i + 5] << 8, c[i + 6]);
    } else {
      snprintf(line, sizeof line, "  descriptor type %u, %u bytes\n", c[i + 1], c[i]);
    }
    out += line;
  }
  for (const auto& [index, text] : e.strings) {
    snprintf(line, sizeof line, "string %u: \"%s\"\n", index, text.c_str());
    out += line;
  }
  return out;
}

}  // namespace usbhost
