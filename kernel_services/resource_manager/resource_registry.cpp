// The registry of published names.  A record is always on exactly one list: the free list or
// the chain of its name's bucket; its Next index links both.  Passwords are kept only as
// keyed digests.  The image's access rows say who may publish a name and who may procure it;
// a name reserved by KernelSpace is KernelSpace's to publish, and what KernelSpace publishes
// only KernelSpace (with the password) and the AddressSpaces its procurer rows name (without
// one) may procure.
#include "kernel_services/resource_manager/resource_registry.h"

#include <string.h>

#include <stdlib.h>

namespace {

constexpr char kNameField[] = "name=";
constexpr char kPasswordField[] = "passwd=";

bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; prefix++, text++)
    if (*text != *prefix) return false;
  return true;
}

bool SameName(const char* stored, const char* name, uint32_t length) {
  return strlen(stored) == length && memcmp(stored, name, length) == 0;
}

inline uint32_t TypeOf(const MessageBuffer& e) { return e.Flags & kBufferTypeMask; }
inline bool IsObjectEntry(const MessageBuffer& e) {
  return TypeOf(e) == kBufferObjectMoved || TypeOf(e) == kBufferObjectByHandle;
}
inline bool Unfilled(const MessageBuffer& e) {
  return TypeOf(e) == kBufferReceiveAny && e.Transferred == 0;
}

bool NoPassword(const uint8_t* digest) {
  uint8_t any = 0;
  for (uint32_t i = 0; i < kDigestBytes; i++) any |= digest[i];
  return any == 0;
}

void DigestOf(const ResourceRegistry* r, const ResourceFields& f, uint8_t* digest) {
  if (!f.Password) {
    memset(digest, 0, kDigestBytes);
    return;
  }
  KeyedDigest(r->DigestKey, sizeof r->DigestKey, f.Password, f.PasswordLength, digest);
}

// The entries a request brought, from entry 1 on: how many are taken.
uint32_t ReceivedEntryCount(const MessageBuffer* entries) {
  uint32_t n = 0;
  while (n < kMaximumCopiedEntries && !Unfilled(entries[n])) {
    n++;
    if (entries[n - 1].Flags & kBufferLast) break;
  }
  return n;
}

bool RowNames(const ResourceAccessRule& row, const ResourceRequester& q) {
  if (row.Who == kEveryVirtualSpace) return (q.Classes & kResourceSpaceVirtual) != 0;
  if (row.Who == kEveryModuleSpace) return (q.Classes & kResourceSpaceModule) != 0;
  return row.Who == q.Number;
}

// A name is kept for its publishers when KernelSpace reserved it or rows name publishers.
bool Reserved(const ResourceRegistry* r, const char* name, uint32_t length) {
  return NameIsReserved(r, name, length) || RuleExists(r, name, length, kResourcePublisher);
}

bool IsPublisher(const ResourceRegistry* r, const char* name, uint32_t length,
                 const ResourceRequester& q) {
  return (q.Number == kKernelSpaceRequester && NameIsReserved(r, name, length)) ||
         RuleNames(r, name, length, kResourcePublisher, q);
}

bool MayPublish(const ResourceRegistry* r, const ResourceFields& f, const ResourceRequester& q) {
  return !Reserved(r, f.Name, f.NameLength) || IsPublisher(r, f.Name, f.NameLength, q);
}

// Whether the requester may take the record at all, and whether it must give the password.
// KernelSpace's names go to the spaces their procurer rows name without one, and are removed by
// KernelSpace alone; a name with rows is procured by its publisher and the procurers the rows
// name, and removed only by the space that published it and its reserved publishers: a client
// allowed to procure a server's name must not be able to take it away from every other client.
// Everything else is the password's.
bool MayTake(const ResourceRegistry* r, const ResourceRecord& record, const ResourceFields& f,
             bool remove, const ResourceRequester& q, bool* password_needed) {
  *password_needed = true;
  const char* name = f.Name;
  uint32_t length = f.NameLength;
  bool own = q.Number == record.Owner;
  if (record.Owner == kKernelSpaceRequester && !own) {
    if (remove || !RuleNames(r, name, length, kResourceProcurer, q)) return false;
    *password_needed = false;
    return true;
  }
  if (own) return true;
  bool procurer = RuleNames(r, name, length, kResourceProcurer, q);
  if (!remove)
    return procurer || !RuleExists(r, name, length, kResourceProcurer);
  if (IsPublisher(r, name, length, q)) return true;
  return !RuleExists(r, name, length, kResourceProcurer) && !Reserved(r, name, length);
}

uint32_t* BlockHeader(const MessageBuffer& continuation) {
  return reinterpret_cast<uint32_t*>(uintptr_t(continuation.Address)) - 1;
}

}  // namespace

uint32_t ResourceNameHash(const char* name, uint32_t length) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; i++) {
    h = (h << 4) + uint8_t(name[i]);
    uint32_t g = h & 0xF0000000u;
    h ^= g >> 24;
    h ^= g;
  }
  return h & 0x7F;
}

ResourceVerb MatchResourceVerb(const char* text, const char** fields) {
  static const char* const kVerbs[] = {"procure ", "delete ", "register ", "reglink ",
                                       "procure-delete "};
  for (uint32_t v = 0; v < sizeof kVerbs / sizeof kVerbs[0]; v++)
    if (StartsWith(text, kVerbs[v])) {
      *fields = text + strlen(kVerbs[v]);
      return ResourceVerb(v);
    }
  *fields = text;
  return kVerbUnknown;
}

void ParseResourceFields(char* text, ResourceFields* f) {
  *f = ResourceFields{nullptr, 0, nullptr, 0};
  char* p = text;
  for (;;) {
    while (*p && IsFieldSeparator(*p)) p++;
    const char** value;
    uint32_t* length;
    if (StartsWith(p, kNameField)) {
      p += sizeof kNameField - 1;
      value = &f->Name;
      length = &f->NameLength;
    } else if (StartsWith(p, kPasswordField)) {
      p += sizeof kPasswordField - 1;
      value = &f->Password;
      length = &f->PasswordLength;
    } else {
      return;
    }
    // A backslash takes the character after it as it stands: that is how a name such as a
    // device's "vesk trace DMA device" keeps its blanks inside one field.  The value is
    // compacted in place (it only gets shorter).
    char* start = p;
    char* out = p;
    while (*p && !IsFieldSeparator(*p)) {
      if (*p == '\\' && p[1]) p++;
      *out++ = *p++;
    }
    // An empty value is no value: the field counts as missing, and a later one still counts.
    *value = out == start ? nullptr : start;
    *length = uint32_t(out - start);
  }
}

bool ResourceTextWellFormed(const char* text, uint32_t transferred, uint32_t capacity) {
  if (transferred == 0 || transferred > capacity) return false;
  const void* nul = memchr(text, 0, transferred);
  return nul && static_cast<const char*>(nul) == text + transferred - 1;
}

void InitializeRegistry(ResourceRegistry* r, const uint8_t* key, uint32_t key_length,
                        const ResourceAccessRule* rules, uint32_t rule_count,
                        void (*close_object)(Object)) {
  for (uint32_t i = 0; i < kResourceRecords; i++) {
    memset(&r->Records[i], 0, sizeof r->Records[i]);
    r->Records[i].Next = uint8_t(i + 1);
  }
  r->FreeHead = 0;
  for (uint8_t& b : r->Buckets) b = kNoRecord;
  r->CopiedBytes = 0;
  memset(r->DigestKey, 0, sizeof r->DigestKey);
  // The key is itself reduced to a digest, so that any length of key material serves.
  if (key && key_length) KeyedDigest(key, key_length, "resource-key", 12, r->DigestKey);
  r->Rules = rules;
  r->RuleCount = rules ? rule_count : 0;
  r->Reserved = nullptr;
  r->ReservedCount = 0;
  r->CloseObject = close_object;
}

Error ReserveName(ResourceRegistry* r, const char* name) {
  if (!name) return MustNotBeNULL;
  uint32_t length = strlen(name);
  if (length == 0) return ArgumentError;
  if (length > kMaximumNameLength) return LengthTooLarge;
  if (NameIsReserved(r, name, length)) return Success;
  char* copy = static_cast<char*>(malloc(length + 1));
  char** list = static_cast<char**>(realloc(r->Reserved, (r->ReservedCount + 1) * sizeof(char*)));
  if (!copy || !list) {
    free(copy);
    if (list) r->Reserved = list;
    return MemoryAllocationFailed;
  }
  memcpy(copy, name, length + 1);
  r->Reserved = list;
  r->Reserved[r->ReservedCount++] = copy;
  return Success;
}

bool NameIsReserved(const ResourceRegistry* r, const char* name, uint32_t length) {
  for (uint32_t i = 0; i < r->ReservedCount; i++)
    if (SameName(r->Reserved[i], name, length)) return true;
  return false;
}

bool RuleExists(const ResourceRegistry* r, const char* name, uint32_t length, uint32_t role) {
  for (uint32_t i = 0; i < r->RuleCount; i++) {
    const ResourceAccessRule& row = r->Rules[i];
    if (row.Role == role && row.Name && SameName(row.Name, name, length)) return true;
  }
  return false;
}

bool RuleNames(const ResourceRegistry* r, const char* name, uint32_t length, uint32_t role,
               const ResourceRequester& requester) {
  for (uint32_t i = 0; i < r->RuleCount; i++) {
    const ResourceAccessRule& row = r->Rules[i];
    if (row.Role == role && row.Name && RowNames(row, requester) && SameName(row.Name, name, length))
      return true;
  }
  return false;
}

ResourceRecord* FindResource(ResourceRegistry* r, const char* name, uint32_t length,
                             ResourceRecord** previous, uint32_t* bucket) {
  uint32_t b = ResourceNameHash(name, length);
  if (bucket) *bucket = b;
  ResourceRecord* before = nullptr;
  for (uint8_t i = r->Buckets[b]; i != kNoRecord; i = r->Records[i].Next) {
    ResourceRecord* record = &r->Records[i];
    if (SameName(record->Name, name, length)) {
      if (previous) *previous = before;
      return record;
    }
    before = record;
  }
  if (previous) *previous = nullptr;
  return nullptr;
}

bool RequestCarriesNothing(const MessageBuffer* entries) { return ReceivedEntryCount(entries) == 0; }

Error CopyRequestBuffers(ResourceRegistry* r, const MessageBuffer* entries, bool link,
                         MessageBuffer* stored, bool* copied) {
  *copied = false;
  uint32_t n = ReceivedEntryCount(entries);
  if (n == 0) return ArgumentError;
  if (n == 1 && TypeOf(entries[0]) != kBufferData) {
    *stored = entries[0];
    stored->Flags = (stored->Flags & kBufferTypeMask) | kBufferLast;
    if (link && TypeOf(*stored) == kBufferObjectMoved)
      stored->Flags = kBufferLast | kBufferObjectByHandle;
    stored->Transferred = 0;
    return Success;
  }
  // The data of every data entry, from the first one's start to the last one's end.
  uint32_t first = 0, end = 0;
  bool any = false;
  for (uint32_t i = 0; i < n; i++) {
    if (TypeOf(entries[i]) != kBufferData) continue;
    if (!any) first = entries[i].Address;
    end = entries[i].Address + entries[i].Length;
    any = true;
  }
  if (any && end < first) return ArgumentError;
  uint32_t data_bytes = any ? end - first : 0;
  uint32_t block_bytes = n * sizeof(MessageBuffer) + data_bytes;
  if (block_bytes + 4 > kCopyBudget - r->CopiedBytes) return MemoryAllocationFailed;
  auto* header = static_cast<uint32_t*>(malloc(block_bytes + 4));
  if (!header) return MemoryAllocationFailed;
  header[0] = block_bytes + 4;
  r->CopiedBytes += block_bytes + 4;
  auto* copy = reinterpret_cast<MessageBuffer*>(header + 1);
  uint8_t* data = reinterpret_cast<uint8_t*>(copy + n);
  if (data_bytes) memcpy(data, reinterpret_cast<const void*>(uintptr_t(first)), data_bytes);
  for (uint32_t i = 0; i < n; i++) {
    copy[i] = entries[i];
    uint32_t type = TypeOf(copy[i]);
    if (link && type == kBufferObjectMoved) type = kBufferObjectByHandle;
    copy[i].Flags = type;
    if (type == kBufferData) copy[i].Address = uint32_t(uintptr_t(data)) + (entries[i].Address - first);
    copy[i].Transferred = 0;
  }
  copy[n - 1].Flags |= kBufferLast;
  *stored = MessageBuffer{kBufferLast | kBufferContinuation, uint32_t(uintptr_t(copy)), 0, 0};
  *copied = true;
  return Success;
}

void FreeCopiedBlock(ResourceRegistry* r, MessageBuffer* stored) {
  if (TypeOf(*stored) != kBufferContinuation || !stored->Address) return;
  uint32_t* header = BlockHeader(*stored);
  r->CopiedBytes -= header[0];
  free(header);
  stored->Address = 0;
}

void CloseStoredObjects(ResourceRegistry* r, const MessageBuffer* stored) {
  if (TypeOf(*stored) != kBufferContinuation) {
    if (IsObjectEntry(*stored) && stored->Address && r->CloseObject) r->CloseObject(stored->Address);
    return;
  }
  const MessageBuffer* e = reinterpret_cast<const MessageBuffer*>(uintptr_t(stored->Address));
  for (;; e++) {
    if (IsObjectEntry(*e) && e->Address && r->CloseObject) r->CloseObject(e->Address);
    if (e->Flags & kBufferLast) break;
  }
}

void CloseReceivedObjects(ResourceRegistry* r, const MessageBuffer* entries) {
  uint32_t n = ReceivedEntryCount(entries);
  for (uint32_t i = 0; i < n; i++)
    if (IsObjectEntry(entries[i]) && entries[i].Transferred && entries[i].Address && r->CloseObject)
      r->CloseObject(entries[i].Address);
}

uint32_t TakeBackMovedObjects(ResourceRegistry* r, const MessageBuffer* entries,
                              MessageBuffer* back, uint32_t room) {
  uint32_t n = ReceivedEntryCount(entries), taken = 0;
  for (uint32_t i = 0; i < n; i++) {
    const MessageBuffer& e = entries[i];
    if (!IsObjectEntry(e) || !e.Transferred || !e.Address) continue;
    if (TypeOf(e) == kBufferObjectMoved && taken < room)
      back[taken++] = MessageBuffer{kBufferObjectMoved, e.Address, 0, 0};
    else if (r->CloseObject)
      r->CloseObject(e.Address);
  }
  if (taken) back[taken - 1].Flags |= kBufferLast;
  return taken;
}

Error RegisterResource(ResourceRegistry* r, const ResourceFields& f, const MessageBuffer& stored,
                       bool link, const ResourceRequester& requester) {
  if (!f.Name) return ArgumentError;
  if (f.NameLength > kMaximumNameLength || f.PasswordLength > kMaximumPasswordLength)
    return LengthTooLarge;
  uint32_t bucket = 0;
  if (FindResource(r, f.Name, f.NameLength, nullptr, &bucket)) return AlreadyRegistered;
  // A reserved name answers as a registered one: its publisher may not have come yet.
  if (!MayPublish(r, f, requester)) return AlreadyRegistered;
  if (r->FreeHead == kNoRecord) return MaximumNumberOfResourcesExceeded;
  ResourceRecord* record = &r->Records[r->FreeHead];
  r->FreeHead = record->Next;
  memcpy(record->Name, f.Name, f.NameLength);
  record->Name[f.NameLength] = 0;
  DigestOf(r, f, record->Password);
  record->Object = stored;
  record->IsLink = link ? 1 : 0;
  record->Owner = requester.Number;
  record->Next = r->Buckets[bucket];
  r->Buckets[bucket] = uint8_t(record - r->Records);
  return Success;
}

Error TakeResource(ResourceRegistry* r, const ResourceFields& f, bool remove_link,
                   const ResourceRequester& requester, ResourceRecord** out, bool* removed) {
  *out = nullptr;
  *removed = false;
  if (!f.Name) return ArgumentError;
  ResourceRecord* previous = nullptr;
  uint32_t bucket = 0;
  ResourceRecord* record = FindResource(r, f.Name, f.NameLength, &previous, &bucket);
  if (!record) return ResourceNotAvailable;
  bool password_needed = true;
  if (!MayTake(r, *record, f, remove_link, requester, &password_needed))
    return ResourceNotAvailable;
  if (password_needed && !NoPassword(record->Password)) {
    uint8_t digest[kDigestBytes];
    DigestOf(r, f, digest);
    if (!f.Password || !DigestsEqual(digest, record->Password)) return ResourceNotAvailable;
  }
  *out = record;
  if (record->IsLink && !remove_link) return Success;
  uint8_t index = uint8_t(record - r->Records);
  if (previous)
    previous->Next = record->Next;
  else
    r->Buckets[bucket] = record->Next;
  record->Next = r->FreeHead;
  r->FreeHead = index;
  *removed = true;
  return Success;
}

Error RestoreResource(ResourceRegistry* r, ResourceRecord* record) {
  uint8_t index = uint8_t(record - r->Records);
  if (r->FreeHead != index) return Failure;
  uint32_t bucket = ResourceNameHash(record->Name, strlen(record->Name));
  r->FreeHead = record->Next;
  record->Next = r->Buckets[bucket];
  r->Buckets[bucket] = index;
  return Success;
}

uint32_t FreeRecordCount(const ResourceRegistry* r) {
  uint32_t n = 0;
  for (uint8_t i = r->FreeHead; i != kNoRecord; i = r->Records[i].Next) n++;
  return n;
}
