// Lines into DebugShellCommand over a small fake kernel: two AddressSpaces with tasks and a
// few objects of every kind, memory readable in one window only.  Whatever the line, the shell
// must stay inside its buffers and every output line must be NUL-terminated within the line
// buffers' sizes; the kernel's records must be as they were, but for what mw, ht, ct, is,
// setflag and the settings commands may change.  The reboots are not typed (they leave the
// board by design).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/activities/semaphore.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/objects/object_table.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/debug_agent/agent_text_commands.h"
#include "kernel_services/shell/network_commands.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"

// --- The fake kernel ------------------------------------------------------------------------

const ObjectClass ObjectClasses[kObjectClassCount] = {};
AddressSpaceRecord* KernelSpace;
AddressSpaceRecord* AllAddressSpaces;
TaskRecord* CurrentTaskRecord;
TaskRecord AgentSystemTask;
uint32_t AgentSerialSwitch, AgentResumeOnSystemResume, AgentTransport;
NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];
const BoardOps* BoardOperations;
uint32_t Halts, Saves;
volatile uint32_t SystemHalted;
// The agent's console line, which the text commands' file also serves.
const uint8_t* AgentTextLine(uint32_t* length) {
  *length = 0;
  return nullptr;
}
void AgentPrintLine(const char*) {}

namespace {

alignas(16384) AddressSpaceRecord Spaces[2];
alignas(16384) TaskRecord Tasks[3];
char TaskNames[3][32] = {"Initial", "kernel/Worker.one", "Initial"};
char Executables[2][32] = {"", "/bin/server.elf"};
alignas(16) uint8_t Window[4096];

void Link(AddressSpaceRecord* s, TaskRecord* t, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    t[i].Space = s;
    t[i].SpaceNext = &t[(i + 1) % n];
    t[i].SpacePrev = &t[(i + n - 1) % n];
  }
  s->Tasks = t;
}

void Build() {
  memset(Spaces, 0, sizeof Spaces);
  memset(Tasks, 0, sizeof Tasks);
  for (uint32_t i = 0; i < 2; i++) {
    AddressSpaceRecord& s = Spaces[i];
    s.Virtual = i;
    s.DirectSlots = s.Slots;
    s.DirectCount = kDirectSlots;
    s.TableSize = 8;
    s.FreePageCount = 10 + i;
    s.HighestFreePageCount = 20;
    s.LowestFreePageCount = 3;
    s.AllSpacesNext = &Spaces[1 - i];
    s.AllSpacesPrev = &Spaces[1 - i];
    for (uint32_t k = 0; k < s.TableSize; k++) s.Slots[k].Index = k + 1;
  }
  Link(&Spaces[0], &Tasks[0], 2);
  Link(&Spaces[1], &Tasks[2], 1);
  for (uint32_t i = 0; i < 3; i++) {
    TaskRecord& t = Tasks[i];
    t.NameBuffer = TaskNames[i];
    t.NameLength = uint32_t(strlen(TaskNames[i]));
    t.ExecutableBuffer = Executables[i == 2 ? 1 : 0];
    t.ExecutableLength = uint32_t(strlen(t.ExecutableBuffer));
    t.TotalTicks = 1000u * (i + 1);
    t.Status = i * 11;
    t.StackLow = uint32_t(uintptr_t(Window));
    t.StackHigh = t.StackLow + sizeof Window;
  }
  Tasks[1].Status = 99;  // a status beyond the names: "BAD"
  // One object of each kind in KernelSpace's table.
  KernelObject* o = Spaces[0].Slots;
  o[0].Class = &ObjectClasses[kClassTask];
  SetClassPointer(&o[0], kRecordWord, &Tasks[1]);
  o[1].Class = &ObjectClasses[kClassSemaphore];
  o[1].ClassWords[kSemaphoreKindWord] = kLockSemaphore;
  SetClassPointer(&o[1], kSemaphoreOwnerWord, &Tasks[0]);
  o[2].Class = &ObjectClasses[kClassLink];
  SetClassPointer(&o[2], kLinkTargetWord, &Spaces[1].Slots[0]);
  Spaces[1].Slots[0].Class = &ObjectClasses[kClassConnection];
  o[3].Class = &ObjectClasses[kClassMemoryRegion];
  o[4].Class = &ObjectClasses[kClassActivity];
  o[4].ClassWords[kActivityOwnerWord] = uint32_t(uintptr_t(&Tasks[1])) / kPageSize;
  o[4].StateFlags = kActivityWaiting;
  o[5].Class = &ObjectClasses[kClassClock];
  o[6].Class = &ObjectClasses[kClassIODevice];
  o[7].Class = &ObjectClasses[kClassAddressSpace];
  SetClassPointer(&o[7], kRecordWord, &Spaces[1]);
  Spaces[1].Slots[1].StateFlags = kObjectBeingClosed;
  Spaces[1].Slots[1].Class = &ObjectClasses[kClassTask];
  KernelSpace = &Spaces[0];
  AllAddressSpaces = &Spaces[0];
  CurrentTaskRecord = &Tasks[1];
  AgentSystemTask.NameBuffer = const_cast<char*>("System");
  AgentSystemTask.NameLength = 6;
}

bool InWindow(uint32_t address, uint32_t size) {
  uint32_t first = uint32_t(uintptr_t(Window));
  return address >= first && size <= sizeof Window && address - first <= sizeof Window - size;
}

uint32_t Lines;
void Print(const char* text) {
  // Every line ends within the widest line buffer.
  size_t n = strnlen(text, kShellWideLineBytes);
  if (n >= kShellWideLineBytes) __builtin_trap();
  Lines++;
}

}  // namespace

Error SafeReadMemory(AddressSpaceRecord*, uint32_t address, uint32_t size, uint32_t,
                     uint32_t* value) {
  if (!InWindow(address, size)) return Failure;
  uint32_t v = 0;
  memcpy(&v, reinterpret_cast<void*>(uintptr_t(address)), size);
  *value = v;
  return Success;
}
Error SafeWriteMemory(AddressSpaceRecord*, uint32_t address, uint32_t size, uint32_t,
                      uint32_t value) {
  if (!InWindow(address, size)) return Failure;
  memcpy(reinterpret_cast<void*>(uintptr_t(address)), &value, size);
  return Success;
}
KernelObject* LookupObjectIndex(AddressSpaceRecord* record, uint32_t index) {
  if (index == 0 || index > record->TableSize) return nullptr;
  return &record->DirectSlots[index - 1];
}
const char* TaskStatusName(uint32_t status) {
  static const char* const names[] = {"running         ", "BAD"};
  return names[status < 1 ? 0 : 1];
}
Error HaltTaskRecord(TaskRecord*) {
  Halts++;
  return Success;
}
uint32_t BSP_SaveNetworkSettings() {
  Saves++;
  return 1;
}
void Reboot() { __builtin_trap(); }
void RestartThroughResetEntry() { __builtin_trap(); }
extern "C" void RaiseIllegalInstruction() { __builtin_trap(); }

// The worker's side: a queued line is only looked at; a listing runs at once.
bool ShellQueueCommand(const char* line, uint32_t, ShellPrint print) {
  if (strlen(line) >= kShellCommandBytes) __builtin_trap();
  print(line);
  return true;
}
void ShellPostObjectListing(const char* name, ShellPrint print) {
  AddressSpaceRecord* space = name[0] ? FindAddressSpaceByName(name) : nullptr;
  PrintObjectListing(space, name[0] != 0, print);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool built = false;
  if (!built) {
    Build();
    built = true;
  }
  // A DebugSnoop request carries up to 256 bytes, a console line 80.
  char line[256];
  size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
  memcpy(line, data, n);
  line[n] = 0;
  if (MatchCommandWord(line, "rset", 0) || MatchCommandWord(line, "rstart", 0)) return 0;
  DebugShellCommand(line, sizeof line, Print);
  return 0;
}
