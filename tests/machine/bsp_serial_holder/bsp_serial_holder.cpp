// A user that dies holding the console's serial port: a task of a virtual AddressSpace claims
// "SerialDev0" (the console's port) in block mode through its Link, which shuts the kernel
// console out, and stops there without handing the port back.  The space is then closed (the
// user killed): the port's claim and modes go with it, the console's Busy is cleared, and the
// console's next line reaches the line.  Port 1, claimed by a kernel task meanwhile, stays
// claimed: a space that goes hands back only what it claimed itself.  The runner
// (holder_console.py) reads the console's file for the line.
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_startup.h"
#include "bsp/serial/serial_device.h"
#include "kernel/activities/activity.h"
#include "kernel/board/bsp.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/bsp_serial/serial_console.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/scenario_spaces.h"

const char ScenarioName[] = "bsp_serial_holder";
extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kUnmappedVa = 0x400000;
constexpr uint32_t kRead = kRegionRead, kWrite = kRegionWrite, kExecute = kRegionExecute;
// Scheduling passes the driver gives a state it waits for: a ceiling for a run gone wrong.
constexpr uint32_t kPasses = 100000;

const char kWhileClaimed[] = "holder: a console line while the user holds the port\r\n";
const char kAfterClose[] = "holder: the console is back once its holder has gone\r\n";

bool Claimed(const SerialDevice* d) {
  return d->TransmitMode || d->PendingTransmitMode || d->ReceiveMode;
}

void UntilSent(SerialDevice* d) {
  for (uint32_t i = 0; i < kPasses && d->TransmitTake != d->TransmitPut; i++) BSP_Idle();
}

// The program in a space of its own, with a Link to the console port's IODevice; its task is
// started with its block (the stack page's first words) in edi.
struct Holder {
  ScenarioSpace space;
  TaskRecord* task;
};

Holder StartHolder(Object device) {
  Holder h{BuildScenarioSpace(6), nullptr};
  Object code = KernelPageRegion();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize && WriteMemoryRegion(code, RegionFirstAddress(code),
                                               uint32_t(uintptr_t(UserProgramImage)), size) ==
                                 Success,
        "the program is written into its code page", size);
  Check(MapSpaceRegion(h.space, kCodeVa, kRead | kExecute, code) == Success &&
            MapSpaceRegion(h.space, kStackVa, kRead | kWrite, h.space.stack) == Success,
        "its code and stack are mapped");
  Object link = 0;
  Check(CreateLinkObject(ObjectSlot(device), h.space.record, &link) != nullptr,
        "the space holds a Link to SerialDev0");
  memset(h.space.results, 0, 0x100);
  h.space.results[0] = link;
  Object task = 0, primary = 0;
  Error e = CreateTask(h.space.space, kCodeVa, 8, 0, &task, &primary);
  Check(e == Success, "CreateTask in the space", uint32_t(e));
  h.task = PrepareSpaceTask(task, kStackVa + kPageSize - 16, 100);
  h.task->Context.R16 = kStackVa;  // edi
  RunTask(task);
  return h;
}

// Closes the space from KernelSpace, as a supervisor ends a program: every object it hands
// back is a page, which goes back to KernelSpace's free pages.
Error KillHolder(Holder& h) {
  uint32_t index = IndexOfObject(ObjectSlot(h.space.space));
  Check(BeginCloseObject(KernelSpaceObject(), index, 0) == Success, "the close of the space begins");
  Object out = 0;
  Error error;
  for (uint32_t handed = 0;
       (error = EndCloseObject(KernelSpaceObject(), index, 1, &out)) == ObjectRecovered &&
       handed < 64;
       handed++)
    FreeMemoryRegionPages(out);
  return error;
}

void Driver(uint32_t) {
  SerialDevice* console = SerialDevices[0];
  SerialDevice* other = SerialDevices[1];
  Check(console && other && *SerialConsolePort == 0, "SerialDev0 is the console's port");
  IODeviceRecord* other_record = &other->Record;
  Check(other_record->WriteRegister(other_record, kSerialBothModes, 1) == Success && Claimed(other),
        "a kernel task claims port 1 in block mode");

  Object device = 0;
  Check(CreateIODeviceObject(KernelSpace, &console->Record, &device) == Success,
        "KernelSpace opens SerialDev0");
  Holder h = StartHolder(device);
  uint32_t* results = h.space.results + 0x10;
  for (uint32_t i = 0; i < kPasses && h.task->Status != kTaskStoppedByException; i++)
    YieldToOtherTasks();
  Check(h.task->Status == kTaskStoppedByException && h.task->ExceptionAddress == kUnmappedVa &&
            results[2] == 0x600d,
        "the user's task made its call and stopped", h.task->Status, results[2]);
  Check(results[0] == Success && results[1] == Success && console->TransmitMode == 2 &&
            console->ReceiveMode == 2,
        "the user claimed the console's port in block mode", results[0], results[1]);

  ConsoleBusy = 1;
  Check(ConsoleText(console, kWhileClaimed) == 0,
        "the console's line is refused while the user holds the port");
  Check(KillHolder(h) == Success, "the user's space is closed");
  Check(!Claimed(console) && ConsoleBusy == 0,
        "the port's claim went with its holder, and the console's Busy with it",
        console->TransmitMode * 16 + console->ReceiveMode, ConsoleBusy);
  Check(Claimed(other), "port 1, which the kernel task claimed, stays claimed");
  uint32_t length = uint32_t(strlen(kAfterClose));
  Check(ConsoleText(console, kAfterClose) == length, "the console's next line is taken by the port");
  UntilSent(console);
  Check(console->TransmitTake == console->TransmitPut, "and sent");
  other_record->WriteRegister(other_record, kSerialReset, 1);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  CreateScenarioTask("Serial holder", Driver, 0, 100, 1, 1000);
}
