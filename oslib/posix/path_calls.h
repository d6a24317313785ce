// The POSIX calls on paths, through the file-system switch (or the host without one).  Each
// answers -1 with errno set on failure unless said otherwise.
#pragma once

#include "oslib/posix/file_ops.h"

POSIX_BEGIN

POSIX_C int32_t open(const char* path, int32_t flags, ...);
POSIX_C int32_t stat(const char* path, StatRecord* record);
POSIX_C int32_t unlink(const char* path);
POSIX_C int32_t rename(const char* from, const char* to);
POSIX_C int32_t mkdir(const char* path, uint32_t mode);
POSIX_C int32_t rmdir(const char* path);
POSIX_C int32_t chdir(const char* path);
POSIX_C char* getcwd(char* buffer, uint32_t size);
POSIX_C int32_t sync();
// Works on the host's files: the first length bytes are kept, a longer length extends the file
// with zeros.
POSIX_C int32_t truncate(const char* path, int64_t length);

// "T" and a counter in base 32, lowest digit first, raised until the host has no such file.
// The buffer takes at least 6 bytes.
char* MakeTemporaryName(char* buffer);

POSIX_END
