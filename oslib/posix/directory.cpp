/*
 * Reads directories as streams of records. opendir checks the path and opens a descriptor,
 * readdir_r steps through the records in the stream's buffer, and Refill asks the file's operation
 * for more when the buffer is used up. A null Current asks for a refill, and a refill of zero
 * bytes is the end of the directory. The caller's DirectoryStream is the front of a larger
 * StreamMemory, so only streams made by opendir may be passed in. Nothing here locks a stream.
 */
#include "oslib/posix/directory.h"

#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/posix/path_calls.h"

POSIX_BEGIN

namespace {

// What a stream keeps besides its fixed record: the entry readdir hands out (a name in the
// server's buffer has no NUL of its own), and whether a malformed buffer ended the stream.
struct StreamMemory {
  DirectoryStream Stream;
  DirectoryEntry Entry;
  bool Ended;
};

// Valid only because Stream is the first member of StreamMemory.
StreamMemory* MemoryOf(DirectoryStream* stream) { return reinterpret_cast<StreamMemory*>(stream); }

int32_t Refill(DirectoryStream* stream) {
  uint32_t handle;
  FileOps* ops;
  // Looked up on each refill, so a descriptor closed in the meantime gives EBADF.
  GetDescriptorEntry(stream->Descriptor, &handle, &ops);
  if (handle == kFreeHandle || !ops) return kEBADF;
  uint32_t length = kDirectoryBufferBytes;
  if (!FileOpSucceeded(
          ops->Slot<FileEntriesOp>(kFileDirectoryEntries)(0, handle, stream->Buffer, &length)))
    return GetErrno();
  if (length > kDirectoryBufferBytes) return kEIO;
  stream->Valid = length;
  stream->Current = length ? stream->Buffer : nullptr;
  return 0;
}

int32_t Corrupt(StreamMemory* m, DirectoryEntry** result) {
  PrintDebugMessage("Corrupted return from getdirents (readdir)!\n");
  m->Stream.Current = nullptr;
  // Later calls then report the end of the directory instead of refilling from the same source.
  m->Ended = true;
  *result = nullptr;
  SetErrno(kEIO);
  return kEIO;
}

}  // namespace

DirectoryStream* opendir(const char* path) {
  if (!path) {
    SetErrno(kEFAULT);
    return nullptr;
  }
  if (!FileSystemForPath(path)) {
    SetErrno(kENOTSUP);
    return nullptr;
  }
  StatRecord record;
  if (stat(path, &record) != 0) return nullptr;
  if ((record.Mode & kModeTypeMask) != kModeDirectory) {
    SetErrno(kENOTDIR);
    return nullptr;
  }
  auto* m = static_cast<StreamMemory*>(PosixAllocate(sizeof(StreamMemory)));
  if (!m) {
    SetErrno(kENOMEM);
    return nullptr;
  }
  // Zeroing leaves Current null, so the first read starts with a refill.
  memset(m, 0, sizeof *m);
  m->Stream.Descriptor = open(path, int32_t(kOpenReadOnly), 0);
  if (m->Stream.Descriptor < 0) {
    PosixRelease(m);
    return nullptr;
  }
  if (fcntl(m->Stream.Descriptor, kFcntlSetCloseOnExec, 1) != 0) {
    close(m->Stream.Descriptor);
    PosixRelease(m);
    return nullptr;
  }
  return &m->Stream;
}

// Every record must hold its header and name and lie within the valid bytes: a server that
// answers otherwise ends the stream with errno 5 instead of sending the reader round for ever
// or past the buffer.
int32_t readdir_r(DirectoryStream* stream, DirectoryEntry* entry, DirectoryEntry** result) {
  StreamMemory* m = MemoryOf(stream);
  *result = nullptr;
  if (m->Ended) return 0;
  for (;;) {
    if (!stream->Current) {
      int32_t e = Refill(stream);
      if (e) {
        SetErrno(e);
        return e;
      }
      if (!stream->Current) return 0;
    }
    uint32_t at = uint32_t(stream->Current - stream->Buffer);
    if (at + kDirectoryEntryHeader > stream->Valid) return Corrupt(m, result);
    DirectoryEntry header;
    memcpy(&header, stream->Current, kDirectoryEntryHeader);
    // A name of 5 bytes needs a record of at least 13. The minimum of 8 also guarantees that each
    // step moves forward.
    if (header.RecordLength < kDirectoryEntryHeader + header.NameLength ||
        at + header.RecordLength > stream->Valid)
      return Corrupt(m, result);
    uint8_t* record = stream->Current;
    uint32_t next = at + header.RecordLength;
    // The position moves on before the inode test, so skipping a free record cannot loop on it.
    stream->Current = next >= stream->Valid ? nullptr : stream->Buffer + next;
    if (header.Inode == 0) continue;
    DirectoryEntry* out = entry ? entry : &m->Entry;
    memcpy(out, record, kDirectoryEntryHeader + header.NameLength);
    // The longest name, 255 bytes, leaves the last byte of Name for the terminator.
    out->Name[header.NameLength] = 0;
    *result = out;
    return 0;
  }
}

DirectoryEntry* readdir(DirectoryStream* stream) {
  DirectoryEntry* result = nullptr;
  // Null means either the end or an error; a caller that must tell them apart clears errno
  // beforehand.
  readdir_r(stream, nullptr, &result);
  return result;
}

int32_t closedir(DirectoryStream* stream) {
  int32_t result = close(stream->Descriptor);
  // After a failed close the memory is kept, so the stream can be passed to closedir again.
  if (result == 0) PosixRelease(MemoryOf(stream));
  return result;
}

POSIX_END
