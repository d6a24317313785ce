#include "machine/executor/board_side/executor_pool.h"

#include "machine/cpu/clock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace machine {

namespace {

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

int futex_wait(std::atomic<uint32_t>* word, uint32_t value, long timeout_ns) {
  struct timespec ts = {timeout_ns / 1000000000, timeout_ns % 1000000000};
  return int(syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, value, &ts,
                     nullptr, 0));
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(CPU_COUNT(&set));
}

// How an executor's process ended, for the board's report: noticed by a run, under its task;
// noticed when the board ends it, while it was idle (something outside the board ended it).
std::string ending(int status, bool idle) {
  std::string when = idle ? "ended while idle" : "ended under its task";
  if (WIFSIGNALED(status))
    return when + " (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WIFEXITED(status))
    return when + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  return when;
}

// A stopped executor, reported when the board notices it: a run waits for it until it is
// continued, and a destroy ends it at once.
void report_stopped(uint32_t id, pid_t pid, int status, const char* then) {
  fprintf(stderr, "probe-sim: executor %u (process %d) is stopped by signal %d; %s\n", id,
          int(pid), WSTOPSIG(status), then);
}

uint32_t host_prot(uint32_t rights) {
  uint32_t prot = 0;
  if (rights & (BOARD_TLB2_UR | BOARD_TLB2_UW | BOARD_TLB2_UX)) prot |= PROT_READ;
  if (rights & BOARD_TLB2_UW) prot |= PROT_WRITE;
  if (rights & BOARD_TLB2_UX) prot |= PROT_EXEC;
  return prot;
}

}  // namespace

void ExecutorPool::configure(const Config& config) {
  config_ = config;
  // With one processor the other side cannot run while this one spins.
  if (usable_cpus() <= 1) config_.spin_ns = 0;
}

void ExecutorPool::choose_clock() {
  if (clock_chosen_) return;
  clock_chosen_ = true;
  uint64_t hz = Clock::measure_counter_hz(kCounterMeasureNs);
  clock_.use(hz >= 1000000, hz / 1000000);
  spin_cap_ = clock_.from_ns(config_.spin_ns);
  spin_slack_ = clock_.from_ns(SpinBudget::kSlackNs);
  spin_yield_after_ = clock_.from_ns(kYieldAfterNs);
  crowd_check_period_ = clock_.from_ns(kCrowdCheckNs);
  cpus_ = usable_cpus();
  loadavg_fd_ = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  // Above the numbers an executor's descriptors are given (3 to 5).
  if (loadavg_fd_ >= 0 && loadavg_fd_ < 10) {
    int moved = fcntl(loadavg_fd_, F_DUPFD_CLOEXEC, 10);
    close(loadavg_fd_);
    loadavg_fd_ = moved;
  }
}

int runnable_threads(const char* loadavg) {
  // "0.52 0.58 0.59 3/345 12345": the fourth field is the runnable threads, then all of them.
  const char* p = loadavg;
  for (int field = 0; field < 3; field++) {
    while (*p == ' ') p++;
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ') p++;
  if (*p < '0' || *p > '9') return -1;
  char* end = nullptr;
  unsigned long n = strtoul(p, &end, 10);
  if (*end != '/' || n > 1000000) return -1;
  return int(n);
}

bool ExecutorPool::crowded(uint64_t now) {
  if (now < next_crowd_check_ || loadavg_fd_ < 0) return crowded_;
  next_crowd_check_ = now + crowd_check_period_;
  char text[128];
  ssize_t n = pread(loadavg_fd_, text, sizeof text - 1, 0);
  if (n <= 0) return crowded_;
  text[n] = 0;
  int runnable = runnable_threads(text);
  // Half the processors busy already counts: threads are not spread evenly at once, and two
  // spinners that share a processor hold each other up until one yields.
  if (runnable >= 0) crowded_ = 2 * unsigned(runnable) > cpus_;
  return crowded_;
}

ExecutorPool::Slot* ExecutorPool::slot(uint32_t id) {
  if (id == 0 || id > kMaxExecutors || slots_[id].pid == 0) return nullptr;
  return &slots_[id];
}

bool ExecutorPool::valid(uint32_t id) const {
  return id >= 1 && id <= kMaxExecutors && slots_[id].pid != 0 && !slots_[id].lost;
}

bool ExecutorPool::make_timebase_page(std::string* error) {
  if (timebase_) return true;
  int fd = memfd_create("probe-timebase", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 4096) != 0) {
    *error = std::string("time-base page: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *error = std::string("time-base page: ") + strerror(errno);
    close(fd);
    return false;
  }
  // Above the numbers an executor's descriptors are given (3 to 5), so that handing them over
  // never closes this one first.
  timebase_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (timebase_fd_ < 0) {
    *error = std::string("time-base page: ") + strerror(errno);
    munmap(p, 4096);
    return false;
  }
  timebase_ = static_cast<BoardTimeBasePage*>(p);
  return true;
}

int ExecutorPool::create(std::string* error) {
  if (!make_timebase_page(error)) return -1;
  choose_clock();
  uint32_t id = 1;
  while (id <= kMaxExecutors && slots_[id].pid != 0) id++;
  if (id > kMaxExecutors) {
    *error = "no free executor (64 AddressSpaces run at most)";
    return -1;
  }
  int fd = memfd_create("probe-executor-control", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, sizeof(ExecutorControl)) != 0) {
    *error = std::string("control page: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  void* p = mmap(nullptr, sizeof(ExecutorControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *error = std::string("control page: ") + strerror(errno);
    close(fd);
    return -1;
  }
  ExecutorControl* page = new (p) ExecutorControl{};
  page->magic = ExecutorControl::kMagic;
  page->clock_is_counter = clock_.counter();
  page->spin_cap = spin_cap_;
  page->spin_slack = spin_slack_;
  page->spin_yield_after = spin_yield_after_;

  std::string ram_size = std::to_string(config_.ram_size);
  std::string board_pid = std::to_string(getpid());
  const char* argv[] = {config_.path.c_str(), "--ram-fd", "3", "--control-fd", "4",
                        "--timebase-fd", "5", "--ram-size", ram_size.c_str(), "--board-pid",
                        board_pid.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, config_.ram_fd, 3);
  posix_spawn_file_actions_adddup2(&actions, fd, 4);
  posix_spawn_file_actions_adddup2(&actions, timebase_fd_, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, config_.path.c_str(), &actions, &attr,
                       const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fd);
  if (rc != 0) {
    *error = "cannot start " + config_.path + ": " + strerror(rc);
    munmap(p, sizeof(ExecutorControl));
    return -1;
  }
  // Wait (bounded) until the executor has reserved its range and waits for commands.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (page->ready.load(std::memory_order_acquire) == 0) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *error = "executor ended at start (status " + std::to_string(status) + ")";
      munmap(p, sizeof(ExecutorControl));
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      *error = "executor did not start";
      munmap(p, sizeof(ExecutorControl));
      return -1;
    }
    futex_wait(&page->ready, 0, 20000000);
  }
  Slot& s = slots_[id];
  s = Slot{};
  s.pid = pid;
  s.page = page;
  s.spin.set_cap(spin_cap_, spin_slack_);
  return int(id);
}

void ExecutorPool::destroy(uint32_t id) {
  Slot* s = slot(id);
  if (!s) return;
  if (!s->lost) {
    s->page->command = ExecutorControl::Quit;
    s->page->command_seq.fetch_add(1, std::memory_order_release);
    futex_wake(&s->page->command_seq);
  }
  // Reap; an executor that does not leave at once is ended, and one that is stopped is ended
  // at once.  One that had ended before it was asked to quit is reported.  One already reaped
  // is gone, and its number may belong to another process by now.
  if (s->reaped) goto reaped;
  for (int i = 0; i < 200; i++) {
    int status = 0;
    if (waitpid(s->pid, &status, WNOHANG | WUNTRACED) == s->pid) {
      if (WIFSTOPPED(status)) {
        report_stopped(id, s->pid, status, "it is ended");
        break;
      }
      if (!s->lost && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        fprintf(stderr, "probe-sim: executor %u (process %d): %s\n", id, int(s->pid),
                ending(status, true).c_str());
      goto reaped;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(i < 20 ? 50 : 1000));
  }
  kill(s->pid, SIGKILL);
  waitpid(s->pid, nullptr, 0);
reaped:
  munmap(s->page, sizeof(ExecutorControl));
  *s = Slot{};
}

void ExecutorPool::prepare(uint32_t id, const std::vector<UserMapping>* view, uint64_t view_key,
                           const BoardUserRegisters& regs) {
  Slot* s = slot(id);
  ExecutorControl* page = s->page;
  uint32_t n = 0;
  if (view && view_key != s->view_key) {
    // Unmap what is no longer wanted, then map what is new.
    for (const UserMapping& m : s->view) {
      bool kept = false;
      for (const UserMapping& w : *view) kept |= (w == m);
      if (!kept && n < ExecutorControl::kMaxMaps) page->maps[n++] = {m.va, m.size, 0, 0};
    }
    for (const UserMapping& w : *view) {
      bool present = false;
      for (const UserMapping& m : s->view) present |= (w == m);
      if (!present && n < ExecutorControl::kMaxMaps)
        page->maps[n++] = {w.va, w.size, w.pa, host_prot(w.rights)};
    }
    s->view = *view;
    s->view_key = view_key;
  }
  page->map_count = n;
  page->regs = regs;
  page->fpu_in_use = 0;
  if (regs.fpu_state && uint64_t(regs.fpu_state) + BOARD_FPU_STATE_SIZE <= config_.ram_size &&
      regs.fpu_state >= 0x10000) {
    // Most runs give the executor the state it handed back last time (the same task again, its
    // floating-point registers untouched): then the page already holds it, and leaving it
    // unwritten keeps its lines from moving between the processors.
    const void* area = reinterpret_cast<const void*>(uintptr_t(regs.fpu_state));
    if (memcmp(page->fpu, area, BOARD_FPU_STATE_SIZE) != 0)
      memcpy(page->fpu, area, BOARD_FPU_STATE_SIZE);
    page->fpu_in_use = 1;
  }
  page->command = ExecutorControl::Run;
  page->run_id = ++s->run_id;
}

void ExecutorPool::execute(uint32_t id) {
  Slot* s = slot(id);
  ExecutorControl* page = s->page;
  uint32_t exits = page->exit_seq.load(std::memory_order_acquire);
  uint64_t began = clock_.now();
  bool crowd = spin_cap_ && crowded(began);
  if (page->crowded.load(std::memory_order_relaxed) != uint32_t(crowd))
    page->crowded.store(crowd, std::memory_order_relaxed);
  page->command_posted = began;
  page->command_seq.fetch_add(1, std::memory_order_seq_cst);
  bool woken = page->executor_sleeping.load(std::memory_order_seq_cst);
  if (woken) futex_wake(&page->command_seq);
  // The gap this wait learns from: from the command to the executor's exit, as the executor
  // stamped it, so that a sleep here does not count its own wake-up.
  auto learn = [&] {
    uint64_t posted = page->exit_posted;
    s->spin.record(posted > began ? posted - began : 0);
  };
  // An executor that had to be woken takes its wake-up on top of the run: spin the cap then,
  // rather than sleep and add a second wake-up to it.
  if (uint32_t spin = woken ? s->spin.cap() : s->spin.next()) {
    auto exited = [&] { return page->exit_seq.load(std::memory_order_acquire) != exits; };
    if (spin_until(began + spin, crowd ? 0 : spin_yield_after_, exited,
                   [this] { return clock_.now(); }))
      return learn();
  }
  while (page->exit_seq.load(std::memory_order_acquire) == exits) {
    page->board_sleeping.store(1, std::memory_order_seq_cst);
    if (page->exit_seq.load(std::memory_order_seq_cst) == exits)
      futex_wait(&page->exit_seq, exits, 100000000);
    page->board_sleeping.store(0, std::memory_order_relaxed);
    if (page->exit_seq.load(std::memory_order_acquire) != exits) return learn();
    int status;
    if (waitpid(s->pid, &status, WNOHANG | WUNTRACED) == s->pid) {
      if (WIFSTOPPED(status)) {
        report_stopped(id, s->pid, status, "its AddressSpace waits until it is continued");
        continue;
      }
      s->lost = true;
      s->reaped = true;
      s->end_status = status;
      return;
    }
  }
  learn();
}

ExecutorExit ExecutorPool::finish(uint32_t id, BoardUserRegisters* regs, uint32_t* address,
                                  uint32_t* access, uint32_t* detail, std::string* error) {
  Slot* s = slot(id);
  if (s->lost) {
    *error = ending(s->end_status, false);
    return ExecutorExit::Failed;
  }
  ExecutorControl* page = s->page;
  uint32_t area = regs->fpu_state;
  *regs = page->regs;
  regs->fpu_state = area;
  if (page->fpu_in_use && page->fpu_changed && area)
    memcpy(reinterpret_cast<void*>(uintptr_t(area)), page->fpu, BOARD_FPU_STATE_SIZE);
  *address = page->exit_address;
  *access = page->exit_access;
  *detail = page->exit_detail;
  ExecutorExit kind = ExecutorExit(page->exit_kind);
  if (kind == ExecutorExit::Failed) {
    *error = std::string(page->error, strnlen(page->error, sizeof page->error));
    // What the executor maps is unknown after a failed mapping: it cannot run again.
    s->lost = true;
  }
  return kind;
}

bool ExecutorPool::device_access(uint32_t id, DeviceAccess* access) const {
  if (!valid(id) || !slots_[id].page->device_decoded) return false;
  *access = slots_[id].page->device;
  return true;
}

void ExecutorPool::preempt(uint32_t id) {
  Slot* s = slot(id);
  if (!s || s->lost) return;
  s->page->preempt_run_id.store(s->run_id, std::memory_order_release);
  kill(s->pid, SIGUSR1);
}

void ExecutorPool::wake_ahead(uint32_t id) {
  // Without spinning (one processor) an executor woken early would only go back to sleep.
  if (config_.spin_ns == 0) return;
  if (id == 0 || id > kMaxExecutors || slots_[id].pid == 0 || slots_[id].lost) return;
  ExecutorControl* page = slots_[id].page;
  // Only a sleeping executor needs it.  A spinning one would see its run as soon without it,
  // and leaving the word alone keeps its line from moving to this processor and back on every
  // run.  An executor that is falling asleep just now may miss the hint (it marks itself
  // sleeping and then reads the word): it then wakes for the run itself, as without a hint.
  page->wake_ahead.fetch_add(1, std::memory_order_seq_cst);
  if (page->executor_sleeping.load(std::memory_order_seq_cst)) futex_wake(&page->command_seq);
}

void ExecutorPool::kill_all() {
  for (unsigned id = 1; id <= kMaxExecutors; id++) {
    if (slots_[id].pid == 0) continue;
    if (slots_[id].reaped) {
      slots_[id].pid = 0;
      continue;
    }
    kill(slots_[id].pid, SIGKILL);
    waitpid(slots_[id].pid, nullptr, 0);
    slots_[id].pid = 0;
  }
}

}  // namespace machine
