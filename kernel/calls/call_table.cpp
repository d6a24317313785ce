// The kernel call table: every number, its class, its CallBlock layout and its operation.
#include "kernel/calls/call_table.h"

namespace {

// Short names keep one call to a line in the table. Each row's class is the class of the object
// the call is made on, not of what it makes: CreateTask sits under A because its own object is an
// address space. DispatchKernelCall compares this column with the class it serves and answers
// IncorrectObjectType on a mismatch. None is the class count, one past the real classes, and marks
// a number that has no operation.
constexpr ObjectClassId S = kClassSemaphore, I = kClassIODevice, K = kClassClock,
                        Ac = kClassActivity, M = kClassMemoryRegion, A = kClassAddressSpace,
                        T = kClassTask, None = kObjectClassCount;
// These change how DispatchKernelCall prepares and finishes a call. Always gives the operation a
// place for each output even when its wanted word is 0. TrapResult returns the operation's answer
// directly and leaves the Error entry untouched. Times stops the wanted words from being taken as
// output pointers, since there they describe the Time inputs.
constexpr uint32_t Always = kCallOutputsAlways, TrapResult = kCallTrapResult,
                   Times = kCallTimesInWanted;

#define LATER CallNotBuiltYet
// A gap in the numbering still needs a row, because rows are found by position. The class None
// makes FindKernelCall answer null for it, so the null operation is not reached through a lookup.
#define UNASSIGNED(n) {n, None, nullptr, "", 0, nullptr}

}  // namespace

// The position of a row is its call number, so adding or dropping a row in the middle would shift
// every later call. The row after 0x9d lands at index 0x9e, kFirstUnknownCall, where the waiting
// form of 0x38 is looked up. A layout fixes block positions: "W O v v >o" puts the inputs in
// block[3] and block[4], the output in block[5] and Error in block[6]. A layout may have at most
// four outputs, the size of the frame's Out array, and each W supplies the pointers for two, so
// GetTaskStatus with three outputs needs W twice.
const KernelCallRow KernelCallTable[] = {
    {0x00, A, "EndCloseObject", "W O v v >o", 0, calls::EndCloseObject},
    {0x01, A, "TakeObjectFromAddressSpace", "W O v >o", Always, calls::TakeObjectFromAddressSpace},
    {0x02, A, "MoveObjectToIndex", "O v v", 0, calls::MoveObjectToIndex},
    UNASSIGNED(0x03),
    {0x04, A, "CreateLink", "W O v >o", Always, calls::CreateLink},
    {0x05, M, "SplitMemoryRegion", "W O v >o", Always, calls::SplitMemoryRegion},
    {0x06, M, "CombineMemoryRegions", "O oM", 0, calls::CombineMemoryRegions},
    {0x07, M, "GetMemoryRegionAddresses", "W O >v >v", 0, calls::GetMemoryRegionAddresses},
    {0x08, M, "GetMemoryRegionAttributes", "W O >v", 0, calls::GetMemoryRegionAttributes},
    {0x09, M, "GetMemoryRegionPageShift", "W O >v", 0, calls::GetMemoryRegionPageShift},
    {0x0a, M, "ReadMemoryRegionValue", "W O v v >v", 0, calls::ReadMemoryRegionValue},
    {0x0b, M, "WriteMemoryRegionValue", "O v v v", 0, calls::WriteMemoryRegionValue},
    {0x0c, M, "FillMemoryRegion", "O v v v", 0, calls::FillMemoryRegion},
    {0x0d, M, "ReadMemoryRegion", "O v >d", 0, calls::ReadMemoryRegion},
    {0x0e, M, "WriteMemoryRegion", "O v d", 0, calls::WriteMemoryRegion},
    {0x0f, A, "GetAddressFaultCount", "W O >v", 0, calls::GetAddressFaultCount},
    {0x10, M, "CreateVirtualAddressSpace", "W O >o >o", Always, calls::CreateVirtualAddressSpace},
    UNASSIGNED(0x11),
    {0x12, A, "ReturnMemoryRegionToAddressSpace", "O oM", 0, calls::ReturnMemoryRegionToAddressSpace},
    {0x13, A, "AllocatePageRegion", "W O >o", Always, calls::AllocatePageRegion},
    {0x14, M, "SetMemoryRegionAttributes", "O v v", 0, calls::SetMemoryRegionAttributes},
    {0x15, M, "MapMemoryRegion", "O oM", 0, calls::MapMemoryRegion},
    {0x16, M, "UnmapMemoryRegion", "O", 0, calls::UnmapMemoryRegion},
    {0x17, M, "QueryMemoryRegionMapping", "W O v >v", 0, calls::QueryMemoryRegionMapping},
    {0x18, A, "CreateTask", "W O v v v >o >o", Always, calls::CreateTask},
    {0x19, A, "GetObjectTableSize", "W O >v", 0, calls::GetObjectTableSize},
    {0x1a, A, "SetObjectTableSize", "O v", 0, calls::SetObjectTableSize},
    UNASSIGNED(0x1b),
    UNASSIGNED(0x1c),
    {0x1d, T, "GetTaskStatus", "W W O >v >v >v", 0, calls::GetTaskStatus},
    {0x1e, T, "GetTaskProcessorWord", "W O >v", 0, calls::GetTaskProcessorWord},
    {0x1f, T, "GetTaskNotificationCount", "W O >v", 0, calls::GetTaskNotificationCount},
    {0x20, T, "GetTaskPriorityAndWeight", "W O >v >v", 0, calls::GetTaskPriorityAndWeight},
    {0x21, T, "SetTaskPriorityAndWeight", "O v v v", 0, calls::SetTaskPriorityAndWeight},
    {0x22, T, "GetTaskMaximumPriorityAndWeight", "W O >v >v", 0, calls::GetTaskMaximumPriorityAndWeight},
    {0x23, T, "SetTaskMaximumPriorityAndWeight", "O oT v v", 0, calls::SetTaskMaximumPriorityAndWeight},
    {0x24, T, "SetTaskArgument", "O v", 0, calls::SetTaskArgument},
    {0x25, T, "GetTaskArgument", "W O >v", 0, calls::GetTaskArgument},
    {0x26, T, "FillTaskMemory", "O v v v", 0, calls::FillTaskMemory},
    {0x27, T, "ReadTaskMemory", "O v >d", 0, calls::ReadTaskMemory},
    {0x28, T, "WriteTaskMemory", "O v d", 0, calls::WriteTaskMemory},
    {0x29, T, "ReadTaskMemoryValue", "W O v v >v", 0, calls::ReadTaskMemoryValue},
    {0x2a, T, "WriteTaskMemoryValue", "O v v v", 0, calls::WriteTaskMemoryValue},
    {0x2b, T, "GetTaskCounter", "W O v >v", 0, calls::GetTaskCounter},
    {0x2c, T, "SetTaskCounter", "O v v", 0, calls::SetTaskCounter},
    {0x2d, T, "GetTaskTimer", "W O v >t", 0, calls::GetTaskTimer},
    {0x2e, T, "SetTaskTimer", "W O v t", Times, calls::SetTaskTimer},
    {0x2f, T, "ReadTaskStackPointer", "W O >v v", 0, calls::ReadTaskStackPointer},
    {0x30, T, "WriteTaskStackPointer", "O v v", 0, calls::WriteTaskStackPointer},
    {0x31, T, "ReadTaskProgramCounter", "W O >v v", 0, calls::ReadTaskProgramCounter},
    {0x32, T, "WriteTaskProgramCounter", "O v v", 0, calls::WriteTaskProgramCounter},
    {0x33, T, "ReadTaskRegister", "W O v >v v", 0, calls::ReadTaskRegister},
    {0x34, T, "WriteTaskRegister", "O v v v", 0, calls::WriteTaskRegister},
    {0x35, T, "ContinueTask", "O", 0, calls::ContinueTask},
    {0x36, T, "RunTask", "O", 0, calls::RunTask},
    {0x37, T, "HaltTask", "O", 0, calls::HaltTask},
    {0x38, T, "CheckForActivity", "x v >v >v", Always, calls::CheckForActivity},
    {0x39, T, "SetTaskInterruptVector", "O v", 0, calls::SetTaskInterruptVector},
    {0x3a, A, "CreateConnection", "v >o >o", Always, calls::CreateConnection},
    {0x3b, Ac, "AsynchronousReceive", "O o* v", 0, calls::AsynchronousReceive},
    {0x3c, Ac, "AsynchronousSend", "O oC v", 0, calls::AsynchronousSend},
    {0x3d, Ac, "GetActivityStatus", "O", 0, calls::GetActivityStatus},
    {0x3e, Ac, "RejectAddressFault", "O v v", 0, calls::RejectAddressFault},
    {0x3f, T, "CreateActivity", "W O v v v >o", Always, calls::CreateActivity},
    {0x40, Ac, "CancelActivity", "W O >v", 0, calls::CancelActivity},
    {0x41, Ac, "SuspendActivity", "O", 0, calls::SuspendActivity},
    {0x42, Ac, "ResumeActivity", "O", 0, calls::ResumeActivity},
    {0x43, K, "DuplicateClock", "W O v >o", Always, calls::DuplicateClock},
    {0x44, K, "SetClockTime", "W O t", Times, calls::SetClockTime},
    {0x45, K, "GetClockTime", "W O >t", 0, calls::GetClockTime},
    {0x46, K, "SetClockAlarm", "W O v t t", Times, calls::SetClockAlarm},
    {0x47, K, "GetClockAlarm", "W W O >v >t >t", 0, calls::GetClockAlarm},
    {0x48, K, "GetClockPermissions", "W O >v", 0, calls::GetClockPermissions},
    {0x49, K, "GetClockResolution", "W O >t", 0, calls::GetClockResolution},
    {0x4a, K, "GetClockAlarmCount", "W O >v", 0, calls::GetClockAlarmCount},
    {0x4b, I, "OpenIODeviceRecord", "W O v >o", Always, calls::OpenIODeviceRecord},
    {0x4c, I, "ReadIODeviceToMemoryRegion", "O v v oM v v", 0, calls::ReadIODeviceToMemoryRegion},
    {0x4d, I, "WriteIODeviceFromMemoryRegion", "O v v oM v v", 0, calls::WriteIODeviceFromMemoryRegion},
    {0x4e, I, "ReadIODeviceRegister", "W O v >v", 0, calls::ReadIODeviceRegister},
    {0x4f, I, "WriteIODeviceRegister", "O v v", 0, calls::WriteIODeviceRegister},
    {0x50, I, "ReadIODeviceStatus", "O v >d", 0, calls::ReadIODeviceStatus},
    {0x51, I, "WriteIODeviceStatus", "O v d", 0, calls::WriteIODeviceStatus},
    {0x52, I, "GetIODeviceInterruptCount", "W O >v", 0, calls::GetIODeviceInterruptCount},
    {0x53, K, "GetClockName", "O >d", 0, calls::GetClockName},
    {0x54, A, "BeginCloseObject", "O v v", 0, calls::BeginCloseObject},
    {0x55, A, "CreateCountingSemaphore", "W O v >o", Always, calls::CreateCountingSemaphore},
    UNASSIGNED(0x56),
    {0x57, S, "TryObtainSemaphore", "O", 0, calls::TryObtainSemaphore},
    {0x58, S, "ReleaseSemaphore", "O", 0, calls::ReleaseSemaphore},
    {0x59, S, "GetSemaphoreValue", "W O >v", 0, calls::GetSemaphoreValue},
    {0x5a, T, "RequeueTask", "O", 0, calls::RequeueTask},
    {0x5b, T, "GetTaskName", "O d", 0, calls::GetTaskName},
    {0x5c, T, "SetTaskName", "O d", 0, calls::SetTaskName},
    {0x5d, A, "CreateBinarySemaphore", "W O >o", Always, calls::CreateBinarySemaphore},
    {0x5e, T, "GetTaskExecutableFile", "O d", 0, calls::GetTaskExecutableFile},
    {0x5f, T, "SetTaskExecutableFile", "O d", 0, calls::SetTaskExecutableFile},
    {0x60, T, "GetCurrentActivityPriority", "W O >v", 0, calls::GetCurrentActivityPriority},
    {0x61, T, "SetCurrentActivityPriority", "O v", 0, calls::SetCurrentActivityPriority},
    {0x62, T, "ExitTask", "O v", 0, calls::ExitTask},
    {0x63, T, "TaskNoOperation", "O v v v", 0, calls::TaskNoOperation},
    {0x64, T, "ReservedTaskCallA", "W O v v v >v >v", 0, calls::ReservedTaskCallA},
    {0x65, A, "GetPhysicalAddress", "W O v v >v v", 0, calls::GetPhysicalAddress},
    {0x66, Ac, "SetActivityUserError", "O v", 0, calls::SetActivityUserError},
    {0x67, A, "AddressSpaceExtensionCall", "W O v >v v v v >v", 0, calls::AddressSpaceExtensionCall},
    {0x68, T, "GetTaskStackLimits", "W O >v >v", 0, calls::GetTaskStackLimits},
    {0x69, T, "SetTaskStackLimits", "O v v", 0, calls::SetTaskStackLimits},
    {0x6a, Ac, "SetActivityBuffers", "O v", 0, calls::SetActivityBuffers},
    {0x6b, T, "RaiseTaskPriority", "W O v >v", 0, calls::RaiseTaskPriority},
    {0x6c, T, "LowerTaskPriority", "W O v >v", 0, calls::LowerTaskPriority},
    {0x6d, A, "CreateHighestLockerSemaphore", "W O v >o", Always, calls::CreateHighestLockerSemaphore},
    {0x6e, T, "GetTaskActivePriority", "W O >v", 0, calls::GetTaskActivePriority},
    {0x6f, T, "SetTaskNotificationMask", "O v", 0, calls::SetTaskNotificationMask},
    {0x70, T, "GetTaskNotificationMask", "W O >v", 0, calls::GetTaskNotificationMask},
    {0x71, A, "GetAddressSpaceUniqueId", "W O >v", 0, calls::GetAddressSpaceUniqueId},
    {0x72, I, "WriteIODevice", "O v v v", 0, calls::WriteIODevice},
    {0x73, I, "ReadIODevice", "O v v v", 0, calls::ReadIODevice},
    {0x74, T, "GetCurrentActivity", "W O >o", 0, calls::GetCurrentActivity},
    {0x75, S, "ClearSemaphore", "W O >v", 0, calls::ClearSemaphore},
    UNASSIGNED(0x76),
    {0x77, A, "BootAddressSpaceOperation", "O", 0, calls::BootAddressSpaceOperation},
    {0x78, A, "GetFreePageCount", "W O >v", 0, calls::GetFreePageCount},
    {0x79, K, "AdjustClockTime", "W O t", Times, calls::AdjustClockTime},
    {0x7a, A, "SettleObjectAtIndex", "O v", 0, calls::SettleObjectAtIndex},
    {0x7b, A, "FillAddressSpaceRange", "O v v v", 0, calls::FillAddressSpaceRange},
    {0x7c, A, "ReadAddressSpaceMemory", "O v >d", 0, calls::ReadAddressSpaceMemory},
    {0x7d, A, "WriteAddressSpaceMemory", "O v d", 0, calls::WriteAddressSpaceMemory},
    {0x7e, A, "ReadAddressSpaceValue", "W O v v >v", 0, calls::ReadAddressSpaceValue},
    {0x7f, A, "WriteAddressSpaceValue", "O v v v", 0, calls::WriteAddressSpaceValue},
    {0x80, A, "GetUnusedObjectIndex", "W O >v", 0, calls::GetUnusedObjectIndex},
    {0x81, M, "FreeMemoryRegionPages", "O", 0, calls::FreeMemoryRegionPages},
    {0x82, I, "ClearIODeviceInterruptCount", "W O >v", 0, calls::ClearIODeviceInterruptCount},
    {0x83, K, "ClearClockAlarmCount", "W O >v", 0, calls::ClearClockAlarmCount},
    {0x84, T, "CreateSendActivity", "W O >o", Always, calls::CreateSendActivity},
    {0x85, Ac, "SetActivityPriority", "O v", 0, calls::SetActivityPriority},
    {0x86, T, "GetTaskExceptionRecord", "W W O >v >v >v >v", 0, calls::GetTaskExceptionRecord},
    {0x87, T, "RaiseTaskException", "O v v", 0, calls::RaiseTaskException},
    {0x88, T, "GetTaskOptions", "W O >v", 0, calls::GetTaskOptions},
    {0x89, T, "SetTaskOptions", "O v", 0, calls::SetTaskOptions},
    {0x8a, T, "WriteTaskRegisters", "O v d", 0, calls::WriteTaskRegisters},
    {0x8b, T, "ReadTaskRegisters", "O v >d", 0, calls::ReadTaskRegisters},
    {0x8c, T, "GetTaskUniqueId", "W O >v", 0, calls::GetTaskUniqueId},
    {0x8d, T, "ReservedTaskCallB", "O v v", 0, calls::ReservedTaskCallB},
    {0x8e, M, "GetMemoryRegionCacheLineShift", "W O >v", 0, calls::GetMemoryRegionCacheLineShift},
    {0x8f, A, "GetKernelMaximumTransferUnit", "W O >v", 0, calls::GetKernelMaximumTransferUnit},
    {0x90, A, "GetFirstMemoryRegion", "W O >o", Always, calls::GetFirstMemoryRegion},
    {0x91, A, "GetNextMemoryRegion", "W O oM >o", Always, calls::GetNextMemoryRegion},
    {0x92, T, "SetTaskRunFlags", "O v", 0, calls::SetTaskRunFlags},
    {0x93, T, "GetTaskRunFlags", "W O >v", 0, calls::GetTaskRunFlags},
    {0x94, T, "PostTaskAgentEvent", "O v", 0, calls::PostTaskAgentEvent},
    {0x95, A, "CompareObjects", "O o* o*", 0, calls::CompareObjects},
    {0x96, S, "ObtainMutexSemaphore", "O v v", TrapResult, calls::ObtainMutexSemaphore},
    {0x97, S, "ReleaseMutexSemaphore", "O v v", 0, calls::ReleaseMutexSemaphore},
    UNASSIGNED(0x98),
    UNASSIGNED(0x99),
    UNASSIGNED(0x9a),
    {0x9b, T, "SetTaskInheritedWords", "O v v v", 0, calls::SetTaskInheritedWords},
    UNASSIGNED(0x9c),
    UNASSIGNED(0x9d),
    // The blocking form of 0x38, chosen by entry 2's value.
    {0x38, T, "WaitForActivity", "x v v v >v >v", Always, calls::WaitForActivity},
};
// This counts rows, not call numbers: 158 numbers (0 to 0x9d) plus the extra row for 0x38 make
// 159. It is therefore one too large as a bound for a caller's number.
const uint32_t KernelCallTableSize = sizeof KernelCallTable / sizeof KernelCallTable[0];

// Finds a row by plain indexing, which relies on the table holding every number in order. For 0x38
// it gives the polling row, and DispatchKernelCall swaps in the waiting row after looking at the
// block.
const KernelCallRow* FindKernelCall(uint32_t number) {
  // The bound is the first unknown number rather than the table size. With the table size, 0x9e
  // would pass and select the waiting row of 0x38 under a number that is not its own.
  if (number >= kFirstUnknownCall) return nullptr;
  const KernelCallRow* row = &KernelCallTable[number];
  // Gaps answer null just like numbers past the end, so a caller needs one test for both, and a
  // row it does get has an operation to run.
  return row->Class == kObjectClassCount ? nullptr : row;
}

// DispatchKernelCall makes the same test on entry 2 to choose the operation. The two must stay in
// step, or an operation would get a frame sorted by the other form's layout. Passing the waiting
// row is fine, since its Number is 0x38 as well.
const char* CallLayoutOf(const KernelCallRow* row, const MessageBuffer* block) {
  // Entry 2 can be read before the form is known because both layouts begin with "x v". After that
  // they part: polling has its outputs in block[3] and block[4] and Error in block[5], while
  // waiting has them in block[5] and block[6] and Error in block[7].
  if (row->Number == 0x38 && block[2].Address != 0)
    return KernelCallTable[kFirstUnknownCall].Layout;
  return row->Layout;
}

// Turns a layout string into one kind letter per block entry, where index i describes block[i +
// 1]. Inputs keep their own letter and outputs get a capital, so the dispatcher can tell direction
// from a single character. For example "W O v >o" gives W, O, v, B and Entries 4, which puts Error
// in block[5]. On false the record is only partly filled and must not be used; the dispatcher then
// answers UnknownSystemCall without running the operation.
bool ParseCallLayout(const char* layout, CallLayout* out) {
  out->Entries = 0;
  const char* p = layout;
  while (*p) {
    if (*p == ' ') {
      p++;
      continue;
    }
    // Tested before the arrays are written. The limit also keeps the Error entry inside the block:
    // with kCallBlockEntries - 2 entries, Error is the block's last one.
    if (out->Entries == kMaximumLayoutEntries) return false;
    uint32_t i = out->Entries++;
    // Only an 'o' entry has a class letter; clearing the rest leaves no stale value from the
    // caller's uninitialised record.
    out->Class[i] = 0;
    char c = *p++;
    if (c == '>') {
      // A '>' at the very end reads the terminator here, which falls to the default case and
      // returns before p is used again.
      c = *p++;
      switch (c) {
        case 'v': out->Kind[i] = 'V'; break;
        case 't': out->Kind[i] = 'T'; break;
        // A new object becomes 'B' because 'O' already means the call's own object, which the
        // dispatcher passes over.
        case 'o': out->Kind[i] = 'B'; break;
        case 'd': out->Kind[i] = 'D'; break;
        default: return false;
      }
    } else if (c == 'o') {
      // The class letter is stored as written, and the dispatcher later maps it to a class. In "O
      // oT v v" the second entry gets kind 'o' and class 'T', and the fetched task lands in
      // Objects[0], because O does not count as an input.
      out->Kind[i] = 'o';
      out->Class[i] = *p++;
    } else if (c == 'W' || c == 'O' || c == 'v' || c == 't' || c == 'd' || c == 'x') {
      // An 'x' is kept, not dropped, since it still takes up a block entry and an input position:
      // in "x v >v >v" the value is In[1], not In[0].
      out->Kind[i] = c;
    } else {
      // The output capitals V, T, B and D are refused here when written directly; they can only
      // come from a '>' token.
      return false;
    }
    // Tokens must be separated, so a run such as "vv" is refused instead of being read as two
    // entries, which would move every later entry and Error.
    if (*p && *p != ' ') return false;
  }
  return true;
}
