// The kernel debug shell: a line interpreter in kernel space that lists and drives the running
// system for the host.  It has no task: DebugShellCommand runs on its caller's thread (the
// debug agent's console-line handling, or a DebugSnoop shell request) and hands each output
// line to the caller's print routine.  Task operations are queued for the worker
// (shell_worker.cpp), which runs them in a kernel callback; object listings run in one too.
#pragma once

#include <stdint.h>

#include "kernel/memory/address_space.h"
#include "kernel/tasks/task.h"

typedef void (*ShellPrint)(const char* text);

// 1 when the line was a shell command (whatever came of it), 0 when its first word is none of
// the shell's.  For "nc", "ncppp" and "bl" it answers what their command answers.  size is the
// caller's line buffer.
uint32_t DebugShellCommand(const char* line, uint32_t size, ShellPrint print);
// "setflag" and the debug agent's set-attribute type 0x40: 0 when the property was applied.
uint32_t ShellSetFlag(uint32_t property, uint32_t id, uint32_t value);

// The name an AddressSpace is known by: the part after the last '/', '\' or ':' of its first
// task's executable file name (empty when it has no task).
const char* AddressSpaceName(const AddressSpaceRecord* space, uint32_t* length);
// A task's shown name: the part after the last '/', '\', ':' or '.'; "???" without a name.
const char* ShownTaskName(const TaskRecord* task, uint32_t* length);
// In list order, the first AddressSpace with tasks whose name begins with name, or whose
// identifier is the "0x" number name; 0 when none.
AddressSpaceRecord* FindAddressSpaceByName(const char* name);
// The task named name in space, else the only task whose name begins with it; 0 otherwise.
TaskRecord* FindTaskByName(AddressSpaceRecord* space, const char* name);
// Identifiers the host may give: records on the kernel's lists only.
TaskRecord* KnownTask(uint32_t id);
AddressSpaceRecord* KnownAddressSpace(uint32_t id);

// The object listings' filter (set by "lo", "la", "lA" and "lc", used by "oi" after them).
struct ObjectListFilter {
  uint32_t Include;
  uint32_t Exclude;
};
extern ObjectListFilter ShellObjectFilter;
// The object-class bits of the filter.
constexpr uint32_t kFilterActivity = 0x8, kFilterAddressSpace = 0x100, kFilterConnection = 0x2,
                   kFilterClock = 0x80, kFilterIODevice = 0x20, kFilterLink = 0x400,
                   kFilterMemoryRegion = 0x4, kFilterSemaphore = 0x40, kFilterTask = 0x10,
                   kFilterUseless = 0x200, kFilterNothing = 0x40000000;
// Whether the filter shows the object (a slot of space's table).
bool ObjectShown(const KernelObject* object, const ObjectListFilter& filter);
// The object an activity waits to send to or receive from (the one whose waiter queue it sits
// in); 0 when none.
KernelObject* WaitedObject(const KernelObject* activity);
// The object's lines (one, or a task's with its activities) through print.
void DescribeObject(AddressSpaceRecord* space, uint32_t index, const KernelObject* object,
                    ShellPrint print);
// The listing of space (0: every AddressSpace with tasks, or "invalid AddressSpace." when
// named is set) under the current filter, as the worker's object-list callback prints it.
void PrintObjectListing(AddressSpaceRecord* space, bool named, ShellPrint print);

// The worker's side (shell_worker.cpp).  Command codes of the queued commands.
enum ShellQueueCode : uint32_t {
  kQueueCreateTask = 1, kQueueRunTask = 2, kQueueKillTask = 4, kQueueCloseTask = 5,
  kQueueSendMessage = 6, kQueueSetTracepoint = 7, kQueueClearTracepoint = 8
};
// Queues line for the worker; false when a command is still pending.
bool ShellQueueCommand(const char* line, uint32_t code, ShellPrint print);
// Posts the object listing of the named AddressSpace (an empty name: all of them).
void ShellPostObjectListing(const char* space_name, ShellPrint print);

// The network commands (network_commands.cpp).
uint32_t NcCommand(char* line, ShellPrint print);
uint32_t NcppppCommand(char* line, ShellPrint print);
uint32_t BoardLocationCommand(char* line, ShellPrint print);
// Their help lines, for "dbghelp".
void PrintNetworkHelp(ShellPrint print);
