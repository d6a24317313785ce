// The debugger's access to a task's registers by debugger register number: the table from
// register numbers to context words, single and block reads and writes, and the kernel calls.
#include "kernel/calls/call_table.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/user_memory.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

namespace {

constexpr uint16_t kNoRegister = 0xffff;
constexpr uint16_t kContextWords = 46;
constexpr uint16_t kNotAvailable = 0x66, kLiveDear = 0x67, kLiveDecrementer = 0x68,
                   kLiveSrr0 = 0x69, kLiveSrr1 = 0x6a, kLiveSprg0 = 0x6b, kLiveSprg3 = 0x6e,
                   kLivePvr = 0x6f, kLiveTimeBaseLower = 0x73, kLiveTimeBaseUpper = 0x74;
constexpr uint16_t kIgnored = 0xfffe;  // accepted and ignored
constexpr uint16_t kMsrWord = 8;

// The table is filled when the kernel is built, so there is nothing for a restart to find
// stale; the TaskContext's words keep the PowerPC order.
struct RegisterNumberTable {
  uint16_t Index[kDebugRegisterNumbers];
};

constexpr RegisterNumberTable FillRegisterNumberTable() {
  RegisterNumberTable t{};
  for (uint32_t n = 0; n < kDebugRegisterNumbers; n++) t.Index[n] = kNoRegister;
  t.Index[0] = 20;
  t.Index[1] = 6;
  t.Index[2] = 27;
  for (uint32_t n = 3; n <= 12; n++) t.Index[n] = uint16_t(10 + n - 3);
  t.Index[13] = 26;
  for (uint32_t n = 14; n <= 31; n++) t.Index[n] = uint16_t(28 + n - 14);
  t.Index[96] = 7;
  t.Index[97] = 21;
  t.Index[98] = 9;
  t.Index[99] = 23;
  t.Index[100] = 22;
  t.Index[167] = kMsrWord;
  for (uint32_t n = 102; n <= 111; n++) t.Index[n] = uint16_t(kNotAvailable + n - 102);
  t.Index[115] = kLiveTimeBaseLower;
  t.Index[116] = kLiveTimeBaseUpper;
  t.Index[136] = t.Index[137] = t.Index[373] = kIgnored;
  return t;
}

constexpr RegisterNumberTable kRegisterNumberTable = FillRegisterNumberTable();

uint16_t ContextIndex(uint32_t number) {
  return number < kDebugRegisterNumbers ? DebugRegisterNumber[number] : kNoRegister;
}

uint32_t* ContextWord(TaskRecord* task, uint16_t index) {
  return reinterpret_cast<uint32_t*>(&task->Context) + index;
}

}  // namespace

const uint16_t (&DebugRegisterNumber)[kDebugRegisterNumbers] = kRegisterNumberTable.Index;

Error GetTaskRegister(TaskRecord* task, uint32_t number, uint32_t* value, bool context_only) {
  uint16_t index = ContextIndex(number);
  if (index == kNoRegister) return NoSuchRegister;
  if (index == kIgnored) return Error(1);
  if (index < kContextWords) {
    *value = *ContextWord(task, index);
    return Success;
  }
  if (context_only) return IllegalRegisterNumber;
  switch (index) {
    case kNotAvailable: return Error(1);
    case kLiveDear: *value = GetDEAR(); return Success;
    case kLiveDecrementer: *value = GetDecrementer(); return Success;
    case kLiveSrr0: *value = GetSRR0(); return Success;
    case kLiveSrr1: *value = GetSRR1(); return Success;
    case kLiveSprg0: *value = GetSPRG0(); return Success;
    case kLiveSprg0 + 1: *value = GetSPRG1(); return Success;
    case kLiveSprg0 + 2: *value = GetSPRG2(); return Success;
    case kLiveSprg3: *value = GetSPRG3(); return Success;
    case kLivePvr: *value = GetPVR(); return Success;
    case kLiveTimeBaseLower: *value = uint32_t(ReadTimeBase()); return Success;
    case kLiveTimeBaseUpper: *value = uint32_t(ReadTimeBase() >> 32); return Success;
    default: return NoSuchRegister;
  }
}

Error SetTaskRegister(TaskRecord* task, uint32_t number, uint32_t value, bool context_only) {
  uint16_t index = ContextIndex(number);
  if (index == kNoRegister) return NoSuchRegister;
  if (index == kIgnored) return Error(1);
  if (index < kContextWords) {
    if (index == kMsrWord && context_only) return IllegalRegisterNumber;
    *ContextWord(task, index) = value;
    return Success;
  }
  // Live processor registers are for KernelSpace callers and the debug agent only.
  if (context_only) return IllegalRegisterNumber;
  switch (index) {
    case kLiveDecrementer: SetDecrementer(value); return Success;
    case kLiveSrr0: SetSRR0(value); return Success;
    case kLiveSrr1: SetSRR1(value); return Success;
    case kLiveSprg0: SetSPRG0(value); return Success;
    case kLiveSprg0 + 1: SetSPRG1(value); return Success;
    case kLiveSprg0 + 2: SetSPRG2(value); return Success;
    case kLiveTimeBaseLower: case kLiveTimeBaseUpper: {
      uint64_t now = ReadTimeBase();
      uint32_t halves[2] = {uint32_t(now), uint32_t(now >> 32)};
      halves[index == kLiveTimeBaseUpper ? 1 : 0] = value;
      WriteTimeBase(halves);
      return Success;
    }
    case kNotAvailable: case kLiveDear: case kLiveSprg3: case kLivePvr:
      return IllegalRegisterNumber;  // read only or not available
    default:
      INTERRUPT_Panic(nullptr, 590);  // an index the table cannot hold
  }
}

namespace {

// A caller's register access: from a virtual AddressSpace only the saved context.
bool ContextOnly(AddressSpaceRecord* caller) { return caller && caller->Virtual; }

// Block transfers of consecutive register numbers between the task and the caller's memory;
// the three words (register number, caller address, bytes left) carry the progress.
Error RegisterBlock(TaskRecord* task, AddressSpaceRecord* caller, uint32_t* number,
                    uint32_t* address, uint32_t* left, bool write) {
  if (*left & 3) return ImplementationDependentAlignmentRestriction;
  while (*left) {
    uint32_t value = 0;
    uint32_t at = *address;
    if (write) {
      Error e = CopyFromAddressSpace(caller, &at, &value, 4, kAccessRead, nullptr);
      if (e != Success) return e;
      uint16_t index = ContextIndex(*number);
      // Numbers without a context word, the live registers and the MSR are skipped.
      if (index < kContextWords && index != kMsrWord) *ContextWord(task, index) = value;
    } else {
      Error e = GetTaskRegister(task, *number, &value, true);
      if (e != Success && e != Error(1)) value = 0;
      e = CopyToAddressSpace(caller, &at, &value, 4, nullptr);
      if (e != Success) return e;
    }
    *number += 1;
    *address += 4;
    *left -= 4;
    if (*left && RescheduleDue()) return Preempted;
  }
  return Success;
}

}  // namespace

Error ReadTaskRegister(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t number,
                       uint32_t* value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, false);
  if (e != Success) return e;
  uint32_t word = 0;
  e = GetTaskRegister(task, number, &word, ContextOnly(caller));
  if (e == Success && value) *value = word;
  return e;
}

Error WriteTaskRegister(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t number,
                        uint32_t value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  // Register 14 (the library's TaskDataBlock) is a context word that no processor register
  // holds, published for the task in its space's task page: a running task binds its own
  // block with a live write of it.
  if (number == 14 && value && !EnsureTaskPage(task->Space)) return NoPagesOnFreeList;
  if (number == 14 && live && task == CurrentTaskRecord) {
    task->Context.R14 = value;
    if (task->Space->TaskPage)
      *reinterpret_cast<volatile uint32_t*>(uintptr_t(task->Space->TaskPage)) = value;
    return Success;
  }
  Error e = CheckRegisterAccess(task, live, true);
  if (e != Success) return e;
  return SetTaskRegister(task, number, value, ContextOnly(caller));
}

namespace calls {

Error ReadTaskRegister(CallFrame& f) {
  return ::ReadTaskRegister(f.Self, f.Caller, f.V(0), f.OutWord[0], f.V(1));
}

Error WriteTaskRegister(CallFrame& f) {
  return ::WriteTaskRegister(f.Self, f.Caller, f.V(0), f.V(1), f.V(2));
}

Error WriteTaskRegisters(CallFrame& f) {
  TaskRecord* task = TaskOfObject(f.Self);
  Error e = CheckRegisterAccess(task, 0, true);
  if (e != Success) return e;
  MessageBuffer* buffer = f.In[1];
  return RegisterBlock(task, f.Caller, f.InWord(0), &buffer->Address, &buffer->Length, true);
}

Error ReadTaskRegisters(CallFrame& f) {
  TaskRecord* task = TaskOfObject(f.Self);
  Error e = CheckRegisterAccess(task, 0, false);
  if (e != Success) return e;
  MessageBuffer* buffer = f.Out[0];
  return RegisterBlock(task, f.Caller, f.InWord(0), &buffer->Address, &buffer->Length, false);
}

}  // namespace calls
