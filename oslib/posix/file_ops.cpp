#include "oslib/posix/file_ops.h"

#include "oslib/posix/errno_calls.h"

POSIX_BEGIN

// The defaults take no arguments: every operation is called with the caller cleaning the
// stack, so any slot may hold them whatever its arguments.
int32_t FileOpNotSupported() {
  SetErrno(kENOTSUP);
  return 1;
}

int32_t FileOpNotTerminal() {
  SetErrno(kENOTTY);
  return 1;
}

void InitializeFileOps(FileOps* table) {
  table->Word[0] = 0;
  for (uint32_t slot = 1; slot < 32; slot++) {
    if (slot <= 23 || slot == 29) table->Set(slot, &FileOpNotSupported);
    else if (slot >= 26 && slot <= 28) table->Set(slot, &FileOpNotTerminal);
    else table->Word[slot] = 0;
  }
}

bool FileOpSucceeded(int32_t result, int32_t fallback) {
  if (result == 0) return true;
  if (result < 0) SetErrno(-result);
  else if (GetErrno() == 0) SetErrno(fallback);
  return false;
}

POSIX_END
