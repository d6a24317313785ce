// stdio — the line on probe-sim's own terminal.  Output goes to stdout; input is read from stdin
// on the helper thread.  A terminal on stdin is put in raw mode (no echo, no line editing, no
// CR/LF translation or XON/XOFF) but keeps ISIG so that Ctrl-C still ends the board; output
// processing is left alone.  Only one line can own stdin.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "machine/backends/char_backend_kinds.h"
#include "machine/backends/helper_thread.h"

namespace machine {

namespace {

// Kept outside any object so that a fatal signal handler can put the terminal back.
struct termios g_saved_mode;
struct termios g_raw_mode;
std::atomic<bool> g_saved_mode_valid{false};
std::atomic<bool> g_stdin_owned{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

class StdioBackend : public CharBackend {
 public:
  ~StdioBackend() override { close(); }

  bool open(const Receiver& receiver, std::string* error) override {
    if (open_) return true;
    if (g_stdin_owned.exchange(true)) {
      if (error) *error = "stdio: already used by another serial line";
      return false;
    }
    receiver_ = receiver;
    terminal_ = isatty(STDIN_FILENO);
    if (terminal_) {
      if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return fail("stdio: terminal mode", error);
      struct termios raw = g_saved_mode;
      raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      g_raw_mode = raw;
      g_saved_mode_valid.store(true);
      if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        g_saved_mode_valid.store(false);
        return fail("stdio: terminal mode", error);
      }
    }
    if (!helper_.start([this] { run(); }, "stdio", error)) {
      restore_mode();
      g_stdin_owned.store(false);
      return false;
    }
    open_ = true;
    return true;
  }

  // The terminal is the console: output is not dropped, but a stdout that stays unwritable (a
  // non-blocking descriptor nobody drains) gives up after a short wait rather than hold the
  // board lock.
  void write(const uint8_t* data, size_t length) override {
    while (length > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, length);
      if (n > 0) {
        data += n;
        length -= size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&p, 1, 100) > 0) continue;
      }
      return;
    }
  }

  void close() override {
    if (!open_) return;
    helper_.stop();
    restore_mode();
    g_stdin_owned.store(false);
    open_ = false;
  }

  std::string describe() const override { return terminal_ ? "stdio (terminal)" : "stdio"; }

 private:
  bool fail(const char* what, std::string* error) {
    if (error) *error = std::string(what) + ": " + strerror(errno);
    g_stdin_owned.store(false);
    return false;
  }

  void restore_mode() {
    if (terminal_ && g_saved_mode_valid.exchange(false))
      tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  }

  // Reads until stdin ends (EOF or an error); a stdin that has ended stays unread.
  void run() {
    uint8_t buf[512];
    while (!helper_.stopping()) {
      HelperThread::Wait w = helper_.wait_readable(STDIN_FILENO);
      if (w == HelperThread::Wait::Failed) return;
      if (w == HelperThread::Wait::Woken) continue;
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        receiver_(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  }

  Receiver receiver_;
  HelperThread helper_;
  bool terminal_ = false;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<CharBackend> make_stdio_backend() { return std::make_unique<StdioBackend>(); }

void restore_terminals_emergency() {
  if (g_saved_mode_valid.load()) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

void suspend_terminals() { restore_terminals_emergency(); }

// Only from the foreground: a board continued in the background ("bg") must not change the
// modes of a terminal the shell now owns.  A terminal that is not the board's controlling one
// has no foreground to lose and gets its raw mode back at once.
void resume_terminals() {
  if (!g_saved_mode_valid.load()) return;
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground != -1 && foreground != getpgrp()) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_mode);
}

}  // namespace machine
