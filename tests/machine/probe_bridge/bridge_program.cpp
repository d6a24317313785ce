// The test bridge: an AddressSpace of the test image that carries the board's frame channel
// (the control socket's "frame" and "recv") to the servers' connections.  Each frame from the
// host is one operation, carried out here as an ordinary client of this space would: procure a
// name, call a held connection with a MessageBuffer list given entry by entry, wait on a held
// object, close one, read bytes of this space, take a MemoryRegion from the memory pool,
// register or delete a name.  The bridge knows no request code of any server: the host says
// every entry of every list.
//
// Frames are little-endian 32-bit words (the board's own order; only the test reads them).
//   request: op, then the op's words;  reply: op, status, then the op's answer
// An answer longer than one frame (a reply near 4000 bytes with its entries) goes out in
// pieces: each frame is the op word, with bit 31 set while more pieces follow, and the next
// bytes of the answer; the host joins them.
//   1 procure   name, password (texts with their NUL)        -> handle
//   2 call      handle, count, count entries {flags, first, second, bytes, data padded to 4}
//               -> count, count entries {flags, address, length, transferred, bytes, data}
//               A data entry's first word is replaced by the address of its bytes here; a
//               receive-any entry with first and second 0 takes the bridge's reply buffer.
//               The answer's data is what a data entry behind the request's last entry holds.
//   3 wait      handle, milliseconds (of the board's clock)  -> nothing
//   4 close     handle                                       -> nothing
//   5 read      address, length                              -> the bytes
//   6 region    size (a MemoryRegion from the pool)           -> handle, first address
//   7 register  handle, name, password                       -> nothing
//   8 delete    name, password                               -> nothing
//   9 semaphore (a counting semaphore at 0)                  -> handle
//  10 release   handle                                       -> nothing
//  11 pair      (a Connection pair of this space)            -> kept end, end to hand out
//  12 accept    handle, status, item                         -> the call's entries as for 2
//               Waits for a call on a kept end and answers it with the status and, when the
//               item word is not 0xFFFFFFFF, one 4-byte data item holding it.
// An operation the bridge does not know, or a frame too short for its words, answers 133.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/messages/message_buffers.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"
#include "oslib/time/waiting.h"

namespace {

constexpr Object kChannel = 10;  // the frame channel, an IODevice of this space's boot table
constexpr uint32_t kWaitingRegister = 0;
constexpr uint32_t kFrameLimit = 4096;
// An answer holds every entry of a list and the bytes of a whole reply buffer (a call's, or an
// accepted call's): more than one frame, never more than four.
constexpr uint32_t kAnswerLimit = 4 * kFrameLimit;
constexpr uint32_t kMorePieces = 0x80000000u;
constexpr uint32_t kEntries = 32;
constexpr int32_t kArgumentError = 133;

alignas(8) uint8_t frame_in[kFrameLimit];
alignas(8) uint8_t frame_out[kAnswerLimit];
alignas(8) uint8_t piece_out[kFrameLimit];
alignas(8) uint8_t request_data[kFrameLimit];
alignas(8) uint8_t reply_buffer[kFrameLimit];
MessageBuffer list[kEntries];
alignas(8) uint8_t accepted[kFrameLimit];
MessageBuffer accept_list[16];
uint32_t accept_item;
Object accept_activity;

Error receive_frame(uint32_t* length) {
  uint32_t waiting = 0;
  for (;;) {
    Error e = ReadIODeviceRegister(kChannel, kWaitingRegister, &waiting);
    if (e != Success) return e;
    if (waiting) break;
    // A signal may be left from a frame already taken: the register is asked again.
    e = Error(SynchronousReceive(kChannel, nullptr));
    if (e != Success) return e;
  }
  if (waiting > sizeof frame_in) return IllegalLength;
  MessageBuffer piece[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(frame_in)), waiting, 0}};
  Error e = ReadIODevice(kChannel, 0, 0, uint32_t(uintptr_t(piece)));
  if (e == Success) *length = waiting;
  return e;
}

Error send_frame(uint32_t length) {
  MessageBuffer piece[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(piece_out)), length, 0}};
  return WriteIODevice(kChannel, 0, 0, uint32_t(uintptr_t(piece)));
}

// The answer in frame_out, in as many frames as it takes.
void send_answer(uint32_t length) {
  uint32_t op = 0;
  memcpy(&op, frame_out, 4);
  uint32_t at = 4;
  do {
    uint32_t n = length - at < kFrameLimit - 4 ? length - at : kFrameLimit - 4;
    uint32_t head = op | (at + n < length ? kMorePieces : 0);
    memcpy(piece_out, &head, 4);
    memcpy(piece_out + 4, frame_out + at, n);
    // A full queue to the host is the test's doing (it stopped taking answers): tried again.
    while (send_frame(4 + n) == ResourceNotAvailable) {
      Time t = {0, 0x01000000};
      Sleep(&t);
    }
    at += n;
  } while (at < length);
}

// Reading a request frame: words and texts in order; any read past its end marks it bad.
struct reader {
  const uint8_t* at;
  const uint8_t* end;
  bool bad = false;
  uint32_t word() {
    uint32_t w = 0;
    if (end - at < 4) {
      bad = true;
      return 0;
    }
    memcpy(&w, at, 4);
    at += 4;
    return w;
  }
  // A text with its NUL inside the frame; an empty one reads as null (no password).
  const char* text() {
    const void* nul = memchr(at, 0, size_t(end - at));
    if (!nul) {
      bad = true;
      return nullptr;
    }
    const char* t = reinterpret_cast<const char*>(at);
    at = static_cast<const uint8_t*>(nul) + 1;
    return *t ? t : nullptr;
  }
  const uint8_t* bytes(uint32_t n) {
    uint32_t padded = (n + 3) & ~3u;
    if (n > kFrameLimit || uint32_t(end - at) < padded) {
      bad = true;
      return nullptr;
    }
    const uint8_t* b = at;
    at += padded;
    return b;
  }
};

struct writer {
  uint32_t length = 0;
  bool word(uint32_t w) {
    if (length + 4 > sizeof frame_out) return false;
    memcpy(frame_out + length, &w, 4);
    length += 4;
    return true;
  }
  bool bytes(const void* b, uint32_t n) {
    uint32_t padded = (n + 3) & ~3u;
    if (length + padded > sizeof frame_out) return false;
    memset(frame_out + length, 0, padded);
    memcpy(frame_out + length, b, n);
    length += padded;
    return true;
  }
};

// The entries of a list as the host reads them: flags, address, length, transferred, and the
// bytes of each data entry from `from` on that lie in `buffer`.
void write_entries(writer& w, const MessageBuffer* entries, uint32_t count, uint32_t from,
                   const uint8_t* buffer, uint32_t size) {
  w.word(count);
  for (uint32_t i = 0; i < count; i++) {
    const MessageBuffer& m = entries[i];
    uint32_t n = 0;
    if (i >= from && (m.Flags & kBufferTypeMask) == kBufferData) {
      n = m.Transferred < m.Length ? m.Transferred : m.Length;
      uint32_t first = uint32_t(uintptr_t(buffer));
      if (!(m.Address >= first && n <= size && m.Address - first <= size - n)) n = 0;
    }
    w.word(m.Flags);
    w.word(m.Address);
    w.word(m.Length);
    w.word(m.Transferred);
    // What does not fit the answer is left out; the host sees fewer bytes than transferred.
    uint32_t room = w.length + 4 <= sizeof frame_out ? sizeof frame_out - w.length - 4 : 0;
    if (n + 3 > room) n = room > 3 ? (room - 3) & ~3u : 0;
    w.word(n);
    w.bytes(reinterpret_cast<const void*>(uintptr_t(m.Address)), n);
  }
}

int32_t call(reader& r, writer& w) {
  Object connection = r.word();
  uint32_t count = r.word();
  if (r.bad || count == 0 || count > kEntries) return kArgumentError;
  uint32_t staged = 0;
  uint32_t last_input = count;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t flags = r.word(), first = r.word(), second = r.word(), n = r.word();
    const uint8_t* data = r.bytes(n);
    if (r.bad) return kArgumentError;
    if ((flags & kBufferTypeMask) == kBufferData && n) {
      if (n > sizeof request_data - staged) return kArgumentError;
      memcpy(request_data + staged, data, n);
      first = uint32_t(uintptr_t(request_data + staged));
      staged += (n + 7) & ~7u;
    } else if ((flags & kBufferTypeMask) == kBufferReceiveAny && first == 0 && second == 0) {
      first = uint32_t(uintptr_t(reply_buffer));
      second = sizeof reply_buffer;
    }
    if ((flags & kBufferLastInput) && last_input == count) last_input = i;
    list[i] = MessageBuffer{flags, first, second, 0};
  }
  memset(reply_buffer, 0, sizeof reply_buffer);
  int32_t e = SynchronousSend(connection, list);
  write_entries(w, list, count, last_input + 1, reply_buffer, sizeof reply_buffer);
  return e;
}

// One call received on a kept end and answered at once.
int32_t accept(reader& r, writer& w) {
  Object end = r.word();
  uint32_t status = r.word(), item = r.word();
  if (r.bad) return kArgumentError;
  if (!accept_activity) {
    Error e = CreateActivity(CurrentTask(), 127, 0, 0, &accept_activity);
    if (e != Success) return e;
  }
  constexpr uint32_t count = sizeof accept_list / sizeof accept_list[0];
  PrepareReceiveBuffers(accept_list, count, accepted, sizeof accepted);
  Error e = AsynchronousReceive(accept_activity, end, uint32_t(uintptr_t(accept_list)));
  uint32_t user = 0, done = 0;
  if (e == Success) e = WaitForActivity(&user, &done);
  if (e == Success && done != uint32_t(WaitingForAReply)) e = Error(done);
  if (e != Success) return e;
  // The reply goes behind the request: the first entry the transfer left as it was prepared.
  uint32_t at = 1;
  while (at < count && !((accept_list[at].Flags & kBufferTypeMask) == kBufferReceiveAny &&
                         accept_list[at].Transferred == 0))
    at++;
  write_entries(w, accept_list, at, 0, accepted, sizeof accepted);
  if (at + 1 < count) {
    accept_item = item;
    bool with_item = item != 0xFFFFFFFFu;
    accept_list[at] = {kBufferValue | (with_item ? 0 : kBufferLast), status, 0, 0};
    if (with_item)
      accept_list[at + 1] = {kBufferData | kBufferLast, uint32_t(uintptr_t(&accept_item)), 4, 0};
  }
  e = ResumeActivity(accept_activity);
  if (e == Success) e = WaitForActivity(&user, &done);
  return e == Success ? int32_t(done) : e;
}

int32_t perform(uint32_t length, writer& w) {
  reader r{frame_in, frame_in + length};
  uint32_t op = r.word();
  w.word(op);
  w.word(0);  // the status, written below
  int32_t status = kArgumentError;
  switch (op) {
    case 1: {
      const char* name = r.text();
      const char* password = r.text();
      if (r.bad || !name) break;
      Object object = 0;
      status = ProcureResource(&object, name, password);
      w.word(object);
      break;
    }
    case 2:
      status = call(r, w);
      break;
    case 3: {
      Object object = r.word();
      uint32_t ms = r.word();
      if (r.bad) break;
      Time t = {int32_t(ms / 1000), uint32_t((uint64_t(ms % 1000) << 32) / 1000)};
      status = ReceiveWithTimeout(object, nullptr, &t);
      break;
    }
    case 4: {
      Object object = r.word();
      if (!r.bad) status = CloseObject(object);
      break;
    }
    case 5: {
      uint32_t address = r.word(), n = r.word();
      if (r.bad || n > sizeof frame_out - 8) break;
      status = 0;
      w.bytes(reinterpret_cast<const void*>(uintptr_t(address)), n);
      break;
    }
    case 6: {
      uint32_t size = r.word();
      if (r.bad) break;
      Object region = 0;
      uint32_t first = 0, last = 0;
      status = AllocateFromMemoryPool(LibraryMemoryPool, size, &region);
      if (status == Success) status = GetMemoryRegionAddresses(region, &first, &last);
      w.word(region);
      w.word(first);
      break;
    }
    case 7: {
      Object object = r.word();
      const char* name = r.text();
      const char* password = r.text();
      if (r.bad || !name) break;
      status = RegisterResourceLink(object, name, password);
      break;
    }
    case 8: {
      const char* name = r.text();
      const char* password = r.text();
      if (r.bad || !name) break;
      status = DeleteResource(name, password);
      break;
    }
    case 9: {
      Object semaphore = 0;
      status = CreateCountingSemaphore(0, &semaphore);
      w.word(semaphore);
      break;
    }
    case 10: {
      Object semaphore = r.word();
      if (!r.bad) status = ReleaseSemaphore(semaphore);
      break;
    }
    case 11: {
      Object kept = 0, given = 0;
      status = CreateOwnConnection(&kept, &given);
      w.word(kept);
      w.word(given);
      break;
    }
    case 12:
      status = accept(r, w);
      break;
    default:
      break;
  }
  memcpy(frame_out + 4, &status, 4);
  return status;
}

}  // namespace

int main() {
  WriteConsoleString("bridge: ready\n");
  for (;;) {
    uint32_t length = 0;
    Error e = receive_frame(&length);
    if (e != Success) {
      WriteConsoleString("bridge: the frame channel failed\n");
      return 1;
    }
    writer w;
    perform(length, w);
    send_answer(w.length);
  }
}
