/*
 * Joins a protocol-core interface to a descriptor that carries one Ethernet frame per read or
 * write. Outgoing segments gather in the driver's frame until the last one triggers a single
 * write, while each accepted incoming frame gets its own heap buffer, released through tap_free.
 * tapAddInterface links driver and interface in both directions and must run before tapReceiveAll,
 * which uses that link.
 */
#include "tests/e2e/tcpip/tap_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kMaxFrame = 1514;  // Ethernet header and a 1500-byte payload

TapDriver* of(NetInterface* ifp) { return static_cast<TapDriver*>(ifp->userContext); }

int32_t tap_send(NetInterface* ifp, uint8_t* data, uint32_t length, int32_t last) {
  TapDriver* d = of(ifp);
  // Dropping the gathered bytes keeps them out of the next frame; 1500 held plus 600 more exceeds
  // 2048.
  if (d->frameLength + length > sizeof d->frame) {
    d->frameLength = 0;
    return TF_EMSGSIZE;
  }
  std::memcpy(d->frame + d->frameLength, data, length);
  d->frameLength += length;
  if (!last) return 0;
  ssize_t n = write(d->fd, d->frame, d->frameLength);
  d->frameLength = 0;
  if (n < 0) {
    d->writeErrors++;
    return TF_EIO;
  }
  d->framesOut++;
  tfDeviceSendComplete(ifp, 1);
  return 0;
}

int32_t tap_receive(NetInterface* ifp, uint8_t** data, uint32_t* length, NetPacket** packet) {
  TapDriver* d = of(ifp);
  static uint8_t scratch[65536];
  for (;;) {
    ssize_t n = read(d->fd, scratch, sizeof scratch);
    if (n < 0) return TF_EWOULDBLOCK;
    if (static_cast<size_t>(n) > kMaxFrame) {
      d->oversized++;
      continue;
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty read asks for
    // one byte.
    auto* b = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (!b) return TF_ENOBUFS;
    std::memcpy(b, scratch, n);
    d->framesIn++;
    *data = b;
    *length = static_cast<uint32_t>(n);
    *packet = nullptr;
    return 0;
  }
}

void tap_free(NetInterface*, void* buffer) { std::free(buffer); }

int32_t tap_physical(NetInterface* ifp, uint8_t* out) {
  std::memcpy(out, of(ifp)->mac, 6);
  return 0;
}
}  // namespace

NetInterface* tapAddInterface(TapDriver* driver, const char* name, int32_t* error) {
  NetInterface* ifp = tfNetIfAdd(name, tfLinkEthDixRegister(), nullptr, nullptr, tap_send, tap_receive,
                                 tap_free, nullptr, tap_physical, error);
  if (ifp) {
    ifp->userContext = driver;
    driver->ifp = ifp;
  }
  return ifp;
}

uint32_t tapReceiveAll(TapDriver* driver) {
  uint32_t n = 0;
  while (tfDeviceReceive(driver->ifp) != TF_EWOULDBLOCK) ++n;
  return n;
}
