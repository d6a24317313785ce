// The TAP and unix-datagram frame back-ends.
#include "machine/backends/frame_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "machine/backends/helper_thread.h"

namespace machine {

FrameBackend::Counters FrameBackend::counters() const {
  Counters c;
  c.sent = sent_.load();
  c.received = received_.load();
  c.runts = runts_.load();
  c.giants = giants_.load();
  c.send_errors = send_errors_.load();
  return c;
}

bool FrameBackend::admit(size_t length, bool incoming) {
  if (length < kMinimumFrame) {
    ++runts_;
    return false;
  }
  if (length > kMaximumFrame) {
    ++giants_;
    return false;
  }
  ++(incoming ? received_ : sent_);
  return true;
}

void FrameBackend::count_send_error() { ++send_errors_; }

namespace {

// One more byte than the largest frame, so that a giant is seen as one.
constexpr size_t kReadBuffer = FrameBackend::kMaximumFrame + 1;

// A helper thread that reads one frame per read from fd and hands the admitted ones on.
class FrameReader {
 public:
  template <typename Admit>
  bool start(int fd, const FrameBackend::Receiver& receiver, Admit admit, const std::string& what,
             std::string* error) {
    return thread_.start(
        [this, fd, receiver, admit] {
          uint8_t frame[kReadBuffer];
          while (!thread_.stopping()) {
            HelperThread::Wait w = thread_.wait_readable(fd);
            if (w == HelperThread::Wait::Failed) return;
            if (w != HelperThread::Wait::Readable) continue;
            for (;;) {
              ssize_t n = ::read(fd, frame, sizeof frame);
              if (n < 0) break;  // EAGAIN: all read; anything else: try again at the next poll
              if (admit(size_t(n))) receiver(frame, size_t(n));
            }
          }
        },
        what, error);
  }
  void stop() { thread_.stop(); }

 private:
  HelperThread thread_;
};

class TapBackend : public FrameBackend {
 public:
  explicit TapBackend(std::string name) : name_(std::move(name)) {}
  ~TapBackend() override { close(); }

  bool open(const Receiver& receiver, std::string* error) override {
    fd_ = tapOpen(name_.c_str());
    if (fd_ < 0) {
      *error = "--eth tap:" + name_ + ": " + strerror(errno);
      return false;
    }
    return reader_.start(fd_, receiver, [this](size_t n) { return admit(n, true); },
                         "--eth tap:" + name_, error);
  }
  void send(const uint8_t* frame, size_t length) override {
    if (fd_ < 0 || !admit(length, false)) return;
    if (::write(fd_, frame, length) != ssize_t(length)) count_send_error();
  }
  void set_carrier(bool up) override {
    if (fd_ < 0) return;
    int on = up ? 1 : 0;
    ioctl(fd_, TUNSETCARRIER, &on);  // older kernels lack it: the carrier then stays up
  }
  void close() override {
    reader_.stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string describe() const override { return "tap " + name_; }

 private:
  std::string name_;
  int fd_ = -1;
  FrameReader reader_;
};

// Socket files to remove on the way out, usable from signal handlers.
struct SocketSlot {
  std::atomic<bool> used{false};
  char path[sizeof(sockaddr_un::sun_path)];
};
SocketSlot g_sockets[4];

bool unix_address(const std::string& path, sockaddr_un* address, std::string* error) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "--eth dgram: socket path \"" + path + "\" is empty or too long";
    return false;
  }
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

class DgramBackend : public FrameBackend {
 public:
  DgramBackend(std::string own, std::string peer) : own_(std::move(own)), peer_(std::move(peer)) {}
  ~DgramBackend() override { close(); }

  bool open(const Receiver& receiver, std::string* error) override {
    sockaddr_un own;
    if (!unix_address(own_, &own, error) || !unix_address(peer_, &peer_address_, error))
      return false;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      *error = "--eth dgram: " + std::string(strerror(errno));
      return false;
    }
    // A socket file left by a board that was killed outright is replaced; anything else that
    // is there is not ours to remove.
    struct stat st;
    if (lstat(own_.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *error = "--eth dgram:" + own_ + ": exists and is not a socket";
        return false;
      }
      unlink(own_.c_str());
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      *error = "--eth dgram:" + own_ + ": " + strerror(errno);
      return false;
    }
    for (SocketSlot& slot : g_sockets) {
      if (slot.used.load()) continue;
      strncpy(slot.path, own_.c_str(), sizeof slot.path - 1);
      slot.used.store(true);
      slot_ = &slot;
      break;
    }
    // The sender's own socket blocks while the peer's queue is full, for at most 5 seconds:
    // no peer yet, or a peer that does not read, loses the frame, as a wire would.
    send_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval bound = {5, 0};
    if (send_fd_ < 0 || setsockopt(send_fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
      *error = "--eth dgram: " + std::string(strerror(errno));
      return false;
    }
    send_stop_ = false;
    sender_ = std::thread([this] { send_frames(); });
    return reader_.start(fd_, receiver, [this](size_t n) { return admit(n, true); },
                         "--eth dgram:" + own_, error);
  }
  // Frames queue for the sender thread: a burst must not be lost because the peer's socket
  // queue (a few datagrams) is full for a moment, and the processor thread must never wait
  // on the peer (two boards sending to each other would each wait on the other's board lock).
  void send(const uint8_t* frame, size_t length) override {
    if (fd_ < 0 || !admit(length, false)) return;
    {
      std::lock_guard<std::mutex> g(send_lock_);
      if (send_queue_.size() < kSendQueueLimit) {
        send_queue_.emplace_back(frame, frame + length);
        send_wake_.notify_one();
        return;
      }
    }
    count_send_error();
  }
  void close() override {
    reader_.stop();
    if (sender_.joinable()) {
      {
        std::lock_guard<std::mutex> g(send_lock_);
        send_stop_ = true;
      }
      send_wake_.notify_one();
      sender_.join();
    }
    if (send_fd_ >= 0) ::close(send_fd_);
    send_fd_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (slot_ && slot_->used.exchange(false)) unlink(slot_->path);
    slot_ = nullptr;
  }
  std::string describe() const override { return "dgram " + own_ + " -> " + peer_; }

 private:
  static constexpr size_t kSendQueueLimit = 4096;

  void send_frames() {
    std::unique_lock<std::mutex> g(send_lock_);
    for (;;) {
      send_wake_.wait(g, [this] { return send_stop_ || !send_queue_.empty(); });
      if (send_stop_) return;
      std::vector<uint8_t> frame = std::move(send_queue_.front());
      send_queue_.pop_front();
      g.unlock();
      ssize_t n;
      do {
        n = sendto(send_fd_, frame.data(), frame.size(), 0,
                   reinterpret_cast<sockaddr*>(&peer_address_), sizeof peer_address_);
      } while (n < 0 && errno == EINTR);
      if (n != ssize_t(frame.size())) count_send_error();
      g.lock();
    }
  }

  std::string own_, peer_;
  sockaddr_un peer_address_{};
  int fd_ = -1, send_fd_ = -1;
  SocketSlot* slot_ = nullptr;
  FrameReader reader_;
  std::mutex send_lock_;
  std::condition_variable send_wake_;
  std::deque<std::vector<uint8_t>> send_queue_;
  bool send_stop_ = false;
  std::thread sender_;
};

}  // namespace

void remove_frame_sockets_emergency() {
  for (SocketSlot& slot : g_sockets)
    if (slot.used.exchange(false)) unlink(slot.path);
}

std::unique_ptr<FrameBackend> make_frame_backend(const std::string& spec, std::string* error) {
  if (spec.rfind("tap:", 0) == 0) {
    std::string name = spec.substr(4);
    if (name.empty() || name.size() >= 16) {
      *error = "--eth " + spec + ": a TAP name has 1 to 15 characters";
      return nullptr;
    }
    return std::make_unique<TapBackend>(name);
  }
  if (spec.rfind("dgram:", 0) == 0) {
    std::string rest = spec.substr(6);
    size_t comma = rest.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == rest.size()) {
      *error = "--eth " + spec + ": dgram takes OWN,PEER (two socket paths)";
      return nullptr;
    }
    return std::make_unique<DgramBackend>(rest.substr(0, comma), rest.substr(comma + 1));
  }
  *error = "--eth " + spec + ": unknown back-end (tap:NAME or dgram:OWN,PEER)";
  return nullptr;
}

}  // namespace machine
