/*
 * Exercises a registry that stores objects and data under names, with optional passwords and
 * access rows, and hands them out again. Text is parsed into fields, a registration fills a
 * record, and a take finds it, checks who asks and may free it. Many tests are tables whose rows
 * share one registry, so a row sees what earlier rows registered or removed. The buffer tests
 * cover how a request's entry list is stored, counted against a budget and freed. Objects that the
 * registry closes are recorded in a shared list, which is emptied whenever a new fixture is made.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel_services/resource_manager/resource_registry.h"

namespace {

constexpr uint32_t V = kBufferValue, D = kBufferData, M = kBufferObjectMoved,
                   H = kBufferObjectByHandle, A = kBufferReceiveAny, C = kBufferContinuation,
                   L = kBufferLast;

// The registry gets RecordClose as its close function, so a test can compare which objects were
// closed and in which order.
std::vector<Object> closed;
void RecordClose(Object o) { closed.push_back(o); }

const uint8_t kKey[] = {1, 2, 3, 4, 5, 6, 7, 8};
// Two of KernelSpace's names, each granted to one AddressSpace.
const ResourceAccessRule kAccess[] = {
    {"__LoaderConnection", kResourcePublisher, 0}, {"__LoaderConnection", kResourceProcurer, 3},
    {"SharedClock", kResourcePublisher, 0},        {"SharedClock", kResourceProcurer, 2}};

struct Registry {
  std::unique_ptr<ResourceRegistry> r{new ResourceRegistry};
  explicit Registry(bool with_access = false)
      : Registry(with_access ? kAccess : nullptr, with_access ? 4 : 0) {}
  // Emptying closed here gives each test an empty list to start from, but a second fixture made in
  // the middle of a test would wipe what the first one recorded. count must match the number of
  // rows in rules.
  Registry(const ResourceAccessRule* rules, uint32_t count) {
    closed.clear();
    InitializeRegistry(r.get(), kKey, sizeof kKey, rules, count, RecordClose);
  }
  // The firmware's registry lives as long as the system; the test's gives its names back.
  ~Registry() {
    for (uint32_t i = 0; i < r->ReservedCount; i++) free(r->Reserved[i]);
    free(r->Reserved);
  }
  ResourceRegistry* operator->() { return r.get(); }
  ResourceRegistry* get() { return r.get(); }
};

// ResourceFields holds pointers with lengths, so the parsed text is kept past this call. It is
// copied into one of eight static strings used in turn; the ninth call overwrites the first
// string, so hold no more than eight results at a time.
ResourceFields Fields(const std::string& text) {
  static std::string kept[8];
  static int next = 0;
  std::string& s = kept[next++ % 8];
  s = text;
  ResourceFields f;
  ParseResourceFields(s.data(), &f);
  return f;
}

std::string NameOf(const ResourceFields& f) {
  return f.Name ? std::string(f.Name, f.NameLength) : "<none>";
}
std::string PasswordOf(const ResourceFields& f) {
  return f.Password ? std::string(f.Password, f.PasswordLength) : "<none>";
}

MessageBuffer ObjectEntry(Object o) { return MessageBuffer{L | M, o, 0, 1}; }

// A boot table's AddressSpace: KernelSpace (0) or a virtual one.
ResourceRequester Space(uint32_t number) {
  // Any number but 0 is marked virtual, and none is marked as a module space; tests that need a
  // module or a second physical space build the requester themselves.
  return ResourceRequester{number, number ? uint32_t(kResourceSpaceVirtual) : 0u};
}

Error Register(Registry& r, const std::string& fields, Object o, bool link = false,
               uint32_t space = 0) {
  return RegisterResource(r.get(), Fields(fields), ObjectEntry(o), link, Space(space));
}

Error Take(Registry& r, const std::string& fields, bool remove, uint32_t space = 0,
           Object* object = nullptr) {
  ResourceRecord* record = nullptr;
  bool removed = false;
  Error e = TakeResource(r.get(), Fields(fields), remove, Space(space), &record, &removed);
  // A record that the take has just freed is still read here; RestoreResource relies on the same,
  // since it puts such a record back as it was.
  if (object) *object = record ? record->Object.Address : 0;
  return e;
}

// The expected bucket is worked out again here, independently of the function under test. Each
// step shifts the hash by four bits and adds a character; the low seven bits pick one of 128
// buckets.
TEST(ResourceNameHash, BucketsOfKnownNames) {
  const struct { const char* name; uint32_t bucket; } cases[] = {
      {"abc", 3}, {"", 0}, {"a", 0x61 & 0x7f}, {"abcdefghijklmnop", 0}};
  for (const auto& c : cases) {
    uint32_t h = 0;
    for (const char* p = c.name; *p; p++) {
      h = (h << 4) + uint8_t(*p);
      // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift by four
      // cannot push them out unused.
      uint32_t g = h & 0xF0000000u;
      h ^= g >> 24;
      h ^= g;
    }
    EXPECT_EQ(ResourceNameHash(c.name, strlen(c.name)), h & 0x7f) << c.name;
  }
  // Traced by hand: 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783, whose low seven
  // bits are 3.
  EXPECT_EQ(ResourceNameHash("abc", 3), 3u);
}

// A verb counts only when a blank follows it and its case matches, which also keeps "procure"
// apart from "procure-delete". After a match the fields pointer stands behind the blank; without
// one it stays at the start of the text.
TEST(MatchResourceVerb, VerbsWithTheirBlanks) {
  const struct { const char* text; ResourceVerb verb; const char* fields; } cases[] = {
      {"procure name=a", kVerbProcure, "name=a"},
      {"procure-delete name=a", kVerbProcureDelete, "name=a"},
      {"delete name=a", kVerbDelete, "name=a"},
      {"register name=a", kVerbRegister, "name=a"},
      {"reglink name=a", kVerbReglink, "name=a"},
      {"procure", kVerbUnknown, "procure"},
      {"procurex name=a", kVerbUnknown, "procurex name=a"},
      {"Register name=a", kVerbUnknown, "Register name=a"},
  };
  for (const auto& c : cases) {
    const char* fields = nullptr;
    EXPECT_EQ(MatchResourceVerb(c.text, &fields), c.verb) << c.text;
    EXPECT_STREQ(fields, c.fields) << c.text;
  }
}

// The last value given for a field wins, even an empty one, which takes an earlier value away. An
// unknown word ends the parse but keeps what was read before it, so "name=a bogus name=c" gives a.
// A lone backslash at the very end has nothing to keep and stays in the value itself.
TEST(ParseResourceFields, Table) {
  const struct { const char* text; const char* name; const char* password; } cases[] = {
      {"name=a passwd=b", "a", "b"},
      {"passwd=b name=a", "a", "b"},
      {"name=a", "a", "<none>"},
      {"  \t name=a\n\vpasswd=b\f\r", "a", "b"},
      {"name=a name=c", "c", "<none>"},
      {"name=a bogus name=c", "a", "<none>"},
      {"", "<none>", "<none>"},
      // An empty value is missing: it does not run on into the following text.
      {"name= passwd=x", "<none>", "x"},
      {"name=", "<none>", "<none>"},
      {"name=a name=", "<none>", "<none>"},
      {"name= name=b", "b", "<none>"},
      {"name=a passwd=", "a", "<none>"},
      // A backslash keeps the next character in the value, a blank or a backslash among them.
      {"name=vesk\\ trace\\ DMA\\ device passwd=b", "vesk trace DMA device", "b"},
      {"name=a\\ passwd=x", "a passwd=x", "<none>"},
      {"name=back\\\\slash", "back\\slash", "<none>"},
      {"name=a passwd=p\\ q", "a", "p q"},
      {"name=end\\", "end\\", "<none>"},
  };
  for (const auto& c : cases) {
    ResourceFields f = Fields(c.text);
    EXPECT_EQ(NameOf(f), c.name) << c.text;
    EXPECT_EQ(PasswordOf(f), c.password) << c.text;
  }
}

TEST(ResourceTextWellFormed, TheNulIsTheLastTransferredByte) {
  const char good[] = "procure name=a";
  const char after[] = "procure name=a\0xy";
  const char none[] = {'p', 'r', 'o'};
  EXPECT_TRUE(ResourceTextWellFormed(good, sizeof good, 1024));
  // This text ends with a NUL as well, but the earlier one at index 14 of its 18 bytes is enough
  // to refuse it.
  EXPECT_FALSE(ResourceTextWellFormed(after, sizeof after, 1024));
  EXPECT_FALSE(ResourceTextWellFormed(none, sizeof none, 1024));
  EXPECT_FALSE(ResourceTextWellFormed(good, 0, 1024));
  EXPECT_FALSE(ResourceTextWellFormed(good, 2000, 1024));  // longer than what arrived
}

// The limits are tried on both sides: 255 and 256 characters for a name, 31 and 32 for a password.
// A missing and an empty name give the same error, because the parser reports an empty value as
// missing.
TEST(RegisterResource, LengthLimits) {
  Registry r;
  const struct { std::string fields; Error e; } cases[] = {
      {"name=" + std::string(255, 'n'), Success},
      {"name=" + std::string(256, 'm'), LengthTooLarge},
      {"name=p31 passwd=" + std::string(31, 'p'), Success},
      {"name=p32 passwd=" + std::string(32, 'p'), LengthTooLarge},
      {"passwd=x", ArgumentError},
      {"name=", ArgumentError},
  };
  for (const auto& c : cases) EXPECT_EQ(Register(r, c.fields, 7), c.e) << c.fields.size();
  Object o = 0;
  // A name of the greatest length must also be found again, which would fail if it were cut when
  // stored.
  EXPECT_EQ(Take(r, "name=" + std::string(255, 'n'), false, 0, &o), Success);
  EXPECT_EQ(o, 7u);
}

TEST(RegisterResource, DuplicateAndTheHundredAndFirst) {
  Registry r;
  EXPECT_EQ(Register(r, "name=dup", 1), Success);
  EXPECT_EQ(Register(r, "name=dup", 2), AlreadyRegistered);
  // Starts at 1 because "dup" already holds a record; the refused second one took none, so the
  // table is exactly full after the loop.
  for (uint32_t i = 1; i < kResourceRecords; i++)
    ASSERT_EQ(Register(r, "name=r" + std::to_string(i), 10 + i), Success) << i;
  EXPECT_EQ(FreeRecordCount(r.get()), 0u);
  EXPECT_EQ(Register(r, "name=over", 5), MaximumNumberOfResourcesExceeded);
  EXPECT_EQ(Take(r, "name=r5", true), Success);
  // Succeeds only if the earlier refusal left nothing behind under this name and the removal of r5
  // gave its record back.
  EXPECT_EQ(Register(r, "name=over", 5), Success);
}

// Without link, a plain procure frees the record, so the second one finds nothing. With link, the
// record stays until a take with remove set.
TEST(TakeResource, RegisterIsHandedOnceReglinkAgainAndAgain) {
  Registry r;
  Register(r, "name=once", 1);
  Register(r, "name=link", 2, true);
  EXPECT_EQ(Take(r, "name=once", false), Success);
  EXPECT_EQ(Take(r, "name=once", false), ResourceNotAvailable);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Take(r, "name=link", false), Success) << i;
  EXPECT_EQ(Take(r, "name=link", true), Success);
  EXPECT_EQ(Take(r, "name=link", false), ResourceNotAvailable);
  EXPECT_EQ(FreeRecordCount(r.get()), kResourceRecords);
}

TEST(RestoreResource, AnUndeliveredRecordIsPutBack) {
  Registry r;
  Register(r, "name=once", 1);
  ResourceRecord* record = nullptr;
  bool removed = false;
  // TakeResource is called directly, since the record pointer and the removed flag are needed to
  // put the record back; Take drops both.
  ASSERT_EQ(TakeResource(r.get(), Fields("name=once"), false, Space(0), &record, &removed), Success);
  ASSERT_TRUE(removed);
  EXPECT_EQ(RestoreResource(r.get(), record), Success);
  Object o = 0;
  EXPECT_EQ(Take(r, "name=once", false, 0, &o), Success);
  EXPECT_EQ(o, 1u);
  // Only the record just freed can go back.
  Register(r, "name=a", 2);
  Register(r, "name=b", 3);
  ResourceRecord* a = nullptr;
  TakeResource(r.get(), Fields("name=a"), false, Space(0), &a, &removed);
  // Freeing b's record after a's means that a's is no longer the one just freed, so its restore is
  // refused and both records stay free.
  Take(r, "name=b", false);
  EXPECT_EQ(RestoreResource(r.get(), a), Failure);
  EXPECT_EQ(FreeRecordCount(r.get()), kResourceRecords);
}

// Both names are registered with link, so a successful row does not use the record up for the
// next. A name without a password accepts a superfluous one, while a wrong password, even a prefix
// of the right one, gives the same error as an unknown name.
TEST(TakeResource, Passwords) {
  Registry r;
  Register(r, "name=open", 1, true);
  Register(r, "name=locked passwd=secret", 2, true);
  const struct { const char* fields; Error e; } cases[] = {
      {"name=open", Success},
      {"name=open passwd=anything", Success},
      {"name=locked", ResourceNotAvailable},
      {"name=locked passwd=wrong", ResourceNotAvailable},
      {"name=locked passwd=secre", ResourceNotAvailable},
      {"name=locked passwd=secrets", ResourceNotAvailable},
      {"name=locked passwd=secret", Success},
      {"name=missing", ResourceNotAvailable},
  };
  for (const auto& c : cases) EXPECT_EQ(Take(r, c.fields, false), c.e) << c.fields;
}

TEST(TakeResource, PasswordsAreKeptAsDigestsOnly) {
  Registry r;
  const std::string password = "hunter2hunter2";
  Register(r, "name=p passwd=" + password, 1);
  const ResourceRecord* record = FindResource(r.get(), "p", 1, nullptr, nullptr);
  ASSERT_NE(record, nullptr);
  std::string stored(reinterpret_cast<const char*>(record->Password), kDigestBytes);
  EXPECT_EQ(stored.find("hunter"), std::string::npos);
  // A registry with another key keeps another digest of the same password.
  ResourceRegistry other;
  const uint8_t key2[] = {9};
  InitializeRegistry(&other, key2, 1, nullptr, 0, RecordClose);
  RegisterResource(&other, Fields("name=p passwd=" + password), ObjectEntry(1), false, Space(0));
  // Buckets gives the index in Records of a bucket's first record; with one name registered in
  // other, that must be the record for p.
  EXPECT_NE(memcmp(other.Records[other.Buckets[ResourceNameHash("p", 1)]].Password,
                   record->Password, kDigestBytes), 0);
}

TEST(TakeResource, KernelNamesAccessAndRemoval) {
  Registry r(true);
  // KernelSpace publishes under the system password; spaces 2 and 3 are each listed for one.
  EXPECT_EQ(Register(r, "name=__LoaderConnection passwd=sys", 10, true, 0), Success);
  EXPECT_EQ(Register(r, "name=SharedClock passwd=sys", 11, true, 0), Success);
  EXPECT_EQ(Register(r, "name=KernelOnly passwd=sys", 12, true, 0), Success);
  EXPECT_EQ(Register(r, "name=SpaceTwo", 13, true, 2), Success);
  // The order of the rows matters: the records are registered with link and survive each procure,
  // so the removals that succeed come after the rows that still need their names.
  const struct { const char* fields; bool remove; uint32_t space; Error e; } cases[] = {
      {"name=__LoaderConnection passwd=sys", false, 0, Success},
      {"name=__LoaderConnection", false, 0, ResourceNotAvailable},
      {"name=__LoaderConnection", false, 3, Success},  // listed: no password
      {"name=__LoaderConnection passwd=sys", false, 2, ResourceNotAvailable},  // not listed
      {"name=SharedClock", false, 2, Success},
      {"name=SharedClock", false, 3, ResourceNotAvailable},
      {"name=KernelOnly passwd=sys", false, 1, ResourceNotAvailable},
      {"name=__LoaderConnection", true, 3, ResourceNotAvailable},  // delete: KernelSpace's
      {"name=SharedClock passwd=sys", true, 2, ResourceNotAvailable},
      {"name=SpaceTwo", false, 3, Success},  // between AddressSpaces: the usual rules
      {"name=SpaceTwo", true, 3, Success},
      {"name=KernelOnly passwd=sys", true, 0, Success},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Take(r, c.fields, c.remove, c.space), c.e) << c.fields << " from " << c.space;
}

TEST(RegisterResource, ReservedNamesAreKernelSpaces) {
  Registry r(true);  // the rows' kernel names have KernelSpace as their publisher
  EXPECT_EQ(ReserveName(r.get(), "SystemClock"), Success);
  EXPECT_EQ(ReserveName(r.get(), "SystemClock"), Success);
  EXPECT_EQ(ReserveName(r.get(), ""), ArgumentError);
  EXPECT_EQ(ReserveName(r.get(), std::string(256, 'x').c_str()), LengthTooLarge);
  // AlreadyRegistered is also the answer for a plain duplicate, so each refused row comes before
  // the one that registers the name. SystemClockX shows that whole names are compared, not
  // beginnings.
  const struct { const char* fields; uint32_t space; Error e; } cases[] = {
      {"name=__LoaderConnection", 1, AlreadyRegistered},
      {"name=SystemClock", 4, AlreadyRegistered},
      {"name=SystemClockX", 4, Success},
      {"name=SystemClock passwd=sys", 0, Success},
      {"name=__LoaderConnection passwd=sys", 0, Success},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Register(r, c.fields, 5, true, c.space), c.e) << c.fields << " from " << c.space;
}

// The access rows as a firmware image carries them: KernelSpace's names with their procurers,
// servers' names kept for their publishers, a child's record for the loader's module spaces.
const ResourceAccessRule kRows[] = {
    {"SerialDev0", kResourcePublisher, 0},
    {"SerialDev0", kResourceProcurer, 1},
    {"ProbeBSPInfo", kResourceProcurer, kEveryVirtualSpace},
    {"ModuleDevice", kResourceProcurer, kEveryModuleSpace},
    {"ServerEnd", kResourcePublisher, 5},
    {"ServerEnd", kResourceProcurer, 5},
    {"ClientEnd", kResourcePublisher, 5},
    {"__args_child", kResourcePublisher, 1},
    {"__args_child", kResourceProcurer, kEveryModuleSpace},
    {"Shared", kResourceProcurer, 2},
    {"Shared", kResourceProcurer, 3},
};

// Who asks: KernelSpace, boot-table spaces, a space the loader made for a module, and a
// physical AddressSpace that is not KernelSpace.
const ResourceRequester kKernel{0, 0}, kOne{1, kResourceSpaceVirtual},
    kTwo{2, kResourceSpaceVirtual}, kThree{3, kResourceSpaceVirtual},
    kFour{4, kResourceSpaceVirtual}, kFive{5, kResourceSpaceVirtual},
    kModule{7, kResourceSpaceVirtual | kResourceSpaceModule}, kPhysical{8, 0};

std::string Who(const ResourceRequester& q) {
  return "space " + std::to_string(q.Number) + " classes " + std::to_string(q.Classes);
}

// Registrations by the requesters of a table, each with the answer it must get.
struct PublishCase {
  const char* fields;
  ResourceRequester who;
  Error e;
};
// The table is taken by reference to an array, so N gives its length without a count to keep in
// step. Each registration uses link, and a successful one stays in the registry for later rows and
// for the caller's checks.
template <size_t N>
void CheckPublishing(Registry& r, const PublishCase (&cases)[N]) {
  for (const auto& c : cases)
    EXPECT_EQ(RegisterResource(r.get(), Fields(c.fields), ObjectEntry(9), true, c.who), c.e)
        << c.fields << " by " << Who(c.who);
}

TEST(AccessRows, WhoMayPublish) {
  Registry r(kRows, sizeof kRows / sizeof kRows[0]);
  // A refused row is listed ahead of the successful one for the same name. For ServerEnd, space 1
  // and KernelSpace are turned away while the name is still free, so only the access row can be
  // the cause, not a duplicate.
  const PublishCase cases[] = {
      {"name=SerialDev0 passwd=pw", kOne, AlreadyRegistered},  // KernelSpace's, by its row
      {"name=SerialDev0 passwd=pw", kKernel, Success},
      {"name=ServerEnd passwd=pw", kOne, AlreadyRegistered},  // the server's
      {"name=ServerEnd passwd=pw", kKernel, AlreadyRegistered},
      {"name=ServerEnd passwd=pw", kFive, Success},
      {"name=ClientEnd passwd=pw", kModule, AlreadyRegistered},
      {"name=ClientEnd passwd=pw", kFive, Success},
      {"name=__args_child passwd=pw", kModule, AlreadyRegistered},
      {"name=__args_child passwd=pw", kOne, Success},
      // Procurer rows alone keep no publisher out.
      {"name=Shared passwd=pw", kFour, Success},
      {"name=ProbeBSPInfo passwd=pw", kKernel, Success},
      {"name=ModuleDevice passwd=pw", kKernel, Success},
      {"name=Free passwd=pw", kOne, Success},
  };
  CheckPublishing(r, cases);
  // A refused registration leaves the name free for its publisher.
  EXPECT_EQ(FindResource(r.get(), "ServerEnd", 9, nullptr, nullptr)->Owner, 5u);
}

TEST(AccessRows, WhoMayProcureAndRemove) {
  Registry r(kRows, sizeof kRows / sizeof kRows[0]);
  // Each owner must be a space that the rows let publish, or the setup stops at the assertion
  // below; Shared and Free have no publisher row, so whoever registers them becomes their
  // publisher.
  const struct { const char* name; ResourceRequester owner; } published[] = {
      {"SerialDev0", kKernel}, {"ProbeBSPInfo", kKernel}, {"ModuleDevice", kKernel},
      {"ServerEnd", kFive},    {"ClientEnd", kFive},      {"__args_child", kOne},
      {"Shared", kFour},       {"Free", kOne},
  };
  for (const auto& p : published)
    ASSERT_EQ(RegisterResource(r.get(), Fields(std::string("name=") + p.name + " passwd=pw"),
                               ObjectEntry(9), true, p.owner),
              Success)
        << p.name;
  // Three things decide a row: the name's access rows, who published it, and the password. Refused
  // removals must leave the record in place for later rows. For Shared, spaces 2 and 3 are listed
  // and 4 is the publisher, so space 1 fails even with the right password.
  const struct { const char* fields; ResourceRequester who; bool remove; Error e; } cases[] = {
      // KernelSpace's names: its rows' procurers without the password, KernelSpace with it.
      {"name=SerialDev0", kOne, false, Success},
      {"name=SerialDev0 passwd=pw", kTwo, false, ResourceNotAvailable},
      {"name=SerialDev0", kKernel, false, ResourceNotAvailable},
      {"name=SerialDev0 passwd=pw", kKernel, false, Success},
      {"name=SerialDev0 passwd=pw", kOne, true, ResourceNotAvailable},
      {"name=ProbeBSPInfo", kTwo, false, Success},
      {"name=ProbeBSPInfo", kModule, false, Success},
      {"name=ProbeBSPInfo passwd=pw", kPhysical, false, ResourceNotAvailable},
      {"name=ModuleDevice", kModule, false, Success},
      {"name=ModuleDevice passwd=pw", kOne, false, ResourceNotAvailable},
      // A server's own end: its publisher alone, and with the password.
      {"name=ServerEnd passwd=pw", kFive, false, Success},
      {"name=ServerEnd", kFive, false, ResourceNotAvailable},
      {"name=ServerEnd passwd=pw", kOne, false, ResourceNotAvailable},
      {"name=ServerEnd passwd=pw", kKernel, false, ResourceNotAvailable},
      // The end its clients call on: anyone with the password, but removed by the server only.
      {"name=ClientEnd passwd=pw", kModule, false, Success},
      {"name=ClientEnd", kOne, false, ResourceNotAvailable},
      {"name=ClientEnd passwd=pw", kOne, true, ResourceNotAvailable},
      // A child's record: the loader's module spaces procure it; only its publisher removes it.
      {"name=__args_child passwd=pw", kTwo, false, ResourceNotAvailable},
      {"name=__args_child passwd=pw", kModule, false, Success},
      {"name=__args_child passwd=pw", kModule, true, ResourceNotAvailable},
      // Procurer rows of an AddressSpace's name: the rows' spaces and the publisher.
      {"name=Shared passwd=pw", kTwo, false, Success},
      {"name=Shared passwd=pw", kThree, false, Success},
      {"name=Shared passwd=pw", kFour, false, Success},
      {"name=Shared passwd=pw", kOne, false, ResourceNotAvailable},
      {"name=Shared passwd=pw", kOne, true, ResourceNotAvailable},
      // No rows: the password alone, for procure and delete alike.
      {"name=Free passwd=pw", kTwo, false, Success},
      {"name=Free", kTwo, false, ResourceNotAvailable},
      // A listed procurer may not remove the name from under every other procurer.
      {"name=Shared passwd=pw", kThree, true, ResourceNotAvailable},
      {"name=Shared passwd=pw", kTwo, true, ResourceNotAvailable},
      // Removals by the publishers.
      {"name=Shared passwd=pw", kFour, true, Success},
      {"name=__args_child passwd=pw", kOne, true, Success},
      {"name=ClientEnd passwd=pw", kFive, true, Success},
      {"name=ServerEnd passwd=pw", kFive, true, Success},
      {"name=SerialDev0 passwd=pw", kKernel, true, Success},
      {"name=Free passwd=pw", kTwo, true, Success},
  };
  for (const auto& c : cases) {
    ResourceRecord* record = nullptr;
    bool removed = false;
    EXPECT_EQ(TakeResource(r.get(), Fields(c.fields), c.remove, c.who, &record, &removed), c.e)
        << c.fields << (c.remove ? " removed" : " procured") << " by " << Who(c.who);
  }
  // Eight names were published and six removed, so a refused removal that freed its record after
  // all would show up here.
  EXPECT_EQ(FreeRecordCount(r.get()), kResourceRecords - 2);  // ProbeBSPInfo, ModuleDevice
}

TEST(AccessRows, KernelReservationsAndRowsAddUp) {
  // A name reserved by KernelSpace at boot and given to a server by a row: either publishes.
  const ResourceAccessRule rows[] = {{"Both", kResourcePublisher, 2}};
  Registry r(rows, 1);
  ASSERT_EQ(ReserveName(r.get(), "Both"), Success);
  ASSERT_EQ(ReserveName(r.get(), "KernelOnly"), Success);
  const PublishCase cases[] = {
      {"name=Both", kThree, AlreadyRegistered},
      {"name=Both", kTwo, Success},
      {"name=KernelOnly", kTwo, AlreadyRegistered},
      {"name=KernelOnly", kKernel, Success},
  };
  CheckPublishing(r, cases);
  ResourceRecord* record = nullptr;
  bool removed = false;
  EXPECT_EQ(TakeResource(r.get(), Fields("name=Both"), true, kThree, &record, &removed),
            ResourceNotAvailable)
      << "a reserved name's record is not another space's to delete";
  // KernelSpace may remove the record although space 2 published it, because its reservation makes
  // it a publisher of the name too.
  EXPECT_EQ(TakeResource(r.get(), Fields("name=Both"), true, kKernel, &record, &removed), Success);
}

TEST(CopyRequestBuffers, WhatIsStored) {
  Registry r;
  uint8_t data[64];
  for (int i = 0; i < 64; i++) data[i] = uint8_t(i);
  // Entries carry 32-bit addresses, so the buffers must lie where a pointer fits into 32 bits;
  // otherwise the pointer built from an entry later would not lead back to them.
  uint32_t base = uint32_t(uintptr_t(data));
  struct Case {
    const char* what;
    std::vector<MessageBuffer> entries;
    bool link;
    Error e;
    bool copied;
    std::vector<uint32_t> stored_types;  // of the stored list, the last flagged
  };
  // A single object needs no block and is stored in the entry itself; data or more than one entry
  // are put into a copied block. Link turns a moved object into one passed by handle, so that it
  // can be handed out repeatedly. A closing kBufferReceiveAny entry only ends the list and is not
  // stored.
  const Case cases[] = {
      {"one moved object alone", {{M, 9, 0, 1}, {A, 0, 0, 0}}, false, Success, false, {M}},
      {"reglink makes it by handle", {{M, 9, 0, 1}, {A | L, 0, 0, 0}}, true, Success, false, {H}},
      {"the last entry alone", {{L | M, 9, 0, 1}}, false, Success, false, {M}},
      {"data is always copied", {{D, base, 8, 8}, {A, 0, 0, 0}}, false, Success, true, {D}},
      {"several entries", {{M, 9, 0, 1}, {D, base + 8, 4, 4}, {D, base + 12, 4, 4}, {A, 0, 0, 0}},
       true, Success, true, {H, D, D}},
      {"nothing arrived", {{A, 0, 0, 0}, {A, 0, 0, 0}}, false, ArgumentError, false, {}},
      // A descriptor record: values, then the directory in a buffer of its own, then the
      // hand-over object.
      {"data behind values", {{V, 1, 2, 1}, {V, 3, 4, 1}, {V, 5, 6, 1}, {D, base + 40, 16, 16},
                              {L | M, 9, 0, 1}}, true, Success, true, {V, V, V, D, H}},
  };
  for (const Case& c : cases) {
    MessageBuffer stored{};
    bool copied = true;
    Error e = CopyRequestBuffers(r.get(), c.entries.data(), c.link, &stored, &copied);
    ASSERT_EQ(e, c.e) << c.what;
    if (e != Success) continue;
    EXPECT_EQ(copied, c.copied) << c.what;
    // With a copy, the stored entry points to the list in the block; without one, it is itself a
    // list of one.
    const MessageBuffer* list =
        copied ? reinterpret_cast<const MessageBuffer*>(uintptr_t(stored.Address)) : &stored;
    for (size_t i = 0; i < c.stored_types.size(); i++) {
      EXPECT_EQ(list[i].Flags & kBufferTypeMask, c.stored_types[i]) << c.what << " " << i;
      EXPECT_EQ((list[i].Flags & L) != 0, i + 1 == c.stored_types.size()) << c.what << " " << i;
      if ((list[i].Flags & kBufferTypeMask) == D) {
        // Pointed into the copy, holding the same bytes.
        EXPECT_NE(list[i].Address, c.entries[i].Address) << c.what;
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(uintptr_t(list[i].Address)),
                         reinterpret_cast<const void*>(uintptr_t(c.entries[i].Address)),
                         list[i].Length), 0) << c.what;
      }
    }
    // Called for rows without a copied block as well, and the byte count must be back at zero
    // either way, so that rows do not eat into each other's budget.
    FreeCopiedBlock(r.get(), &stored);
    EXPECT_EQ(r->CopiedBytes, 0u) << c.what;
  }
}

TEST(CopyRequestBuffers, TheBudgetCountsEachBlockWithItsHeader) {
  Registry r;
  std::vector<uint8_t> data(16384);
  uint32_t base = uint32_t(uintptr_t(data.data()));
  // 16 bytes of entry and 4 of header: 16384 - 20 data bytes fill the budget exactly.
  MessageBuffer fits[] = {{D, base, 16384 - 20, 1}, {A, 0, 0, 0}};
  MessageBuffer stored{};
  bool copied = false;
  EXPECT_EQ(CopyRequestBuffers(r.get(), fits, false, &stored, &copied), Success);
  EXPECT_EQ(r->CopiedBytes, 16384u);
  // Two entries make 2 * 16 + 4 = 36 bytes, so this small request fails only because the first
  // block already fills the budget; once that is freed, the same request succeeds.
  MessageBuffer more[] = {{M, 3, 0, 1}, {M, 4, 0, 1}, {A, 0, 0, 0}};
  MessageBuffer second{};
  EXPECT_EQ(CopyRequestBuffers(r.get(), more, false, &second, &copied), MemoryAllocationFailed);
  FreeCopiedBlock(r.get(), &stored);
  EXPECT_EQ(CopyRequestBuffers(r.get(), more, false, &second, &copied), Success);
  FreeCopiedBlock(r.get(), &second);
}

TEST(CloseStoredObjects, EveryObjectOfABlock) {
  Registry r;
  uint8_t byte = 1;
  MessageBuffer entries[] = {{M, 21, 0, 1}, {D, uint32_t(uintptr_t(&byte)), 1, 1}, {M, 22, 0, 1},
                             {A, 0, 0, 0}};
  MessageBuffer stored{};
  bool copied = false;
  ASSERT_EQ(CopyRequestBuffers(r.get(), entries, true, &stored, &copied), Success);
  // The link argument above stored both objects by handle, so this shows that entries of that type
  // are closed too, in list order and past the data entry between them.
  CloseStoredObjects(r.get(), &stored);
  EXPECT_EQ(closed, (std::vector<Object>{21, 22}));
  closed.clear();
  CloseReceivedObjects(r.get(), entries);
  EXPECT_EQ(closed, (std::vector<Object>{21, 22}));
  // Freed last, because the list that names the objects to close lies in this block.
  FreeCopiedBlock(r.get(), &stored);
}

// A refused registration: what was moved here goes back, Links made for objects offered by
// handle are closed, and so is anything moved past the room for the reply.
TEST(TakeBackMovedObjects, MovedOnesGoBackTheRestIsClosed) {
  Registry r;
  uint8_t byte = 1;
  MessageBuffer entries[] = {{V, 5, 6, 1}, {M, 31, 0, 1}, {D, uint32_t(uintptr_t(&byte)), 1, 1},
                             {H, 32, 0, 1}, {M, 33, 0, 1}, {M, 34, 0, 1}, {A, 0, 0, 0}};
  MessageBuffer back[2] = {};
  // The reply has room for two: 31 and 33 go back, 34 is closed because it is the third moved
  // object, and 32 is closed because it came by handle. The data and value entries are passed
  // over.
  ASSERT_EQ(TakeBackMovedObjects(r.get(), entries, back, 2), 2u);
  EXPECT_EQ(back[0].Address, 31u);
  EXPECT_EQ(back[0].Flags, M);
  EXPECT_EQ(back[1].Address, 33u);
  EXPECT_EQ(back[1].Flags, M | L);
  EXPECT_EQ(closed, (std::vector<Object>{32, 34}));
  // Nothing moved: nothing to send back.
  closed.clear();
  MessageBuffer data_only[] = {{L | D, uint32_t(uintptr_t(&byte)), 1, 1}};
  EXPECT_EQ(TakeBackMovedObjects(r.get(), data_only, back, 2), 0u);
  EXPECT_TRUE(closed.empty());
}

}  // namespace
