// The system monitor on the board: its port (sysmon_port.h) over the supervisor's OS library,
// the serial file of "SerialDev1", the message queue of pending requests, the supervisor's
// switches, boot configuration, identity images and events; and sysmon_start, which opens the
// line and starts the reader and poll tasks.
//
// A board whose controller never answers boots all the same: the line opens without the far
// end, every wait of the engine is bounded, and the two tasks run beside the start-up.
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/queues/message_queue.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_drv_tmp421.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_error.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/kernel_service_client.h"
#include "probe/supervisor/serial_file.h"
#include "probe/supervisor/supervisor.h"
#include "probe/supervisor/supervisor_switches.h"
#include "probe/supervisor/sysmon.h"
#include "probe/supervisor/sysmon_port.h"

namespace {

constexpr uint32_t kLineSpeed = 115200;
constexpr uint32_t kReaderPriority = 254, kPollPriority = 253;
// The engine's reader keeps a 256-byte line and formats its warnings on its own stack, the poll
// task a 256-byte error text: 8 KB leaves both room for the C library's formatting beneath.
constexpr uint32_t kTaskStack = 16384;
constexpr uint32_t kQueueMessages = 16, kQueueMessageBytes = 16;
static_assert(sizeof(sysmon_request) <= kQueueMessageBytes, "a request fits a queue message");

int32_t line = -1;
FILE* line_out;
TaskMutex send_lock;
MessageQueue* pending;
// Requests sent and not yet taken: the reader alone takes them, so a count above 0 means that
// a receive finds one without waiting.
volatile uint32_t queued;
constexpr uint32_t kRevisionLength = 3;
char revision[kRevisionLength + 1];

FILE* open_stream(const char* mode) {
  for (;;) {
    FILE* f = fdopen(line, mode);
    if (f) return f;
    pb_printf("ERROR creating FILE* from sysmon_fd: %d\n", int(GetErrno()));
    SleepSeconds(1);
  }
}

FILE* line_in;

void reader_task() {
  line_in = open_stream("r");
  sysmon_reader_run();
  ExitCurrentTask(0);
}

void poll_task() {
  sysmon_poll_run();
  ExitCurrentTask(0);
}

void start_task(void (*entry)(), uint32_t priority, const char* name) {
  Object task = 0;
  CheckSuccess(CreateTaskWithHeapStack(priority, uint32_t(uintptr_t(entry)), kTaskStack, name,
                                       &task));
  CheckSuccess(RunTask(task));
}

Time milliseconds(uint32_t ms) {
  Time t = {int32_t(ms / 1000), uint32_t((uint64_t(ms % 1000) << 32) / 1000)};
  return t;
}

void set_line_speed() {
  serial_termios t = {};
  if (tcgetattr(line, &t) != 0) return;
  t.c_ispeed = t.c_ospeed = kLineSpeed;
  tcsetattr(line, kSerialSetNow, &t);
}

}  // namespace

int32_t sysmon_start(void) {
  line = serial_open ? serial_open("SerialDev1") : -1;
  if (line < 0) {
    pb_printf("SYSMON: Error opening SerialDev1; errno: %d\n", serial_open ? int(GetErrno()) : 2);
    return 1;
  }
  set_line_speed();
  line_out = open_stream("w");
  CheckSuccess(InitializeTaskMutex(&send_lock));
  CheckSuccess(CreateMessageQueue(kQueueMessages, kQueueMessageBytes, 0, &pending));
  sysmon_engine_init();
  start_task(&reader_task, kReaderPriority, "SystemMonitorReader");
  start_task(&poll_task, kPollPriority, "SystemMonitor");
  return 0;
}

int32_t sysmon_port_write(const char* text, uint32_t len) {
  if (fwrite(text, 1, len, line_out) != len) return 1;
  return fflush(line_out) == 0 ? 0 : 1;
}

int32_t sysmon_port_read_line(char* buf, uint32_t capacity, int32_t* error) {
  if (fgets(buf, int(capacity), line_in)) return int32_t(strlen(buf));
  *error = GetErrno();
  clearerr(line_in);
  return -1;
}

int32_t sysmon_port_sem_create(void** sem) {
  Object s = 0;
  Error e = CreateCountingSemaphore(0, &s);
  *sem = e == Success ? reinterpret_cast<void*>(uintptr_t(s)) : nullptr;
  return int32_t(e);
}

namespace {
Object semaphore(void* sem) { return Object(uintptr_t(sem)); }
}  // namespace

void sysmon_port_sem_destroy(void* sem) { CloseObject(semaphore(sem)); }

void sysmon_port_sem_clear(void* sem) {
  uint32_t count = 0;
  ClearSemaphore(semaphore(sem), &count);
}

void sysmon_port_sem_release(void* sem) { CheckSuccess(ReleaseSemaphore(semaphore(sem))); }

int32_t sysmon_port_sem_wait(void* sem) {
  return SynchronousReceive(semaphore(sem), nullptr);
}

int32_t sysmon_port_sem_wait_ms(void* sem, uint32_t ms) {
  Time t = milliseconds(ms);
  return int32_t(ReceiveWithTimeout(semaphore(sem), nullptr, &t));
}

void sysmon_port_lock(void) { CheckSuccess(LockTaskMutex(&send_lock)); }
void sysmon_port_unlock(void) { CheckSuccess(UnlockTaskMutex(&send_lock)); }

int32_t sysmon_port_queue_send(const sysmon_request* request) {
  uint32_t block = 0;
  Error e = AllocateQueueMessage(pending, &block);
  if (e != Success) return int32_t(e);
  memcpy(reinterpret_cast<void*>(uintptr_t(block)), request, sizeof *request);
  e = SendToMessageQueue(pending, block);
  if (e != Success) {
    FreeQueueMessage(pending, &block);
    return int32_t(e);
  }
  uint32_t old = 0;
  AtomicModify(&queued, &old, 0, 1);
  return 0;
}

int32_t sysmon_port_queue_receive(sysmon_request* request, bool wait) {
  if (!wait && queued == 0) return 1;
  uint32_t block = 0;
  Error e = ReceiveFromMessageQueue(pending, &block);
  if (e != Success) return int32_t(e);
  uint32_t old = 0;
  AtomicModify(&queued, &old, 0, uint32_t(-1));
  memcpy(request, reinterpret_cast<void*>(uintptr_t(block)), sizeof *request);
  FreeQueueMessage(pending, &block);
  return 0;
}

void sysmon_port_sleep_ms(uint32_t ms) {
  Time t = milliseconds(ms);
  Sleep(&t);
}

void sysmon_port_print(const char* text) { pb_printf("%s", text); }

const char* sysmon_port_error_name(int32_t status) {
  return LookupEnumName(&ErrorNameTable, status);
}

bool sysmon_port_option(const char* name) {
  for (uint32_t i = 0; i < kSupervisorSwitchCount; i++)
    if (strcmp(SupervisorSwitches[i].name, name) == 0) return *SupervisorSwitches[i].value != 0;
  return false;
}

int32_t sysmon_port_fan_mode(void) { return load_boot_config()->fan_control_mode; }

const char* sysmon_port_board_revision(void) {
  // The boot ROM's three-character revision text stands at byte 16 of the OTP block.
  const uint8_t* otp = pb_otp_block();
  if (!otp) return "";
  if (!revision[0]) {
    for (uint32_t i = 0; i < kRevisionLength && otp[16 + i] >= 0x20 && otp[16 + i] < 0x7f; i++)
      revision[i] = char(otp[16 + i]);
  }
  return revision;
}

bool sysmon_port_has_pod_identity(void) { return eepid_pod(0) != nullptr; }

int32_t sysmon_port_tmp421_setup(void) { return int32_t(tmp421_setup()); }

int32_t sysmon_port_tmp421_read(float* local, float* remote) {
  err_stack_lock();
  err_code r = tmp421_read(local, remote);
  err_stack_unlock();
  return int32_t(r);
}

bool sysmon_port_has_event_connection(void) { return super_has_event_connection(); }
void sysmon_port_button_event(uint32_t pressed) { super_button_event(pressed); }
void sysmon_port_overheat_event(void) { super_overheat_event(); }

void sysmon_port_dtrap(const char* source, const char* text) {
  char file[32];
  snprintf(file, sizeof file, "%s.c", source);
  dtrap_report(file, __LINE__, text);
}

int32_t sysmon_port_travik(uint32_t on) {
  return int32_t(kernel_service_set_boot_interface(kSuperKernelService, on));
}

int32_t sysmon_port_update(const char* text, char* out, uint32_t size) {
  sync();
  sync();
  return int32_t(kernel_service_system_update(kSuperKernelService, nullptr, text, out, size));
}
