// The format service of a KLFS2 device: requests of 32 bytes on the Connection published as
// "KLFSFormat<n>", served by the instance's IO task between block requests.  Queries and the
// lock-run request are answered with a 64-byte reply; the others answer with the log lines of
// their work (sent to the client in pieces) and an end message.  Fields are big-endian.
#include <string.h>

#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/service_hooks.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_keys.h"
#include "storage/klfs2/klfs_blockset.h"
#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_storage.h"
#include "storage/klfs2/klfs_trace.h"
#include "storage/klfs2_device/klfs_device.h"

namespace {

constexpr uint32_t kFormatWord = 2;
// The longest piece of a log line in one message (a NUL follows it in the 64 bytes).
constexpr uint32_t kLogPiece = kKlfsFormatReplyBytes - 1;
// A receive that keeps completing without a request (its Connection broken) is given up after
// this many in a row, rather than re-armed for ever at the IO task's expense.
constexpr uint32_t kFormatFailureLimit = 16;

enum : uint32_t {
  kQuery = 0,
  kClearCandidates = 1,
  kAddCandidate = 2,
  kFormat = 3,
  kEraseOthers = 4,
  kListCandidates = 5,
  kLockRun = 6,
};

// Which device's client receives the log lines of the calling task (0: none).
TaskKey* LogDeviceKey;

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

uint32_t Get32(const uint8_t* p) { return uint32_t(Get64(p) >> 32); }

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

uint32_t AddressOf(const void* p) { return uint32_t(uintptr_t(p)); }

void ArmReceive(KlfsDevice* d) {
  d->FormatList[0] = {kBufferData | kBufferLast, AddressOf(d->FormatRequest),
                      kKlfsFormatRequestBytes, 0};
  AsynchronousReceive(d->FormatActivity, d->FormatConnection, AddressOf(d->FormatList));
}

// Answers the request the activity holds with the reply buffer; the receive is armed again
// once the reply has gone (the next completion).
void Reply(KlfsDevice* d) {
  d->FormatList[0] = {kBufferData | kBufferLast, AddressOf(d->FormatReply),
                      kKlfsFormatReplyBytes, 0};
  if (SetActivityBuffers(d->FormatActivity, AddressOf(d->FormatList)) == Success &&
      ResumeActivity(d->FormatActivity) == Success) {
    d->ReplyInProgress = 1;
    return;
  }
  ArmReceive(d);
}

// One 64-byte message to the client: text (at most kLogPiece bytes) and a NUL.
void SendMessage(KlfsDevice* d, const char* text, uint32_t length, uint8_t second = 0) {
  uint8_t message[kKlfsFormatReplyBytes];
  memset(message, 0, sizeof message);
  memcpy(message, text, length);
  if (length == 0) message[1] = second;
  SendDataBuffer(d->FormatConnection, AddressOf(message), sizeof message);
}

// The end of a request's log: an empty text, byte 1 the format's outcome.
void SendEnd(KlfsDevice* d, bool formatted) { SendMessage(d, "", 0, formatted ? 1 : 0); }

void ForwardTo(KlfsDevice* d, bool on) {
  if (LogDeviceKey) SetTaskKey(LogDeviceKey, on ? AddressOf(d) : 0);
  d->Forwarding = on ? 1 : 0;
}

// The device answers Failure to block requests from here until an image is opened again.
void TakeImageAway(KlfsDevice* d) {
  KlfsImage* im = d->Image;
  d->Image = nullptr;
  if (im) klfs_close(im);
}

// A request that found no usable flash leaves the flash as it was; whatever image it still
// holds is the device's again, so that a refused format does not take the store away.
void OpenAgainIfAbsent(KlfsDevice* d) {
  if (!d->Image) KlfsOpenImage(d);
}

BlockSet* Candidates(KlfsDevice* d) {
  if (!d->Candidates && d->Storage && d->Storage->total_sectors)
    d->Candidates = blockset_create(0, 1, d->Storage->total_sectors - 1);
  return d->Candidates;
}

void DropCandidates(KlfsDevice* d) {
  if (d->Candidates) blockset_destroy(d->Candidates);
  d->Candidates = nullptr;
}

void Query(KlfsDevice* d) {
  TakeImageAway(d);
  KlfsStorage* s = d->Storage;
  uint8_t* r = d->FormatReply;
  memset(r, 0, kKlfsFormatReplyBytes);
  uint64_t sectors = s->total_sectors, data = 0, spare = 0;
  for (uint64_t k = 0; k < sectors; k++) {
    uint64_t pages = storage_pages_per_sector(s, k);
    data += storage_page_data_size(s, k) * pages;
    spare += storage_page_spare_size(s, k) * pages;
  }
  Put64(r + 0, sectors);
  Put64(r + 8, data);
  Put64(r + 16, spare);
  Put64(r + 24, storage_extra_info(s));
  KlfsImage* im = klfs_open(s);
  Put32(r + 32, im ? 1 : 0);
  BlockSet* set = Candidates(d);
  if (set) blockset_clear(set);
  bool from_image = im && Get32(d->FormatRequest + 8) == 0;
  if (set && from_image) {
    for (uint64_t k = 0; blockset_next(im->bad_sectors, &k); k++) blockset_insert(set, k);
  } else if (set) {
    for (uint64_t k = 0; k < sectors; k++)
      if (storage_is_factory_bad(s, k)) blockset_insert(set, k);
  }
  Put64(r + 40, set ? blockset_count(set) : 0);
  if (im) {
    Put64(r + 48, im->spare_slots);
    Put64(r + 56, im->spare_clusters);
    klfs_close(im);
  }
  Reply(d);
}

void Format(KlfsDevice* d) {
  const uint8_t* q = d->FormatRequest;
  ForwardTo(d, true);
  TakeImageAway(d);
  BlockSet* bad = Get32(q + 24) != 0 ? nullptr : d->Candidates;
  bool formatted = klfs_format(d->Storage, Get64(q + 8), Get64(q + 16), bad) == 0;
  DropCandidates(d);
  if (formatted && !KlfsOpenImage(d)) {
    klfs_log_print("Error: Could not open KLFS image after format\n");
    formatted = false;
  }
  OpenAgainIfAbsent(d);
  ForwardTo(d, false);
  SendEnd(d, formatted);
}

void EraseOthers(KlfsDevice* d) {
  KlfsStorage* s = d->Storage;
  ForwardTo(d, true);
  TakeImageAway(d);
  for (uint64_t k = 0; k < s->total_sectors; k++) {
    if (d->Candidates && blockset_contains(d->Candidates, k)) continue;
    if (storage_is_locked(s, k)) storage_unlock(s, k);
    if (storage_erase(s, k) != 0) klfs_log_print("Error: Could not erase block %llu\n", k);
  }
  DropCandidates(d);
  OpenAgainIfAbsent(d);
  ForwardTo(d, false);
  SendEnd(d, false);
}

void ListCandidates(KlfsDevice* d) {
  ForwardTo(d, true);
  uint32_t listed = 0;
  if (d->Candidates)
    for (uint64_t k = 0; blockset_next(d->Candidates, &k); k++) {
      klfs_log_print("%llu, ", k);
      if (++listed % 8 == 0) klfs_log_print("\n");
    }
  klfs_log_print("\n");
  OpenAgainIfAbsent(d);
  ForwardTo(d, false);
  SendEnd(d, false);
}

void LockRun(KlfsDevice* d) {
  KlfsStorage* s = d->Storage;
  uint64_t first = Get64(d->FormatRequest + 8), count = 0;
  uint32_t state = 1;
  if (first < s->total_sectors) {
    state = storage_is_locked(s, first) ? 1 : 0;
    for (uint64_t k = first; k < s->total_sectors; k++, count++)
      if ((storage_is_locked(s, k) ? 1u : 0u) != state) break;
  }
  memset(d->FormatReply, 0, kKlfsFormatReplyBytes);
  Put64(d->FormatReply, count);
  Put32(d->FormatReply + 8, state);
  Reply(d);
}

}  // namespace

void KlfsCreateFormatConnection(KlfsDevice* d) {
  d->FormatConnection = 0;
  Object server = 0, client = 0;
  if (CreateConnection(KernelSpaceObject, 0, 0, &server, &client) != Success) {
    KernelPrintf("KLFS2: Unable to create format connection.  Formatting is disabled.\n");
    return;
  }
  char name[24];
  KlfsNameWithNumber(name, "KLFSFormat", d->Instance);
  // Published as KernelSpace's: the image's access rows name the AddressSpaces that may take it.
  const char* password = BSP_GetSystemPassword ? BSP_GetSystemPassword() : nullptr;
  Object link = 0;
  bool registered = RegisterResourceLink && password && *password &&
                    CreateLink(KernelSpaceObject, client, &link) == Success &&
                    RegisterResourceLink(link, name, password) == Success;
  if (!registered) {
    if (link) CloseObject(link);
    CloseObject(server);
    CloseObject(client);
    KernelPrintf("KLFS2: Unable to register format connection.  Formatting is disabled.\n");
    return;
  }
  d->FormatConnection = server;
  d->FormatClientEnd = client;
}

bool KlfsCreateFormatActivity(KlfsDevice* d) {
  if (!d->FormatConnection) return true;
  if (CreateActivity(d->Task, kKlfsFormatActivityPriority, 0, kFormatWord, &d->FormatActivity) !=
      Success) {
    d->FormatActivity = 0;
    KernelPrintf("KLFS2: Unable to create format activity.\n");
    return false;
  }
  return true;
}

void KlfsArmFormatReceive(KlfsDevice* d) {
  if (d->FormatConnection && d->FormatActivity) ArmReceive(d);
}

bool KlfsStartLogForwarding() {
  if (!LogDeviceKey && AllocateTaskKey(&LogDeviceKey, nullptr) != Success) {
    LogDeviceKey = nullptr;
    return false;
  }
  klfs_set_log_forward(klfs_format_log_forward);
  return true;
}

int klfs_format_log_forward(const char* text) {
  uint32_t word = 0;
  if (!LogDeviceKey || GetTaskKey(LogDeviceKey, &word) != Success || word == 0) return 0;
  KlfsDevice* d = reinterpret_cast<KlfsDevice*>(uintptr_t(word));
  if (!d->Forwarding || !d->FormatConnection) return 0;
  uint32_t length = uint32_t(strlen(text));
  // An empty text would read as the end message: nothing to send.
  for (uint32_t at = 0; at < length; at += kLogPiece) {
    uint32_t piece = length - at < kLogPiece ? length - at : kLogPiece;
    SendMessage(d, text + at, piece);
  }
  return 1;
}

void klfs_format_service(KlfsDevice* d, uint32_t status) {
  if (Error(status) != WaitingForAReply && Error(status) != Success) {
    if (++d->FormatFailures >= kFormatFailureLimit) {
      KernelPrintf("KLFS2: Format connection failed.  Formatting is disabled.\n");
      return;
    }
    ArmReceive(d);
    return;
  }
  d->FormatFailures = 0;
  if (d->ReplyInProgress) {
    d->ReplyInProgress = 0;
    ArmReceive(d);
    return;
  }
  uint32_t code = Get32(d->FormatRequest);
  bool reply_wanted = Error(status) == WaitingForAReply;
  if (code > kLockRun || !d->Storage) {
    ArmReceive(d);
    return;
  }
  switch (code) {
    case kQuery:
      if (reply_wanted) return Query(d);
      break;
    case kLockRun:
      if (reply_wanted) return LockRun(d);
      break;
    case kClearCandidates:
      if (d->Candidates) blockset_clear(d->Candidates);
      break;
    case kAddCandidate: {
      uint64_t sector = Get64(d->FormatRequest + 8);
      if (sector < d->Storage->total_sectors && Candidates(d)) blockset_insert(d->Candidates, sector);
      break;
    }
    case kFormat: Format(d); break;
    case kEraseOthers: EraseOthers(d); break;
    case kListCandidates: ListCandidates(d); break;
  }
  ArmReceive(d);
}
