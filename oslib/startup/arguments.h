// Arguments, environment and standard descriptors a parent hands to a program: the records it
// registers with the Resource Manager under names formed from the program's name, and the
// descriptors a loader-written argument block lists.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/startup/argument_block.h"

struct FileOps;

// The passwords of the records, per-image settings (weak defaults in the library that an image
// overrides by defining the symbol): arguments and environment, and descriptors.  Never
// printed.
extern "C" const char ArgumentRecordPassword[];
extern "C" const char DescriptorRecordPassword[];

// The socket kind's FileOps (descriptor kind 2), which the socket library's set-up installs;
// null while no socket library is set up.  Its slot 25 hands handles over from an object.
extern FileOps* SocketKindFileOps;
constexpr uint32_t kFileOpsHandOverSlot = 25;
typedef int32_t (*HandOverOp)(uint32_t zero, uint32_t object, uint32_t count, uint32_t* handles);

// Kinds of the descriptor record.
constexpr int32_t kRecordKindConsole = 1, kRecordKindSocket = 2, kRecordKindHost = 3;
constexpr uint32_t kRecordPathBytes = 256;

Error RegisterArguments(const char* child, uint32_t count, const char* const* strings);
// which: 1 arguments, 2 environment.
Error RegisterArgumentStrings(uint32_t which, const char* child, uint32_t count,
                              const char* const* strings);
// On entry *count is the capacity of strings in slots; on return the number of strings, the
// array then holding them and a null slot.  buffer 0: the library allocates it (and keeps it).
Error ProcureArguments(const char* name, uint32_t* count, char** strings, char* buffer,
                       uint32_t size);
Error ProcureEnvironment(const char* name, uint32_t* count, char** strings, char* buffer,
                         uint32_t size);
Error ProcureStrings(uint32_t which, const char* name, uint32_t* count, char** strings,
                     char* buffer, uint32_t size);

Error ImportStandardDescriptors(const char* name, uint32_t* handle0, FileOps** ops0,
                                uint32_t* handle1, FileOps** ops1, uint32_t* handle2,
                                FileOps** ops2);
FileOps* FileOpsForKind(int32_t kind);
// The working directory a descriptor record carried (empty when none), valid after the import.
const char* ImportedDirectory();

// Installs the descriptors of a relocated argument block (its descriptor layer linked).
void InstallArgumentDescriptors(const ArgumentBlock* block);

// Prints one line on the console (the start-up's own messages).
void StartupPrint(const char* text);
void StartupPrintError(const char* prefix, Error error, const char* short_form);
