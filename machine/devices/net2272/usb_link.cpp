#include "machine/control/private_socket.h"
#include "machine/devices/net2272/usb_link.h"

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

// The socket file, where a fatal-signal handler can reach it without a lock or an allocation.
struct SocketSlot {
  std::atomic<bool> used{false};
  char path[sizeof(sockaddr_un::sun_path)];
  dev_t device;
  ino_t inode;
};
SocketSlot g_usb_socket;

void unlink_if_ours(const char* path, dev_t device, ino_t inode) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device &&
      st.st_ino == inode)
    ::unlink(path);
}

bool known_request(uint8_t kind) {
  switch (kind) {
    case usbwire::kVbus: case usbwire::kReset: case usbwire::kSuspend: case usbwire::kResume:
    case usbwire::kSof: case usbwire::kState: case usbwire::kSetup: case usbwire::kIn:
    case usbwire::kOut:
      return true;
    default:
      return false;
  }
}

}  // namespace

void remove_usb_sockets_emergency() {
  if (g_usb_socket.used.exchange(false))
    unlink_if_ours(g_usb_socket.path, g_usb_socket.device, g_usb_socket.inode);
}

bool UsbLink::open(const std::string& spec, std::string* error) {
  if (listener_ >= 0) return true;
  spec_ = spec;
  if (spec.rfind("unix:", 0) != 0 || spec.size() == 5) {
    *error = "--usb " + spec + ": not unix:PATH";
    return false;
  }
  path_ = spec.substr(5);
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "--usb " + spec + ": the path is longer than a socket address takes (" +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)";
    return false;
  }
  if (!bind_socket(error)) return false;
  if (!helper_.start([this] { run(); }, "--usb " + spec_, error)) {
    close();
    return false;
  }
  return true;
}

bool UsbLink::bind_socket(std::string* error) {
  auto failed = [&](const std::string& what) {
    *error = "--usb " + spec_ + ": " + what;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  };
  if (g_usb_socket.used.load()) return failed("the board has a USB link already");
  std::string why;
  listener_ = bind_private_socket(path_, &device_, &inode_, &why);
  if (listener_ < 0) return failed(why);
  memcpy(g_usb_socket.path, path_.c_str(), path_.size() + 1);
  g_usb_socket.device = device_;
  g_usb_socket.inode = inode_;
  g_usb_socket.used.store(true);
  if (listen(listener_, 4) != 0) {
    int e = errno;
    g_usb_socket.used.store(false);
    unlink_if_ours(path_.c_str(), device_, inode_);
    return failed(strerror(e));
  }
  return true;
}

void UsbLink::close() {
  helper_.stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    drop_host_locked();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    g_usb_socket.used.store(false);
    unlink_if_ours(path_.c_str(), device_, inode_);
  }
}

// --- The helper thread ------------------------------------------------------------------------

void UsbLink::run() {
  while (!helper_.stopping()) {
    int host;
    bool want_out, can_read;
    {
      std::lock_guard<std::mutex> guard(lock_);
      host = host_;
      want_out = !output_.empty();
      can_read = requests_.size() < kQueueLimit && !cut_;
    }
    struct pollfd fds[2] = {{helper_.wake_fd(), POLLIN, 0}, {-1, 0, 0}};
    if (host < 0)
      fds[1] = {listener_, POLLIN, 0};
    else if (can_read || want_out)
      fds[1] = {host, short((can_read ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) helper_.drain();
    if (host < 0) {
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          std::lock_guard<std::mutex> guard(lock_);
          host_ = fd;
          hosts_++;
          partial_.clear();
          output_.clear();
        }
      }
      continue;
    }
    if (fds[1].revents & POLLOUT) {
      std::lock_guard<std::mutex> guard(lock_);
      flush_locked();
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (close_after_flush_ && output_.empty()) {
        drop_host_locked();
        continue;
      }
      if (close_after_flush_) continue;
    }
    if (can_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_host();
  }
}

void UsbLink::read_host() {
  uint8_t buf[4096];
  ssize_t n = ::read(host_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  uint64_t host;
  {
    std::lock_guard<std::mutex> guard(lock_);
    host = hosts_;
  }
  if (n <= 0) {
    // The host has gone.  What it sent before is still carried out.
    {
      std::lock_guard<std::mutex> guard(lock_);
      drop_host_locked();
    }
    Request unplug;
    unplug.host = host;
    unplug.unplug = true;
    queue(std::move(unplug));
    return;
  }
  partial_.insert(partial_.end(), buf, buf + n);
  size_t used = 0;
  bool cut = false;
  while (partial_.size() - used >= usbwire::kHeaderBytes) {
    usbwire::Header h = usbwire::decode(&partial_[used]);
    Request request;
    request.host = host;
    request.header = h;
    if (h.length > usbwire::kMaximumPayload) {
      // The stream cannot be framed past this: say why, and unplug the host.
      request.malformed = "payload of " + std::to_string(h.length) + " bytes (at most " +
                          std::to_string(usbwire::kMaximumPayload) + ")";
      queue(std::move(request));
      cut = true;
      break;
    }
    if (partial_.size() - used < usbwire::kHeaderBytes + h.length) break;
    const uint8_t* p = &partial_[used + usbwire::kHeaderBytes];
    request.payload.assign(p, p + h.length);
    if (!known_request(h.kind)) request.malformed = "unknown request kind " + std::to_string(h.kind);
    used += usbwire::kHeaderBytes + h.length;
    queue(std::move(request));
  }
  partial_.erase(partial_.begin(), partial_.begin() + long(used));
  if (cut) {
    // The reason goes out first; the host sees the end after it, and nothing more is read.
    partial_.clear();
    {
      std::lock_guard<std::mutex> guard(lock_);
      cut_ = true;
    }
    Request unplug;
    unplug.host = host;
    unplug.unplug = true;
    queue(std::move(unplug));
  }
}

void UsbLink::queue(Request request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(std::move(request));
  }
  std::lock_guard<std::mutex> board(board_lock());
  if (on_input) on_input();
}

void UsbLink::flush_locked() {
  while (host_ >= 0 && !output_.empty()) {
    ssize_t n = send(host_, output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      output_.erase(output_.begin(), output_.begin() + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      output_.clear();
      return;
    }
  }
}

void UsbLink::drop_host_locked() {
  if (host_ >= 0) ::close(host_);
  host_ = -1;
  output_.clear();
  partial_.clear();
  close_after_flush_ = false;
  cut_ = false;
}

// --- The processor thread -----------------------------------------------------------------------

void UsbLink::reply(uint64_t host, uint8_t kind, const uint8_t* payload, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (host != hosts_ || host_ < 0) return;  // nobody left to read it
  uint8_t header[usbwire::kHeaderBytes];
  usbwire::encode({kind, 0, 0, 0, uint16_t(length)}, header);
  output_.insert(output_.end(), header, header + sizeof header);
  if (length) output_.insert(output_.end(), payload, payload + length);
}

void UsbLink::take_input() {
  bool served = false;
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (requests_.empty()) break;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    served = true;
    carry_out(request);
  }
  if (served) helper_.wake();
}

void UsbLink::carry_out(const Request& r) {
  using namespace usbwire;
  if (r.unplug) {
    // A host program ending is not the cable coming out: the bus stays as it left it, for the
    // next host.  One cut off for a malformed request still gets its error reply first; the
    // helper closes it once the reply has gone.
    std::lock_guard<std::mutex> guard(lock_);
    if (r.host == hosts_ && host_ >= 0) close_after_flush_ = true;
    return;
  }
  if (!r.malformed.empty()) {
    reply(r.host, kError, reinterpret_cast<const uint8_t*>(r.malformed.data()),
          r.malformed.size());
    return;
  }
  const Header& h = r.header;
  auto payload_must_be = [&](size_t n) {
    if (r.payload.size() == n) return true;
    std::string why = "request " + std::to_string(h.kind) + " takes " + std::to_string(n) +
                      " payload bytes, not " + std::to_string(r.payload.size());
    reply(r.host, kError, reinterpret_cast<const uint8_t*>(why.data()), why.size());
    return false;
  };
  auto answer = [&](Net2272::Answer a, const std::vector<uint8_t>* data = nullptr) {
    switch (a) {
      case Net2272::Answer::Ack: reply(r.host, kAck); break;
      case Net2272::Answer::Nak: reply(r.host, kNak); break;
      case Net2272::Answer::Stall: reply(r.host, kStall); break;
      case Net2272::Answer::None: reply(r.host, kNone); break;
      case Net2272::Answer::Data:
        reply(r.host, kData, data && !data->empty() ? data->data() : nullptr,
              data ? data->size() : 0);
        break;
    }
  };
  switch (h.kind) {
    case kVbus:
      if (!payload_must_be(0)) return;
      chip_.set_vbus(h.argument != 0);
      reply(r.host, kDone);
      return;
    case kReset:
      if (!payload_must_be(0)) return;
      chip_.bus_reset(h.argument != 0);
      reply(r.host, kDone);
      return;
    case kSuspend:
      if (!payload_must_be(0)) return;
      chip_.suspend();
      reply(r.host, kDone);
      return;
    case kResume:
      if (!payload_must_be(0)) return;
      chip_.resume();
      reply(r.host, kDone);
      return;
    case kSof:
      if (!payload_must_be(2)) return;
      chip_.start_of_frame(uint16_t(r.payload[0] << 8 | r.payload[1]));
      reply(r.host, kDone);
      return;
    case kState: {
      if (!payload_must_be(0)) return;
      uint8_t state[kStateBytes] = {};
      state[kStateAttached] = chip_.attached();
      state[kStateVbus] = chip_.vbus();
      state[kStateSpeed] = chip_.high_speed();
      state[kStateSuspended] = chip_.suspended();
      reply(r.host, kStateReply, state, sizeof state);
      return;
    }
    case kSetup:
      if (!payload_must_be(8)) return;
      answer(chip_.setup(h.address, h.endpoint, r.payload.data()));
      return;
    case kIn: {
      if (!payload_must_be(0)) return;
      std::vector<uint8_t> packet;
      Net2272::Answer a = chip_.in(h.address, h.endpoint, &packet);
      answer(a, &packet);
      return;
    }
    case kOut:
      answer(chip_.out(h.address, h.endpoint, r.payload.data(), r.payload.size()));
      return;
    default:
      return;
  }
}

}  // namespace machine
