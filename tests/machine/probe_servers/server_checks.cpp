// The supervisor stand-in's test build: once its switches are registered, it checks the health
// server and the xswitch manager through their static connections, request by request, and
// prints one line per check ("probe servers: <check> ok" or "... FAILED <detail>"), then
// "probe servers: done".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/request_service.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_health_client.h"
#include "probe/lib/port_firmware/pb_xswitch.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_os_port.h"
#include "probe/supervisor/kernel_service_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/time/waiting.h"

void StandInTestBeforeConnect();
void StandInTestSteps(xswitch_desc* const* switches);

namespace {

constexpr uint32_t kEntries = 16;
alignas(8) uint8_t reply_buffer[4096];

// One line in one console write, so that other lines never fall inside it.
void report(const char* check, bool ok, const char* detail = "") {
  char line[320];
  snprintf(line, sizeof line, "probe servers: %s %s%s%s\n", check, ok ? "ok" : "FAILED",
           ok ? "" : " ", ok ? "" : detail);
  WriteConsoleString(line);
}

// One request on a connection: value words, then data items (texts, or raw bytes with
// their lengths), the status and the reply items.
struct call {
  MessageBuffer list[kEntries];
  uint32_t at = 0;
  uint32_t status_at = 0;

  call(int32_t code, const uint32_t* words, uint32_t word_count) {
    memset(list, 0, sizeof list);
    list[at++] = {kBufferValue, uint32_t(code), word_count, 0};
    for (uint32_t i = 0; i < word_count; i += 2)
      list[at++] = {kBufferValue, words[i], i + 1 < word_count ? words[i + 1] : 0, 0};
  }
  void data(const void* bytes, uint32_t length) {
    list[at++] = {kBufferData, uint32_t(uintptr_t(bytes)), length, 0};
  }
  void text(const char* t) { data(t, uint32_t(strlen(t)) + 1); }
  // Sends; the call's Error, or the reply status in *status.
  Error send(ServiceConnection* connection, uint32_t* status) {
    list[at - 1].Flags |= kBufferLastInput;
    status_at = at;
    list[at++] = {kBufferValue, 0xEEEEEEEE, 0, 0};
    while (at < kEntries) list[at++] = {kBufferReceiveAny, uint32_t(uintptr_t(reply_buffer)),
                                        sizeof reply_buffer, 0};
    list[kEntries - 1].Flags |= kBufferLast;
    Error e = CallService(connection, list, nullptr);
    *status = list[status_at].Address;
    return e;
  }
  const MessageBuffer& item(uint32_t n) const { return list[status_at + 1 + n]; }
  const char* item_text(uint32_t n) const {
    return reinterpret_cast<const char*>(uintptr_t(item(n).Address));
  }
  uint32_t item_word(uint32_t n) const {
    uint32_t w = 0;
    if (item(n).Transferred >= 4) memcpy(&w, reinterpret_cast<const void*>(uintptr_t(item(n).Address)), 4);
    return w;
  }
};

// A read of the newest record with the full field sizes the reply buffer allows.
bool read_newest(ServiceConnection* health, call& read) {
  static const uint32_t sizes[] = {32, 64, 128, 0};
  static int32_t newest = -1;
  read = call(2, sizes, 4);
  read.data(&newest, 4);
  uint32_t status = 0;
  return read.send(health, &status) == Success && status == 0;
}

void health_checks() {
  ServiceConnection* health = health_client_service();
  report("health client connected", health != nullptr);
  if (!health) return;
  dtrap_printf("stand_in.c", 42, "a check of the dtrap log %d", 7);
  uint32_t status = 0;
  call count(0, nullptr, 0);
  Error e = count.send(health, &status);
  uint32_t total = count.item_word(0);
  char detail[200];
  snprintf(detail, sizeof detail, "e=%d status=%u total=%u", int(e), unsigned(status),
           unsigned(total));
  report("health count", e == Success && status == 0 && total >= 1, detail);

  const uint32_t sizes[] = {32, 64, 100, 32};  // with the layout's 16, within 256 bytes
  int32_t newest = -1;
  call read(2, sizes, 4);
  read.data(&newest, 4);
  e = read.send(health, &status);
  snprintf(detail, sizeof detail, "e=%d status=%u index=%d program=%s file=%s line=%u msg=%s task=%s",
           int(e), unsigned(status), int(read.item_word(0)), read.item_text(1), read.item_text(2),
           unsigned(read.item_word(3)), read.item_text(4), read.item_text(5));
  bool whole = e == Success && status == 0 && int32_t(read.item_word(0)) == int32_t(total - 1) &&
               strcmp(read.item_text(1), "supervisor") == 0 &&
               strcmp(read.item_text(2), "stand_in.c") == 0 && read.item_word(3) == 42 &&
               strcmp(read.item_text(4), "a check of the dtrap log 7") == 0 &&
               strcmp(read.item_text(5), "SystemSupervisor.Initial") == 0;
  report("health read of the newest dtrap", whole, detail);

  // Sizes whose 32-bit sum wraps: the reply does not fit, whatever the sum says.
  const uint32_t wrapping[] = {0x40000000u, 0x40000000u, 0x40000000u, 0x40000000u};
  call wrap(2, wrapping, 4);
  wrap.data(&newest, 4);
  e = wrap.send(health, &status);
  report("health read with wrapping sizes", e == Success && status == 86);

  call missing(2, sizes, 4);
  missing.list[missing.at++] = {kBufferValue, 0, 0, 0};
  e = missing.send(health, &status);
  report("health read without its index", e == Success && status == 133);

  call unknown(77, nullptr, 0);
  e = unknown.send(health, &status);
  report("health unknown request", e == Success && status == 146);

  // Texts longer than the log keeps go cut, not refused for the request buffer.
  char file[101], message[201];
  memset(file, 'f', 100);
  file[100] = 0;
  memset(message, 'm', 200);
  message[200] = 0;
  dtrap_report(file, 43, message);
  call longest(0, nullptr, 0);
  bool read_back = read_newest(health, longest);
  snprintf(detail, sizeof detail, "file %u message %u line %u", unsigned(strlen(longest.item_text(2))),
           unsigned(strlen(longest.item_text(4))), unsigned(longest.item_word(3)));
  report("health long texts cut to 63 and 127", read_back && strlen(longest.item_text(2)) == 63 &&
                                                 strlen(longest.item_text(4)) == 127 &&
                                                 longest.item_word(3) == 43, detail);
}

const char* const kByteOrder[] = {
    "fpga.lowdrive",         "pb_error.simplify_errors",      "pb_os.no_heap_expansion",
    "super.check_hw_support", "super.update_compare",          "sysmon.poll_10Hz",
    "sysmon.stricter_voltage_check", "sysmon.voltage_check", "tservmgr.ignore_release_tag"};

void xswitch_checks(xswitch_desc* const* switches) {
  ServiceConnection* xs = xswitch_client_service();
  report("xswitch client connected", xs != nullptr && xswitch_client_region_base() != 0);
  if (!xs) return;
  bool mapped = true;
  for (xswitch_desc* const* d = switches; *d; d++)
    mapped = mapped && (*d)->value != &(*d)->requested && *(*d)->value == (*d)->requested;
  report("switches registered and read from the region", mapped);

  // The listing from the start: the nine switches in byte order, then the empty end.
  char previous[128] = "";
  bool listed = true;
  char detail[160] = "";
  for (uint32_t i = 0; i <= 9 && listed; i++) {
    const uint32_t words[] = {128, 0};
    call next(10, words, 2);
    if (previous[0]) next.text(previous);
    uint32_t status = 0;
    Error e = next.send(xs, &status);
    const char* want = i < 9 ? kByteOrder[i] : "";
    listed = e == Success && status == 0 && strcmp(next.item_text(0), want) == 0;
    if (!listed) snprintf(detail, sizeof detail, "at %u: e=%d status=%u got '%s'", unsigned(i),
                          int(e), unsigned(status), next.item_text(0));
    snprintf(previous, sizeof previous, "%s", next.item_text(0));
  }
  report("xswitch listing in byte order", listed, detail);

  bool defaults = true;
  for (xswitch_desc* const* d = switches; *d && defaults; d++) {
    call get(21, nullptr, 0);
    get.text((*d)->name);
    uint32_t status = 0;
    Error e = get.send(xs, &status);
    defaults = e == Success && status == 0 && get.item_word(0) == 0 &&
               *reinterpret_cast<const uint8_t*>(uintptr_t(get.item(1).Address)) == (*d)->requested &&
               get.item_word(2) == 1;
  }
  report("xswitch reads of the defaults", defaults);

  // A set by the owner's full name, not persisted, moves the byte the stand-in reads.
  const uint32_t set_words[] = {1, 2};
  call set(20, set_words, 2);
  set.text("supervisor.fpga.lowdrive");
  uint32_t status = 0;
  Error e = set.send(xs, &status);
  const xswitch_desc* lowdrive = switches[3];
  report("xswitch set follows in the region",
         e == Success && status == 0 && set.item_word(0) == 0 && *lowdrive->value == 1);
  const uint32_t reset_words[] = {2};
  call reset(30, reset_words, 1);
  reset.text("fpga.lowdrive");
  e = reset.send(xs, &status);
  report("xswitch reset", e == Success && status == 0 && *lowdrive->value == 0);

  // Bad input: each gets its one status and changes nothing.
  const uint32_t open_words[] = {1, 0};
  call dotted(2, open_words, 2);
  dotted.text("a.b.c");
  e = dotted.send(xs, &status);
  report("xswitch open of a name with two dots", e == Success && status == 0 && dotted.item_word(1) == 5);
  const char unterminated[4] = {'a', '.', 'b', 'c'};
  call no_nul(21, nullptr, 0);
  no_nul.data(unterminated, 4);
  e = no_nul.send(xs, &status);
  report("xswitch name without its NUL", e == Success && status == 133);
  const uint32_t owner_words[] = {0};
  call crafted(3, owner_words, 1);
  crafted.text("x\n_ = off");
  e = crafted.send(xs, &status);
  snprintf(detail, sizeof detail, "e=%d status=%u", int(e), unsigned(status));
  report("xswitch crafted owner name", e == Success && status == 133, detail);
  uint32_t index = 0, result = 0, import = 0;
  status = xswitch_open_request("probe.check", 1, 0, &index, &result, &import);
  snprintf(detail, sizeof detail, "status=%u index=%u result=%u import=%u", unsigned(status),
           unsigned(index), unsigned(result), unsigned(import));
  report("xswitch open request", status == 0 && index > 0 && result == 0, detail);
  call no_name(21, nullptr, 0);
  no_name.list[no_name.at++] = {kBufferValue, 0, 0, 0};
  e = no_name.send(xs, &status);
  report("xswitch request without its name", e == Success && status == 133);
  call unknown(99, nullptr, 0);
  e = unknown.send(xs, &status);
  report("xswitch unknown request", e == Success && status == 146);
  call size(0, nullptr, 0);
  e = size.send(xs, &status);
  report("xswitch region size", e == Success && status == 0 && size.item_word(0) == 0x4000);

  // Request 1 with a region of this space: the manager takes its first 0x4000 bytes as the
  // piece it maps XSwitchRegion onto and answers the piece's address; without a region it
  // answers the same address again.
  // The region comes from a 64 KB boundary: the pool also holds the 48 KB area at 0x4000, which
  // no AddressSpace of this board can map, and a mapping there faults on its first read.
  Object region = 0;
  e = AllocateAlignedFromMemoryPool(LibraryMemoryPool, 0x8000, 16, &region);
  call map(1, nullptr, 0);
  map.list[map.at++] = {kBufferObjectMoved, region, 0, 0};
  e = e == Success ? map.send(xs, &status) : e;
  uint32_t address = map.item_word(0);
  snprintf(detail, sizeof detail, "e=%d status=%u address=0x%x", int(e), unsigned(status),
           unsigned(address));
  report("xswitch region mapping answered", e == Success && status == 0 && address != 0, detail);
  call where(1, nullptr, 0);
  e = where.send(xs, &status);
  report("xswitch mapped address without a region", e == Success && status == 0 &&
                                                      where.item_word(0) == address);
  // Read through the mapping: the byte of a switch follows its sets.
  if (address) {
    const volatile uint8_t* area = reinterpret_cast<const volatile uint8_t*>(uintptr_t(address));
    uint32_t at = uint32_t(lowdrive->value - reinterpret_cast<const volatile uint8_t*>(
                                                 uintptr_t(xswitch_client_region_base())));
    bool follows = true;
    const uint32_t values[] = {1, 0};
    for (uint32_t value : values) {
      const uint32_t words[] = {value, 2};
      call step(20, words, 2);
      step.text("supervisor.fpga.lowdrive");
      follows = follows && step.send(xs, &status) == Success && status == 0 && area[at] == value;
    }
    report("xswitch byte read through the mapping follows each set", follows);
  }
}


// The task statuses GetTaskStatus answers for a task that has stopped for good or is halted.
constexpr uint32_t kTaskHalted = 4, kTaskExited = 5, kTaskTerminated = 6;

// Runs a created task and waits until it has ended or stopped (asked again after each short
// sleep of the board's time); its last status, or 0 when it could not be run or asked.
uint32_t run_to_end(Object task) {
  if (RunTask(task) != Success) return 0;
  uint32_t status = 0, a = 0, b = 0;
  for (;;) {
    if (GetTaskStatus(task, &status, &a, &b) != Success) return 0;
    if (status == kTaskHalted || status == kTaskExited || status == kTaskTerminated) return status;
    const Time tick = {0, 0x00400000};  // about a millisecond
    Sleep(&tick);
  }
}

// The kernel service through the supervisor's client, on its object 13.
constexpr Object kKernelService = 13;
volatile uint32_t task_status = 0xFFFFFFFF;
void *volatile task_buffer;

extern "C" void one_request_task() {
  uint32_t pages = 0;
  task_status = kernel_service_statistics(kKernelService, nullptr, nullptr, nullptr, nullptr,
                                          &pages, nullptr);
  uint32_t value = 0;
  GetTaskKey(reinterpret_cast<TaskKey*>(uintptr_t(kernel_service_buffer_key)), &value);
  task_buffer = reinterpret_cast<void*>(uintptr_t(value));
  ExitCurrentTask(0);
}

void kernel_service_checks() {
  char detail[200];
  uint32_t cookie = 0;
  uint32_t status = kernel_service_reboot_cookie(kKernelService, &cookie);
  report("kernel service cookie", status == 0);
  status = kernel_service_reboot(kKernelService, cookie + 1);
  snprintf(detail, sizeof detail, "status=%u", unsigned(status));
  report("kernel service reboot with a stale cookie answers 1", status == 1, detail);

  uint32_t words[6] = {0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};
  status = kernel_service_statistics(kKernelService, nullptr, nullptr, nullptr, nullptr, &words[4],
                                     nullptr);
  bool only_fifth = status == 0 && words[4] != 0xA5A5A5A5 && words[4] != 0 &&
                    words[0] == 0xA5A5A5A5 && words[5] == 0xA5A5A5A5;
  snprintf(detail, sizeof detail, "status=%u pages=%u", unsigned(status), unsigned(words[4]));
  report("kernel service statistics fill only the word asked for", only_fifth, detail);
  status = kernel_service_statistics(kKernelService, &words[0], &words[1], &words[2], &words[3],
                                     &words[4], &words[5]);
  snprintf(detail, sizeof detail, "status=%u %x %x %x %x %u %u", unsigned(status), words[0],
           words[1], words[2], words[3], unsigned(words[4]), unsigned(words[5]));
  report("kernel service statistics in order",
         status == 0 && words[0] == 0xFFFFFFFF && words[3] == 0xFFFFFFFF && words[4] > 0 &&
             words[5] > 0, detail);

  uint32_t size = 0;
  Object area = 0, second = 0;
  status = kernel_service_download_region(kKernelService, &size, &area);
  snprintf(detail, sizeof detail, "status=%u size=%u area=%u", unsigned(status), unsigned(size),
           unsigned(area));
  report("kernel service download region lent", status == 0 && size == 0x1800000 && area, detail);
  status = kernel_service_download_region(kKernelService, &size, &second);
  snprintf(detail, sizeof detail, "status=%u", unsigned(status));
  report("kernel service second download region request answers 138", status == 138 && !second,
         detail);
  CloseObject(area);
  status = kernel_service_download_region(kKernelService, &size, &area);
  report("kernel service download region lent again once closed", status == 0 && area);
  CloseObject(area);

  // A task of its own: its first request makes a buffer of its own, beside this task's.
  uint32_t mine = 0;
  GetTaskKey(reinterpret_cast<TaskKey*>(uintptr_t(kernel_service_buffer_key)), &mine);
  Object task = 0;
  Error e = CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&one_request_task)), 16384,
                                    "ksvc_client_task", &task);
  uint32_t ended = e == Success ? run_to_end(task) : 0;
  if (ended == kTaskExited) CloseTaskWithHeapStack(task);
  snprintf(detail, sizeof detail, "e=%d ended=%u status=%u buffer=%p mine=0x%x", int(e),
           unsigned(ended), unsigned(task_status), task_buffer, unsigned(mine));
  report("kernel service buffer of each task its own",
         ended == kTaskExited && task_status == 0 && task_buffer && mine &&
             uint32_t(uintptr_t(task_buffer)) != mine,
         detail);
}

// The one-time-programmable block through the boot-ROM sector's mapping.
void otp_checks() {
  char detail[200];
  int32_t unknown = pb_map_region("no_such_region", PB_ROM_BOOTSECT_END, 1, 1, nullptr);
  int32_t mapped = pb_map_rom_bootsect();
  snprintf(detail, sizeof detail, "unknown=%d mapped=%d", int(unknown), int(mapped));
  report("otp block mapping", unknown != 0 && mapped == 0, detail);
  if (mapped != 0) return;
  // Read through the mapping itself: the magic and the serial number the board was given
  // (the test's pattern holds the provisioning tool's serial).
  const auto* otp = reinterpret_cast<const volatile uint8_t*>(uintptr_t(PB_OTP_INFO_ADDRESS));
  uint8_t block[sizeof(pb_otp_info)];
  for (uint32_t i = 0; i < sizeof block; i++) block[i] = otp[i];
  snprintf(detail, sizeof detail, "probe servers: otp block at 0x%x reads %.4s, serial %d\n",
           unsigned(PB_OTP_INFO_ADDRESS), reinterpret_cast<const char*>(block),
           int(pb_be32_load(block + 8)));
  WriteConsoleString(detail);
}
}  // namespace

namespace {
volatile uint32_t dtrap_returned;

extern "C" void before_connect_task() {
  dtrap_printf("stand_in.c", 41, "a dtrap before the health client");
  dtrap_returned = 1;
  ExitCurrentTask(0);
}
}  // namespace

// Before the connect a dtrap has nowhere to go: it says so and the task goes on.  The dtrap
// is made by a task of its own, watched until it has ended or stopped, so that a dtrap that
// stopped its task is reported here rather than holding the checks up.
void StandInTestBeforeConnect() {
  Object task = 0;
  Error e = CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&before_connect_task)), 16384,
                                    "before_connect", &task);
  uint32_t status = e == Success ? run_to_end(task) : 0;
  char detail[80];
  snprintf(detail, sizeof detail, "e=%d task status %u", int(e), unsigned(status));
  report("a dtrap before the connect returns", status == kTaskExited && dtrap_returned == 1, detail);
  if (status == kTaskExited) CloseTaskWithHeapStack(task);
}

void StandInTestSteps(xswitch_desc* const* switches) {
  health_checks();
  xswitch_checks(switches);
  kernel_service_checks();
  otp_checks();
  WriteConsoleString("probe servers: done\n");
}
