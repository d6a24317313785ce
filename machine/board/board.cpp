#include "machine/board/board.h"

#include "machine/board/physical_map.h"
#include "machine/bootrom/board_files.h"
#include "machine/bootrom/boot_files.h"
#include "machine/devices/norflash/norflash_controls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

extern "C" {
// op_gate.S: the CPU thread's system-call selector and the handlers' return.
extern volatile uint8_t board_syscall_selector;
void board_signal_return();
extern const uint8_t board_signal_return_end[];
}

namespace machine {

namespace {

constexpr int kSysUserDispatch = 2;  // si_code of a system call the selector blocked

Board* the_board;
ExecutorPool* the_executors;
std::atomic<ControlServer*> the_control{nullptr};
std::atomic<int> exiting{0};
pthread_t cpu_thread;

void write_stderr(const char* text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

// Where a fault on the CPU thread came from.  Firmware lives in RAM, below the board's own code
// and libraries (all above Ram::kReserveEnd).  A jump below RAM (a null function pointer) faults
// at its target, which says nothing of who jumped; the stack does: firmware runs on stacks in
// RAM or on the boot stack, the board's own code on the operation gate's stack, its thread
// stacks and the signal stack.
bool from_firmware(const Cpu* cpu, uint32_t eip, uint32_t esp) {
  if (eip >= Ram::kFirstMapped && eip < Ram::kReserveEnd) return true;
  return eip < Ram::kFirstMapped && cpu->on_firmware_stack(esp);
}

// Faults of firmware code on the CPU thread are the processor's exceptions, and so are the host
// system calls firmware tries to make (the CPU thread's filter refuses them with SIGSYS);
// anywhere else they are the board's own bugs.
void on_fault(int sig, siginfo_t* info, void* context) {
  // Board code runs here: let its system calls through, and put back what the interrupted code
  // had before going back to it.
  uint8_t selector = board_syscall_selector;
  board_syscall_selector = 0;
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  uint32_t eip = uint32_t(uc->uc_mcontext.gregs[REG_EIP]);
  uint32_t esp = uint32_t(uc->uc_mcontext.gregs[REG_ESP]);
  Cpu* cpu = Cpu::instance();
  bool cpu_thread_fault = cpu && pthread_equal(pthread_self(), cpu_thread);
  if (cpu_thread_fault && sig == SIGSYS) {
    // eip is past the two-byte instruction (int $0x80); the exception names the instruction.
    // The fast instructions (syscall, sysenter) enter through the vDSO's return path, and the
    // host keeps no address of them: the selector says the call was the firmware's, and the
    // exception names no instruction (SRR0 0).
    uint32_t at = eip - 2;
    bool blocked = info->si_code == kSysUserDispatch && selector != 0;
    if (from_firmware(cpu, at, esp) || blocked) {
      char buf[160];
      if (from_firmware(cpu, at, esp)) {
        snprintf(buf, sizeof buf,
                 "probe-sim: firmware at 0x%08x made host system call %d: refused, a program "
                 "exception\n",
                 at, info->si_syscall);
      } else {
        at = 0;
        snprintf(buf, sizeof buf,
                 "probe-sim: firmware made host system call %d with a fast system-call "
                 "instruction: refused, a program exception (SRR0 0)\n",
                 info->si_syscall);
      }
      write_stderr(buf);
      uc->uc_mcontext.gregs[REG_EIP] = int(cpu->firmware_fault(sig, at, at, 0));
      board_syscall_selector = selector;
      return;
    }
  } else if (cpu_thread_fault && from_firmware(cpu, eip, esp)) {
    uint32_t address = uint32_t(uintptr_t(info->si_addr));
    uint32_t err = uint32_t(uc->uc_mcontext.gregs[REG_ERR]);
    if (sig == SIGTRAP) eip -= 1;  // point at the int3
    uc->uc_mcontext.gregs[REG_EIP] = int(cpu->firmware_fault(sig, eip, address, err));
    board_syscall_selector = selector;
    return;
  }
  char buf[160];
  snprintf(buf, sizeof buf, "probe-sim: internal error: signal %d at 0x%08x (address 0x%08x)\n",
           sig, eip, uint32_t(uintptr_t(info->si_addr)));
  write_stderr(buf);
  restore_terminals_emergency();
  remove_pty_links_emergency();
  remove_control_sockets_emergency();
  remove_frame_sockets_emergency();
  remove_usb_sockets_emergency();
  if (the_executors) the_executors->kill_all();
  _exit(70);
}

// abort() (an uncaught exception, a failed assertion) is raised on the thread that failed, so
// the signal thread never sees it: put the host back as every other way out does, then let the
// default action end the process with its usual status and core.
void on_abort(int) {
  restore_terminals_emergency();
  remove_pty_links_emergency();
  remove_control_sockets_emergency();
  remove_frame_sockets_emergency();
  remove_usb_sockets_emergency();
  if (the_executors) the_executors->kill_all();
  signal(SIGABRT, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGABRT);
  _exit(128 + SIGABRT);
}

// The fault handlers return through board_signal_return, the one return the selector never
// blocks (the C library's sigaction always puts its own restorer in, so this is the system
// call itself, with the host's record for 32-bit processes).
void install_fault_handlers() {
  struct HostSigaction {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    uint32_t mask[2];
  } act = {};
  constexpr unsigned long kSaRestorer = 0x04000000;
  act.handler = on_fault;
  act.flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | kSaRestorer;
  act.restorer = board_signal_return;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGSYS})
    syscall(SYS_rt_sigaction, s, &act, nullptr, sizeof act.mask);
}

// The selector of the gates (op_gate.S) in force on the CPU thread: while firmware runs, every
// system call but the handlers' return is refused with SIGSYS, whatever instruction made it.
// A host without the facility keeps the filter below alone, which sees the calls made from
// firmware memory only.
void dispatch_firmware_calls() {
  constexpr int kSetSyscallUserDispatch = 59, kDispatchOn = 1;
  board_syscall_selector = 0;
  uintptr_t from = uintptr_t(board_signal_return);
  uintptr_t length = uintptr_t(board_signal_return_end) - from;
  prctl(kSetSyscallUserDispatch, kDispatchOn, from, length, &board_syscall_selector);
}

// Firmware must not reach Linux: a system call made from below Ram::kReserveEnd (RAM and the
// reserved range, where only firmware runs) is refused with SIGSYS and becomes the firmware's
// program exception.  The board's own calls come from its code, its libraries and the vDSO,
// all above, and go through.  Installed on the CPU thread only (threads it starts, and the
// executors it spawns, inherit it; neither runs anything below that line that may call Linux).
bool confine_firmware(std::string* error) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),  // not the board's: it is 32-bit code
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, instruction_pointer)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, Ram::kReserveEnd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    *error = std::string("cannot confine firmware's system calls: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

void Board::exit_board(int status) {
  if (exiting.exchange(1)) {
    // Another thread is already on its way out.
    for (;;) pause();
  }
  // A command carried out just before the end (the frame that made the image exit) still
  // gets its reply.
  if (ControlServer* control = the_control.load()) control->send_last_replies();
  restore_terminals_emergency();
  remove_pty_links_emergency();
  remove_control_sockets_emergency();
  remove_frame_sockets_emergency();
  remove_usb_sockets_emergency();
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
                SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT, SIGTSTP, SIGCONT,
                SIGTTOU})
    sigaddset(&async, s);
  // The real-time signals end a process by default too (those the C library keeps for itself
  // below SIGRTMIN are never sent to it from outside).
  for (int s = SIGRTMIN; s <= SIGRTMAX; s++) sigaddset(&async, s);
  return async;
}

bool Board::is_fatal_async_signal(int sig) {
  switch (sig) {
    case SIGINT: case SIGTERM: case SIGHUP: case SIGQUIT: case SIGALRM: case SIGVTALRM:
    case SIGPROF: case SIGXCPU: case SIGXFSZ: case SIGIO: case SIGPWR: case SIGSTKFLT:
      return true;
    default:
      if (sig >= SIGRTMIN && sig <= SIGRTMAX) return true;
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
      siginfo_t info;
      int sig = sigwaitinfo(&async, &info);
      if (sig < 0) continue;
      // A write of the board's own past the file-size limit (ulimit -f) raises SIGXFSZ on the
      // board itself; the write fails with EFBIG and is reported where it was made.  Only one
      // sent from outside ends the board.
      if (sig == SIGXFSZ && info.si_pid == getpid()) continue;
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

// A path made absolute (through its directory, which must exist), so that two spellings of one
// file compare equal; the path itself when its directory cannot be resolved.
std::string absolute_path(const std::string& path) {
  if (path.empty()) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return path;
  return std::string(resolved) + "/" + name;
}

// The file or pty link a back-end specification names, made absolute; empty for back-ends
// without a path.
std::string backend_path(const std::string& spec) {
  if (spec.rfind("file:", 0) == 0) return absolute_path(spec.substr(5));
  if (spec.rfind("pty:", 0) == 0) return absolute_path(spec.substr(4));
  if (spec.rfind("unix:", 0) == 0) return absolute_path(spec.substr(5));
  return std::string();
}

// The board directory's files (the lock aside), and what each is, for messages.
const std::pair<const char*, const char*> kBoardFiles[] = {
    {boot_files::kBootInfoFile, "the boot-info block"}, {boot_files::kOtpFile, "the OTP page"},
    {BoardSecret::kFile, "the board secret"}, {boot_files::kFlashFile, "the flash image"},
    {BoardSecret::kLinkPasswordFile, "the debug link's password"},
    {"eeprom0.bin", "an EEPROM"}, {"eeprom26.bin", "an EEPROM"}, {"eeprom30.bin", "an EEPROM"}};

// A file the board reads or writes, as the user named it; dev and ino say which file it is,
// whatever path (symlink, hard link, "..") reaches it.
struct NamedFile {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  bool exists = false;
};

NamedFile named_file(const std::string& name, const std::string& path) {
  NamedFile f;
  f.name = name;
  struct stat st;
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.exists = true;
  }
  return f;
}

// The lines' files and the test log are truncated at start: none of them may be one of the
// board's inputs (the image, the executor, a board file) or another of them.  A path that does
// not exist yet is no input; two such paths are caught by the comparison of spellings.
bool outputs_spare_inputs(const std::vector<NamedFile>& inputs,
                          const std::vector<NamedFile>& outputs, std::string* error) {
  for (size_t i = 0; i < outputs.size(); i++) {
    const NamedFile& out = outputs[i];
    if (!out.exists) continue;
    for (const NamedFile& in : inputs) {
      if (in.exists && in.dev == out.dev && in.ino == out.ino) {
        *error = out.name + " and " + in.name + ": one file; the board would overwrite its input";
        return false;
      }
    }
    for (size_t j = 0; j < i; j++) {
      if (outputs[j].exists && outputs[j].dev == out.dev && outputs[j].ino == out.ino) {
        *error = outputs[j].name + " and " + out.name + ": both on one file";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// One board per board directory: two would map one flash image and write one set of
// EEPROMs behind each other's back.  The lock is a record lock on a file of its own, held for
// the process's life (the host drops it however the board ends) and not inherited by the
// executors; a record lock, unlike flock, names the process that holds it.
bool Board::lock_board_dir(const std::string& dir, std::string* error) {
  std::string path = dir + "/" + kLockFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0644);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": " + (fd < 0 ? strerror(errno) : "not a regular file") +
             " (the board directory's lock)";
    if (fd >= 0) close(fd);
    return false;
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLK, &lock) != 0) {
    if (errno != EACCES && errno != EAGAIN) {
      *error = path + ": cannot be locked: " + strerror(errno);
      close(fd);
      return false;
    }
    struct flock holder = {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_UNLCK) continue;  // just let go
    *error = "board directory " + dir + " is in use by process " +
             std::to_string(holder.l_pid) + " (one board per board directory)";
    close(fd);
    return false;
  }
  dir_lock_fd_ = fd;
  return true;
}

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
    if (!lock_board_dir(options.board_dir, error)) return false;
  }
  {
    std::string a = backend_path(options.console), b = backend_path(options.serial1);
    if (!a.empty() && a == b) {
      *error = "--console " + options.console + " and --serial1 " + options.serial1 +
               ": both lines on one path";
      return false;
    }
    // The test device's lines would be interleaved with a line's output in one file (and
    // truncate it at start).
    std::string log = absolute_path(options.test_log);
    const std::string* specs[2] = {&options.console, &options.serial1};
    const char* names[2] = {"--console", "--serial1"};
    for (int i = 0; i < 2; i++) {
      if (!log.empty() && log == (i == 0 ? a : b)) {
        *error = "--test-log " + options.test_log + " and " + names[i] + " " + *specs[i] +
                 ": both on one path";
        return false;
      }
    }
    // The control socket would replace a line's file or link, or be replaced by it.
    std::string control = options.control.empty() ? "" : backend_path(options.control);
    const std::string* others[3] = {&a, &b, &log};
    const std::string other_specs[3] = {"--console " + options.console,
                                        "--serial1 " + options.serial1,
                                        "--test-log " + options.test_log};
    for (int i = 0; i < 3; i++) {
      if (!control.empty() && control == *others[i]) {
        *error = "--control " + options.control + " and " + other_specs[i] + ": both on one path";
        return false;
      }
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
  {
    // A directory passes the access check above and fails only at the first CreateExecutor.
    struct stat st;
    if (stat(executor.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = executor + ": not a regular file (the executor program; see --executor)";
      return false;
    }
  }
  std::string dir = options.board_dir.empty() ? "" : options.board_dir + "/";
  {
    std::vector<NamedFile> inputs = {named_file("--image " + options.image, options.image),
                                     named_file("--executor " + executor, executor)};
    if (!dir.empty()) {
      for (const auto& [file, what] : kBoardFiles)
        inputs.push_back(named_file(std::string("the board file ") + file + " (" + dir + file + ")",
                                    dir + file));
    }
    if (!options.i2c_control.empty())
      inputs.push_back(named_file("--i2c-control " + options.i2c_control, options.i2c_control));
    std::vector<NamedFile> outputs;
    const std::string* specs[2] = {&options.console, &options.serial1};
    const char* names[2] = {"--console", "--serial1"};
    for (int i = 0; i < 2; i++) {
      if (specs[i]->rfind("file:", 0) == 0)
        outputs.push_back(named_file(std::string(names[i]) + " " + *specs[i], specs[i]->substr(5)));
    }
    if (!options.test_log.empty())
      outputs.push_back(named_file("--test-log " + options.test_log, options.test_log));
    if (!outputs_spare_inputs(inputs, outputs, error)) return false;
  }
  // Every board file is opened without waiting (a FIFO would hang the boot) and must be a
  // file; all are looked at before any is made, so that a refusal leaves the directory as it
  // was.
  if (!dir.empty()) {
    for (const auto& [file, what] : kBoardFiles)
      if (!board_files::regular_or_absent(dir + file, what, error)) return false;
  }
  if (!options.i2c_control.empty() &&
      !board_files::regular_or_absent(options.i2c_control, "the I2C control file", error))
    return false;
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
               : std::thread::hardware_concurrency() > 1 ? 200000 : 0;
  executors_.configure(ec);

  cpu_ = std::make_unique<Cpu>(bus_, options.clock, ram_.size(), executors_);
  cpu_->on_fatal = [](const std::string& message) {
    write_stderr(("probe-sim: " + message + "\n").c_str());
    exit_board(3);
  };
  cpu_->on_chip_reset = [this](const char* why, bool whole_chip) {
    if (whole_chip) end_for_restart(why);
    reboot(why);
  };

  if (!uics_.attach(bus_, cpu_.get(), error)) return false;
  soc_dcrs_.set_feedback_divider(options.pll_feedback);
  if (!soc_dcrs_.attach(bus_, error)) return false;
  // The time base counts the processor clock, as the PLL's registers give it.
  cpu_->clock().set_rate(soc_dcrs_.cpu_clock_hz());
  bus_.on_bus_error = [this](uint64_t address, bool write) {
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
    // Host input only queues; the processor thread takes it in.
    uart->on_input = [this] { cpu_->device_input_arrived(); };
    if (!uart->attach(error)) return false;
    // Where to connect is known only now (tcp:0 picks its port, pty its terminal).
    if (specs[i]->rfind("tcp:", 0) == 0 || specs[i]->rfind("pty", 0) == 0)
      fprintf(stderr, "probe-sim: %s (%s) on %s\n", i == 0 ? "UART0" : "UART1",
              i == 0 ? "console" : "monitor line", backends_[i]->describe().c_str());
    uart->irq().connect(&uics_.uic0, inputs[i], uics_.uic0.input_active_high(inputs[i]));
    if (!bus_.map(physical_map::peripheral(bases[i]), 8, uart, error)) return false;
    uart->set_hold(options.uart_hold[i]);
    uart->add_controls(control_commands_);
  }
  cpu_->holds_time = [this] { return uarts_[0]->holds_time() || uarts_[1]->holds_time(); };

  cpu_->take_device_input = [this] {
    for (auto& uart : uarts_) uart->take_input();
    ethernet_->take_input();
    if (usb_link_) usb_link_->take_input();
    if (control_) control_->serve();
  };

  testdev_ = std::make_unique<TestDevice>(
      cpu_->events(), cpu_->clock(), [this] { cpu_->timers_changed(); }, [](int status) {
        exit_board(status);
      },
      test_fd_);
  testdev_->irq().connect(&uics_.uic2, kTestDeviceInput,
                          uics_.uic2.input_active_high(kTestDeviceInput));
  if (!bus_.map(physical_map::test_window(TestDevice::kBase), TestDevice::kSize, testdev_.get(),
                error))
    return false;

  if (!options.host_files.empty() || !options.test_files.empty()) {
    hostfile_ = std::make_unique<HostFileDevice>(ram_);
    if (!hostfile_->open(options.host_files, options.test_files, error)) return false;
    if (!bus_.map(physical_map::test_window(HostFileDevice::kBase), HostFileDevice::kSize,
                  hostfile_.get(), error))
      return false;
  }

  dmadev_ = std::make_unique<DmaDevice>(ram_, cpu_->events(), cpu_->clock(),
                                        [this] { cpu_->timers_changed(); });
  dmadev_->irq().connect(&uics_.uic2, kDmaDeviceInput,
                         uics_.uic2.input_active_high(kDmaDeviceInput));
  if (!bus_.map(physical_map::test_window(DmaDevice::kBase), DmaDevice::kSize, dmadev_.get(),
                error))
    return false;

  // The boot ROM's boot-info page, and the boot flash (32 MB at 0xFE000000, its image in the
  // board directory) whose top 4 KB hold the OTP page of the board directory.
  boot_info_ = std::make_unique<BootMemory>(
      "boot info", dir.empty() ? "" : dir + boot_files::kBootInfoFile, true);
  if (!bus_.map(boot_files::kBootInfoAddress, BootMemory::kSize, boot_info_.get(), error))
    return false;
  secret_ = std::make_unique<BoardSecret>(dir.empty() ? "" : dir + BoardSecret::kFile);
  // The firmware fails its start-up without a usable secret, many lines later and without
  // naming the file: say it here, once, with what mends it (bootinfo keeps an existing one).
  if (!secret_->problem().empty()) {
    bool missing = secret_->problem() == "is missing";
    fprintf(stderr,
            "probe-sim: warning: the board secret %s%s %s: the firmware gets no usable system "
            "password (%stools/bootinfo --board-dir %s --secret-only writes %s)\n",
            dir.c_str(), BoardSecret::kFile, secret_->problem().c_str(),
            missing ? "" : "remove it; ", options.board_dir.c_str(), missing ? "one" : "a new one");
  }
  if (!bus_.map(physical_map::peripheral(BoardSecret::kBase), BoardSecret::kSize, secret_.get(),
                error))
    return false;
  // The debug link's password: the same read-only window, in the next 256 bytes.
  link_password_ =
      std::make_unique<BoardSecret>(dir.empty() ? "" : dir + BoardSecret::kLinkPasswordFile);
  if (!bus_.map(physical_map::peripheral(BoardSecret::kLinkPasswordBase), BoardSecret::kSize,
                link_password_.get(), error))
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
  if (!bus_.map(physical_map::kBootFlash, flash_->size(), flash_.get(), error)) return false;
  // A scheduled power cut stops the board at once: nothing after the cut cycle reaches the
  // flash file (it is mapped shared, so it already holds every completed cycle).
  flash_->on_scheduled_cut([] {
    fprintf(stderr, "probe-sim: the boot flash lost power at the write cycle set for the cut; "
                    "the board stops\n");
    exit_board(kFlashCutStatus);
  });
  if (options.flash_cut) flash_->cut_power_at_write(options.flash_cut);
  load_otp_page();

  // The I2C buses with the EEPROMs (kept in the board directory) and the temperature sensor.
  // Their bus and write-cycle times are in units of the nominal 500 MHz time base (2 ns),
  // whatever the PLL runs the processor at.
  i2c_ = std::make_unique<I2cDevices>(
      [this] { return cpu_->clock().to_ns(cpu_->clock().now()) / 2; });
  if (!i2c_->open_files(options.board_dir, error)) return false;
  for (const std::string& setting : options.i2c_faults)
    if (!i2c_->set_switch(setting, error)) return false;
  if (!options.i2c_control.empty() && !i2c_->watch_control_file(options.i2c_control, error))
    return false;
  if (!i2c_->map(bus_, error, physical_map::kPeripherals)) return false;

  // The frame channel between test programs and the control socket's clients.
  channel_ = std::make_unique<FrameChannel>([this] {
    if (control_) control_->news();
  });
  channel_->irq().connect(&uics_.uic2, kFrameChannelInput,
                          uics_.uic2.input_active_high(kFrameChannelInput));
  if (!bus_.map(physical_map::test_window(FrameChannel::kBase), FrameChannel::kSize,
                channel_.get(), error))
    return false;

  // The Ethernet port: EMACs, bridges, MAL and PHY, with the wire behind --eth.
  ethernet_ = std::make_unique<EthernetDevices>(ram_);
  ethernet_->on_input = [this] { cpu_->device_input_arrived(); };
  if (!ethernet_->attach(bus_, uics_, options.eth, error)) return false;
  for (const std::string& setting : options.eth_settings)
    if (!ethernet_->set_switch(setting, error)) return false;
  if (!options.eth.empty()) fprintf(stderr, "probe-sim: Ethernet on %s\n", options.eth.c_str());

  // The USB device controller on external-bus bank 2, with the host behind --usb.
  usb_chip_ = std::make_unique<Net2272>();
  usb_chip_->irq().connect(&uics_.uic0, Net2272::kUic0Input,
                           uics_.uic0.input_active_high(Net2272::kUic0Input));
  if (!bus_.map(Net2272::kBase, Net2272::kSize, usb_chip_.get(), error)) return false;
  if (!options.usb.empty()) {
    usb_link_ = std::make_unique<UsbLink>(*usb_chip_);
    usb_link_->on_input = [this] { cpu_->device_input_arrived(); };
    if (!usb_link_->open(options.usb, error)) return false;
    fprintf(stderr, "probe-sim: USB on %s\n", usb_link_->describe().c_str());
  }
  // The FPGA, its configuration lines (GPIO0) and the trace DMA channel.
  fpga_ = std::make_unique<FpgaDevices>(bus_, ram_, cpu_->events(), cpu_->clock(),
                                        [this] { cpu_->timers_changed(); });
  if (!fpga_->attach(bus_, uics_, error)) return false;

  // The board's time as the firmware reads it, for clients that measure in board time.
  control_commands_.add_status([this](std::vector<std::string>* items) {
    add_status_item(items, "clock.time_base", std::to_string(cpu_->timers().time_base()));
    add_status_item(items, "clock.rate", std::to_string(cpu_->clock().rate()));
  });
  i2c_->add_controls(control_commands_);
  channel_->add_controls(control_commands_);
  ethernet_->add_controls(control_commands_);
  fpga_->add_controls(control_commands_);
  norflash::add_flash_controls(control_commands_, *flash_);
  usb_chip_->add_controls(control_commands_);
  if (!options.control.empty()) {
    control_ = std::make_unique<ControlServer>(control_commands_);
    // Lines only queue on the helper thread; the processor carries them out.
    control_->work_arrived = [this] { cpu_->device_input_arrived(); };
    if (!control_->open(options.control, error)) return false;
    the_control.store(control_.get());
    fprintf(stderr, "probe-sim: control on %s\n", control_->describe().c_str());
  }
  return true;
}

void Board::load_otp_page() {
  uint8_t page[boot_files::kPageSize];
  memset(page, 0xFF, sizeof page);
  if (!options_.board_dir.empty()) {
    size_t got = 0;
    std::string error;
    if (!board_files::read_regular(options_.board_dir + "/" + boot_files::kOtpFile,
                                   "the OTP page", page, sizeof page, &got, &error)) {
      memset(page, 0xFF, sizeof page);
      fprintf(stderr, "probe-sim: %s; the page stays erased\n", error.c_str());
    }
  }
  memcpy(flash_->image().data() + flash_->size() - boot_files::kPageSize, page, sizeof page);
}

void Board::boot() {
  image_.place([](uint32_t a) { return reinterpret_cast<uint8_t*>(uintptr_t(a)); });
  {
    std::lock_guard<std::mutex> lock(board_lock());
    physical_map::load_boot_tlb(cpu_->boot_tlb());
  }
  cpu_->enter_firmware(image_.entry());
}

// A chip reset takes the whole board down, RAM included: the process ends, and whoever runs it
// (scripts/run) starts it again on the same board directory, which holds all that survives.
void Board::end_for_restart(const char* why) {
  fprintf(stderr, "probe-sim: %s: the board ends for a restart (exit status %d)\n", why,
          kRebootStatus);
  fflush(stdout);
  exit_board(kRebootStatus);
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
  std::string error;
  if (!confine_firmware(&error)) {
    write_stderr(("probe-sim: " + error + "\n").c_str());
    exit_board(3);
  }

  cpu_->clock().use_calling_thread_as_processor();
  cpu_->start_timer_thread();
  dispatch_firmware_calls();
  boot();
}

}  // namespace machine

extern "C" void board_reset_entry_returned() {
  machine::write_stderr("probe-sim: the image's reset entry returned\n");
  machine::Board::exit_board(3);
}
