/*
 * Makes a new descriptor whose operations run on one that is already open. BorrowDescriptor stores
 * the lender's number as the new entry's handle, and the read, seek and status functions make the
 * ordinary call on that number. Both descriptors therefore move one file position, and the lender
 * must stay open while the borrowed one is in use.
 */
#include "kernel_services/kernel_service/borrowed_descriptor.h"

#include <stdint.h>

#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"

namespace {

// The lender's number is the borrowed entry's handle.  A positive result keeps the errno the
// lender's call left.
int32_t BorrowedRead(uint32_t, uint32_t lender, void* buffer, uint32_t* count) {
  int32_t got = read(int32_t(lender), buffer, *count);
  if (got < 0) {
    *count = 0;
    return 1;
  }
  *count = uint32_t(got);
  return 0;
}

// The offset carries the request in and the resulting position out; a failed seek leaves it
// unchanged.
int32_t BorrowedSeek(uint32_t, uint32_t lender, int64_t* offset, int32_t whence) {
  int64_t at = lseek(int32_t(lender), *offset, whence);
  if (at < 0) return 1;
  *offset = at;
  return 0;
}

int32_t BorrowedStat(uint32_t, uint32_t lender, StatRecord* record) {
  return fstat(int32_t(lender), record) == 0 ? 0 : 1;
}

// The lender stays open: it is the caller's to close.
int32_t BorrowedClose(uint32_t, uint32_t) { return 0; }

FileOps BorrowedFileOps;
bool borrowed_kind_ready;

}  // namespace

int BorrowDescriptor(int d) {
  if (!IsDescriptorOpen(d)) {
    SetErrno(kEBADF);
    return -1;
  }
  // One table, filled on first use, serves every loan; only the handle differs.
  if (!borrowed_kind_ready) {
    InitializeFileOps(&BorrowedFileOps);
    BorrowedFileOps.Word[0] = 1;
    BorrowedFileOps.Set(kFileRead, &BorrowedRead);
    BorrowedFileOps.Set(kFileSeek, &BorrowedSeek);
    BorrowedFileOps.Set(kFileStat, &BorrowedStat);
    BorrowedFileOps.Set(kFileClose, &BorrowedClose);
    borrowed_kind_ready = true;
  }
  int32_t n = AllocateDescriptor();
  if (n < 0) {
    SetErrno(kEMFILE);
    return -1;
  }
  SetDescriptorEntry(n, &BorrowedFileOps, uint32_t(d));
  return n;
}
