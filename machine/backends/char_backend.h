// Character back-ends of the serial lines: where a UART's bytes go and come from.
// Specifications (the --console / --serial1 option values):
//   stdio        the terminal of probe-sim (raw input when it is a terminal)
//   null         nothing (output dropped, no input)
//   pty[:LINK]   a new pseudo-terminal; its name is printed, LINK (optional) becomes a symlink to it
//   tcp:PORT     listens on 127.0.0.1:PORT (0: a free port); one client at a time, a second
//                one is accepted and closed at once
//   file:PATH    output written to PATH (truncated at start); no input
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace machine {

class CharBackend {
 public:
  // Called on the back-end's helper thread with received bytes, in order.  It may block until
  // the receiver has room (the serial line's flow control); it must not be called with the
  // board lock held.
  using Receiver = std::function<void(const uint8_t* data, size_t length)>;

  virtual ~CharBackend() = default;
  // Starts the back-end (opens files, binds sockets, starts the helper thread).  False with a
  // one-line message when it cannot.
  virtual bool open(const Receiver& receiver, std::string* error) = 0;
  // Sends bytes.  Called on the CPU thread with the board lock held: it never blocks for long;
  // bytes that cannot be delivered (no client, full pty) are dropped.
  virtual void write(const uint8_t* data, size_t length) = 0;
  // Stops the helper thread and restores what open() changed (terminal modes).  Also safe to
  // call from the board's exit path more than once.  It waits for a receiver call in progress,
  // so whoever makes the receiver wait releases it first (Uart16550::detach() does).
  virtual void close() = 0;
  // What the line is connected to, for the board's start-up banner: "null", "stdio",
  // "stdio (terminal)", "pty /dev/pts/N [(linked from LINK)]", "tcp 127.0.0.1:PORT" (the real
  // port once open), "file PATH".
  virtual std::string describe() const = 0;
};

// Parses a specification; nullptr with a message for a bad one.
std::unique_ptr<CharBackend> make_char_backend(const std::string& spec, std::string* error);

// Restores the terminal of every stdio back-end; async-signal-safe (used on fatal exits).
void restore_terminals_emergency();
// Job control: the terminal's own modes while the board is stopped (Ctrl-Z), the line's raw
// mode again when it continues in the foreground.
void suspend_terminals();
void resume_terminals();
// Removes the symbolic links of every pty back-end that still point at their own pty;
// async-signal-safe (used on every way out of the board).
void remove_pty_links_emergency();

}  // namespace machine
