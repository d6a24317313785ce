// One TRFS call as one synchronous send of six buffers.
#include "storage/fsclient/trfs_call.h"

#include <string.h>

#include "oslib/calls/library_calls.h"

// Encodes the call into a header on the stack, sends it with the paths and data, and decodes the
// reply. A failed send shows in status, the server's own answer in value and error, so status must
// be tested first.
TrfsCallResult trfs_call_send(Object connection, const TrfsCall& c) {
  TrfsCallResult r = {0, -1, 0, 0};
  TrfsRequestHeader h = {};
  h.code = c.code;
  // The default length counts the NUL, so "/a" gives 3; a null path gives 0.
  uint32_t p1 = c.path1 ? (c.path1Bytes ? c.path1Bytes : uint32_t(strlen(c.path1)) + 1) : 0;
  uint32_t p2 = c.path2 ? uint32_t(strlen(c.path2)) + 1 : 0;
  // A first path wins over the handle, which is then not sent.
  trfs_object_ref_fill(&h.ref1, c.path1 ? TRFS_NO_HANDLE : c.handle, uint32_t(uintptr_t(c.path1)));
  trfs_object_ref_fill(&h.ref2, TRFS_NO_HANDLE, uint32_t(uintptr_t(c.path2)));
  h.offsetHigh = uint32_t(c.offset >> 32);
  h.offsetLow = uint32_t(c.offset);
  h.argument = c.argument;
  h.entrySize = c.entrySize;
  h.path1Length = p1;
  h.path2Length = p2;
  h.dataLength = c.outBytes ? c.outBytes : c.room;
  uint8_t header[TRFS_HEADER_SIZE];
  trfs_request_header_store(&h, header);
  uint8_t reply[TRFS_REPLY_SIZE] = {};
  // inBytes changes only the buffer offered here; the header still asks for c.room.
  uint32_t room = c.inBytes ? c.inBytes : c.room;
  MessageBuffer list[6] = {
      {kBufferData, uint32_t(uintptr_t(header)), c.headerBytes ? c.headerBytes : TRFS_HEADER_SIZE, 0},
      {kBufferData, uint32_t(uintptr_t(c.path1)), p1, 0},
      {kBufferData, uint32_t(uintptr_t(c.path2)), p2, 0},
      {kBufferData | kBufferLastInput, uint32_t(uintptr_t(c.out)), c.outBytes, 0},
      {kBufferData, uint32_t(uintptr_t(reply)), sizeof reply, 0},
      {kBufferData | kBufferMayTruncate | kBufferLast, uint32_t(uintptr_t(c.in)), room, 0}};
  r.status = SynchronousSend(connection, list);
  if (r.status != 0) return r;
  TrfsReply rep;
  trfs_reply_load(&rep, reply);
  r.value = rep.result;
  r.error = rep.error;
  // Capped at the room: 100 transferred into 64 reports 64.
  r.length = list[5].Transferred < room ? list[5].Transferred : room;
  return r;
}
