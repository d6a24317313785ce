#include "machine/board/board.h"

#include "machine/bootrom/boot_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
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
  remove_pty_links_emergency();
  if (the_executors) the_executors->kill_all();
  _exit(70);
}

// abort() (an uncaught exception, a failed assertion) is raised on the thread that failed, so
// the signal thread never sees it: put the host back as every other way out does, then let the
// default action end the process with its usual status and core.
void on_abort(int) {
  restore_terminals_emergency();
  remove_pty_links_emergency();
  if (the_executors) the_executors->kill_all();
  signal(SIGABRT, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGABRT);
  _exit(128 + SIGABRT);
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
  remove_pty_links_emergency();
  if (the_executors) the_executors->kill_all();
  _exit(status);
}

// Asynchronous signals belong to one thread (started first thing by build()); the CPU thread
// and every helper thread block them, so they must be blocked before the first helper starts.
// Every signal whose default action would end or stop the board is among them, so that none
// leaves the terminal raw or a pty link behind.
sigset_t Board::async_signals() {
  sigset_t async;
  sigemptyset(&async);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM,
                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGTSTP, SIGCONT, SIGTTOU})
    sigaddset(&async, s);
  return async;
}

bool Board::is_fatal_async_signal(int sig) {
  switch (sig) {
    case SIGINT: case SIGTERM: case SIGHUP: case SIGQUIT: case SIGALRM: case SIGVTALRM:
    case SIGPROF: case SIGXCPU: case SIGIO: case SIGPWR:
      return true;
    default:
      // SIGUSR1/2, SIGPIPE, SIGCHLD: nothing to do; SIGTSTP/SIGCONT: job control; SIGTTOU:
      // held so that restoring the terminal from the background never stops the board.
      return false;
  }
}

// The signal thread and the time limit exist from the first instant, so that neither a slow
// image load nor anything else in start-up can outlast Ctrl-C, SIGTERM or --timeout.
void Board::start_watchers() {
  sigset_t async = async_signals();
  std::thread([async] {
    for (;;) {
      int sig = 0;
      if (sigwait(&async, &sig) != 0) continue;
      if (is_fatal_async_signal(sig)) {
        if (sig == SIGINT) write_stderr("\nprobe-sim: interrupted\n");
        exit_board(128 + sig);
      }
      if (sig == SIGTSTP) {
        // Ctrl-Z: the shell gets its terminal back as it was, then the whole board stops.
        suspend_terminals();
        kill(getpid(), SIGSTOP);
      } else if (sig == SIGCONT) {
        resume_terminals();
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
}

namespace {

// The file or pty link a back-end specification names, made absolute so that two spellings of
// one path compare equal; empty for back-ends without a path.
std::string backend_path(const std::string& spec) {
  std::string path;
  if (spec.rfind("file:", 0) == 0) path = spec.substr(5);
  else if (spec.rfind("pty:", 0) == 0) path = spec.substr(4);
  if (path.empty()) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return path;
  return std::string(resolved) + "/" + name;
}

}  // namespace

bool Board::build(const BoardOptions& options, std::string* error) {
  sigset_t async = async_signals();
  pthread_sigmask(SIG_BLOCK, &async, nullptr);
  options_ = options;
  the_board = this;
  the_executors = &executors_;
  signal(SIGABRT, on_abort);
  start_watchers();

  if (!options.board_dir.empty()) {
    struct stat st;
    if (stat(options.board_dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *error = options.board_dir + ": not a directory (the board directory)";
        return false;
      }
    } else if (mkdir(options.board_dir.c_str(), 0755) != 0) {
      *error = options.board_dir + ": " + strerror(errno);
      return false;
    }
  }
  {
    std::string a = backend_path(options.console), b = backend_path(options.serial1);
    if (!a.empty() && a == b) {
      *error = "--console " + options.console + " and --serial1 " + options.serial1 +
               ": both lines on one path";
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
  // RAM first, before anything else can be mapped into its range (the image's buffer among
  // them); an image file larger than RAM cannot be one that fits in it.
  if (!ram_.create(options.ram_mb, error)) return false;
  if (!image_.load_file(options.image, ram_.size(), error)) return false;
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
  bus_.on_bus_error = [this](uint32_t address, bool write) {
    soc_dcrs_.record_plb_error(address, write);
  };

  const std::string* specs[2] = {&options.console, &options.serial1};
  const uint32_t bases[2] = {kUart0Base, kUart1Base};
  const int inputs[2] = {kUart0Input, kUart1Input};
  for (int i = 0; i < 2; i++) {
    backends_[i] = make_char_backend(*specs[i], error);
    if (!backends_[i]) return false;
    uarts_[i] = std::make_unique<Uart16550>(i == 0 ? "UART0" : "UART1", backends_[i].get());
    Uart16550* uart = uarts_[i].get();
    if (!uart->attach(error)) return false;
    // Where to connect is known only now (tcp:0 picks its port, pty its terminal).
    if (specs[i]->rfind("tcp:", 0) == 0 || specs[i]->rfind("pty", 0) == 0)
      fprintf(stderr, "probe-sim: %s (%s) on %s\n", i == 0 ? "UART0" : "UART1",
              i == 0 ? "console" : "monitor line", backends_[i]->describe().c_str());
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

  // The boot ROM's boot-info page, and the boot flash (32 MB at 0xFE000000, its image in the
  // board directory) whose top 4 KB hold the OTP page of the board directory.
  std::string dir = options.board_dir.empty() ? "" : options.board_dir + "/";
  boot_info_ = std::make_unique<BootMemory>(
      "boot info", dir.empty() ? "" : dir + boot_files::kBootInfoFile, true);
  if (!bus_.map(boot_files::kBootInfoAddress, BootMemory::kSize, boot_info_.get(), error))
    return false;
  if (dir.empty()) {
    norflash::PartProfile part = norflash::board_flash_part();
    flash_ = std::make_unique<norflash::NorFlashDevice>(
        "boot flash", part, norflash::Wiring::side_by_side(2, 1, 2),
        norflash::NorImage::in_memory(size_t(part.size())), &flash_clock_);
  } else {
    flash_ = norflash::make_board_flash(dir + boot_files::kFlashFile, &flash_clock_, error);
    if (!flash_) return false;
  }
  if (!bus_.map(boot_files::kFlashAddress, flash_->size(), flash_.get(), error)) return false;
  load_otp_page();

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

void Board::load_otp_page() {
  uint8_t page[boot_files::kPageSize];
  memset(page, 0xFF, sizeof page);
  if (!options_.board_dir.empty()) {
    FILE* f = fopen((options_.board_dir + "/" + boot_files::kOtpFile).c_str(), "rb");
    if (f) {
      size_t n = fread(page, 1, sizeof page, f);
      (void)n;
      fclose(f);
    }
  }
  memcpy(flash_->image().data() + flash_->size() - boot_files::kPageSize, page, sizeof page);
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
    load_otp_page();
    cpu_->reset();
  }
  boot();
}

void Board::run() {
  cpu_thread = pthread_self();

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
