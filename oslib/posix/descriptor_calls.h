// The POSIX calls on descriptors.  Each answers -1 with errno set on failure.
#pragma once

#include "oslib/posix/file_ops.h"

POSIX_BEGIN

POSIX_C int32_t read(int32_t d, void* buffer, uint32_t count);
POSIX_C int32_t write(int32_t d, const void* buffer, uint32_t count);
POSIX_C int32_t close(int32_t d);
POSIX_C int64_t lseek(int32_t d, int64_t offset, int32_t whence);
POSIX_C int32_t ftruncate(int32_t d, int64_t length);
POSIX_C int32_t fstat(int32_t d, StatRecord* record);
POSIX_C int32_t dup(int32_t d);
POSIX_C int32_t dup2(int32_t d, int32_t n);
POSIX_C int32_t fcntl(int32_t d, int32_t command, ...);
POSIX_C int32_t tcgetattr(int32_t d, void* settings);
POSIX_C int32_t tcsetattr(int32_t d, int32_t action, const void* settings);

// The fcntl commands the descriptor layer answers itself.
constexpr int32_t kFcntlDuplicate = 0, kFcntlGetCloseOnExec = 1, kFcntlSetCloseOnExec = 2,
                  kFcntlDuplicateTo = 10;
// The write aliases of the kernel console and the null device.
constexpr int32_t kConsoleAlias = -3, kNullAlias = -2;

POSIX_END
