// The nine object classes, in the order their records are laid out.  A class whose own Part of
// the kernel is not built yet has only the slots that exist; its Call slot is the common
// dispatcher, which answers KernelCallNotImplemented for its operations.
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/memory_region.h"
#include "kernel/calls/call_table.h"
#include "kernel/objects/object.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"

namespace {

template <ObjectClassId C>
int32_t Dispatch(KernelObject* object, MessageBuffer* block, Object* object_word) {
  return DispatchKernelCall(C, object, block, object_word);
}

int AlwaysResource(KernelObject*) { return 1; }


}  // namespace

const ObjectClass ObjectClasses[kObjectClassCount] = {
    /* IODevice */ {AlwaysResource, CloseIODevice, MoveIODevice, Dispatch<kClassIODevice>,
                    ConsumeIODeviceSignal, 1},
    /* Clock */ {IsClockResource, CloseClock, MoveClock, Dispatch<kClassClock>, ConsumeClock, 1},
    /* Activity */ {nullptr, CloseActivity, MoveActivity, Dispatch<kClassActivity>, nullptr, 0},
    /* Connection */ {nullptr, CloseConnectionEnd, MoveConnectionEnd, nullptr, nullptr, 1},
    /* MemoryRegion */ {MemoryRegionIsResource, CloseMemoryRegion, MoveMemoryRegion,
                        Dispatch<kClassMemoryRegion>,
                        nullptr, 0},
    /* AddressSpace */ {AddressSpaceIsResource, CloseAddressSpace, MoveAddressSpace,
                        Dispatch<kClassAddressSpace>, nullptr, 1},
    /* Task */ {nullptr, CloseTask, MoveTask, Dispatch<kClassTask>, ConsumeTaskNotification, 1},
    /* Link */ {nullptr, CloseLink, MoveLink, nullptr, nullptr, 0},
    /* Semaphore */ {nullptr, CloseSemaphore, MoveSemaphore, Dispatch<kClassSemaphore>,
                     ConsumeSemaphore, 1},
};
