// The kernel debug shell on the firmware's own kernel: a boot module starts a kernel task that
// types a table of shell lines once the system is up and prints every output line on the
// console as "shell| " and the line (tabs and line ends shown as \t and \n), each command
// after a "shell| > " line of its own.  Queued commands and listings print from the worker's
// callbacks; the script waits for them by state before it goes on.  The transcript is
// compared with the golden by kernel_shell_transcripts.py.
#include "kernel/activities/semaphore.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_worker.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"

namespace {

constexpr uint32_t kScriptPriority = 10, kTargetPriority = 5;

// Memory the script reads and writes: sixteen known bytes, then one word.
alignas(16) volatile uint8_t Pattern[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                            0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
alignas(16) volatile uint32_t Word = 0xcafe0001;
uint32_t Printed;
Object nap_clock;
TaskRecord* Target;

void Print(const char* text) {
  char shown[512];
  uint32_t n = 0;
  for (const char* p = text; *p && n + 3 < sizeof shown; p++) {
    if (*p == '\n' || *p == '\t') {
      shown[n++] = '\\';
      shown[n++] = *p == '\n' ? 'n' : 't';
    } else {
      shown[n++] = *p;
    }
  }
  shown[n] = 0;
  KernelPrintf("shell| %s\n", shown);
  Printed++;
}

void Nap() {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!nap_clock) DuplicateClock(StandardTickClock, 7, &nap_clock);
  SetClockAlarm(nap_clock, 0, nullptr, &tick);
  SynchronousReceive(nap_clock, nullptr);
}

// A line with the script's own addresses in it: %x as the kernel console prints them.
void Hex(char* out, uint32_t value) {
  for (int i = 7; i >= 0; i--) out[7 - i] = "0123456789abcdef"[(value >> (4 * i)) & 15];
  out[8] = 0;
}

void Type(const char* line) {
  KernelPrintf("shell| > %s\n", line);
  uint32_t answer = DebugShellCommand(line, 80, Print);
  if (!answer) KernelPrintf("shell| = not a command\n");
}

// Types a line with "@" standing for a number given in hexadecimal, then waits until the
// worker has run what the line queued and a listing's last line came.
void TypeWith(const char* pattern, uint32_t value) {
  char line[128];
  uint32_t n = 0;
  for (const char* p = pattern; *p && n + 9 < sizeof line; p++) {
    if (*p == '@') {
      Hex(line + n, value);
      n += 8;
    } else {
      line[n++] = *p;
    }
  }
  line[n] = 0;
  Type(line);
}

void Settle() {
  // The worker's callbacks run at the next preemption point; a nap passes several.
  for (uint32_t i = 0; i < 100 && ShellCommandPending(); i++) Nap();
  Nap();
}

void Idle(uint32_t) {
  for (;;) Nap();
}

uint32_t IndexOf(Object handle) {
  Error e;
  KernelObject* o = ResolveObject(KernelSpace, handle, &e, false);
  return o ? o->Index : 0;
}

void Script(uint32_t) {
  // The boot's own tasks finish before the script types.
  for (uint32_t i = 0; i < 300; i++) Nap();
  KernelPrintf("shell| BEGIN\n");
  uint32_t ks = AgentSpaceId(KernelSpace);
  uint32_t pattern = uint32_t(uintptr_t(Pattern)), word = uint32_t(uintptr_t(&Word));
  Object target = 0;
  StartKernelTaskOnHeapStack("ShellTarget", Idle, kTargetPriority, 4096, &target);
  {
    Error e;
    KernelObject* o = ResolveObject(KernelSpace, target, &e, false);
    Target = o ? TaskOfObject(o) : nullptr;
  }
  // Exact and folded command words.
  Type("LT");
  Type("LT2");
  Type("Lm");
  Type("lm");
  // Memory: an unaligned start, a count of 0, the usage, a named AddressSpace not found.
  TypeWith("MR nosuch 0x@ 7", pattern + 1);
  TypeWith("mr nosuch x@ 16", pattern);
  TypeWith("mr nosuch @z 16", pattern);
  TypeWith("mr nosuch 0x@ 0", pattern);
  Type("mr");
  Type("mr nosuch 0x12z");
  TypeWith("mw nosuch 0x@ 0x12345678", word);
  TypeWith("mw nosuch 0x@ 1", word + 2);
  TypeWith("mr nosuch 0x@ 4", word);
  Type("mw nosuch 0x10000");
  // Halting by AddressSpace identifier and task name; then the task's line.
  TypeWith("ht 0x@ ShellTarg", ks);
  TypeWith("ht 0x@ NoSuchTask", ks);
  Type("ht");
  TypeWith("ti 0x@", AgentTaskId(Target));
  Type("ti 0x1000");
  Type("ti 0x00004000");
  Type("ti");
  // Object lines under the filter of the latest listing.
  Object counting = 0, binary = 0;
  CreateCountingSemaphore(3, &counting);
  CreateBinarySemaphore(&binary);
  TryObtainSemaphore(binary);
  uint32_t c = IndexOf(counting), b = IndexOf(binary);
  Type("lA");
  Settle();
  TypeWith("oi 1 0x@", ks);
  TypeWith("oi 0x1 @", ks);
  Type("lo +s nosuch");
  Settle();
  TypeWith("oi 99999 0x@", ks);
  TypeWith("oi 1 0x@", ks + 0x4000);
  Type("oi x 0");
  // "oi" of the two semaphores: each under the semaphore filter, neither under the task one.
  const uint32_t includes[] = {kFilterSemaphore, kFilterTask};
  const uint32_t semaphores[] = {c, b};
  for (uint32_t include : includes) {
    ShellObjectFilter = {include, 0};
    for (uint32_t semaphore : semaphores) {
      uint32_t index = semaphore;
      char text[64] = "oi ";
      uint32_t n = 3;
      char digits[12];
      uint32_t d = 0;
      do {
        digits[d++] = char('0' + index % 10);
        index /= 10;
      } while (index);
      while (d) text[n++] = digits[--d];
      text[n++] = ' ';
      Hex(text + n, ks);
      KernelPrintf("shell| > oi <%s> <KernelSpace> under %s\n", semaphore == c ? "counting" : "binary",
                   include == kFilterTask ? "+t" : "+s");
      DebugShellCommand(text, 80, Print);
    }
  }
  ShellObjectFilter = {0, 0};
  // Settings routing: any line beginning "bl" or "nc".
  Type("bl");
  Type("blue 12");
  Type("bl");
  Type("nc d9");
  Type("ncppp");
  // The agent's serial switch and the debug switches.
  Type("is");
  Type("IS off");
  Type("is");
  Type("is on");
  Type("is maybe");
  Type("setflag");
  Type("setflag 13");
  Type("setflag 0x0a");
  Type("setflag 10");
  Type("setflag 169 0 1");
  KernelPrintf("shell| alternative halt %d\n", int(AlternativeHaltSwitch));
  Type("setflag 169 0 0");
  TypeWith("setflag 12 0x@ 1", AgentTaskId(Target));
  Type("setflag 12 0x4000 1");
  // Queued commands: one at a time, and never a line the worker cannot hold whole.
  Type("crt nosuch task 0x1000");
  Type("crt nosuch second 0x1000");
  Settle();
  // 79 characters are queued, 80 refused whole.
  Type("crt nosuch task 0x1000 0x4000 100 1 ...........................................");
  Settle();
  Type("crt nosuch task 0x1000 0x4000 100 1 ............................................");
  Settle();
  Type("clt");
  Settle();
  Type("dbghelp");
  Type("map");
  Type("lt");
  Type("lt2");
  KernelPrintf("shell| END\n");
  for (;;) Nap();
}

int StartScript() {
  return StartKernelTaskOnHeapStack("ShellScript", Script, kScriptPriority, 8192, nullptr) ==
                 Success
             ? 0
             : 1;
}

BootModule script = {StartScript, nullptr, "Shell Script", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, script);
