// Frame back-ends of the Ethernet port: where the EMAC's frames go and come from.
// Specifications (the --eth option values):
//   tap:NAME          the TAP interface NAME in probe-sim's network namespace (made by it when
//                     missing and the process may; IFF_TAP | IFF_NO_PI, one frame per read and
//                     write); the PHY's link is mirrored as the interface's carrier
//   dgram:OWN,PEER    a unix datagram socket bound at path OWN that sends to path PEER, one
//                     frame per datagram: a scripted peer, or a second board whose OWN and PEER
//                     are this one's the other way round.  OWN is made by the board and removed
//                     again; a stale socket file there is replaced.  Frames to the peer queue
//                     (4096 at most) for a sender thread, which waits up to 5 s for room
//                     in the peer's socket queue before a frame counts as a send error
// Frames cross without the check sequence.  A frame shorter than 14 bytes or longer than 1518
// is dropped and counted, in either direction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "machine/backends/tap_open.h"

namespace machine {

class FrameBackend {
 public:
  static constexpr size_t kMinimumFrame = 14, kMaximumFrame = 1518;

  // Called on the back-end's helper thread with each received frame of an allowed size.  Not
  // called with the board lock held; it may take it.
  using Receiver = std::function<void(const uint8_t* frame, size_t length)>;

  struct Counters {
    uint64_t sent = 0, received = 0, runts = 0, giants = 0, send_errors = 0;
  };

  virtual ~FrameBackend() = default;
  // Opens the interface or socket and starts the helper thread; false with a one-line message.
  virtual bool open(const Receiver& receiver, std::string* error) = 0;
  // Sends one frame; never blocks (a frame the host cannot take now is dropped and counted).
  // Called with the board lock held.
  virtual void send(const uint8_t* frame, size_t length) = 0;
  // The link as the PHY has it (TAP: the carrier; otherwise nothing).
  virtual void set_carrier(bool up) { (void)up; }
  virtual void close() = 0;
  virtual std::string describe() const = 0;
  // Read on the processor thread (board lock held) for the board's status.
  Counters counters() const;

 protected:
  // Counts a frame by its size; false when it must be dropped.
  bool admit(size_t length, bool incoming);
  void count_send_error();

 private:
  std::atomic<uint64_t> sent_{0}, received_{0}, runts_{0}, giants_{0}, send_errors_{0};
};

// Parses a specification; nullptr with a message for a bad one.
std::unique_ptr<FrameBackend> make_frame_backend(const std::string& spec, std::string* error);

// Removes the socket files of every datagram back-end; async-signal-safe (every way out).
void remove_frame_sockets_emergency();

}  // namespace machine
