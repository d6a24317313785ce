// The library layer over the kernel's Task calls: tasks that can run library code, their
// blocks, the exit path, the interrupt vector and the small task routines.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/tasks/task_data_block.h"

Error CreateTaskInAddressSpace(Object space, uint32_t priority, uint32_t weight,
                               const Time* slice, uint32_t stack_base, uint32_t stack_size,
                               uint32_t with_library, uint32_t reserve_block, uint32_t fill,
                               uint32_t entry, uint32_t run, const char* name,
                               const char* executable, uint32_t ignored, Object* task,
                               Object* activity);
Error CreateTaskWithHeapStack(uint32_t priority, uint32_t entry, uint32_t stack_size,
                              const char* name, Object* task);
Error CloseTaskWithHeapStack(Object task);
#if FIRMWARE_KERNEL
Error CreateTaskWithStackFill(Object space, uint32_t priority, uint32_t weight,
                              const Time* slice, uint32_t stack_base, uint32_t stack_size,
                              uint32_t with_library, uint32_t reserve_block, uint32_t fill,
                              uint32_t entry, uint32_t run, const char* name,
                              const char* executable, uint32_t ignored, Object* task,
                              Object* activity);
Error CreateTaskWithPagedStack(uint32_t priority, uint32_t entry, uint32_t stack_size,
                               const char* name, Object* task);
uint32_t TaskDataBlockAddress(uint32_t base, uint32_t size);
#endif
Error SetTaskExitReturnAddress(Object* task);
// Ends the calling task with a status.  Its C-linkage namesake (no arguments) is the address an
// entry routine returns into: it takes the routine's result, in eax, as the status.
[[noreturn]] void ExitCurrentTask(int32_t status);
extern "C" void ExitCurrentTask();
TaskDataBlock* GetTaskDataBlock(Object task);
void SetTaskDataBlock(Object task, TaskDataBlock* block);
void InitializeTaskDataBlock(Object task, TaskDataBlock* block);
void TaskLibraryStartup(Object task, TaskDataBlock* block);
void TaskLibraryShutdown(TaskDataBlock* block);
void InitializeOsLibrary();
uint32_t InitialStackPointer(uint32_t base, uint32_t size);
uint32_t NullSafeStringLength(const char* text);
#if !FIRMWARE_KERNEL
Error GetCurrentTaskUniqueId(uint32_t* id);
#endif

// The routine the kernel enters to deliver an interrupt activity (assembly).
extern "C" void TaskInterruptVector();

// The record an interrupt activity's user word points at: its second word is the routine that
// the interrupt vector calls with the user word and the three further delivered words.
typedef uint32_t (*InterruptRoutine)(uint32_t user_word, uint32_t* a, uint32_t* b, uint32_t* c);

// The "FREESTAK" pattern of filled stacks.
constexpr uint32_t kStackFillEven = 0x45455246;  // "FREE" as it reads in memory
constexpr uint32_t kStackFillOdd = 0x4b415453;   // "STAK"
