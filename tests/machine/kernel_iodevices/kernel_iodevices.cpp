// IODevices on the board.  A driver task at priority 100 registers a driver record for the
// test device and opens it through the universal IODevice; the device's line, on UIC2 input 31
// through UICB, is the device's interrupt, which its handler signals to the kernel.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/exception.h"
#include "kernel/devices/iodevice.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_iodevices";

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kTestIrq = 0x08, kTestIrqAfter = 0x0C, kTestId = 0x10;
constexpr uint32_t kTestInput = 0x00000001;    // UIC2 input 31

// The driver's registers: 0 the device's identification, 1 asserts the line after that many
// time-base ticks.
constexpr uint32_t kIdRegister = 0, kLineAfterRegister = 1;

Object space;

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

// --- The driver ------------------------------------------------------------------------------

struct TestLineDevice {
  IODeviceRecord record;
  uint32_t opens;
};
TestLineDevice line;
volatile uint32_t line_interrupts;
volatile uint32_t refused_posts;

Error LineOpen(IODeviceRecord*) {
  line.opens++;
  return Success;
}

Error LineReadRegister(IODeviceRecord*, uint32_t number, uint32_t* value) {
  if (number != kIdRegister) return IllegalRegisterNumber;
  *value = BoardOperations->ReadDevice32(kTestDevice + kTestId);
  return Success;
}

Error LineWriteRegister(IODeviceRecord*, uint32_t number, uint32_t value) {
  if (number != kLineAfterRegister) return IllegalRegisterNumber;
  BoardOperations->WriteDevice32(kTestDevice + kTestIrqAfter, value);
  return Success;
}

}  // namespace

// The scenario is its own interrupt-controller dispatcher: only the test line is enabled.
extern "C" void DispatchControllerInterrupt(ExceptionFrame*, uint32_t) {
  uint32_t pending = BoardOperations->ReadDCR(kUic2 + 6);
  BoardOperations->WriteDevice32(kTestDevice + kTestIrq, 0);  // the line is level-triggered
  BoardOperations->WriteDCR(kUic2 + 0, pending);
  BoardOperations->WriteDCR(kUicb + 0, kUic2Output);
  if (!(pending & kTestInput)) return;
  line_interrupts = line_interrupts + 1;
  // A second signal before the callback ran finds it posted.
  if (line.record.InterruptCallback.State) refused_posts = refused_posts + 1;
  SignalIODeviceInterrupt(&line.record);
}

namespace {

void AssertLine() { BoardOperations->WriteDevice32(kTestDevice + kTestIrq, 1); }

// --- The calls, made as a kernel task makes a call without a kernel-space form ---------------

// A call of the "W O >v" layout (the two count calls): the answer, *value the output.
Error CountCall(Object device, uint32_t number, uint32_t* value) {
  MessageBuffer block[kCallBlockEntries] = {};
  block[0] = {0, number, 0, 0};
  block[1] = {0, value ? 1u : 0u, 0, 0};
  block[2] = {kBufferObjectByHandle | kBufferLastInput, device, 0, 0};
  block[3] = {0, 0xdead, 0, 0};
  block[4] = {kBufferLast, 0xeeeeeeeeu, 0, 0};
  Object word = device;
  int32_t trap = ExecuteKernelCall(K(device), uint32_t(uintptr_t(block)), &word);
  if (trap != Success) return Error(trap);
  if (value) *value = block[3].Address;
  return Error(block[4].Address);
}

Error OpenCall(Object universal, IODeviceRecord* record, Object* device) {
  MessageBuffer block[kCallBlockEntries] = {};
  block[0] = {0, 0x4b, 0, 0};
  block[1] = {0, 1, 0, 0};
  block[2] = {kBufferObjectByHandle, universal, 0, 0};
  block[3] = {kBufferLastInput, uint32_t(uintptr_t(record)), 0, 0};
  block[4] = {kBufferObjectMoved, 0xdead, 0, 0};
  block[5] = {kBufferLast, 0xeeeeeeeeu, 0, 0};
  Object word = universal;
  int32_t trap = ExecuteKernelCall(K(universal), uint32_t(uintptr_t(block)), &word);
  if (trap != Success) return Error(trap);
  *device = block[4].Address;
  return Error(block[5].Address);
}

uint32_t Count(Object device) {
  uint32_t n = 0xdead;
  CountCall(device, 0x52, &n);
  return n;
}

// --- Cases -----------------------------------------------------------------------------------

Object universal, device;

void Opening() {
  line.record.Open = LineOpen;
  line.record.ReadRegister = LineReadRegister;
  line.record.WriteRegister = LineWriteRegister;
  Check(RegisterIODevice(&line.record, "TestLine") == Success && RegisteredIODeviceCount == 1,
        "the driver registers its record");
  Check(RegisterIODevice(&line.record, "TestLine") == AlreadyRegistered,
        "a second registration gives 121");
  Check(CreateIODeviceObject(KernelSpace, nullptr, &universal) == Success && universal,
        "the universal IODevice");
  Error e = OpenCall(universal, &line.record, &device);
  Check(e == Success && device && line.record.BoundObject == K(device) && line.opens == 1,
        "the call opens the record on the universal IODevice", uint32_t(e));
  Object again = 0xdead;
  e = OpenCall(universal, &line.record, &again);
  Check(e == ObjectIsInUse && again == 0 && line.opens == 1,
        "an open record is not opened twice; the output is written all the same", uint32_t(e),
        again);
  Check(OpenCall(device, &line.record, &again) == UniversalIODeviceRequired,
        "only the universal IODevice opens records");

  // The kernel-space forms.
  uint32_t id = 0;
  e = ReadIODeviceRegister(device, kIdRegister, &id);
  Check(e == Success && id == 0x54455354, "the driver reads the device's identification",
        uint32_t(e), id);
  Check(ReadIODeviceRegister(device, 7, &id) == IllegalRegisterNumber,
        "the driver's own register numbers");
  Check(ReadIODeviceRegister(universal, kIdRegister, &id) ==
            OperationNotAllowedOnTheUniversalIODevice,
        "no register of the universal IODevice");
  char name[12];
  memset(name, 'x', sizeof name);
  Check(ReadIODeviceStatus(device, 0, uint32_t(uintptr_t(name)), 8) == IllegalLength,
        "status 0 into a buffer of the name's length gives 86");
  e = ReadIODeviceStatus(device, 0, uint32_t(uintptr_t(name)), 9);
  Check(e == Success && memcmp(name, "TestLine\0x", 10) == 0,
        "one byte more gives the name with its NUL", uint32_t(e));
  Check(ReadIODeviceStatus(device, 1, uint32_t(uintptr_t(name)), 4) == OperationNotImplemented,
        "a driver without status operations");
}

void SignalsBeforeTheMainLoop() {
  EnableOnlyUic2Input(kTestInput);
  // Two interrupts before the main loop runs, as inside a kernel call: each write of the line
  // is taken at once, and the interrupt returns come back to the driver.
  PreemptionAllowed = 0;
  AssertLine();
  AssertLine();
  Check(line_interrupts == 2 && refused_posts == 1, "two interrupts, the second post refused",
        line_interrupts, refused_posts);
  Check(Count(device) == 0, "the handler leaves the object alone");
  PassPreemptionPoint();  // preemption is allowed again and the main loop runs
  Check(Count(device) == 2, "both signals count", Count(device));
  uint32_t cleared = 0xdead;
  Error e = CountCall(device, 0x82, &cleared);
  Check(e == Success && cleared == 2 && Count(device) == 0,
        "ClearIODeviceInterruptCount hands out the count and leaves 0", uint32_t(e), cleared);
  Check(CountCall(device, 0x52, nullptr) == MustNotBeNULL, "a count needs a place to go");
}

volatile uint32_t waiter_wakes;
volatile Error waiter_answer;

void WaiterBody(uint32_t) {
  for (;;) {
    waiter_answer = SynchronousReceive(device, 0);
    if (waiter_answer == Success) waiter_wakes = waiter_wakes + 1;
  }
}

int32_t RawCount() { return int32_t(K(device)->ClassWords[kIODeviceCountWord]); }

void AWaiterOnTheDevice() {
  TaskRecord* waiter = CreateHaltedScenarioTask("Waiter", WaiterBody, 0, 110, 1);
  RunTask(Object(uintptr_t(waiter->TaskObject)));
  Check(waiter->Status == kTaskPending && RawCount() == -1 && Count(device) == 0,
        "a waiter blocks on the device: the count is -1, read as 0", waiter->Status,
        uint32_t(RawCount()));
  AssertLine();
  PassPreemptionPoint();
  Check(waiter_wakes == 1 && waiter->Status == kTaskPending && RawCount() == -1,
        "the line wakes it, and it waits again", waiter_wakes, waiter->Status);

  PreemptionAllowed = 0;
  AssertLine();
  AssertLine();
  PassPreemptionPoint();
  Check(waiter_wakes == 3, "two signals before the main loop runs wake it twice", waiter_wakes);

  // The driver arms the line; it comes in virtual time, not before.
  uint64_t before = BoardOperations->ReadTimeBase();
  uint32_t seen = line_interrupts;
  Check(WriteIODeviceRegister(K(device), kLineAfterRegister, 1000000) == Success,
        "the driver arms the line");
  while (line_interrupts == seen) BSP_Idle();
  uint64_t after = BoardOperations->ReadTimeBase();
  PassPreemptionPoint();
  Check(waiter_wakes == 4 && after - before >= 1000000,
        "a delayed line wakes the waiter once, not before its time", waiter_wakes,
        uint32_t(after - before));

  HaltTask(Object(uintptr_t(waiter->TaskObject)));
  // The halted task's wait is still queued; the close ends it.
}

void Closing() {
  uint32_t index = IndexOfObject(K(device));
  Error begin = BeginCloseObject(space, index, 0);
  Error end = EndCloseObject(space, index, 0, nullptr);
  Check(begin == Success && end == Success && line.record.BoundObject == nullptr,
        "closing the object unbinds the record", uint32_t(begin), uint32_t(end));
  Check(IODeviceIsRegistered(&line.record), "the record stays registered");
  uint32_t seen = line_interrupts;
  AssertLine();
  Check(line_interrupts == seen + 1 && line.record.InterruptCallback.State == 0,
        "a signal with nothing open is not counted");
  Object reopened = 0;
  Error e = OpenCall(universal, &line.record, &reopened);
  Check(e == Success && Count(reopened) == 0 && line.opens == 2,
        "the record opens again and counts from 0", uint32_t(e));
  AssertLine();
  PassPreemptionPoint();
  Check(Count(reopened) == 1, "the new object counts the line", Count(reopened));
}

void Driver(uint32_t) {
  Opening();
  SignalsBeforeTheMainLoop();
  AWaiterOnTheDevice();
  Closing();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  space = Object(uintptr_t(KernelSpace->Object));
  CreateScenarioTask("Driver", Driver, 0, 100, 1, 1);
}
