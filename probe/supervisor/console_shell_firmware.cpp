// The console shell on the board: its task on the console line ("SerialDev0" through the
// serial files), its port over the OS library and the socket library, the kernel debug shell
// through "DebugSnoopDev", and the start-up record a start-up list may hold.
#include <stdlib.h>
#include <time.h>
#include <string.h>

#include "kernel_services/startup/boot_modules.h"
#include "libc/c_library.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "probe/supervisor/console_shell.h"
#include "probe/supervisor/console_shell_port.h"
#include "probe/supervisor/serial_file.h"
#include "tcpip/socklib/sockets.h"

namespace {

// The stack carries the loop's host name and shell_printf's 512-byte text, among others.
constexpr uint32_t kShellPriority = 254, kShellStack = 8192;
constexpr uint32_t kDebugPageBytes = 16384;

// The debug device and the page its commands travel in, made on first use.
Object debug_device, debug_page;
// Set last in debug_setup, so non-null means that device, page and mapping are all in place.
char* debug_text;

int shell_start_record() { return int(shell_start()); }

const char* const kShellDependencies[] = {"Resource Manager", nullptr};

// Can be called again after a failure: each object is kept once obtained and stays 0 until then,
// so the next debug command resumes at the step that failed.
Error debug_setup() {
  if (debug_text) return Success;
  Error e = debug_device ? Success : ProcureResource(&debug_device, "DebugSnoopDev", nullptr);
  if (e != Success) {
    debug_device = 0;
    return e;
  }
  if (!debug_page) e = AllocatePageRegion(OwnAddressSpace(), &debug_page);
  if (e != Success) {
    debug_page = 0;
    return e;
  }
  Object mapping = 0;
  uint32_t at = 0;
  e = MapMemory(LibraryMemoryPool, debug_page, &mapping, &at, nullptr);
  // The device and the page are kept, so the next try only has to map.
  if (e != Success) return e;
  debug_text = reinterpret_cast<char*>(uintptr_t(at));
  return Success;
}

}  // namespace

// The start-up record: no start-up list of the production image holds it.
BootModule ConsoleShellRecord = {shell_start_record, nullptr, "Console Shell",
                                 kShellDependencies, 0, nullptr, 0, 0, 0};

// The byte is read as unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 that
// marks the end of input.
int32_t shell_port_read_char(int32_t* error) {
  unsigned char c = 0;
  int32_t n = read(0, &c, 1);
  if (n == 1) return c;
  if (n == 0) return -1;
  *error = GetErrno();
  return -2;
}

void shell_port_write(const char* text, uint32_t length) { write(1, text, length); }
void* shell_port_alloc(size_t size) { return malloc(size); }
void shell_port_free(void* memory) { free(memory); }

int32_t shell_port_now(int32_t* seconds, uint32_t* fraction) {
  // Starts at zero, so the outputs hold defined values even if the call fails without storing a
  // time.
  Time now = {0, 0};
  Error e = GetClockTime(LibraryClock, &now);
  *seconds = now.Seconds;
  *fraction = now.Fraction;
  return int32_t(e);
}

bool shell_port_calendar(int64_t* seconds) {
  time_t now = time(nullptr);
  if (now == time_t(-1)) return false;
  *seconds = int64_t(now);
  return true;
}

// A size of at least 1 is required. The last byte is set because gethostname need not terminate a
// name it had to cut.
void shell_port_host_name(char* name, uint32_t size) {
  if (gethostname(name, size) < 0) name[0] = 0;
  name[size - 1] = 0;
}

const char* shell_port_error_name(int32_t error) {
  return LookupEnumName(&ErrorNameTable, error);
}

// Command and answer travel in the same page: the command is written there, the device read fills
// the page, and the answer is copied out, so the order is fixed.
int32_t shell_port_debug(const char* text, char* answer, uint32_t size, bool* setup) {
  Error e = debug_setup();
  if (e != Success) {
    *setup = true;
    return int32_t(e);
  }
  size_t n = strlen(text);
  // A longer command is cut to leave room for its NUL.
  if (n >= kDebugPageBytes) n = kDebugPageBytes - 1;
  memcpy(debug_text, text, n);
  debug_text[n] = 0;
  e = ReadIODeviceToMemoryRegion(debug_device, 0, 0, debug_page, 0, 0xFFFFFFFFu);
  // *setup is left alone here, which is how the caller tells a failed command from a failed
  // set-up.
  if (e != Success) return int32_t(e);
  // Copies size bytes whatever the answer's length, so size must not exceed the page's 16384; the
  // shell asks for 4096.
  memcpy(answer, debug_text, size);
  answer[size - 1] = 0;
  return 0;
}

// Success means that the task was started, not that its console opened.
int32_t shell_start(void) {
  Object task = 0;
  Error e = CreateTaskWithHeapStack(kShellPriority, uint32_t(uintptr_t(&shell_main)),
                                    kShellStack, "ConsoleShell", &task);
  if (e != Success) return int32_t(e);
  return int32_t(RunTask(task));
}

void shell_main(void) {
  // A null serial_open takes the same path as an open that fails.
  int32_t fd = serial_open ? serial_open("SerialDev0") : -1;
  if (fd < 0) {
    WriteConsoleString("Failed to initialize serial console.");
    ExitCurrentTask(1);
  }
  serial_termios t = {};
  if (tcgetattr(fd, &t) == 0) {
    // The editor ignores a carriage return and ends a line only on a newline. The settings are
    // read first so that the others stay as they were.
    t.c_iflag |= kSerialInCrToLf;
    tcsetattr(fd, kSerialSetNow, &t);
  }
  libsocket_init();
  // The port reads descriptor 0 and writes descriptor 1, so both must name the serial line before
  // the shell runs.
  dup2(fd, 0);
  dup2(fd, 1);
  char shell[] = "shell", echo[] = "echo";
  char* argv[] = {shell, echo, nullptr};
  // Finds the "shell" row and stays in shell_loop until "quit", "exit" or the end of input.
  shell_execute(2, argv);
  close(fd);
  close(0);
  close(1);
  ExitCurrentTask(0);
}
