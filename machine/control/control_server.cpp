#include "machine/control/private_socket.h"
#include "machine/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "machine/bus/bus.h"

namespace machine {

namespace {

// The socket files the board made, kept where a fatal-signal handler can reach them without a
// lock or an allocation.  Only a file that is still the one we bound goes: another board may
// have taken the name over since.
struct SocketSlot {
  std::atomic<bool> used{false};
  char path[sizeof(sockaddr_un::sun_path)];
  dev_t device;
  ino_t inode;
};
SocketSlot g_sockets[2];
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

void unlink_if_ours(const char* path, dev_t device, ino_t inode) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device &&
      st.st_ino == inode)
    ::unlink(path);
}

SocketSlot* claim_slot(const std::string& path, dev_t device, ino_t inode) {
  for (SocketSlot& slot : g_sockets) {
    if (slot.used.load()) continue;
    memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.device = device;
    slot.inode = inode;
    slot.used.store(true);
    return &slot;
  }
  return nullptr;
}

void release_slot(const std::string& path) {
  for (SocketSlot& slot : g_sockets)
    if (slot.used.load() && path == slot.path) slot.used.store(false);
}

}  // namespace

void remove_control_sockets_emergency() {
  for (SocketSlot& slot : g_sockets)
    if (slot.used.exchange(false)) unlink_if_ours(slot.path, slot.device, slot.inode);
}

bool ControlServer::open(const std::string& spec, std::string* error) {
  if (listener_ >= 0) return true;
  spec_ = spec;
  if (spec.rfind("unix:", 0) != 0 || spec.size() == 5) {
    *error = "--control " + spec + ": not unix:PATH";
    return false;
  }
  path_ = spec.substr(5);
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "--control " + spec + ": the path is longer than a socket address takes (" +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)";
    return false;
  }
  if (!bind_socket(error)) return false;
  if (!helper_.start([this] { run(); }, "--control " + spec_, error)) {
    close();
    return false;
  }
  return true;
}

bool ControlServer::bind_socket(std::string* error) {
  auto failed = [&](const std::string& what) {
    *error = "--control " + spec_ + ": " + what;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  };
  std::string why;
  listener_ = bind_private_socket(path_, &device_, &inode_, &why);
  if (listener_ < 0) return failed(why);
  if (!claim_slot(path_, device_, inode_)) {
    ::unlink(path_.c_str());
    return failed("too many control sockets");
  }
  if (listen(listener_, 8) != 0) {
    int e = errno;
    release_slot(path_);
    unlink_if_ours(path_.c_str(), device_, inode_);
    errno = e;
    return failed(strerror(errno));
  }
  return true;
}

void ControlServer::close() {
  helper_.stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    drop_client_locked();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    release_slot(path_);
    unlink_if_ours(path_.c_str(), device_, inode_);
  }
}

// --- The helper thread ------------------------------------------------------------------------

void ControlServer::run() {
  while (!helper_.stopping()) {
    int client;
    bool want_out, can_read;
    {
      std::lock_guard<std::mutex> guard(lock_);
      client = client_;
      want_out = !output_.empty();
      // A client that sends faster than the board serves, or does not read its replies, is
      // held back rather than cut short.
      can_read = requests_.size() < kQueueLimit && output_.size() < kOutputLimit;
    }
    struct pollfd fds[2] = {{helper_.wake_fd(), POLLIN, 0}, {-1, 0, 0}};
    if (client < 0) {
      fds[1] = {listener_, POLLIN, 0};
    } else if (can_read || want_out) {
      fds[1] = {client, short((can_read ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
    }
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) helper_.drain();
    if (client < 0) {
      if (fds[1].revents & POLLIN) accept_client();
      continue;
    }
    if (fds[1].revents & POLLOUT) {
      std::lock_guard<std::mutex> guard(lock_);
      flush_output_locked();
    }
    if (can_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
  }
}

void ControlServer::accept_client() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  client_ = fd;
  client_number_++;
  output_.clear();
  partial_.clear();
  discarding_ = false;
}

void ControlServer::read_client() {
  char buf[4096];
  ssize_t n = ::read(client_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The client has gone (a last line without its newline goes with it).  Its queued lines
    // are still carried out; a command waiting for it is dropped.
    {
      std::lock_guard<std::mutex> guard(lock_);
      drop_client_locked();
    }
    tell_processor();
    return;
  }
  uint64_t number;
  {
    std::lock_guard<std::mutex> guard(lock_);
    number = client_number_;
  }
  bool queued = false;
  for (ssize_t i = 0; i < n; i++) {
    char c = buf[i];
    if (c == '\n') {
      if (!discarding_) queue_request({number, partial_, false});
      partial_.clear();
      discarding_ = false;
      queued = true;
    } else if (!discarding_) {
      partial_ += c;
      if (partial_.size() > ControlRegistry::kLineLimit) {
        // Answered once, in its place among the client's lines; the rest of it is dropped.
        queue_request({number, std::string(), true});
        partial_.clear();
        discarding_ = true;
        queued = true;
      }
    }
  }
  if (queued) tell_processor();
}

void ControlServer::queue_request(Request request) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(std::move(request));
}

void ControlServer::tell_processor() {
  std::lock_guard<std::mutex> guard(board_lock());
  news();
}

void ControlServer::flush_output_locked() {
  while (client_ >= 0 && !output_.empty()) {
    ssize_t n = send(client_, output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      output_.erase(0, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      // Broken: the read side sees the end and says the client has gone.
      output_.clear();
      return;
    }
  }
}

void ControlServer::send_last_replies() {
  std::lock_guard<std::mutex> guard(lock_);
  flush_output_locked();
}

void ControlServer::drop_client_locked() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  gone_through_ = client_number_;
  output_.clear();
}

// --- The processor thread -----------------------------------------------------------------------

void ControlServer::reply(uint64_t client, const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (client != client_number_ || client_ < 0) return;  // nobody left to read it
  output_ += line;
  output_ += '\n';
}

void ControlServer::serve() {
  bool served = false;
  for (;;) {
    if (waiting_) {
      bool present;
      {
        std::lock_guard<std::mutex> guard(lock_);
        present = waiting_client_ > gone_through_;
      }
      std::string line;
      if (present && !waiting_(&line)) break;
      waiting_ = nullptr;
      if (present) reply(waiting_client_, line);
      served = true;
    }
    Request request;
    bool present;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (requests_.empty()) break;
      request = std::move(requests_.front());
      requests_.pop_front();
      present = request.client > gone_through_;
    }
    served = true;
    ControlResult result =
        request.too_long
            ? ControlResult::error("line longer than " +
                                   std::to_string(ControlRegistry::kLineLimit) + " bytes")
            : registry_.run(request.line, ControlContext{present});
    if (result.wait) {
      waiting_ = std::move(result.wait);
      waiting_client_ = request.client;
      continue;  // asked at once: it may have its answer already
    }
    reply(request.client, result.line);
  }
  // Replies to write, and room in the queue for a client that was held back.
  if (served) helper_.wake();
}

}  // namespace machine
