/*
 * Implements the POSIX calls on descriptors: each looks up the entry's handle and FileOps table,
 * then calls the slot for its operation. FileOpSucceeded turns a slot's failure into errno, and
 * the caller gets -1. The table's mutex is not held while a slot runs, so a call works on a copy
 * of the entry that may change meanwhile. Closing therefore takes the entry out of the table
 * first, and afterwards either frees the number or puts the entry back.
 */
#include "oslib/posix/descriptor_calls.h"

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"

POSIX_BEGIN

namespace {

// The open descriptor's entry, or errno 9.
bool OpenEntry(int32_t d, uint32_t* handle, FileOps** ops) {
  GetDescriptorEntry(d, handle, ops);
  // A null table with a handle other than kFreeHandle is a number that is claimed or being closed;
  // it counts as not open.
  if (*handle == kFreeHandle || !*ops) {
    SetErrno(kEBADF);
    return false;
  }
  return true;
}

int32_t Fail(int32_t e) {
  SetErrno(e);
  return -1;
}

}  // namespace

int32_t read(int32_t d, void* buffer, uint32_t count) {
  // The result is an int32_t, so a count of 0x80000000 or more could not be reported and is
  // refused before the descriptor is looked at.
  if (int32_t(count) < 0) return Fail(kEINVAL);
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  uint32_t done = count;
  if (!FileOpSucceeded(ops->Slot<FileReadOp>(kFileRead)(ops->Context(), handle, buffer, &done)))
    return -1;
  return int32_t(done);
}

int32_t write(int32_t d, const void* buffer, uint32_t count) {
  if (int32_t(count) < 0) return Fail(kEINVAL);
  // Only write knows the aliases; the other calls find no entry for a negative number and fail
  // with EBADF. An alias follows whatever descriptor 4 or 3 names at the time.
  if (d == kConsoleAlias) d = 4;
  else if (d == kNullAlias) d = 3;
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  uint32_t done = count;
  int32_t result = ops->Slot<FileWriteOp>(kFileWrite)(ops->Context(), handle, buffer, &done);
  if (FileOpSucceeded(result)) return int32_t(done);
  // A failure after part of the data went out reports that part: 40 of 100 bytes gives 40. A count
  // still at 100 means the slot never updated it, so the answer is -1.
  return (done == 0 || done >= count) ? -1 : int32_t(done);
}

int32_t close(int32_t d) {
  uint32_t handle;
  FileOps* ops;
  // Of two tasks closing the same descriptor, one takes the entry and the other gets EBADF, so the
  // close slot runs once.
  if (TakeDescriptor(d, &handle, &ops) != 0) return Fail(kEBADF);
  if (FileOpSucceeded(ops->Slot<FileCloseOp>(kFileClose)(ops->Context(), handle))) {
    FreeDescriptor(d);
    return 0;
  }
  // The number stayed claimed during the failed close, so the entry can go back and the descriptor
  // is open again.
  SetDescriptorEntry(d, ops, handle);
  return -1;
}

int64_t lseek(int32_t d, int64_t offset, int32_t whence) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  int64_t position = offset;
  if (!FileOpSucceeded(
          ops->Slot<FileSeekOp>(kFileSeek)(ops->Context(), handle, &position, whence)))
    return -1;
  return position;
}

int32_t ftruncate(int32_t d, int64_t length) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  return FileOpSucceeded(ops->Slot<FileTruncateOp>(kFileTruncate)(ops->Context(), handle, length))
             ? 0 : -1;
}

int32_t fstat(int32_t d, StatRecord* record) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  return FileOpSucceeded(ops->Slot<FileStatOp>(kFileStat)(ops->Context(), handle, record)) ? 0
                                                                                          : -1;
}

int32_t dup(int32_t d) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  // The number is claimed before the handle is copied, so a full table leaves no copy to close.
  int32_t n = AllocateDescriptor();
  if (n < 0) return Fail(kEMFILE);
  uint32_t copy = 0;
  if (!FileOpSucceeded(
          ops->Slot<FileDuplicateOp>(kFileDuplicate)(ops->Context(), handle, &copy))) {
    FreeDescriptor(n);
    return -1;
  }
  SetDescriptorEntry(n, ops, copy);
  return n;
}

namespace {

// Claims n for dup2: free, or open and closed here through its own kind first.
bool ClaimForDuplicate(int32_t n) {
  if (n >= kDescriptorLimit) return false;
  // The second attempt is for a descriptor that was released between the failed reserve and the
  // failed take; it can then be reserved.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (ReserveDescriptor(n) == 0) return true;
    uint32_t handle;
    FileOps* ops;
    if (TakeDescriptor(n, &handle, &ops) != 0) continue;  // freed or being closed meanwhile
    if (FileOpSucceeded(ops->Slot<FileCloseOp>(kFileClose)(ops->Context(), handle))) {
      SetCloseOnExec(n, false);
      return true;  // the emptied entry is ours now
    }
    SetDescriptorEntry(n, ops, handle);
    return false;
  }
  return false;
}

}  // namespace

int32_t dup2(int32_t d, int32_t n) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  // Tested after the lookup, so a d that is not open fails even when both numbers are equal.
  if (d == n) return n;
  if (n < 0) return Fail(kEINVAL);
  uint32_t copy = 0;
  if (!FileOpSucceeded(
          ops->Slot<FileDuplicateOp>(kFileDuplicate)(ops->Context(), handle, &copy)))
    return -1;
  // The handle was copied before n is touched, so a failed duplicate leaves the file at n open.
  if (ClaimForDuplicate(n)) {
    SetDescriptorEntry(n, ops, copy);
    return n;
  }
  // No descriptor names the copy, so it has to be closed here or its handle would be lost.
  if (!FileOpSucceeded(ops->Slot<FileCloseOp>(kFileClose)(ops->Context(), copy))) {
    PrintDebugMessage("Error in dup2, probable server death\n");
    return Fail(kEIO);
  }
  // This errno also covers n at or above the limit, and fcntl's search takes it as the sign to try
  // the next number.
  return Fail(kEBADF);
}

int32_t fcntl(int32_t d, int32_t command, ...) {
  __builtin_va_list arguments;
  __builtin_va_start(arguments, command);
  uint32_t argument = __builtin_va_arg(arguments, uint32_t);
  __builtin_va_end(arguments);
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  switch (command) {
    case kFcntlGetCloseOnExec:
      return GetCloseOnExec(d) ? 1 : 0;
    case kFcntlSetCloseOnExec:
      SetCloseOnExec(d, argument != 0);
      return 0;
    case kFcntlDuplicate: {
      int32_t from = int32_t(argument);
      if (from < 0 || from >= kDescriptorLimit) return Fail(kEINVAL);
      for (int32_t n = from; n < kDescriptorLimit; n++) {
        // Numbers beyond the current capacity read as free too, and dup2 grows the table to reach
        // them: with 32 entries in use, a search from 5 arrives at 32.
        if (GetDescriptorHandle(n) != kFreeHandle) continue;
        int32_t got = dup2(d, n);
        if (got >= 0) return got;
        if (GetErrno() != kEBADF) return -1;
        // Taken meanwhile: look on from it; a d that went bad itself ends the search.
        if (GetDescriptorHandle(n) == kFreeHandle) return -1;
      }
      return Fail(kEMFILE);
    }
    case kFcntlDuplicateTo:
      return dup2(d, int32_t(argument));
    default: {
      // An operation that succeeds without setting a result makes fcntl answer 0.
      int32_t result = 0;
      if (!FileOpSucceeded(ops->Slot<FileControlOp>(kFileControl)(ops->Context(), handle,
                                                                  command, argument, &result)))
        return -1;
      return result;
    }
  }
}

int32_t tcgetattr(int32_t d, void* settings) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  // EBADF is stored only when the slot answers a positive result while errno is 0; a negative
  // result brings its own errno.
  return FileOpSucceeded(
             ops->Slot<FileGetTerminalOp>(kFileGetTerminal)(ops->Context(), handle, settings),
             kEBADF) ? 0 : -1;
}

int32_t tcsetattr(int32_t d, int32_t action, const void* settings) {
  uint32_t handle;
  FileOps* ops;
  if (!OpenEntry(d, &handle, &ops)) return -1;
  return FileOpSucceeded(ops->Slot<FileSetTerminalOp>(kFileSetTerminal)(ops->Context(), handle,
                                                                         action, settings),
                         kEBADF) ? 0 : -1;
}

POSIX_END
