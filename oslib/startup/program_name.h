// The names a program is known by at start-up: its base name, from which the names of the
// records its parent registered for it are formed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Copies source with its NUL, at most size bytes (size is at least 1); when the NUL did not
// fit, the last byte of destination becomes NUL.
void CopyStringBounded(char* destination, const char* source, size_t size);

// The part of path after its last '/', '\' or ':'; the whole path when it has none.
const char* ProgramBaseName(const char* path);

// Which record of a program: its arguments or its environment ("__args_", "__env_"), its
// standard descriptors or all of them ("__fds_", "__fdsall_").
enum RecordWhich : uint32_t { kRecordArguments = 1, kRecordEnvironment = 2 };
enum DescriptorWhich : uint32_t { kRecordStandardDescriptors = 1, kRecordAllDescriptors = 2 };

// A new string (from the heap) of the record's prefix and name; 0 for another selector or when
// no memory is left.  The caller frees it.
char* ArgumentRecordName(uint32_t which, const char* name);
char* DescriptorRecordName(uint32_t which, const char* name);
