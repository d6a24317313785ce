/*
 * A blocking poll is made interruptible by a pipe: start() creates it before the thread,
 * wait_readable() polls it beside the caller's descriptor, and stop() closes it only after the
 * join.
 */
#include "machine/backends/helper_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine {

bool HelperThread::start(std::function<void()> body, const std::string& what,
                         std::string* error) {
  // Assigning over a joinable std::thread would terminate the process, so an earlier run ends
  // first.
  stop();
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = what + ": " + strerror(errno);
    pipe_[0] = pipe_[1] = -1;
    return false;
  }
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread(std::move(body));
  return true;
}

void HelperThread::wake() {
  if (pipe_[1] < 0) return;
  char byte = 0;
  // A full pipe already holds a wake-up; nothing more is needed.
  while (::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void HelperThread::drain() {
  char buf[64];
  // Ends on EAGAIN once empty; a blocking pipe would hang here.
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

void HelperThread::stop() {
  if (thread_.joinable()) {
    // Set before the byte is written, so the woken body finds stopping() true.
    stopping_.store(true, std::memory_order_release);
    wake();
    thread_.join();
  }
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

HelperThread::Wait HelperThread::wait_readable(int fd) {
  struct pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return errno == EINTR ? Wait::Woken : Wait::Failed;
  // A wake-up wins over ready input, which stays unread for the next call.
  if (fds[0].revents) {
    drain();
    return Wait::Woken;
  }
  return fds[1].revents ? Wait::Readable : Wait::Woken;
}

}  // namespace machine
