// The board's USB link (--usb unix:PATH): the host side of the Net2272's bus, one host on a
// stream socket speaking the format of usb_wire.h.
//
// The helper thread only moves bytes: it cuts the host's requests out of the stream, queues
// them and raises the processor's device-input flag, and writes out the replies the processor
// thread left for it.  The processor thread carries the requests out on the chip model
// (take_input), in order, one reply each, so the chip changes only between the firmware's own
// steps.  A host that hangs up leaves the bus as it was (VBUS, address, configuration): one
// program may power and enumerate the device and the next one move data.  Hosts that connect
// meanwhile wait in the listen queue and are served in turn.
//
// The socket file is made by the board (mode 0600) and removed on every way out; a stale one
// left by a board that was killed outright is replaced, a live one is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "machine/backends/helper_thread.h"
#include "machine/devices/net2272/net2272.h"
#include "machine/devices/net2272/usb_wire.h"

namespace machine {

class UsbLink {
 public:
  explicit UsbLink(Net2272& chip) : chip_(chip) {}
  ~UsbLink() { close(); }
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;

  // Called with the board lock held, from the helper thread, when requests were queued.
  std::function<void()> on_input;

  // spec: "unix:PATH".  False with a one-line message.
  bool open(const std::string& spec, std::string* error);
  void close();
  std::string describe() const { return "unix " + path_; }

  // Processor thread, board lock held: carries out the queued requests.
  void take_input();

  // Requests queued before the helper stops reading (the host is held back, nothing dropped).
  static constexpr size_t kQueueLimit = 64;

  uint64_t hosts_served() const { return hosts_; }

 private:
  struct Request {
    usbwire::Header header;
    std::vector<uint8_t> payload;
    uint64_t host = 0;    // which host sent it (replies to a host that has gone are dropped)
    bool unplug = false;  // the host has gone
    std::string malformed;
  };
  bool bind_socket(std::string* error);
  void run();
  void read_host();
  void drop_host_locked();
  void flush_locked();
  void queue(Request request);
  void reply(uint64_t host, uint8_t kind, const uint8_t* payload = nullptr, size_t length = 0);
  void carry_out(const Request& request);

  Net2272& chip_;
  std::string spec_, path_;
  int listener_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  HelperThread helper_;
  std::mutex lock_;  // the fields below, between the helper and the processor thread
  int host_ = -1;
  uint64_t hosts_ = 0;
  std::vector<uint8_t> partial_;
  std::deque<Request> requests_;
  std::vector<uint8_t> output_;
  bool close_after_flush_ = false;
  bool cut_ = false;  // a malformed request: read no more from this host
};

// Removes the USB socket files on the board's emergency ways out (signal-safe).
void remove_usb_sockets_emergency();

}  // namespace machine
