// The kernel side: an AddressSpace built through the kernel's calls with the library program
// copied into it, its stack, heap and results page mapped, a clock as object 3, its initial task
// as object 4 and the pool's virtual region as object 11.
#pragma once

#include <stdint.h>

#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario_spaces.h"
#include "tests/machine/posixmem_common/program_space.h"

struct ProgramSpace {
  ScenarioSpace space;
  Object task;  // in KernelSpace's table
  TaskRecord* record;
  ProgramResults* results;
};

// Once per image, before the first space: the kernel's library and its clock.
void StartKernelLibrary();
// Builds a space running the program in mode; the task is left halted.
ProgramSpace BuildProgramSpace(uint32_t mode, uint32_t free_pages);
// Runs (or resumes) the program until its next pause, which is answered, or until it finishes
// (0) or fails (kProgramFailed).  The bound counts sleeps without progress, not host time.
constexpr uint32_t kProgramFailed = 0xffffffffu;
uint32_t RunToPause(ProgramSpace& p);
// Runs the program until it finishes; at each pause, pause(n) runs before it is resumed.
// Bounded by state: a program that neither pauses nor finishes within the bound fails.
bool RunProgram(ProgramSpace& p, void (*pause)(ProgramSpace&, uint32_t) = nullptr);
// The program's checks, each named by the table of the scenario.
void ReportProgramChecks(const ProgramSpace& p, const char* const* names, uint32_t count);
// A task of the space's own table (a handle the program reported), 0 when it is none.
TaskRecord* SpaceTask(const ProgramSpace& p, uint32_t handle);
