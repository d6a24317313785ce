#include "machine/board/board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace machine {

namespace {

Board* the_board;
ExecutorPool* the_executors;
std::atomic<int> exiting{0};
pthread_t cpu_thread;

void write_stderr(const char* text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

// Faults of firmware code on the CPU thread are the processor's exceptions; anywhere else they
// are the board's own bugs.
void on_fault(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  uint32_t eip = uint32_t(uc->uc_mcontext.gregs[REG_EIP]);
  Cpu* cpu = Cpu::instance();
  if (cpu && pthread_equal(pthread_self(), cpu_thread) && eip < Ram::kReserveEnd &&
      eip >= Ram::kFirstMapped) {
    uint32_t address = uint32_t(uintptr_t(info->si_addr));
    uint32_t err = uint32_t(uc->uc_mcontext.gregs[REG_ERR]);
    if (sig == SIGTRAP) eip -= 1;  // point at the int3
    uc->uc_mcontext.gregs[REG_EIP] = int(cpu->firmware_fault(sig, eip, address, err));
    return;
  }
  char buf[160];
  snprintf(buf, sizeof buf, "probe-sim: internal error: signal %d at 0x%08x (address 0x%08x)\n",
           sig, eip, uint32_t(uintptr_t(info->si_addr)));
  write_stderr(buf);
  restore_terminals_emergency();
  if (the_executors) the_executors->kill_all();
  _exit(70);
}

void install_fault_handlers() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) sigaction(s, &sa, nullptr);
}

}  // namespace

void Board::exit_board(int status) {
  if (exiting.exchange(1)) {
    // Another thread is already on its way out.
    for (;;) pause();
  }
  restore_terminals_emergency();
  if (the_executors) the_executors->kill_all();
  _exit(status);
}

// Asynchronous signals belong to one thread (started by run()); the CPU thread and every helper
// thread block them, so they must be blocked before the first helper starts.
sigset_t Board::async_signals() {
  sigset_t async;
  sigemptyset(&async);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
    sigaddset(&async, s);
  return async;
}

bool Board::build(const BoardOptions& options, std::string* error) {
  sigset_t async = async_signals();
  pthread_sigmask(SIG_BLOCK, &async, nullptr);
  options_ = options;
  the_board = this;
  the_executors = &executors_;

  if (!options.board_dir.empty()) {
    struct stat st;
    if (stat(options.board_dir.c_str(), &st) != 0 && mkdir(options.board_dir.c_str(), 0755) != 0) {
      *error = options.board_dir + ": " + strerror(errno);
      return false;
    }
  }
  std::string executor = options.executor;
  if (executor.empty()) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      *error = "cannot find probe-executor (use --executor)";
      return false;
    }
    self[n] = 0;
    executor = std::string(self);
    executor = executor.substr(0, executor.rfind('/') + 1) + "probe-executor";
  }
  if (access(executor.c_str(), X_OK) != 0) {
    *error = executor + ": " + strerror(errno) + " (the executor program; see --executor)";
    return false;
  }
  if (!image_.load_file(options.image, error)) return false;

  // RAM first, before anything else can be mapped into its range.
  if (!ram_.create(options.ram_mb, error)) return false;
  if (!image_.parse({}, Ram::kFirstMapped, ram_.size(), error)) return false;

  if (!options.test_log.empty()) {
    test_fd_ = open(options.test_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (test_fd_ < 0) {
      *error = options.test_log + ": " + strerror(errno);
      return false;
    }
  }

  ExecutorPool::Config ec;
  ec.path = executor;
  ec.ram_fd = ram_.fd();
  ec.ram_size = ram_.size();
  ec.spin_ns = options.spin_us >= 0 ? uint32_t(options.spin_us) * 1000
               : std::thread::hardware_concurrency() > 1 ? 50000 : 0;
  executors_.configure(ec);

  cpu_ = std::make_unique<Cpu>(bus_, options.clock, ram_.size(), executors_);
  cpu_->on_fatal = [](const std::string& message) {
    write_stderr(("probe-sim: " + message + "\n").c_str());
    exit_board(3);
  };
  cpu_->on_chip_reset = [this](const char* why) { reboot(why); };

  if (!uics_.attach(bus_, cpu_.get(), error)) return false;
  if (!soc_dcrs_.attach(bus_, error)) return false;

  const std::string* specs[2] = {&options.console, &options.serial1};
  const uint32_t bases[2] = {kUart0Base, kUart1Base};
  const int inputs[2] = {kUart0Input, kUart1Input};
  for (int i = 0; i < 2; i++) {
    backends_[i] = make_char_backend(*specs[i], error);
    if (!backends_[i]) return false;
    uarts_[i] = std::make_unique<Uart16550>(i == 0 ? "UART0" : "UART1", backends_[i].get());
    Uart16550* uart = uarts_[i].get();
    if (!uart->attach(error)) return false;
    uart->irq().connect(&uics_.uic0, inputs[i], uics_.uic0.input_active_high(inputs[i]));
    if (!bus_.map(bases[i], 8, uart, error)) return false;
  }

  testdev_ = std::make_unique<TestDevice>(
      cpu_->events(), cpu_->clock(), [this] { cpu_->timers_changed(); }, [](int status) {
        exit_board(status);
      },
      test_fd_);
  testdev_->irq().connect(&uics_.uic2, kTestDeviceInput,
                          uics_.uic2.input_active_high(kTestDeviceInput));
  if (!bus_.map(TestDevice::kBase, TestDevice::kSize, testdev_.get(), error)) return false;

  dmadev_ = std::make_unique<DmaDevice>(ram_, cpu_->events(), cpu_->clock(),
                                        [this] { cpu_->timers_changed(); });
  dmadev_->irq().connect(&uics_.uic2, kDmaDeviceInput,
                         uics_.uic2.input_active_high(kDmaDeviceInput));
  if (!bus_.map(DmaDevice::kBase, DmaDevice::kSize, dmadev_.get(), error)) return false;

  // The I2C buses with the EEPROMs (kept in the board directory) and the temperature sensor.
  i2c_ = std::make_unique<I2cDevices>([this] { return cpu_->clock().now(); });
  if (!i2c_->open_files(options.board_dir, error)) return false;
  for (const std::string& setting : options.i2c_faults)
    if (!i2c_->set_switch(setting, error)) return false;
  if (!options.i2c_control.empty() && !i2c_->watch_control_file(options.i2c_control, error))
    return false;
  if (!i2c_->map(bus_, error)) return false;
  return true;
}

void Board::boot() {
  image_.place([](uint32_t a) { return reinterpret_cast<uint8_t*>(uintptr_t(a)); });
  cpu_->enter_firmware(image_.entry());
}

void Board::reboot(const char* why) {
  fprintf(stderr, "probe-sim: %s: the board restarts\n", why);
  executors_.kill_all();
  {
    std::lock_guard<std::mutex> lock(board_lock());
    bus_.reset_devices();
    cpu_->reset();
  }
  boot();
}

void Board::run() {
  cpu_thread = pthread_self();

  sigset_t async = async_signals();
  std::thread([async] {
    for (;;) {
      int sig = 0;
      if (sigwait(&async, &sig) != 0) continue;
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
        if (sig == SIGINT) write_stderr("\nprobe-sim: interrupted\n");
        exit_board(128 + sig);
      }
    }
  }).detach();

  if (options_.timeout_s > 0) {
    double t = options_.timeout_s;
    std::thread([t] {
      std::this_thread::sleep_for(std::chrono::duration<double>(t));
      write_stderr("probe-sim: time limit reached\n");
      exit_board(124);
    }).detach();
  }

  static char alt_stack[256 * 1024];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  install_fault_handlers();

  cpu_->clock().use_calling_thread_as_processor();
  cpu_->start_timer_thread();
  boot();
}

}  // namespace machine

extern "C" void board_reset_entry_returned() {
  machine::write_stderr("probe-sim: the image's reset entry returned\n");
  machine::Board::exit_board(3);
}
