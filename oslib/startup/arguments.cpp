// The records of arguments, environment and standard descriptors, and the descriptors of an
// argument block.  Everything received was written by another program: a string is used only
// when it ends within what was transferred for it, and the directory path only when it ends
// within its buffer.
#include "oslib/startup/arguments.h"

#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/program_name.h"
#include "oslib/startup/received_strings.h"
#include "oslib/startup/startup_links.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/time/waiting.h"

// Zero-initialised, so until it is set FileOpsForKind answers null for a socket and HandOverOf
// finds no hand-over routine.
FileOps* SocketKindFileOps;

namespace {

// ImportStandardDescriptors clears and refills this one buffer, so the pointer ImportedDirectory
// returns shows the path of the latest import.
char DirectoryBuffer[kRecordPathBytes];

// A register request that carries a list: the text, then a continuation to the entries, whose
// data the Resource Manager copies into the record.
Error RegisterList(const char* name, const char* password, MessageBuffer* entries) {
  if (!ResourceManagerConnection) return ResourceManagerNotAvailable;
  char text[kResourceRequestLimit];
  Error error = FormatResourceRequest(text, name, password, kReglinkPrefix, sizeof kReglinkPrefix);
  if (error != Success) return error;
  // The entries hold addresses in 32-bit words. The text is sent with its NUL, and the
  // continuation names the caller's list, which must therefore stay in place until the reply has
  // come.
  MessageBuffer request[2] = {
      {kBufferData, uint32_t(uintptr_t(text)), uint32_t(strlen(text)) + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(entries)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  // A successful send says nothing about the registration itself, whose result comes back as the
  // reply's value. The wait is bounded only when the task has a data block; without one it is a
  // plain receive.
  error = CurrentTaskDataBlock()
              ? ReceiveWithTimeout(ResourceManagerConnection, reply, &kResourceReplyBound)
              : Error(SynchronousReceive(ResourceManagerConnection, reply));
  if (error != Success) return error;
  return Error(reply[0].Address);
}

uintptr_t OpsWord(FileOps* ops, uint32_t slot) {
  // The FileOps is read as an array of pointer-sized words: slot 25 lies 100 bytes in when
  // pointers take 4 bytes. A null FileOps gives 0, which HandOverOf turns into a null routine.
  return ops ? reinterpret_cast<uintptr_t*>(ops)[slot] : 0;
}

HandOverOp HandOverOf(FileOps* ops) {
  return reinterpret_cast<HandOverOp>(OpsWord(ops, kFileOpsHandOverSlot));
}

}  // namespace

void StartupPrint(const char* text) { WriteConsoleString(text); }

void StartupPrintError(const char* prefix, Error error, const char* short_form) {
  const char* name = LookupEnumName(&ErrorNameTable, error);
  // An error without a name in the table prints short_form alone, which has to bring its own
  // newline.
  if (!name || !*name) {
    StartupPrint(short_form);
    return;
  }
  StartupPrint(prefix);
  StartupPrint(name);
  StartupPrint("\n");
}

Error RegisterArgumentStrings(uint32_t which, const char* child, uint32_t count,
                              const char* const* strings) {
  // Returning here keeps list[count - 1] below in range. No record is made for an empty list.
  if (count == 0) return Success;
  auto* list = static_cast<MessageBuffer*>(malloc(count * sizeof(MessageBuffer)));
  char* name = ArgumentRecordName(which, child);
  // A selector ArgumentRecordName does not know also gives a null name, and so is reported as a
  // lack of memory. Freeing the one that may be null is harmless.
  if (!list || !name) {
    free(list);
    free(name);
    return MemoryAllocationFailed;
  }
  for (uint32_t i = 0; i < count; i++)
    list[i] = {kBufferData, uint32_t(uintptr_t(strings[i])), uint32_t(strlen(strings[i])) + 1, 0};
  list[count - 1].Flags |= kBufferLast;
  Error error = RegisterList(name, ArgumentRecordPassword, list);
  if (error == AlreadyRegistered) {
    // The child's earlier record (of a run that never took it) gives way to this one.
    DeleteResource(name, ArgumentRecordPassword);
    // The same entries are sent a second time, so their transfer counts return to the 0 they were
    // built with. There is one retry only; a second AlreadyRegistered goes to the caller.
    for (uint32_t i = 0; i < count; i++) list[i].Transferred = 0;
    error = RegisterList(name, ArgumentRecordPassword, list);
  }
  free(list);
  free(name);
  return error;
}

Error RegisterArguments(const char* child, uint32_t count, const char* const* strings) {
  return RegisterArgumentStrings(kRecordArguments, child, count, strings);
}

// Fetches the record in up to two passes: without a caller's buffer, the first learns the sizes
// and the second receives the data. CollectReceivedStrings then checks the entries and fills
// strings.
Error ProcureStrings(uint32_t which, const char* name, uint32_t* count, char** strings,
                     char* buffer, uint32_t size) {
  // Two slots are the least that hold one string and the null pointer. A capacity of 8 gives n = 7
  // receive entries; after a later failure *count is left at that 7, so it counts strings only on
  // Success.
  if (!count || !strings || *count < 2) return ArgumentError;
  uint32_t n = *count - 1;  // one slot stays for the null pointer
  *count = n;
  auto* list = static_cast<MessageBuffer*>(malloc(n * sizeof(MessageBuffer)));
  char* record = ArgumentRecordName(which, name);
  if (!list || !record) {
    free(list);
    free(record);
    return MemoryAllocationFailed;
  }
  bool own = false;
  Error error = Success;
  if (!buffer) {
    // Sizing pass: the data may be longer than the (empty) entries, and each entry reports its
    // item's whole length.
    for (uint32_t i = 0; i < n; i++) list[i] = {kBufferMayTruncate, 0, 0, 0};
    // Flags are or-ed in because with n = 1 the first entry is also the last and needs both.
    list[0].Flags |= kBufferReceiveAny;
    list[n - 1].Flags |= kBufferLast;
    error = ProcureResourceBuffers(list, record, ArgumentRecordPassword);
    if (error == Success) {
      size = 0;
      // An entry still of receive-any type marks the end of what arrived. Items of 5, 3 and 8
      // bytes give a size of 16.
      for (uint32_t i = 0; i < n && (list[i].Flags & kBufferTypeMask) != kBufferReceiveAny; i++)
        size += list[i].Transferred;
      // malloc(0) may answer null, which would pass for a lack of memory; hence at least one byte.
      buffer = static_cast<char*>(malloc(size ? size : 1));
      own = true;
      if (!buffer) error = MemoryAllocationFailed;
    }
  }
  if (error == Success) {
    // The whole buffer is offered through the first entry and the others start blank. After the
    // procure, each filled entry is expected to give its string's address and transferred length.
    list[0] = {kBufferReceiveAny, uint32_t(uintptr_t(buffer)), size, 0};
    for (uint32_t i = 1; i < n; i++) list[i] = {0, 0, 0, 0};
    list[n - 1].Flags |= kBufferLast;
    error = ProcureResourceBuffers(list, record, ArgumentRecordPassword);
  }
  if (error == Success) {
    // The record is deleted before its strings are checked, so a malformed one is used up as well
    // and does not meet the next start.
    DeleteResource(record, ArgumentRecordPassword);
    error = CollectReceivedStrings(list, n, buffer, size, strings, count);
    if (error != Success)
      StartupPrint(which == kRecordArguments
                       ? "arguments: a received string does not end within its length\n"
                       : "environment: a received string does not end within its length\n");
  }
  // On success the strings point into the buffer, so it must outlive this call. It is freed only
  // on failure, and only when it was allocated here.
  if (error != Success && own) free(buffer);
  free(list);
  free(record);
  return error;
}

Error ProcureArguments(const char* name, uint32_t* count, char** strings, char* buffer,
                       uint32_t size) {
  return ProcureStrings(kRecordArguments, name, count, strings, buffer, size);
}

Error ProcureEnvironment(const char* name, uint32_t* count, char** strings, char* buffer,
                         uint32_t size) {
  return ProcureStrings(kRecordEnvironment, name, count, strings, buffer, size);
}

FileOps* FileOpsForKind(int32_t kind) {
  switch (kind) {
    case kRecordKindConsole:
      return &NullConsoleFileOps;
    case kRecordKindSocket:
      return SocketKindFileOps;
    case kRecordKindHost:
      return &HostFileOps;
    default:
      return nullptr;
  }
}

const char* ImportedDirectory() { return DirectoryBuffer; }

Error ImportStandardDescriptors(const char* name, uint32_t* handle0, FileOps** ops0,
                                uint32_t* handle1, FileOps** ops1, uint32_t* handle2,
                                FileOps** ops2) {
  char* record = DescriptorRecordName(kRecordStandardDescriptors, name);
  if (!record) return MemoryAllocationFailed;
  // Cleared before the procure, so that a failed import or a record without a path leaves an empty
  // directory and not an earlier one.
  DirectoryBuffer[0] = 0;
  // The first three entries are descriptors 0 to 2, each with its handle in Address and its kind
  // in Length. The preset 0xffffffff reads as kind -1, for which FileOpsForKind answers null. The
  // last entry takes the object from which socket handles are handed over.
  MessageBuffer list[5] = {
      {kBufferValue, 0xffffffffu, 0xffffffffu, 0},
      {kBufferValue, 0xffffffffu, 0xffffffffu, 0},
      {kBufferValue, 0xffffffffu, 0xffffffffu, 0},
      {kBufferData, uint32_t(uintptr_t(DirectoryBuffer)), kRecordPathBytes, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0},
  };
  Error error = ProcureResourceBuffers(list, record, DescriptorRecordPassword);
  free(record);
  if (error != Success) return error;
  uint32_t handles[3] = {list[0].Address, list[1].Address, list[2].Address};
  int32_t kinds[3] = {int32_t(list[0].Length), int32_t(list[1].Length), int32_t(list[2].Length)};
  HandOverOp hand_over = HandOverOf(SocketKindFileOps);
  uint32_t k = 0;
  for (int32_t kind : kinds) k += kind == kRecordKindSocket;
  // The routine fills fresh in the order of the socket descriptors. With kinds 2, 1, 2, k is 2:
  // fresh[0] replaces handle 0, fresh[1] replaces handle 2, and handle 1 stays as received.
  if (hand_over && k > 0) {
    uint32_t fresh[3] = {0, 0, 0};
    CheckSuccess(Error(hand_over(0, list[4].Address, k, fresh)));
    for (uint32_t i = 0, next = 0; i < 3; i++)
      if (kinds[i] == kRecordKindSocket) handles[i] = fresh[next++];
  }
  *handle0 = handles[0];
  *handle1 = handles[1];
  *handle2 = handles[2];
  *ops0 = FileOpsForKind(kinds[0]);
  *ops1 = FileOpsForKind(kinds[1]);
  *ops2 = FileOpsForKind(kinds[2]);
  // The path came from the parent: used only when it ends within its buffer and what was sent.
  if (DirectoryBuffer[0] && !ReceivedPathUsable(DirectoryBuffer, kRecordPathBytes, list[3].Transferred)) {
    StartupPrint("descriptors: the working directory path does not end within its buffer\n");
    // Only the path is dropped; the descriptors already stored stay valid and the import still
    // answers Success.
    DirectoryBuffer[0] = 0;
  }
  // The result of chdir is not looked at, so ImportedDirectory reports the path received even when
  // changing to it failed.
  if (DirectoryBuffer[0] && chdir) chdir(DirectoryBuffer);
  return Success;
}

namespace {

struct KindTableEntry {
  int16_t Kind;
  uint32_t Handle;
  FileOps* Ops;
};

// Gives the handle and FileOps for an argument block's kind. The socket's 0 is a placeholder that
// InstallArgumentDescriptors replaces with a handed-over handle. On false, out is left unset.
bool KindOf(int16_t kind, KindTableEntry* out) {
  switch (kind) {
    case kArgumentKindConsole:
      *out = {kind, 0xffffdffdu, &NullConsoleFileOps};
      return true;
    case kArgumentKindSocket:
      *out = {kind, 0, SocketKindFileOps};
      return true;
    case kArgumentKindHostOutput:
      *out = {kind, 1, &HostFileOps};
      return true;
    case kArgumentKindHostInput:
      *out = {kind, 0, &HostFileOps};
      return true;
    case kArgumentKindHostError:
      *out = {kind, 2, &HostFileOps};
      return true;
    case kArgumentKindNull:
      *out = {kind, 0, &NullConsoleFileOps};
      return true;
    default:
      // Kinds 4 and 8 come from components no image links; other values are ignored.
      return false;
  }
}

}  // namespace

void InstallArgumentDescriptors(const ArgumentBlock* block) {
  // The descriptor functions may be absent from an image; without all three, nothing is installed.
  if (!block->DescriptorCount || !SetDescriptorHandle || !SetDescriptorFile || !ReserveDescriptor)
    return;
  const auto* entries = reinterpret_cast<const ArgumentDescriptor*>(uintptr_t(block->Descriptors));
  uint32_t sockets = 0;
  for (int32_t i = 0; i < block->DescriptorCount; i++)
    sockets += entries[i].Kind == kArgumentKindSocket;
  // No component of this system supplies the hand-over object of kind 2 in an argument block
  // (its record is never filled), so the hand-over runs with object 0 and may refuse.
  uint32_t* handles = nullptr;
  bool handed = false;
  HandOverOp hand_over = HandOverOf(SocketKindFileOps);
  if (sockets && hand_over) {
    handles = static_cast<uint32_t*>(calloc(sockets, sizeof(uint32_t)));
    // A failed allocation or a refusal leaves handed false, and the loop below then passes over
    // the socket entries while still installing the other kinds.
    handed = handles && hand_over(0, 0, sockets, handles) == 0;
  }
  uint32_t next = 0;
  for (int32_t i = 0; i < block->DescriptorCount; i++) {
    KindTableEntry kind;
    if (!KindOf(entries[i].Kind, &kind)) continue;
    int32_t d = entries[i].Descriptor;
    uint32_t handle = kind.Handle;
    if (kind.Kind == kArgumentKindSocket) {
      // This comes before the close, so a socket that was not handed over leaves its descriptor as
      // it was.
      if (!handed) continue;
      // next advances once per socket entry, in the order in which they were counted, so it stays
      // below sockets.
      handle = handles[next++];
    }
    // The descriptor is closed first to free its number for the reservation. A refused reservation
    // stops only a socket; other kinds are installed regardless.
    if (close) close(d);
    if (ReserveDescriptor(d) < 0 && kind.Kind == kArgumentKindSocket) continue;
    SetDescriptorHandle(d, handle);
    SetDescriptorFile(d, kind.Ops);
  }
  free(handles);
}
