// Kernel objects: the 64-byte slot every object occupies in its AddressSpace's table, the
// per-class method record, handles and their resolution, the two-step close, moving an object
// between AddressSpaces, and the Link that stands in one AddressSpace for an object of another.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct ObjectClass;
struct AddressSpaceRecord;

struct KernelObject {
  // On the free-object list while free; in use, a Link hangs here on its target's link list
  // and a MemoryRegion on its AddressSpace's region list.
  KernelObject* Next;
  KernelObject* Prev;
  const ObjectClass* Class;  // 0: the slot is free
  uint32_t Index;            // 1-based; survives freeing, 0 once dropped from the table
  KernelObject* Links;       // the Links that stand for this object
  KernelObject* MovePartner; // during a move: the other slot
  void* Waiters;             // Activities waiting on the object
  uint32_t StateFlags;       // bits 31..27 generic, 26..0 the class's
  uint32_t ClassWords[8];
};
static_assert(sizeof(KernelObject) == 64, "KernelObject layout is fixed");

// Generic state bits.
constexpr uint32_t kObjectBeingClosed = 0x08000000;
constexpr uint32_t kObjectBeingMoved = 0x10000000;
constexpr uint32_t kObjectBeingMovedTo = 0x20000000;
constexpr uint32_t kObjectUseless = 0x40000000;
constexpr uint32_t kObjectSendersQueued = 0x80000000;
// The bits that stop ordinary use of an object.
constexpr uint32_t kObjectStateErrorBits =
    kObjectBeingClosed | kObjectBeingMoved | kObjectBeingMovedTo | kObjectUseless;

struct ObjectClass {
  int (*IsResource)(KernelObject* object);                   // 0: never a resource
  Error (*Close)(KernelObject* object, Object* output);      // 0: nothing to do
  Error (*Move)(KernelObject* source, KernelObject* destination);
  int32_t (*Call)(KernelObject* object, MessageBuffer* block, Object* object_word);
  int32_t (*Consume)(KernelObject* object, int32_t delta);   // 0: nothing to consume
  uint32_t Waitable;
};

// The nine classes, in the order their records are laid out.
enum ObjectClassId : uint32_t {
  kClassIODevice, kClassClock, kClassActivity, kClassConnection, kClassMemoryRegion,
  kClassAddressSpace, kClassTask, kClassLink, kClassSemaphore, kObjectClassCount
};
extern const ObjectClass ObjectClasses[kObjectClassCount];

inline const ObjectClass* ClassRecord(ObjectClassId id) { return &ObjectClasses[id]; }
inline bool IsClass(const KernelObject* object, ObjectClassId id) {
  return object->Class == &ObjectClasses[id];
}
// kObjectClassCount for a free slot.
inline ObjectClassId ClassIdOf(const KernelObject* object) {
  return object->Class ? ObjectClassId(object->Class - ObjectClasses) : kObjectClassCount;
}

// Class words with a meaning outside their class.
constexpr unsigned kLinkTargetWord = 0;      // a Link's target object
constexpr unsigned kLinkOwnerWord = 1;       // the AddressSpaceRecord whose table holds it
constexpr unsigned kRecordWord = 0;          // Task: its TaskRecord; AddressSpace: its record;
                                             // IODevice: its IODeviceRecord
constexpr unsigned kDeviceListNextWord = 6;  // IODevice objects and Links to them on the
constexpr unsigned kDeviceListPrevWord = 7;  // AddressSpace's device lists
constexpr unsigned kRegionOwnerWord = 1;     // a MemoryRegion's owning AddressSpaceRecord
constexpr unsigned kConnectionPeerWord = 0;     // a Connection end's other end
constexpr unsigned kConnectionOptionsWord = 1;  // a Connection end's options
constexpr uint32_t kConnectionAsynchronousOnly = 0x40000000;  // option 1: a timed end
constexpr uint32_t kConnectionArrivalOrder = 0x80000000;      // option 2: first come, first served

inline KernelObject* ConnectionPeer(const KernelObject* end) {
  return reinterpret_cast<KernelObject*>(uintptr_t(end->ClassWords[kConnectionPeerWord]));
}
inline uint32_t ConnectionOptions(const KernelObject* end) {
  return end->ClassWords[kConnectionOptionsWord];
}

inline KernelObject* LinkTarget(const KernelObject* link) {
  return reinterpret_cast<KernelObject*>(uintptr_t(link->ClassWords[kLinkTargetWord]));
}
inline AddressSpaceRecord* LinkOwner(const KernelObject* link) {
  return reinterpret_cast<AddressSpaceRecord*>(uintptr_t(link->ClassWords[kLinkOwnerWord]));
}
template <typename T>
inline T* ClassPointer(const KernelObject* object, unsigned word) {
  return reinterpret_cast<T*>(uintptr_t(object->ClassWords[word]));
}
inline void SetClassPointer(KernelObject* object, unsigned word, const void* pointer) {
  object->ClassWords[word] = uint32_t(uintptr_t(pointer));
}

Error GetObjectStateError(const KernelObject* object);
// The class words of a move for classes without a Move method of their own (idempotent, since
// a preempted move runs it again).
void MoveClassWords(KernelObject* source, KernelObject* destination);

// The slot table of a space (Part of the AddressSpace record).
KernelObject* AllocateObject(AddressSpaceRecord* space, Object* handle, const ObjectClass* cls);
void FreeObject(AddressSpaceRecord* space, KernelObject* object);
// The handle of a slot in the space whose table holds it.
Object HandleOf(const AddressSpaceRecord* space, const KernelObject* object);

KernelObject* ResolveObject(AddressSpaceRecord* space, Object handle, Error* error,
                            bool asynchronous_send);
KernelObject* ValidateObject(AddressSpaceRecord* space, Object handle, Error* error);
// For an object named inside a CallBlock: *connection receives a Connection met where another
// class was expected (the answer is then 0 with GotAConnection).
KernelObject* FetchObjectArgument(AddressSpaceRecord* caller, Object handle,
                                  ObjectClassId expected, Error* error,
                                  KernelObject** connection);

Error BeginCloseObject(KernelObject* space_object, uint32_t index, uint32_t refuse_resources);
Error EndCloseObject(KernelObject* space_object, uint32_t index, uint32_t want_output,
                     Object* output);
// refuse: non-zero refuses resources (EndCloseObject passes its output pointer here).
Error DetachObject(AddressSpaceRecord* space, KernelObject* object, uintptr_t refuse);

Error SettleObjectMove(AddressSpaceRecord* space, KernelObject* object);
Error CompleteObjectMove(KernelObject* object);
Error ResumeObjectMove(AddressSpaceRecord* source_space, KernelObject* source,
                       KernelObject* destination);
Error MoveObjectSlot(AddressSpaceRecord* source_space, KernelObject* source,
                     AddressSpaceRecord* destination_space, KernelObject* destination);
// progress: where the destination handle is kept between attempts (0 before the first).
Error MoveObjectToAddressSpace(AddressSpaceRecord* source_space, KernelObject* source,
                               AddressSpaceRecord* destination_space, Object* progress);
Error TransferObjectArgument(AddressSpaceRecord* source_space, Object handle,
                             AddressSpaceRecord* destination_space, Object* progress,
                             bool make_link, bool memory_region_only);

KernelObject* CreateLinkObject(KernelObject* target, AddressSpaceRecord* owner, Object* handle);
Error CreateLink(KernelObject* space_object, Object handle, Object* link);
Error CloseLink(KernelObject* link, Object* output);
Error MoveLink(KernelObject* source, KernelObject* destination);

// Hooks into the Activity code, which some host builds leave out; each is bound weakly and
// tested before use.
// Cancels an Activity about to be closed (no status output).
void CancelActivityForClose(KernelObject* activity) __attribute__((weak));
// Takes the best waiting Activity off the object and completes it with status; answers 1 when
// one was taken, 0 when none waits.
int CompleteOneWaiter(KernelObject* object, Error status) __attribute__((weak));
// Moves one waiting Activity from source to destination; 1 when one moved, 0 when none waits.
int MoveOneWaiter(KernelObject* source, KernelObject* destination) __attribute__((weak));
