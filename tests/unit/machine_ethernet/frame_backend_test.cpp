// The datagram frame back-end between two ends in a temporary directory: one frame per
// datagram each way, runts and giants dropped and counted on the way in and out, and the
// specifications that are refused.  (The TAP back-end needs a namespace: the e2e tests use it.)
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "machine/backends/frame_backend.h"

namespace {

using machine::FrameBackend;

struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;
  FrameBackend::Receiver receiver() {
    return [this](const uint8_t* f, size_t n) {
      std::lock_guard<std::mutex> g(lock);
      frames.emplace_back(f, f + n);
      arrived.notify_all();
    };
  }
  // Waits until count frames have come (bounded by the test's own time-out, not here).
  std::vector<std::vector<uint8_t>> wait_for(size_t count) {
    std::unique_lock<std::mutex> g(lock);
    arrived.wait(g, [&] { return frames.size() >= count; });
    return frames;
  }
};

class DgramPair : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/eth-dgram-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    a_path_ = dir_ + "/a";
    b_path_ = dir_ + "/b";
    std::string error;
    a_ = machine::make_frame_backend("dgram:" + a_path_ + "," + b_path_, &error);
    b_ = machine::make_frame_backend("dgram:" + b_path_ + "," + a_path_, &error);
    ASSERT_TRUE(a_ && b_) << error;
    ASSERT_TRUE(a_->open(a_in_.receiver(), &error)) << error;
    ASSERT_TRUE(b_->open(b_in_.receiver(), &error)) << error;
  }
  void TearDown() override {
    if (a_) a_->close();
    if (b_) b_->close();
    struct stat st;
    EXPECT_NE(lstat(a_path_.c_str(), &st), 0) << "socket file left behind";
    rmdir(dir_.c_str());
  }
  // A raw datagram to b, as a scripted peer would send it.
  void raw_to_b(size_t length) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, b_path_.c_str(), sizeof to.sun_path - 1);
    std::vector<uint8_t> bytes(length, 0x42);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(length));
    close(fd);
  }
  std::string dir_, a_path_, b_path_;
  std::unique_ptr<FrameBackend> a_, b_;
  Inbox a_in_, b_in_;
};

TEST_F(DgramPair, FramesCrossOneDatagramEachAndBadSizesOnlyCount) {
  struct Row {
    size_t length;
    bool crosses;
  };
  const std::vector<Row> rows = {{13, false}, {14, true}, {60, true}, {1514, true},
                                 {1518, true}, {1519, false}, {9000, false}};
  size_t expected = 0;
  for (const Row& row : rows) {
    std::vector<uint8_t> frame(row.length);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + row.length);
    a_->send(frame.data(), frame.size());
    if (!row.crosses) continue;
    ++expected;
    auto got = b_in_.wait_for(expected);
    EXPECT_EQ(got.back(), frame) << row.length;
  }
  EXPECT_EQ(a_->counters().sent, 4u);
  EXPECT_EQ(a_->counters().runts, 1u);
  EXPECT_EQ(a_->counters().giants, 2u);
  EXPECT_EQ(b_->counters().received, 4u);
}

// A burst longer than the peer's socket queue while the peer is not reading (its receiver is
// held): nothing is lost, and the frames arrive in order once it reads again.
TEST(DgramBurst, ABurstWaitsForAPeerThatIsBusyForAMoment) {
  char pattern[] = "/tmp/eth-burst-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, a_path = dir + "/a", b_path = dir + "/b";
  std::string error;
  auto a = machine::make_frame_backend("dgram:" + a_path + "," + b_path, &error);
  auto b = machine::make_frame_backend("dgram:" + b_path + "," + a_path, &error);
  ASSERT_TRUE(a && b) << error;
  std::mutex lock;
  std::condition_variable changed;
  bool held = true;
  std::vector<std::vector<uint8_t>> got;
  Inbox unused;
  ASSERT_TRUE(a->open(unused.receiver(), &error)) << error;
  ASSERT_TRUE(b->open([&](const uint8_t* f, size_t n) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return !held; });
    got.emplace_back(f, f + n);
    changed.notify_all();
  }, &error)) << error;
  constexpr size_t kBurst = 64;
  for (size_t i = 0; i < kBurst; ++i) {
    std::vector<uint8_t> frame(60, uint8_t(i));
    a->send(frame.data(), frame.size());
  }
  {
    std::unique_lock<std::mutex> g(lock);
    held = false;
    changed.notify_all();
    // A frame the back-end could not send would be counted at once: wait for the rest only.
    changed.wait(g, [&] { return got.size() + a->counters().send_errors >= kBurst; });
  }
  EXPECT_EQ(a->counters().send_errors, 0u);
  ASSERT_EQ(got.size(), kBurst);
  for (size_t i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], std::vector<uint8_t>(60, uint8_t(i))) << i;
  a->close();
  b->close();
  rmdir(dir.c_str());
}

TEST_F(DgramPair, AScriptedPeersRuntsAndGiantsAreDroppedAndCounted) {
  raw_to_b(1);
  raw_to_b(13);
  raw_to_b(1519);
  raw_to_b(4000);
  raw_to_b(64);  // the only one that is a frame
  auto got = b_in_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 64u);
  FrameBackend::Counters c = b_->counters();
  EXPECT_EQ(c.runts, 2u);
  EXPECT_EQ(c.giants, 2u);
  EXPECT_EQ(c.received, 1u);
}

TEST(FrameBackendSpec, BadSpecificationsAreRefused) {
  for (const char* spec : {"", "tap:", "tap:abcdefghijklmnop", "dgram:", "dgram:/tmp/x",
                           "dgram:,/tmp/y", "dgram:/tmp/x,", "udp:1234", "TAP:x"}) {
    std::string error;
    EXPECT_EQ(machine::make_frame_backend(spec, &error), nullptr) << spec;
    EXPECT_FALSE(error.empty()) << spec;
  }
  std::string error;
  EXPECT_NE(machine::make_frame_backend("tap:eth-test0", &error), nullptr);
}

TEST(FrameBackendSpec, AnOwnPathThatIsNotASocketIsLeftAlone) {
  char pattern[] = "/tmp/eth-dgram-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, own = dir + "/own";
  FILE* f = fopen(own.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string error;
  auto backend = machine::make_frame_backend("dgram:" + own + "," + dir + "/peer", &error);
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(backend->open([](const uint8_t*, size_t) {}, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  struct stat st;
  EXPECT_EQ(lstat(own.c_str(), &st), 0);
  unlink(own.c_str());
  rmdir(dir.c_str());
}

}  // namespace
