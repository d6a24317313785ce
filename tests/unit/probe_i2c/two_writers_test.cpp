// Two writers on the configuration EEPROM at once, as the kernel's network save and the
// supervisor's saves would be: each runs on a thread of its own, and the two take strict turns
// at every device-register access (a baton passed by state, never by time), so the interleaving
// is the same on every run.  The I2C lock hooks keep each writer's messages whole.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_i2c.h"
#include "tests/unit/probe_i2c/fixture.h"

namespace {

class Turns {
 public:
  // Runs both bodies to their end, alternating at every accessor call.
  void run(std::function<void()> a, std::function<void()> b) {
    done_[0] = done_[1] = false;
    waiting_[0] = waiting_[1] = false;
    owner_ = -1;
    depth_ = 0;
    turn_ = 0;
    std::thread ta([&] { body(0, a); });
    std::thread tb([&] { body(1, b); });
    ta.join();
    tb.join();
  }
  // At every accessor call: hand over to the other writer when it can run.
  void yield() {
    if (me_ < 0) return;
    std::unique_lock<std::mutex> l(m_);
    pass(l);
  }
  err_code lock() {
    std::unique_lock<std::mutex> l(m_);
    while (owner_ != -1 && owner_ != me_) {
      waiting_[me_] = true;
      pass(l);
      waiting_[me_] = false;
    }
    owner_ = me_;
    depth_++;
    return ERR_NONE;
  }
  err_code unlock() {
    std::unique_lock<std::mutex> l(m_);
    if (--depth_ == 0) owner_ = -1;
    return ERR_NONE;
  }

 private:
  bool runnable(int who) const {
    return !done_[who] && !(waiting_[who] && owner_ != -1 && owner_ != who);
  }
  void pass(std::unique_lock<std::mutex>& l) {
    int other = 1 - me_;
    if (runnable(other)) turn_ = other;
    cv_.notify_all();
    cv_.wait(l, [&] { return turn_ == me_; });
    fake::port.task = 100 + uint32_t(me_);
  }
  void body(int who, const std::function<void()>& f) {
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return turn_ == who; });
      me_ = who;
      fake::port.task = 100 + uint32_t(who);
    }
    f();
    std::unique_lock<std::mutex> l(m_);
    done_[who] = true;
    if (!done_[1 - who]) turn_ = 1 - who;
    cv_.notify_all();
    me_ = -1;
  }

  std::mutex m_;
  std::condition_variable cv_;
  int turn_ = 0;
  bool done_[2] = {}, waiting_[2] = {};
  int owner_ = -1, depth_ = 0;
  static thread_local int me_;
};
thread_local int Turns::me_ = -1;

Turns* turns;

class TwoWritersTest : public I2cTest {
 protected:
  void SetUp() override {
    I2cTest::SetUp();
    memset(&block_, 0, sizeof block_);
    boot_info_set_block(&block_);
    load_net_config();
    load_boot_config();
    turns = &turns_;
    board().on_access = [] { turns->yield(); };
  }
  void TearDown() override {
    board().on_access = nullptr;
    boot_info_set_block(nullptr);
    I2cTest::TearDown();
  }
  // Three saves by each writer; true when both succeeded and the EEPROM holds, as newest
  // record of each type, exactly the last one each wrote.
  bool saves_survive() {
    err_code net_result = ERR_NONE, boot_result = ERR_NONE;
    turns_.run(
        [&] {
          for (uint32_t i = 1; i <= 3 && net_result == ERR_NONE; i++) {
            block_.net.address = 0x0A000000u + i;
            memset(block_.net.host_name, 'a' + char(i), 100);
            net_result = write_net_config(&block_);
          }
        },
        [&] {
          for (uint32_t i = 1; i <= 3 && boot_result == ERR_NONE; i++) {
            block_.boot.console_baud = int32_t(1000 * i);
            memset(block_.boot.text, 'A' + char(i), 100);
            boot_result = write_boot_config(&block_);
          }
        });
    if (net_result != ERR_NONE || boot_result != ERR_NONE) return false;
    // What a new boot would load.
    pb_boot_info fresh;
    memset(&fresh, 0, sizeof fresh);
    boot_info_set_block(&fresh);
    i2c_set_lock_hooks(nullptr, nullptr);
    board().on_access = nullptr;
    net_config* net = load_net_config();
    boot_config* boot = load_boot_config();
    bool ok = net->address == 0x0A000003u && net->host_name[99] == 'd' &&
              boot->console_baud == 3000 && boot->text[99] == 'D';
    boot_info_set_block(&block_);
    return ok;
  }

  pb_boot_info block_;
  Turns turns_;
};

TEST_F(TwoWritersTest, WithTheLockHooksBothWritersSavesSurvive) {
  i2c_set_lock_hooks([] { return turns->lock(); }, [] { return turns->unlock(); });
  EXPECT_TRUE(saves_survive());
}

// The same interleaving without a lock: the writers' bytes mix on the bus.  This is what the
// kernel's empty lock would allow once the supervisor drives the same controller.
TEST_F(TwoWritersTest, WithoutALockTheInterleavedSavesAreDamaged) {
  EXPECT_FALSE(saves_survive());
}

}  // namespace
