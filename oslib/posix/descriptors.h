// The image's descriptor table: small integers naming open files through a FileOps table and a
// handle that only that kind of file interprets.
#pragma once

#include "oslib/posix/file_ops.h"

struct TaskMutex;

POSIX_BEGIN

// handle -1: free; {null, 0}: being closed; a new entry has handle 0 until its kind is set.
struct DescriptorEntry {
  FileOps* Ops;
  uint32_t Handle;
};
constexpr uint32_t kFreeHandle = 0xFFFFFFFF;

constexpr int32_t kDescriptorStep = 32, kDescriptorLimit = 256;
// Handles of the built-in kinds.
constexpr uint32_t kNullDeviceHandle = 0, kConsoleHandle = 0xFFFFDFFD;

struct DescriptorTable {
  DescriptorEntry* Entries;
  int32_t Capacity;
  int32_t Hint;               // the lowest descriptor that may be free
  TaskMutex* Mutex;
  uint32_t CloseOnExec[8];    // descriptor d is bit 31 - d % 32 of word d / 32
  // Odd while a change of an entry or of the array is under way; the lock-free readers read
  // again until they see the same even value before and after.
  volatile uint32_t Sequence;
};

extern DescriptorTable Descriptors;
extern FileOps NullConsoleFileOps;
extern FileOps HostFileOps;
// The registered-kind word: no image sets it.
extern FileOps* RegisteredKindFileOps;

// Library start-up: 32 entries, the mutex, the built-in kinds, 0-2 host handles 0-2, 3 the null
// device, 4 the kernel console.  Answers the failure of the allocation or of the mutex.
int32_t InitializeDescriptorTable();

int32_t AllocateDescriptor();
int32_t ReserveDescriptor(int32_t d);
int32_t TakeDescriptor(int32_t d, uint32_t* handle, FileOps** ops);
int32_t FreeDescriptor(int32_t d);
int32_t SetDescriptorHandle(int32_t d, uint32_t handle);
int32_t SetDescriptorFile(int32_t d, FileOps* ops);
// Both at once, so that a reader never sees one without the other.
int32_t SetDescriptorEntry(int32_t d, FileOps* ops, uint32_t handle);
uint32_t GetDescriptorHandle(int32_t d);
FileOps* GetDescriptorFile(int32_t d);
void GetDescriptorEntry(int32_t d, uint32_t* handle, FileOps** ops);
bool IsDescriptorOpen(int32_t d);
int32_t OpenNullDevice();
bool IsRegisteredKindDescriptor(int32_t d);

bool GetCloseOnExec(int32_t d);
void SetCloseOnExec(int32_t d, bool on);

POSIX_END
