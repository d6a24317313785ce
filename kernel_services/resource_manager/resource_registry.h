// The Resource Manager's registry: the records of published names, their hash chains, the
// request text's fields and the rules of who may publish, procure and delete what.  It makes
// no kernel call of its own: objects are closed through the hook the server gives it.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel_services/resource_manager/password_digest.h"

constexpr uint32_t kResourceRecords = 100;
constexpr uint32_t kResourceBuckets = 128;
constexpr uint8_t kNoRecord = 100;
constexpr uint32_t kMaximumNameLength = 255;
constexpr uint32_t kMaximumPasswordLength = 31;
constexpr uint32_t kCopyBudget = 16384;
constexpr uint32_t kMaximumCopiedEntries = 10;
// The requester number of KernelSpace.
constexpr uint32_t kKernelSpaceRequester = 0;

// Who asks: the AddressSpace number its connection was made for (0 KernelSpace) and the
// classes of that AddressSpace, which access rows can name as a whole.
enum ResourceSpaceClass : uint32_t {
  kResourceSpaceVirtual = 1,  // a virtual AddressSpace
  kResourceSpaceModule = 2,   // made by the loader for a program module
};
struct ResourceRequester {
  uint32_t Number;
  uint32_t Classes;
};

// One row of the image's access rules.  A name with publisher rows can be registered only by
// the AddressSpaces they name; a name with procurer rows can be procured only by the
// AddressSpace that published it and those the rows name.  Who is an AddressSpace number (0 is
// KernelSpace) or one of the two classes below.
enum ResourceAccessRole : uint32_t { kResourcePublisher = 1, kResourceProcurer = 2 };
constexpr uint32_t kEveryVirtualSpace = 0xFFFFFFFFu;
constexpr uint32_t kEveryModuleSpace = 0xFFFFFFFEu;
struct ResourceAccessRule {
  const char* Name;
  uint32_t Role;  // a ResourceAccessRole
  uint32_t Who;
};
static_assert(sizeof(ResourceAccessRule) == 12, "rows are laid end to end by the linker");

struct ResourceRecord {
  char Name[256];
  uint8_t Password[kDigestBytes];  // keyed digest of the password; all zero: none
  MessageBuffer Object;            // the entry itself, or a continuation to a copied block
  uint32_t IsLink;
  uint8_t Next;
  uint32_t Owner;                  // the AddressSpace number that published it
};

enum ResourceVerb : uint32_t { kVerbProcure, kVerbDelete, kVerbRegister, kVerbReglink,
                               kVerbProcureDelete, kVerbUnknown };

struct ResourceFields {
  const char* Name;  // null: no name (or an empty one)
  uint32_t NameLength;
  const char* Password;  // null: none
  uint32_t PasswordLength;
};

struct ResourceRegistry {
  ResourceRecord Records[kResourceRecords];
  uint8_t FreeHead;
  uint8_t Buckets[kResourceBuckets];
  uint32_t CopiedBytes;
  uint8_t DigestKey[32];
  const ResourceAccessRule* Rules;
  uint32_t RuleCount;
  char** Reserved;  // names kept for KernelSpace
  uint32_t ReservedCount;
  void (*CloseObject)(Object object);
};

uint32_t ResourceNameHash(const char* name, uint32_t length);
// The verb at the start of the text and where its fields begin.
ResourceVerb MatchResourceVerb(const char* text, const char** fields);
// The name and password fields; a backslash in a value takes the next character literally (a
// blank among them), and the value is unescaped in place.
void ParseResourceFields(char* text, ResourceFields* fields);
// The request text's check: its first NUL must be the last of the transferred bytes.
bool ResourceTextWellFormed(const char* text, uint32_t transferred, uint32_t capacity);

void InitializeRegistry(ResourceRegistry* r, const uint8_t* key, uint32_t key_length,
                        const ResourceAccessRule* rules, uint32_t rule_count,
                        void (*close_object)(Object));
Error ReserveName(ResourceRegistry* r, const char* name);
bool NameIsReserved(const ResourceRegistry* r, const char* name, uint32_t length);
// Whether the name has rows of the role at all, and whether one of them names the requester.
bool RuleExists(const ResourceRegistry* r, const char* name, uint32_t length, uint32_t role);
bool RuleNames(const ResourceRegistry* r, const char* name, uint32_t length, uint32_t role,
               const ResourceRequester& requester);
ResourceRecord* FindResource(ResourceRegistry* r, const char* name, uint32_t length,
                             ResourceRecord** previous, uint32_t* bucket);

// What a registration stores from the received entries (from entry 1 on): a single entry as
// it stands, or a copied block behind a continuation.  *copied tells which.
Error CopyRequestBuffers(ResourceRegistry* r, const MessageBuffer* entries, bool link,
                         MessageBuffer* stored, bool* copied);
// Entries that carry nothing to publish: entry 1 not filled.
bool RequestCarriesNothing(const MessageBuffer* entries);
void FreeCopiedBlock(ResourceRegistry* r, MessageBuffer* stored);
// Closes every object of the entries (a single entry or a continuation's block).
void CloseStoredObjects(ResourceRegistry* r, const MessageBuffer* stored);
// Closes every object that arrived with a request (entry 1 on).
void CloseReceivedObjects(ResourceRegistry* r, const MessageBuffer* entries);
// For a refused registration: the objects the sender moved here become moved-object entries of
// back (at most room, in their order; the last one flagged last), to go back to it with the
// reply; every other object that arrived (Links made for objects offered by handle, moved ones
// past room) is closed.  Answers how many entries back holds.
uint32_t TakeBackMovedObjects(ResourceRegistry* r, const MessageBuffer* entries,
                              MessageBuffer* back, uint32_t room);

Error RegisterResource(ResourceRegistry* r, const ResourceFields& f, const MessageBuffer& stored,
                       bool link, const ResourceRequester& requester);
// Takes the record for a procure (remove clear) or a procure-delete or delete (remove set):
// *record is the record, whose contents stay readable until the next registration.
Error TakeResource(ResourceRegistry* r, const ResourceFields& f, bool remove_link,
                   const ResourceRequester& requester, ResourceRecord** record, bool* removed);
// Puts back a record that TakeResource just removed (its reply could not be delivered), so that
// what it held is not lost.  It must still be the head of the free list.
Error RestoreResource(ResourceRegistry* r, ResourceRecord* record);
uint32_t FreeRecordCount(const ResourceRegistry* r);
