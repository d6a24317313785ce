// A host-only USB device on the board's link format: it answers enumeration (the descriptors
// of the controller test program) and echoes bulk OUT endpoint 2 on IN endpoint 2, with no
// board behind it.  The reference beside which bench/usb measures the board: the same bytes,
// the same link, none of the firmware.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "machine/devices/net2272/usb_wire.h"

namespace {

using namespace usbwire;

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

struct Device {
  uint8_t address = 0;
  int pending_address = -1;
  bool high_speed = true, control_in = false;
  std::deque<std::vector<uint8_t>> ep0, echo;

  std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) {
    if (type == 1)
      return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 1, 2, 3, 1};
    uint8_t lo = high_speed ? 0x00 : 64, hi = high_speed ? 2 : 0;
    if (type == 2)
      return {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
              7, 5, 0x82, 2, lo, hi, 0, 7, 5, 0x02, 2, lo, hi, 0};
    if (type == 3 && index == 0) return {4, 3, 0x09, 0x04};
    std::vector<uint8_t> s = {18, 3};
    for (char c : std::string("usbctl-") + char('0' + index)) {
      s.push_back(uint8_t(c));
      s.push_back(0);
    }
    return s;
  }

  void setup(const uint8_t* s) {
    ep0.clear();
    control_in = s[0] & 0x80;
    uint16_t length = uint16_t(s[6] | s[7] << 8);
    if (s[0] == 0x80 && s[1] == 6) {
      std::vector<uint8_t> d = descriptor(s[3], s[2]);
      if (d.size() > length) d.resize(length);
      for (size_t i = 0; i < d.size(); i += 64)
        ep0.emplace_back(d.begin() + long(i), d.begin() + long(std::min(d.size(), i + 64)));
      if (d.size() % 64 == 0 && d.size() < length) ep0.emplace_back();
    } else if (s[0] == 0 && s[1] == 5) {
      pending_address = s[2];
    }
  }

  // One reply for one request.
  uint8_t serve(const Header& h, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    out->clear();
    switch (h.kind) {
      case kVbus: case kSuspend: case kResume: case kSof:
        return kDone;
      case kReset:
        high_speed = h.argument != 0;
        address = 0;
        pending_address = -1;
        ep0.clear();
        echo.clear();
        return kDone;
      case kState:
        *out = {1, 1, uint8_t(high_speed), 0};
        return kStateReply;
      default:
        break;
    }
    if (h.address != address) return kNone;
    if (h.kind == kSetup) {
      if (in.size() != 8) return kError;
      setup(in.data());
      return kAck;
    }
    if (h.endpoint == 0) {
      if (h.kind == kOut) return kAck;
      if (!control_in) {  // the status stage of a request without data
        if (pending_address >= 0) address = uint8_t(pending_address);
        pending_address = -1;
        return kData;
      }
      if (ep0.empty()) return kNak;
      *out = ep0.front();
      ep0.pop_front();
      return kData;
    }
    if (h.endpoint != 2) return kStall;
    if (h.kind == kOut) {
      if (echo.size() >= 4096) return kNak;
      echo.push_back(in);
      return kAck;
    }
    if (echo.empty()) return kNak;
    *out = echo.front();
    echo.pop_front();
    return kData;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !strcmp(argv[1], "--help")) {
    fprintf(argc == 2 ? stdout : stderr,
            "usage: usb_echo_device PATH\nA host-only USB device on a --usb style socket at "
            "PATH (bench/usb's reference); serves hosts one after another until killed.\n");
    return argc == 2 ? 0 : 2;
  }
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener, 4)) {
    perror(argv[1]);
    return 1;
  }
  Device device;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    uint8_t header[kHeaderBytes];
    std::vector<uint8_t> in, out;
    while (read_all(fd, header, sizeof header)) {
      Header h = decode(header);
      in.resize(h.length);
      if (h.length && !read_all(fd, in.data(), h.length)) break;
      uint8_t kind = device.serve(h, in, &out);
      std::vector<uint8_t> reply(kHeaderBytes);
      encode({kind, 0, 0, 0, uint16_t(out.size())}, reply.data());
      reply.insert(reply.end(), out.begin(), out.end());
      if (write(fd, reply.data(), reply.size()) != ssize_t(reply.size())) break;
    }
    close(fd);
  }
}
