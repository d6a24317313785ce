/*
 * Keeps the descriptor table: which small integers are taken, and which FileOps table and handle
 * each names. Writers hold the task mutex and raise Sequence before and after changing an entry or
 * the array, which lets readers work without the lock and notice a change. A number goes from free
 * to {null, 0} when claimed, gets its file with a Set call, and passes through {null, 0} again
 * while it is closed. InitializeDescriptorTable has to run first, since without an array no number
 * can be claimed.
 */
#include "oslib/posix/descriptors.h"

#include <string.h>

#include "kernel/objects/error.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/errno_calls.h"

POSIX_BEGIN

DescriptorTable Descriptors;
FileOps NullConsoleFileOps;
FileOps HostFileOps;
FileOps* RegisteredKindFileOps;

void BuildBuiltinFileKinds();  // builtin_files.cpp

namespace {

struct TableLock {
  // Before start-up has stored the mutex there is nothing to lock, and the guard does nothing.
  TableLock() { if (Descriptors.Mutex) LockTaskMutex(Descriptors.Mutex); }
  ~TableLock() { if (Descriptors.Mutex) UnlockTaskMutex(Descriptors.Mutex); }
};

// The caller must hold the lock: two overlapping changes would bring Sequence back to an even
// value while both are still under way.
void BeginChange() {
  __atomic_add_fetch(&Descriptors.Sequence, 1, __ATOMIC_SEQ_CST);
}
void EndChange() {
  __atomic_add_fetch(&Descriptors.Sequence, 1, __ATOMIC_SEQ_CST);
}

void Store(int32_t d, FileOps* ops, uint32_t handle) {
  BeginChange();
  Descriptors.Entries[d].Ops = ops;
  Descriptors.Entries[d].Handle = handle;
  EndChange();
}

bool InRange(int32_t d) { return d >= 0 && d < Descriptors.Capacity; }
bool IsFree(int32_t d) { return Descriptors.Entries[d].Handle == kFreeHandle; }

// For callers that already hold the lock, which SetCloseOnExec would take a second time.
// Descriptor 33 is bit 0x40000000 of word 1.
void ClearCloseOnExec(int32_t d) {
  Descriptors.CloseOnExec[d / 32] &= ~(0x80000000u >> (d % 32));
}

// Grows the array to capacity entries.  The replaced array is never freed: a reader without
// the lock may still be reading it, and what it reads there stays valid memory (the sequence
// word then sends it back to read the new array).
bool Grow(int32_t capacity) {
  if (capacity > kDescriptorLimit) return false;
  auto* entries = static_cast<DescriptorEntry*>(PosixAllocate(sizeof(DescriptorEntry) * capacity));
  if (!entries) return false;
  for (int32_t d = 0; d < capacity; d++) {
    if (d < Descriptors.Capacity) entries[d] = Descriptors.Entries[d];
    else entries[d] = {nullptr, kFreeHandle};
  }
  // The new array is completely filled by now, so readers are sent back only for the switch of
  // pointer and capacity.
  BeginChange();
  Descriptors.Entries = entries;
  Descriptors.Capacity = capacity;
  EndChange();
  return true;
}

void MoveHintPast(int32_t d) {
  // Expects d and everything below it to be taken. The hint may end up equal to Capacity, which
  // makes the next allocation grow the table.
  int32_t next = d + 1;
  while (next < Descriptors.Capacity && !IsFree(next)) next++;
  Descriptors.Hint = next;
}

// Every change happens under the mutex, so a reader that meets one under way (or one that
// happened while it read) reads again holding the mutex: spinning instead could starve a
// preempted writer of a lower priority.
template <typename Read>
void ReadConsistently(Read read) {
  uint32_t before = __atomic_load_n(&Descriptors.Sequence, __ATOMIC_SEQ_CST);
  if (!(before & 1)) {
    read();
    // If Sequence was 6 before and 8 now, a change ran during the read and its result may mix old
    // and new.
    if (__atomic_load_n(&Descriptors.Sequence, __ATOMIC_SEQ_CST) == before) return;
  }
  TableLock lock;
  // The callback can run twice, so it must overwrite everything it set the first time.
  read();
}

}  // namespace

int32_t InitializeDescriptorTable() {
  memset(&Descriptors, 0, sizeof Descriptors);
  auto* entries = static_cast<DescriptorEntry*>(
      PosixAllocate(sizeof(DescriptorEntry) * kDescriptorStep));
  if (!entries) return MemoryAllocationFailed;
  TaskMutex* mutex = nullptr;
  Error made = CreateTaskMutex(&mutex);
  if (made != Success) return made;
  for (int32_t d = 0; d < kDescriptorStep; d++) entries[d] = {nullptr, kFreeHandle};
  BuildBuiltinFileKinds();
  for (uint32_t d = 0; d < 3; d++) entries[d] = {&HostFileOps, d};
  entries[3] = {&NullConsoleFileOps, kNullDeviceHandle};
  entries[4] = {&NullConsoleFileOps, kConsoleHandle};
  Descriptors.Entries = entries;
  Descriptors.Capacity = kDescriptorStep;
  // Descriptors 0 to 4 are filled above, so 5 is the lowest free one.
  Descriptors.Hint = 5;
  Descriptors.Mutex = mutex;
  return Success;
}

int32_t AllocateDescriptor() {
  TableLock lock;
  if (!Descriptors.Entries) return -1;
  int32_t d = Descriptors.Hint;
  while (d < Descriptors.Capacity && !IsFree(d)) d++;
  // In a full table d equals the old capacity, which after growing is the first new entry: 32 when
  // 32 entries become 64. At 256 entries Grow refuses.
  if (d >= Descriptors.Capacity && !Grow(Descriptors.Capacity + kDescriptorStep)) return -1;
  // Handle 0 marks the number as taken, while the null table keeps the descriptor calls from using
  // it before its file is set.
  Store(d, nullptr, 0);
  MoveHintPast(d);
  // Freeing leaves the flag as it was, so it is cleared here for the number's next user.
  ClearCloseOnExec(d);
  return d;
}

int32_t ReserveDescriptor(int32_t d) {
  if (d < 0 || d >= kDescriptorLimit) return ArgumentError;
  TableLock lock;
  if (!Descriptors.Entries) return 1;
  // Rounds up to a whole step: d = 40 asks for 64 entries, d = 255 for 256.
  if (d >= Descriptors.Capacity && !Grow((d / kDescriptorStep + 1) * kDescriptorStep)) return 1;
  if (!IsFree(d)) return 1;
  Store(d, nullptr, 0);
  // If the hint is below d, a lower number may still be free and the hint must stay there.
  if (Descriptors.Hint == d) MoveHintPast(d);
  ClearCloseOnExec(d);
  return 0;
}

int32_t TakeDescriptor(int32_t d, uint32_t* handle, FileOps** ops) {
  if (!handle || !ops) return MustNotBeNULL;
  TableLock lock;
  if (!InRange(d) || IsFree(d) || !Descriptors.Entries[d].Ops) return 1;
  *handle = Descriptors.Entries[d].Handle;
  *ops = Descriptors.Entries[d].Ops;
  // Handle 0, not kFreeHandle, keeps the number from being allocated again until the taker frees
  // it or sets it back.
  Store(d, nullptr, 0);
  return 0;
}

int32_t FreeDescriptor(int32_t d) {
  TableLock lock;
  if (!InRange(d) || IsFree(d)) return 1;
  Store(d, nullptr, kFreeHandle);
  // Keeps every number below the hint taken, which is what lets AllocateDescriptor start its scan
  // there.
  if (d < Descriptors.Hint) Descriptors.Hint = d;
  return 0;
}

int32_t SetDescriptorHandle(int32_t d, uint32_t handle) {
  TableLock lock;
  if (!InRange(d) || IsFree(d)) return 1;
  Store(d, Descriptors.Entries[d].Ops, handle);
  return 0;
}

int32_t SetDescriptorFile(int32_t d, FileOps* ops) {
  TableLock lock;
  if (!InRange(d) || IsFree(d)) return 1;
  Store(d, ops, Descriptors.Entries[d].Handle);
  return 0;
}

int32_t SetDescriptorEntry(int32_t d, FileOps* ops, uint32_t handle) {
  TableLock lock;
  // A free number is refused, so it must first be claimed with AllocateDescriptor or
  // ReserveDescriptor.
  if (!InRange(d) || IsFree(d)) return 1;
  Store(d, ops, handle);
  return 0;
}

void GetDescriptorEntry(int32_t d, uint32_t* handle, FileOps** ops) {
  uint32_t h = kFreeHandle;
  FileOps* o = nullptr;
  ReadConsistently([&] {
    if (d >= 0 && d < Descriptors.Capacity) {
      h = Descriptors.Entries[d].Handle;
      o = Descriptors.Entries[d].Ops;
    } else {
      // Assigned here as well, because a second read may find d out of range after the first did
      // not.
      h = kFreeHandle;
      o = nullptr;
    }
  });
  if (handle) *handle = h;
  if (ops) *ops = o;
}

uint32_t GetDescriptorHandle(int32_t d) {
  uint32_t handle;
  GetDescriptorEntry(d, &handle, nullptr);
  return handle;
}

FileOps* GetDescriptorFile(int32_t d) {
  uint32_t handle;
  FileOps* ops;
  GetDescriptorEntry(d, &handle, &ops);
  return handle == kFreeHandle ? nullptr : ops;
}

bool IsDescriptorOpen(int32_t d) {
  if (d < 0 || d >= Descriptors.Capacity) {
    SetErrno(kEINVAL);
    return false;
  }
  // A number claimed but without a file has handle 0 and counts as open here, unlike in the
  // descriptor calls.
  return GetDescriptorHandle(d) != kFreeHandle;
}

int32_t OpenNullDevice() {
  int32_t d = AllocateDescriptor();
  if (d < 0) {
    SetErrno(kENFILE);
    return -1;
  }
  if (SetDescriptorEntry(d, &NullConsoleFileOps, kNullDeviceHandle) != 0) {
    FreeDescriptor(d);
    SetErrno(kEIO);
    return -1;
  }
  return d;
}

bool IsRegisteredKindDescriptor(int32_t d) {
  uint32_t handle;
  FileOps* ops;
  GetDescriptorEntry(d, &handle, &ops);
  return ops == RegisteredKindFileOps;
}

bool GetCloseOnExec(int32_t d) {
  // The bit map covers all 256 numbers from the start, so the limit is checked and not the current
  // capacity.
  if (d < 0 || d >= kDescriptorLimit) return false;
  return (Descriptors.CloseOnExec[d / 32] & (0x80000000u >> (d % 32))) != 0;
}

void SetCloseOnExec(int32_t d, bool on) {
  if (d < 0 || d >= kDescriptorLimit) return;
  // One word serves 32 descriptors, so an unlocked update could undo a change to a neighbour's
  // bit.
  TableLock lock;
  uint32_t bit = 0x80000000u >> (d % 32);
  if (on) Descriptors.CloseOnExec[d / 32] |= bit;
  else Descriptors.CloseOnExec[d / 32] &= ~bit;
}

POSIX_END
