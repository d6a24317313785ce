// The serial lines' host ends, driven through make_char_backend() with real descriptors: files,
// sockets on 127.0.0.1, pseudo-terminals and a redirected stdin/stdout.
#include "machine/backends/char_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace machine {
namespace {

using namespace std::chrono_literals;

// Collects what a back-end's helper thread delivers.
class Collector {
 public:
  // The function it returns keeps a pointer to this object and runs on the helper thread, so the
  // back-end must be closed before the Collector goes away.
  CharBackend::Receiver receiver() {
    return [this](const uint8_t* data, size_t length) {
      std::lock_guard<std::mutex> guard(lock_);
      data_.append(reinterpret_cast<const char*>(data), length);
      arrived_.notify_all();
    };
  }
  // What has arrived once it holds at least n bytes, or on time-out.
  std::string wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) {
    // Returns everything since the last clear(), which may be more than n bytes. After a time-out
    // it is simply shorter, so callers compare the text instead of asking for a result code.
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait_for(guard, limit, [&] { return data_.size() >= n; });
    return data_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    data_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::string data_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/machine_uart_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The length comes from the string, so zero bytes inside the text are sent too.
void put(CharBackend& b, const std::string& text) {
  b.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Reads from fd until n bytes came or limit passed.
std::string read_some(int fd, size_t n, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < n) {
    // The time left is worked out again in each round, so many small pieces share one limit
    // instead of getting a full one each.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    // Never takes more than is still wanted, so later bytes stay in fd for the next call.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    // The end of the stream or an error stops the loop at once, and whatever came before it is
    // returned.
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

// Makes a single write and counts a short one as a failure, which suits the few bytes the tests
// send.
bool write_all(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
}

std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- specifications --------------------------------------------------------------------------

struct BadSpec {
  const char* spec;
  const char* message;
};

TEST(MachineUartBackendSpec, BadSpecificationsAreRefusedWithOneLine) {
  const char* kUnknown = ": unknown serial back-end (stdio, null, pty[:LINK], tcp:PORT, file:PATH)";
  // Each message is the specification, a colon and the cause, so "tcp:" gives two colons in a row.
  // The port is judged by its form as well as its value: 65536 is one too many, and "0000080" is
  // refused although it would read as 80.
  const BadSpec cases[] = {
      {"", ""},
      {"serial", ""},
      {"tcpx:1", ""},
      {"tcp:abc", "tcp:abc: port must be a number 0-65535"},
      {"tcp:", "tcp:: port must be a number 0-65535"},
      {"tcp", "tcp: port must be a number 0-65535"},
      {"tcp:65536", "tcp:65536: port must be a number 0-65535"},
      {"tcp:-1", "tcp:-1: port must be a number 0-65535"},
      {"tcp:+80", "tcp:+80: port must be a number 0-65535"},
      {"tcp:80x", "tcp:80x: port must be a number 0-65535"},
      {"tcp: 80", "tcp: 80: port must be a number 0-65535"},
      {"tcp:0000080", "tcp:0000080: port must be a number 0-65535"},
      {"file:", "file:: needs a path (file:PATH)"},
      {"file", "file: needs a path (file:PATH)"},
      {"pty:", "pty:: the link path is empty"},
      {"stdio:", "stdio:: stdio takes no argument"},
      {"null:x", "null:x: null takes no argument"},
  };
  for (const BadSpec& c : cases) {
    std::string error;
    std::unique_ptr<CharBackend> b = make_char_backend(c.spec, &error);
    EXPECT_EQ(b, nullptr) << c.spec;
    // For "serial" this gives "'serial': unknown serial back-end" and the list of kinds; an empty
    // specification shows as a pair of quotes.
    std::string expected = *c.message ? std::string(c.message)
                                      : (*c.spec ? "'" + std::string(c.spec) + "'" : "''") + kUnknown;
    EXPECT_EQ(error, expected) << c.spec;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(make_char_backend(c.spec, nullptr), nullptr) << "no error string is fine too";
  }
}

TEST(MachineUartBackendSpec, GoodSpecificationsOpenDescribeThemselvesAndClose) {
  TempDir dir;
  // Only the start of a description can be fixed here, since port 0 lets the system choose the
  // port and the number of a pty is not known beforehand.
  struct Good {
    std::string spec, description_prefix;
  } cases[] = {
      {"null", "null"},
      {"file:" + (dir / "out"), "file " + (dir / "out")},
      {"tcp:0", "tcp 127.0.0.1:"},
      {"pty", "pty /dev/pts/"},
      {"tcp:65535", "tcp 127.0.0.1:65535"},
  };
  for (const Good& c : cases) {
    std::string error;
    auto b = make_char_backend(c.spec, &error);
    ASSERT_NE(b, nullptr) << c.spec << ": " << error;
    Collector sink;
    if (!b->open(sink.receiver(), &error)) {
      // 65535 may be taken on a busy host; the failure must still be one clean line.
      EXPECT_EQ(c.spec, "tcp:65535") << error;
      // Searching backwards from position 0 can only match at the start, so this asks whether the
      // error begins with the specification.
      EXPECT_EQ(error.rfind(c.spec + ": ", 0), 0u) << error;
      continue;
    }
    EXPECT_EQ(b->describe().rfind(c.description_prefix, 0), 0u) << b->describe();
    // Nobody is connected to the tcp and pty lines at this point, so the write must cope without a
    // reader.
    put(*b, "dropped or kept, never a crash");
    b->close();
    b->close();  // the exit path may close again
  }
}

TEST(MachineUartBackendSpec, OpenFailuresNameTheSpecificationAndTheCause) {
  TempDir dir;
  std::ofstream(dir / "regular") << "keep me";

  // Takes a free port and keeps it until the end of the test, so that the busy case below fails on
  // any host. If the description ends in ":40001", the specification to try is "tcp:40001".
  auto holder = make_char_backend("tcp:0", nullptr);
  Collector sink;
  std::string error;
  ASSERT_TRUE(holder->open(sink.receiver(), &error)) << error;
  std::string busy = "tcp:" + holder->describe().substr(holder->describe().rfind(':') + 1);

  struct Failing {
    std::string spec, message;
  } cases[] = {
      {"file:/nonexistent/x", "file:/nonexistent/x: No such file or directory"},
      {"file:" + (dir / "missing/x"), "file:" + (dir / "missing/x") + ": No such file or directory"},
      {busy, busy + ": Address already in use"},
      {"pty:" + (dir / "regular"),
       "pty:" + (dir / "regular") + ": " + (dir / "regular") + " exists and is not a symbolic link"},
      {"pty:" + (dir / "missing/link"),
       "pty:" + (dir / "missing/link") + ": No such file or directory"},
  };
  for (const Failing& c : cases) {
    auto b = make_char_backend(c.spec, &error);
    // These specifications are well formed, so making the back-end succeeds and only open() can
    // fail. The error is then cleared so that the text compared below comes from open() alone.
    ASSERT_NE(b, nullptr) << c.spec << ": " << error;
    error.clear();
    EXPECT_FALSE(b->open(sink.receiver(), &error)) << c.spec;
    EXPECT_EQ(error, c.message);
    // Closing after a failed open must be allowed.
    b->close();
  }
  // The refused link must not have replaced or emptied the file that stood at its path.
  EXPECT_EQ(file_contents(dir / "regular"), "keep me");
  holder->close();
}

// --- file ------------------------------------------------------------------------------------

TEST(MachineUartFile, OutputIsWrittenToTheFileTruncatedAtOpen) {
  TempDir dir;
  std::string path = dir / "console.log";
  std::ofstream(path) << "stale contents of an earlier run";
  auto b = make_char_backend("file:" + path, nullptr);
  Collector sink;
  std::string error;
  ASSERT_TRUE(b->open(sink.receiver(), &error)) << error;
  // The length is given because the text holds a zero byte, where a plain literal would end after
  // the "a".
  std::string binary("a\0b\r\n\xff", 6);
  put(*b, "boot: ");
  put(*b, binary);
  b->close();
  // Output after close() is dropped: the file must end with the bytes written before it.
  put(*b, "after close");
  EXPECT_EQ(file_contents(path), "boot: " + binary);
  // A file line never delivers input, so a short wait is enough.
  EXPECT_EQ(sink.wait_for(1, 10ms), "");
}

// --- tcp -------------------------------------------------------------------------------------

class MachineUartTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = make_char_backend("tcp:0", nullptr);
    std::string error;
    ASSERT_TRUE(backend->open(sink.receiver(), &error)) << error;
    std::string d = backend->describe();
    // Port 0 had the system pick a free port, so the real number is read from the end of the
    // description.
    port = uint16_t(std::stoi(d.substr(d.rfind(':') + 1)));
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // The back-end closes first, while clients may still be connected. An entry of -1 is a
    // descriptor the test has closed itself: its number may by now belong to something else and
    // must not be closed again.
    backend->close();
    for (int fd : clients)
      if (fd >= 0) ::close(fd);
  }
  // A successful connect only means that the system has taken the connection; the back-end may
  // still turn it away. Tests that need a working line use served_client() instead.
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients.push_back(fd);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
  }
  // A client the back-end is serving: its first byte came through.  The back-end may not have
  // seen the previous client leave yet, so a refused attempt is retried.
  int served_client(const std::string& hello) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Bytes from an earlier attempt are thrown away so that the comparison sees this client's
      // greeting alone. With 50 attempts of 200 ms the wait is about ten seconds at most.
      sink.clear();
      int fd = connect_client();
      EXPECT_TRUE(write_all(fd, hello));
      if (sink.wait_for(hello.size(), 200ms) == hello) return fd;
    }
    ADD_FAILURE() << "no client was served";
    return -1;
  }

  Collector sink;
  std::unique_ptr<CharBackend> backend;
  uint16_t port = 0;
  std::vector<int> clients;
};

TEST_F(MachineUartTcp, BytesGoBothWaysWithAClient) {
  // Written before any client exists. If it were queued, the client's first nine bytes would come
  // from this text and not from the welcome.
  put(*backend, "nobody hears this");
  int c = served_client("login\r");
  put(*backend, "welcome\r\n");
  EXPECT_EQ(read_some(c, 9), "welcome\r\n") << "output before the client was dropped, not queued";
  std::string binary("\0\x01\xff\r\n", 5);
  ASSERT_TRUE(write_all(c, binary));
  // The sink still holds the 6 bytes of the greeting, so the wait is for those and the 5 new ones.
  EXPECT_EQ(sink.wait_for(6 + 5), "login\r" + binary);
}

TEST_F(MachineUartTcp, OnlyOneClientAtATimeTheNextIsServedAfterItLeaves) {
  int first = served_client("1");
  // The connect itself succeeds; the refusal shows as a connection that ends without a byte. The
  // first client must go on working after it.
  int second = connect_client();
  EXPECT_EQ(read_some(second, 1, 5000ms), "") << "refused: the connection ends";
  put(*backend, "to first");
  EXPECT_EQ(read_some(first, 8), "to first");

  ::close(first);
  clients[0] = -1;
  int third = served_client("3");
  put(*backend, "to third");
  EXPECT_EQ(read_some(third, 8), "to third");
}

TEST_F(MachineUartTcp, ASlowClientGetsEveryByteOfABurst) {
  int c = served_client("x");
  std::string burst;
  // The pattern repeats every 23 bytes and 1000 is not a multiple of 23, so a lost piece of 1000
  // bytes shifts what follows as well as shortening it.
  for (int i = 0; i < 200 * 1024; ++i) burst += char('a' + i % 23);
  // The client reads nothing until all 204800 bytes have been written, so the back-end has to keep
  // what the socket will not take yet. The last piece is 800 bytes.
  for (size_t at = 0; at < burst.size(); at += 1000)
    backend->write(reinterpret_cast<const uint8_t*>(burst.data()) + at,
                   std::min<size_t>(1000, burst.size() - at));
  // Compared inside EXPECT_TRUE so that a failure does not print both 200 KB strings.
  EXPECT_TRUE(read_some(c, burst.size(), 10000ms) == burst);
}

TEST_F(MachineUartTcp, CloseEndsTheHelperWhileAClientIsConnected) {
  int c = served_client("x");
  auto start = std::chrono::steady_clock::now();
  backend->close();
  // The helper has to be woken while its client is idle. Were close() to wait for the client to
  // leave, it would never return, as this test keeps the connection open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(read_some(c, 1, 5000ms), "") << "the client sees the line close";
  put(*backend, "after close");
}

// --- pty -------------------------------------------------------------------------------------

std::string link_target(const std::string& link) {
  char buf[256];
  // readlink() adds no terminating zero, so the string is built from the length it returns. A
  // missing path, or one that is not a link, gives an empty string.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, size_t(n));
}

TEST(MachineUartPty, BytesGoBothWaysThroughTheLinkedSlaveInRawMode) {
  TempDir dir;
  std::string link = dir / "console";
  // A leftover symbolic link is replaced even when its target does not exist, unlike a regular
  // file at the same path, which makes open() fail.
  ASSERT_EQ(symlink("/dev/stale-from-an-earlier-run", link.c_str()), 0);
  auto b = make_char_backend("pty:" + link, nullptr);
  Collector sink;
  std::string error;
  ASSERT_TRUE(b->open(sink.receiver(), &error)) << error;

  std::string slave = link_target(link);
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << "the stale link was replaced: " << slave;
  EXPECT_EQ(b->describe(), "pty " + slave + " (linked from " + link + ")");

  // O_NOCTTY keeps the slave from becoming the test's controlling terminal.
  int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct termios mode;
  ASSERT_EQ(tcgetattr(fd, &mode), 0);
  // What the line sends arrives at the slave as terminal input. With ECHO on it would come back to
  // the board as if typed, with ICANON a reader would wait for a whole line, and with ISIG a 0x03
  // in the output could raise a signal.
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(mode.c_iflag & ICRNL, 0u);

  std::string binary("ping\r\x03\x7f\0", 8);
  ASSERT_TRUE(write_all(fd, binary));
  EXPECT_EQ(sink.wait_for(8), binary) << "no line editing, no signals";
  put(*b, "pong\n");
  EXPECT_EQ(read_some(fd, 5), "pong\n");
  ::close(fd);

  b->close();
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with the line";
}

TEST(MachineUartPty, OutputNobodyReadsIsDroppedWithoutBlocking) {
  auto b = make_char_backend("pty", nullptr);
  Collector sink;
  std::string error;
  ASSERT_TRUE(b->open(sink.receiver(), &error)) << error;
  // Drops the four characters of "pty " and leaves the path of the slave.
  std::string slave = b->describe().substr(4);
  std::string block(4096, 'o');
  auto start = std::chrono::steady_clock::now();
  // 256 blocks of 4096 bytes are 1 MiB, written with no one reading the slave. A write that waited
  // for room would hang here.
  for (int i = 0; i < 256; ++i) put(*b, block);  // far more than a pty buffers
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A client arriving later still gets a working line.
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << slave << ": " << strerror(errno);
  // The old output still queued for the slave is thrown away before the new client uses the line.
  tcflush(fd, TCIFLUSH);
  ASSERT_TRUE(write_all(fd, "late"));
  EXPECT_EQ(sink.wait_for(4), "late");
  ::close(fd);
  b->close();
}

TEST(MachineUartPty, ALinkThatIsNotOursIsLeftAtClose) {
  TempDir dir;
  std::string link = dir / "console";
  auto b = make_char_backend("pty:" + link, nullptr);
  Collector sink;
  ASSERT_TRUE(b->open(sink.receiver(), nullptr));
  // Another run took the name over meanwhile.
  ASSERT_EQ(unlink(link.c_str()), 0);
  // The target need not exist, since only the text of the link is compared. close() must see that
  // the link no longer names its own slave and leave it.
  ASSERT_EQ(symlink("/dev/pts/other", link.c_str()), 0);
  b->close();
  EXPECT_EQ(link_target(link), "/dev/pts/other");
}

// --- stdio -----------------------------------------------------------------------------------

// Puts fd in place of a standard descriptor for the life of the object.
class Redirect {
 public:
  // The original is duplicated before dup2() replaces it, or there would be nothing to go back to.
  // Two of these in one block are undone in reverse order.
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect() {
    dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_, saved_;
};

TEST(MachineUartStdio, PipedStdinIsReadToItsEndAndOutputGoesToStdout) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string got_out;
  {
    // Standard input and output are replaced before the back-end is opened and put back only after
    // it is closed, so it works on the pipes for its whole life.
    Redirect r0(STDIN_FILENO, in[0]);
    Redirect r1(STDOUT_FILENO, out[1]);
    auto b = make_char_backend("stdio", nullptr);
    Collector sink;
    std::string error;
    ASSERT_TRUE(b->open(sink.receiver(), &error)) << error;
    EXPECT_EQ(b->describe(), "stdio");
    ASSERT_TRUE(write_all(in[1], "typed ahead\n"));
    ::close(in[1]);
    // The writing end is already closed, so the 12 bytes are followed by the end of input. What
    // was in the pipe must still be delivered in full.
    EXPECT_EQ(sink.wait_for(12), "typed ahead\n");
    put(*b, "console text");
    // The text is only kept here and compared after the block, because a failure message printed
    // now would go into the pipe in place of the test's output.
    got_out = read_some(out[0], 12);
    b->close();  // the reader already stopped at end of input
  }
  EXPECT_EQ(got_out, "console text");
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(MachineUartStdio, ATerminalIsRawWhileOpenAndRestoredByCloseOrEmergency) {
  for (bool emergency : {false, true}) {
    SCOPED_TRACE(emergency ? "restore_terminals_emergency" : "close");
    // The pseudo-terminal plays the user's terminal: what is written to the master is typed, and
    // what the terminal echoes can be read back from it.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    struct termios before, during, after;
    ASSERT_EQ(tcgetattr(tty, &before), 0);
    // Checked first because the later tests for raw mode and for its undoing would show nothing on
    // a terminal that never echoed.
    ASSERT_NE(before.c_lflag & ECHO, 0u) << "a fresh terminal echoes";
    {
      Redirect r0(STDIN_FILENO, tty);
      auto b = make_char_backend("stdio", nullptr);
      Collector sink;
      std::string error;
      ASSERT_TRUE(b->open(sink.receiver(), &error)) << error;
      EXPECT_EQ(b->describe(), "stdio (terminal)");
      ASSERT_EQ(tcgetattr(tty, &during), 0);
      EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
      EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C still ends the board";

      auto second = make_char_backend("stdio", nullptr);
      // Making a second stdio line is allowed and opening it is not, as the first holds the
      // terminal until it closes.
      EXPECT_FALSE(second->open(sink.receiver(), &error));
      EXPECT_EQ(error, "stdio: already used by another serial line");

      // No newline is sent: with line editing on, the "k" would be held back, and with CR
      // translation on, the second byte would arrive as a newline.
      ASSERT_TRUE(write_all(master, "k\r"));
      EXPECT_EQ(sink.wait_for(2), "k\r") << "each key at once, CR untranslated";
      EXPECT_EQ(read_some(master, 1, 100ms), "") << "no echo";

      if (emergency) restore_terminals_emergency();
      else b->close();
      // The settings are read back before the close() below, so in the emergency round they can
      // only have been restored by the emergency call.
      ASSERT_EQ(tcgetattr(tty, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      // In the emergency round this is what stops the back-end before the sink goes away; in the
      // other it is a second close, which must do no harm.
      b->close();
    }
    ::close(tty);
    ::close(master);
  }
}

}  // namespace
}  // namespace machine
