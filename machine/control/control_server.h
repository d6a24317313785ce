// The board's control socket (--control unix:PATH): a stream socket of line commands.
//
// One client is served at a time; the next one waits in the listen queue until the first has
// gone, then is served in turn.  The helper thread only moves bytes: it reads lines into a
// queue, raises the processor's device-input flag, and writes out the reply lines the
// processor thread left for it.  The lines themselves are carried out on the processor thread
// (serve()), in order, through the registry's handlers; a handler that waits (for a frame, say)
// holds back the later lines of its client until it answers, or until its client goes.
//
// The socket file is made by the board and removed on every way out (remove_control_sockets_
// emergency() is called where the pty links are removed); a stale socket left by a board that
// was killed outright is replaced, a live one is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "machine/backends/helper_thread.h"
#include "machine/control/control_registry.h"

namespace machine {

class ControlServer {
 public:
  explicit ControlServer(ControlRegistry& registry) : registry_(registry) {}
  ~ControlServer() { close(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Called with the board lock held, from any thread, when there is work for serve().
  std::function<void()> work_arrived;

  // spec: "unix:PATH".  Makes the socket and starts the helper; false with a one-line message.
  bool open(const std::string& spec, std::string* error);
  // Stops the helper and removes the socket file.  Idempotent.
  void close();
  // "unix PATH", for the board's start-up banner.
  std::string describe() const { return "unix " + path_; }

  // Processor thread, board lock held: carries out the queued lines and asks a waiting
  // command again.
  void serve();
  // On the board's way out (any thread but a signal handler): writes what replies the socket
  // takes at once, so that the command that ended the board is answered.
  void send_last_replies();
  // Board lock held: something a waiting command may be waiting for has happened.
  void news() {
    if (work_arrived) work_arrived();
  }

  // Lines queued and not yet carried out before the helper stops reading (the client is held
  // back, nothing is dropped), and reply bytes kept for a client that does not read.
  static constexpr size_t kQueueLimit = 64;
  static constexpr size_t kOutputLimit = 1 << 20;

 private:
  struct Request {
    uint64_t client;
    std::string line;
    bool too_long;
  };
  bool bind_socket(std::string* error);
  void run();
  void accept_client();
  void read_client();
  void flush_output_locked();
  void drop_client_locked();
  void queue_request(Request request);
  void reply(uint64_t client, const std::string& line);
  void tell_processor();

  ControlRegistry& registry_;
  std::string spec_, path_;
  int listener_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  HelperThread helper_;

  std::mutex lock_;  // what both threads see: the client, its queue and its replies
  int client_ = -1;
  uint64_t client_number_ = 0;   // of the client connected now (or last); 0 before the first
  uint64_t gone_through_ = 0;    // every client up to this number has hung up
  std::deque<Request> requests_;
  std::string output_;

  // Helper thread only: the line being read.
  std::string partial_;
  bool discarding_ = false;

  // Processor thread only: the command that waits, and whose it is.
  std::function<bool(std::string*)> waiting_;
  uint64_t waiting_client_ = 0;
};

// Removes every control socket file the board made that is still its own; async-signal-safe
// (used on every way out of the board).
void remove_control_sockets_emergency();

}  // namespace machine
