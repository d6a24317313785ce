// The host I/O thread of a character back-end, with the self-pipe that wakes it.
//
// The thread's body polls its descriptors together with wake_fd(); a byte on wake_fd() means
// either "look again" (wake()) or, once stopping() is true, "return now" (stop()).  That is how
// close() ends a thread blocked in poll without signals or time-outs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace machine {

class HelperThread {
 public:
  HelperThread() = default;
  ~HelperThread() { stop(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // False with a message (prefixed by what) when the pipe cannot be made.
  bool start(std::function<void()> body, const std::string& what, std::string* error);
  // Asks the body to return and joins it.  The body must not be blocked in a receiver that waits
  // for the very thread calling stop().  Idempotent.
  void stop();
  // Makes the body's poll return so that it rebuilds its descriptor set.
  void wake();

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  int wake_fd() const { return pipe_[0]; }
  // Empties the pipe after poll reported it readable.
  void drain();

  // Waits until fd is readable (or has hung up) or the thread is woken.
  enum class Wait { Readable, Woken, Failed };
  Wait wait_readable(int fd);

 private:
  std::thread thread_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace machine
