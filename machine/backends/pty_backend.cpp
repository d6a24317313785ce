// pty[:LINK] — the line on a new pseudo-terminal; a terminal program opens the slave side.
//
// The board keeps the slave open itself.  That keeps the raw mode set here in force for every
// client that comes and goes, and spares the master the hang-ups it would otherwise report while
// nobody has the slave open.  Output is written without blocking: when nobody reads and the
// pty's buffer is full, it is dropped.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>

#include "machine/backends/char_backend_kinds.h"
#include "machine/backends/helper_thread.h"

namespace machine {

namespace {

// The links made by every pty line, kept where a fatal-signal handler can reach them without
// taking a lock or allocating: one slot per line, claimed while its link exists.
struct LinkSlot {
  std::atomic<bool> used{false};
  char link[PATH_MAX];
  char target[64];
};
LinkSlot g_links[4];
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

// Only a link that still points at our pty goes: another run may have taken its name over.
void unlink_if_ours(const char* link, const char* target) {
  char now[PATH_MAX];
  ssize_t n = readlink(link, now, sizeof now - 1);
  if (n < 0) return;
  now[n] = 0;
  if (strcmp(now, target) == 0) ::unlink(link);
}

class PtyBackend : public CharBackend {
 public:
  PtyBackend(std::string spec, std::string link) : spec_(std::move(spec)), link_(std::move(link)) {}
  ~PtyBackend() override { close(); }

  bool open(const Receiver& receiver, std::string* error) override {
    if (master_ >= 0) return true;
    receiver_ = receiver;
    if (!open_pair(error) || !make_link(error) ||
        !helper_.start([this] { run(); }, spec_, error)) {
      close_descriptors();
      remove_link();
      return false;
    }
    return true;
  }

  void write(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    while (master_ >= 0 && length > 0) {
      ssize_t n = ::write(master_, data, length);
      if (n > 0) {
        data += n;
        length -= size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // full (EAGAIN) or gone: dropped
      }
    }
  }

  void close() override {
    helper_.stop();
    close_descriptors();
    remove_link();
  }

  std::string describe() const override {
    if (link_.empty()) return "pty " + slave_path_;
    return "pty " + slave_path_ + " (linked from " + link_ + ")";
  }

 private:
  bool failed(const std::string& what, std::string* error) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  }

  bool open_pair(std::string* error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return failed(spec_, error);
    {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
    }
    char name[PATH_MAX];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name))
      return failed(spec_, error);
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return failed(spec_ + ": " + slave_path_, error);
    struct termios mode;
    if (tcgetattr(slave_, &mode) != 0) return failed(spec_ + ": " + slave_path_, error);
    cfmakeraw(&mode);
    if (tcsetattr(slave_, TCSANOW, &mode) != 0) return failed(spec_ + ": " + slave_path_, error);
    int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return failed(spec_, error);
    return true;
  }

  // An existing symlink is a stale link of an earlier run and is replaced (atomically, by
  // rename); anything else at LINK is someone's file and is left alone.
  bool make_link(std::string* error) {
    if (link_.empty()) return true;
    struct stat st;
    if (lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      if (error) *error = spec_ + ": " + link_ + " exists and is not a symbolic link";
      return false;
    }
    if (!claim_slot(error)) return false;
    linked_ = true;  // from here on, remove_link() cleans up whatever exists
    std::string temporary = link_ + ".new" + std::to_string(getpid());
    ::unlink(temporary.c_str());
    if (symlink(slave_path_.c_str(), temporary.c_str()) != 0) return failed(spec_, error);
    if (rename(temporary.c_str(), link_.c_str()) != 0) {
      int saved = errno;
      ::unlink(temporary.c_str());
      errno = saved;
      return failed(spec_, error);
    }
    return true;
  }

  void remove_link() {
    if (!linked_) return;
    linked_ = false;
    if (slot_) {
      slot_->used.store(false);
      slot_ = nullptr;
    }
    unlink_if_ours(link_.c_str(), slave_path_.c_str());
  }

  // Claimed before the link exists, so that no way out can miss it.
  bool claim_slot(std::string* error) {
    if (link_.size() >= sizeof g_links[0].link || slave_path_.size() >= sizeof g_links[0].target) {
      if (error) *error = spec_ + ": the link path is too long";
      return false;
    }
    for (LinkSlot& slot : g_links) {
      if (slot.used.load()) continue;
      memcpy(slot.link, link_.c_str(), link_.size() + 1);
      memcpy(slot.target, slave_path_.c_str(), slave_path_.size() + 1);
      slot.used.store(true);
      slot_ = &slot;
      return true;
    }
    if (error) *error = spec_ + ": too many pty links";
    return false;
  }

  void close_descriptors() {
    std::lock_guard<std::mutex> guard(lock_);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }

  void run() {
    uint8_t buf[512];
    while (!helper_.stopping()) {
      HelperThread::Wait w = helper_.wait_readable(master_);
      if (w == HelperThread::Wait::Failed) return;
      if (w == HelperThread::Wait::Woken) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        receiver_(buf, size_t(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // Not expected while the slave is held open; wait rather than spin.
        struct pollfd w = {helper_.wake_fd(), POLLIN, 0};
        poll(&w, 1, 100);
      }
    }
  }

  std::string spec_, link_, slave_path_;
  Receiver receiver_;
  HelperThread helper_;
  std::mutex lock_;  // master_ against close() while the CPU thread writes
  int master_ = -1, slave_ = -1;
  bool linked_ = false;
  LinkSlot* slot_ = nullptr;
};

}  // namespace

void remove_pty_links_emergency() {
  for (LinkSlot& slot : g_links)
    if (slot.used.exchange(false)) unlink_if_ours(slot.link, slot.target);
}

std::unique_ptr<CharBackend> make_pty_backend(const std::string& spec, const std::string& link) {
  return std::make_unique<PtyBackend>(spec, link);
}

}  // namespace machine
