// tcp:PORT — the line as a TCP server on 127.0.0.1 (never on other interfaces: the line is a
// console).  One client at a time: a client that connects while another is served is accepted
// and closed at once, so it sees the connection end instead of hanging unanswered.  Output with
// no client is dropped.  Output a slow client cannot take at once is kept (up to kBacklogLimit)
// and sent as the socket drains, so a connected client does not lose console text to short
// bursts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "machine/backends/char_backend_kinds.h"
#include "machine/backends/helper_thread.h"

namespace machine {

namespace {

constexpr size_t kBacklogLimit = 256 * 1024;

class TcpBackend : public CharBackend {
 public:
  TcpBackend(std::string spec, uint16_t port) : spec_(std::move(spec)), port_(port) {}
  ~TcpBackend() override { close(); }

  bool open(const Receiver& receiver, std::string* error) override {
    if (listener_ >= 0) return true;
    receiver_ = receiver;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return failed(error);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0)
      return failed(error);
    socklen_t length = sizeof address;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return failed(error);
    port_ = ntohs(address.sin_port);
    if (!helper_.start([this] { run(); }, spec_, error)) {
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    return true;
  }

  void write(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (client_ < 0) return;
    bool was_waiting = !backlog_.empty();
    flush_locked();
    if (backlog_.empty()) {
      size_t sent = send_some(data, length);
      data += sent;
      length -= sent;
    }
    if (client_ < 0 || length == 0) return;
    size_t keep = std::min(length, kBacklogLimit - backlog_.size());
    backlog_.insert(backlog_.end(), data, data + keep);
    // The helper only watches for writability while something waits.
    if (!was_waiting && !backlog_.empty()) helper_.wake();
  }

  void close() override {
    helper_.stop();
    std::lock_guard<std::mutex> guard(lock_);
    drop_client_locked();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  std::string describe() const override { return "tcp 127.0.0.1:" + std::to_string(port_); }

 private:
  bool failed(std::string* error) {
    if (error) *error = spec_ + ": " + strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  }

  // Sends what the socket takes now; a dead connection is noticed by the helper's read.
  size_t send_some(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
      ssize_t n = send(client_, data + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        backlog_.clear();
        return length;  // the connection is broken: nothing more will get through
      }
    }
    return done;
  }

  void flush_locked() {
    if (client_ < 0 || backlog_.empty()) return;
    size_t sent = send_some(backlog_.data(), backlog_.size());
    backlog_.erase(backlog_.begin(), backlog_.begin() + std::min(sent, backlog_.size()));
  }

  void drop_client_locked() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    backlog_.clear();
  }

  void accept_one() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (client_ >= 0) {
      ::close(fd);  // busy: one client at a time
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
  }

  void run() {
    uint8_t buf[512];
    while (!helper_.stopping()) {
      int client;
      bool want_out;
      {
        std::lock_guard<std::mutex> guard(lock_);
        client = client_;
        want_out = !backlog_.empty();
      }
      struct pollfd fds[3] = {{helper_.wake_fd(), POLLIN, 0},
                              {listener_, POLLIN, 0},
                              {client, short(POLLIN | (want_out ? POLLOUT : 0)), 0}};
      if (poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) {
        helper_.drain();
        continue;
      }
      if (fds[1].revents) accept_one();
      if (client < 0 || !fds[2].revents) continue;
      if (fds[2].revents & POLLOUT) {
        std::lock_guard<std::mutex> guard(lock_);
        flush_locked();
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Only this thread closes the client, so reading it outside the lock is safe.
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n > 0) {
          receiver_(buf, size_t(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          std::lock_guard<std::mutex> guard(lock_);
          drop_client_locked();
        }
      }
    }
  }

  std::string spec_;
  uint16_t port_;
  Receiver receiver_;
  HelperThread helper_;
  std::mutex lock_;  // client_ and backlog_, shared with the CPU thread's write()
  int listener_ = -1;
  int client_ = -1;
  std::vector<uint8_t> backlog_;
};

}  // namespace

std::unique_ptr<CharBackend> make_tcp_backend(const std::string& spec, uint16_t port) {
  return std::make_unique<TcpBackend>(spec, port);
}

}  // namespace machine
