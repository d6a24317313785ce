// What every kernel scenario image shares: the start-up that the reset entry jumps to (the
// exception set-up, KernelSpace over a range of RAM, the ready queues, a 60 Hz decrementer
// tick and an Idle task), kernel tasks made by the kernel's own task creation, a memory map of
// the board's RAM, and the result lines on the board's test device.
#pragma once

#include <stdint.h>

#include "kernel/tasks/task.h"

// Each scenario image defines these two.
extern const char ScenarioName[];
// Runs before the main loop starts; makes the scenario's tasks.
void ScenarioMain();

// The Idle task every scenario starts with (level 0, weight 1).
extern TaskRecord* ScenarioIdleTask;

// Called from the tick interrupt after the tick was counted, when set.
extern void (*ScenarioTickHook)();

// A kernel task at a priority (its maximum as well), with a weight and a slice in ticks, made
// by CreateKernelTask on a stack page of its own, entered with argument and run (queued).  A
// task that returns from its entry exits (TaskStatus 5) and is not entered again.
TaskRecord* CreateScenarioTask(const char* name, void (*entry)(uint32_t), uint32_t argument,
                               uint32_t priority, uint32_t weight, uint32_t slice_ticks);
// The kernel task that drives a library scenario: priority 100 and weight 1, which it may raise
// to 200 and 16 (as the library's own tasks do), run at once.
TaskRecord* CreateLibraryScenarioTask(const char* name, void (*entry)(uint32_t));
// The same, but left halted (TaskStatus 4) and off the ready queues.
TaskRecord* CreateHaltedScenarioTask(const char* name, void (*entry)(uint32_t),
                                     uint32_t argument, uint32_t priority, uint32_t weight);

// Gives a task just made with CreateTask its stack pointer and a priority (its maximum as
// well) with weight 1; the task stays halted.  Answers its record.
TaskRecord* PrepareSpaceTask(Object task, uint32_t stack_top, uint32_t priority);

// Lets the other ready tasks run before the caller goes on.
void YieldToOtherTasks();
// Halts the calling kernel task for so many of the scenario's ticks, the other tasks having
// the processor (and the ticks) meanwhile: a callback the tick hook posts resumes it.  The
// tick hook is the sleep's while it lasts.
void SleepScenarioTicks(uint32_t ticks);
// Makes a kernel-space call, whose form's preemption point lets the main loop run when a
// reschedule is due (a higher task ready, a preemption allowed again); the caller keeps its
// place in its level's rotation.
void PassPreemptionPoint();
// A zeroed page from KernelSpace's free pages.
uint8_t* NewKernelPage();
// A virtual AddressSpace made by hand, nothing mapped yet: its record (a kernel page), its
// AddressSpace object in KernelSpace's table (*handle), a Link to it as its own object 1, an
// object table of table_size entries, free_pages pages for its page tables and its tasks'
// records, and an executor to run in.
struct AddressSpaceRecord;
AddressSpaceRecord* NewHandBuiltSpace(uint32_t table_size, uint32_t free_pages, Object* handle);

// The interrupt controllers' DCR blocks, for a scenario that is its own controller
// dispatcher: UIC2 reaches the processor through UICB, on the UICB input kUic2Output.
constexpr uint32_t kUic2 = 0x210, kUicb = 0x200;
constexpr uint32_t kUic2Output = 0x04000000;  // UICB input 5: UIC2's non-critical output
// Clears both controllers' status and enables only the UIC2 input (a mask bit), by level at
// the board's polarities, and UIC2's output on UICB.
void EnableOnlyUic2Input(uint32_t input);

// The device windows every scenario reaches its devices through: the board support's static
// TLB table, and the board's test window (the test and DMA test devices at 0xD0000000) in the
// slot that table leaves free.  Start-up writes them once the exception set-up has reset the
// TLB; a scenario that rewrites the whole TLB writes the test window again with this.
constexpr uint32_t kTestWindowSlot = 14;
void MapScenarioTestWindow();

// The board memory map of scenarios that define no BSP_GetMemoryMap of their own: the
// board's RAM (scenario_memory_map.cpp).  Run by the start-up.
void InitializeScenarioMemoryMap();

void Say(const char* text);
void SayNumber(uint32_t value);
void SayHex(uint32_t value);
bool Check(bool ok, const char* what, uint32_t a = 0, uint32_t b = 0);
int ScenarioFailures();
// Prints "PASS <name>" or "FAIL <name>" and stops the board with that outcome.
[[noreturn]] void FinishScenario();
