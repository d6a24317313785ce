#pragma once
// The access check both clients make from a file's status (slot 16 takes an access mode in
// either): 0, or the errno of the refusal.
#include "oslib/posix/file_ops.h"
#include "oslib/posix/posix_scope.h"

inline int32_t fsclient_access_errno(const StatRecord& record, uint32_t mode) {
  if (mode & ~7u) return kEINVAL;
  bool directory = (record.Mode & kModeTypeMask) == kModeDirectory;
  if (((mode & 2) && !(record.Mode & 0x80)) || ((mode & 1) && !directory)) return kEACCES;
  return 0;
}
