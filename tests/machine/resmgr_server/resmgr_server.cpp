// The Resource Manager on the board: started as the boot module does, asked through the
// kernel's client and with raw request texts from KernelSpace, and through the library's client
// from four hand-built AddressSpaces: two boot-table spaces and a program module's space with a
// connection of their own as object 5, and one without.  Covers the request rules (lengths,
// the NUL, verbs, empty fields, register against reglink, the record pool and the copy
// budget), the access rows (from this file and from component_rows/: KernelSpace's names, a
// server's reserved names, the classes of every virtual space and of module spaces) and
// reserved names, a descriptor record registered and procured as parent and child do, requests
// made before the server runs, and a client that never takes its reply.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/hand_built_program.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/resmgr_server/console_capture.h"
#include "tests/machine/resmgr_server/program_layout.h"

// Drives the Resource Manager through one ordered run and checks each answer. LibraryInitial sets
// up the clock and KernelSpace's connection, starts the server and then calls the stages one after
// another. The stages share one registry, so their order matters: names published by an early
// stage are procured, counted or deleted by a later one. KernelSpace's requests go out either as
// hand-written texts through RawOn or through the library's client, both on
// ResourceManagerConnection. The AddressSpace programs run one at a time and leave their results
// in a page, which CheckProgram compares row by row with a table of expected values.
const char ScenarioName[] = "resmgr_server";

// The image's access rows: KernelSpace's names, space 1 may procure one of them; the loader's
// name belongs to a space this scenario never builds; one name is for every virtual space and
// one for the loader's module spaces.  A server's rows come from another folder's table
// (component_rows/), which also lets space 2 procure the module spaces' name.
RESOURCE_ACCESS_ROWS(scenario_rows) = {
    {kSharedName, kResourcePublisher, kKernelSpaceRequester},
    {kSharedName, kResourceProcurer, 1},
    {kLoaderName, kResourcePublisher, kKernelSpaceRequester},
    {kLoaderName, kResourceProcurer, 9},
    {kEverySpaceName, kResourcePublisher, kKernelSpaceRequester},
    {kEverySpaceName, kResourceProcurer, kEveryVirtualSpace},
    {kModuleName, kResourcePublisher, kKernelSpaceRequester},
    {kModuleName, kResourceProcurer, kEveryModuleSpace},
};

// The bounds of the user program's image; BuildProgramSpace takes its size from their difference.
extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

// The first program offers this same text for kKernelSecretName, so its refusal there comes from
// the access rows and not from a wrong password.
constexpr char kSecret[] = "secret";

Time Now() {
  Time t = {0, 0};
  GetClockTime(LibraryClock, &t);
  return t;
}

// The second word of a Time counts fractions of a second in units of 1/2^32, so 10 ms becomes (10
// << 32) / 1000 = 42949672. The shift needs 64 bits, and ms must stay below 1000: 1000 would give
// 2^32, which is cut to 0.
void SleepMs(uint32_t ms) {
  Time t = {0, uint32_t((uint64_t(ms) << 32) / 1000)};
  Sleep(&t);
}

// ---- raw requests ----------------------------------------------------------------------------

struct Reply {
  Error status;  // the reply's status word, or the transfer's failure
  // 0 when the reply brought no object or the send failed.
  Object object;
};

// Sends transferred bytes of text (the NUL counted by the caller) with what carried lists, and
// receives a status and an object.
Reply RawOn(Object connection, const char* text, uint32_t transferred, MessageBuffer* carried) {
  // When carried is null the text entry is the last one and the second entry is not part of the
  // list. Otherwise the continuation entry makes the carried list follow the text within the same
  // message.
  MessageBuffer request[2] = {
      {kBufferData | (carried ? 0 : kBufferLast), uint32_t(uintptr_t(text)), transferred, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(carried)), 0, 0},
  };
  // These values stand when the send fails, so a caller never sees an object from a request that
  // was not delivered.
  Reply r{Failure, 0};
  int32_t sent = SynchronousSend(connection, request);
  if (sent != 0) {
    r.status = Error(sent);
    return r;
  }
  // The status comes as a value and is read from Address; the second entry takes an object that a
  // procure yields or a refused registration gives back.
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t received = SynchronousReceive(connection, reply);
  r.status = received ? Error(received) : Error(reply[0].Address);
  // Transferred, not Address, tells whether an object arrived.
  r.object = reply[1].Transferred ? reply[1].Address : 0;
  return r;
}

// Counts the NUL into the length, as the server wants it to be the last transferred byte. Texts
// that break this rule on purpose go straight to RawOn.
Reply Raw(const char* text, MessageBuffer* carried = nullptr) {
  return RawOn(ResourceManagerConnection, text, strlen(text) + 1, carried);
}

// The object is offered as a moved one, so once it is registered the caller no longer holds it.
// After a refusal the caller finds it in the reply's object field.
Reply RawWithObject(const char* text, Object object) {
  MessageBuffer carried[1] = {{kBufferLast | kBufferObjectMoved, object, 0, 0}};
  return Raw(text, carried);
}

// A connection pair whose first end is published; the second tells whether the first still
// exists: a send on it waits (and times out) while the first is kept, and fails at once once
// the first was closed.
struct Probe {
  Object published, witness;
};
Probe NewProbe() {
  Probe p{0, 0};
  CreateConnection(OwnAddressSpace(), 0, 0, &p.published, &p.witness);
  return p;
}
// 0x0ccccccd / 2^32 is 0.05, so the send waits at most 50 ms. Any outcome but a timeout counts as
// closed, which holds only while nobody receives on the published end: a completed send would read
// as closed too. Each call on an end that still exists costs the full 50 ms.
bool PublishedEndClosed(const Probe& p) {
  MessageBuffer v[1] = {{kBufferLast | kBufferValue, 1, 0, 0}};
  Time fifty = {0, 0x0ccccccd};
  return SendWithTimeout(p.witness, v, &fifty) != OperationTimedOut;
}

// Binary semaphores serve where only the object's existence matters; the shared name gets a
// counting one, since its value is compared later.
Object NewSemaphore() {
  Object s = 0;
  CreateBinarySemaphore(&s);
  return s;
}

// One buffer serves all calls of Text, so a result that must outlive the next call has to be
// copied.
char name_buffer[300];
// Builds verb, then a name of name_length letters running a to z and round again, then tail.
// Length 3 gives "abc" and length 4 "abcd". The longest text used here takes 14 + 256 characters
// and the NUL, 271 of the 300 bytes; the length is not checked.
const char* Text(const char* verb, uint32_t name_length, const char* tail = "") {
  char* p = name_buffer;
  for (const char* v = verb; *v; v++) *p++ = *v;
  for (uint32_t i = 0; i < name_length; i++) *p++ = char('a' + i % 26);
  for (const char* t = tail; *t; t++) *p++ = *t;
  *p = 0;
  return name_buffer;
}

// ---- requests made before the server runs ----------------------------------------------------

Error early_status = Failure;
// Must be set before the task that runs EarlyEntry is started.
Object early_object;
// The call blocks until the server answers, so early_status stays at Failure as long as the
// request waits. The loop keeps the task from returning out of its entry function.
void EarlyEntry() {
  early_status = RegisterResourceLink(early_object, "EarlyName", nullptr);
  for (;;) HaltTask(CurrentTask());
}

// ---- a client that sends and never takes its reply --------------------------------------------

Object stopped_end;
// Sends a complete procure request on stopped_end but never receives, so the server is left with a
// reply that nobody takes. StoppedClient must have made the connection and registered the name
// first.
void StoppedEntry() {
  const char text[] = "procure name=Untaken";
  MessageBuffer request[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(text)), sizeof text, 0}};
  SynchronousSend(stopped_end, request);
  for (;;) HaltTask(CurrentTask());
}

// ---- the kernel's table ----------------------------------------------------------------------

enum Fate { kStored, kHandedBack, kClosed };

// Runs a table of single requests, then the sequences that need several requests on one name. The
// rows depend on their order: the 121 row repeats the text of the first row and needs its
// registration to have succeeded.
void RequestRules() {
  struct Row {
    const char* what;
    const char* text;  // sent with its NUL
    bool with_object;
    Error expected;
    Fate fate;  // what became of the object that came with it
  };
  // The texts are copied out because each call of Text overwrites the one before.
  char n255[300], n256[300], p31[300], p32[300];
  strcpy(n255, Text("register name=", 255));
  strcpy(n256, Text("register name=", 256));
  // The two password texts use names of different length, "abc" and "abcd". With the same name the
  // second could be refused for being registered already instead of for its 32 characters.
  strcpy(p31, Text("register name=", 3, " passwd=0123456789012345678901234567890"));
  strcpy(p32, Text("register name=", 4, " passwd=01234567890123456789012345678901"));
  const Row rows[] = {
      {"a 255-character name is taken", n255, true, Success, kStored},
      {"a 256-character name is refused with 130", n256, true, LengthTooLarge, kHandedBack},
      {"a 31-character password is taken", p31, true, Success, kStored},
      {"a 32-character password is refused with 130", p32, true, LengthTooLarge, kHandedBack},
      {"a name registered already answers 121", n255, true, AlreadyRegistered, kHandedBack},
      {"an empty name= is missing: 133", "register name= passwd=x", true, ArgumentError, kHandedBack},
      {"a register without a name: 133", "register passwd=x", true, ArgumentError, kHandedBack},
      {"a register that carries nothing: 133", "register name=Nothing", false, ArgumentError, kStored},
      {"an unknown verb: 133", "publish name=x", true, ArgumentError, kClosed},
      {"a procure of an empty name=: 133", "procure name= ", false, ArgumentError, kStored},
      {"a procure of an unknown name: 138", "procure name=NoSuchName", false, ResourceNotAvailable, kStored},
  };
  for (const Row& row : rows) {
    // Each row gets its own pair, so the fates do not mix. A stored object gives no object in the
    // reply and a witness that times out; a handed-back one gives an object and a witness that
    // times out; a closed one gives no object and a witness that fails at once.
    Probe p = NewProbe();
    Reply r = row.with_object ? RawWithObject(row.text, p.published) : Raw(row.text);
    Check(r.status == row.expected, row.what, uint32_t(r.status), uint32_t(row.expected));
    // Rows without an object skip the fate check, so the kStored in them has no meaning.
    if (!row.with_object) continue;
    // A refused registration costs the sender nothing: the object comes back with the reply.
    Check((r.object != 0) == (row.fate == kHandedBack) &&
              PublishedEndClosed(p) == (row.fate == kClosed),
          row.fate == kClosed      ? "  and the object that came with it is closed"
          : row.fate == kHandedBack ? "  and the object comes back to its sender, still whole"
                                    : "  and the object is kept",
          r.object);
    // A handed-back end belongs to this task again and is closed here, after the witness has been
    // tried; closing it earlier would make every refusal look like kClosed.
    if (r.object) CloseObject(r.object);
  }

  // The NUL must be the last transferred byte.
  const char no_nul[] = "procure name=x";
  // sizeof counts 15 bytes with the NUL, so 14 are sent and the text ends at the x.
  Check(RawOn(ResourceManagerConnection, no_nul, sizeof no_nul - 1, nullptr).status == ArgumentError,
        "a text sent without its NUL: 133");
  // The last of these 18 bytes is a NUL as well, but the first NUL is already the 15th. The
  // request is refused because text goes on behind that first one.
  const char after_nul[] = "procure name=x\0zz";
  Check(RawOn(ResourceManagerConnection, after_nul, sizeof after_nul, nullptr).status == ArgumentError,
        "a text with bytes after its NUL: 133");

  // register hands the object over once, reglink by handle again and again.
  Reply a = RawWithObject("register name=Once", NewSemaphore());
  // The first procure takes the object and ends the registration, so the same text sent again must
  // find nothing.
  Reply b = Raw("procure name=Once");
  Reply c = Raw("procure name=Once");
  Check(a.status == Success && b.status == Success && b.object && c.status == ResourceNotAvailable,
        "a register name goes to its first procurer; the second gets 138", uint32_t(b.status),
        uint32_t(c.status));
  Object sem = NewSemaphore();
  Reply l = RawWithObject("reglink name=Link", sem);
  // Both replies are taken before the semaphore is read through the second handle, which shows
  // that handing it out twice left a working object.
  Reply l1 = Raw("procure name=Link"), l2 = Raw("procure name=Link");
  uint32_t value = 9;
  Check(l.status == Success && l1.status == Success && l2.status == Success && l1.object &&
            l2.object && GetSemaphoreValue(l2.object, &value) == Success,
        "a reglink name is procured again and again, each time a usable object",
        uint32_t(l1.status), uint32_t(l2.status));
  // The verb begins with the letters of procure. If the server matched only those, the name would
  // survive and the next procure would succeed.
  Reply pd = Raw("procure-delete name=Link");
  Reply after = Raw("procure name=Link");
  Check(pd.status == Success && pd.object && after.status == ResourceNotAvailable,
        "procure-delete is not taken for procure: it ends the reglink registration",
        uint32_t(pd.status), uint32_t(after.status));
  // The registration's status is not looked at; the successful delete proves that the name was
  // there.
  RawWithObject("reglink name=Deleted", NewSemaphore());
  Check(Raw("delete name=Deleted").status == Success &&
            Raw("procure name=Deleted").status == ResourceNotAvailable,
        "delete removes a registration");
  Check(Raw("delete name=" "aaaa" ).status == ResourceNotAvailable, "delete of an unknown name: 138");

  // Data is copied into the registry and handed back with the entries.
  char blob[700];
  // Each value is the low byte of i * 7, so byte 37 holds 259 - 256 = 3. Neighbouring bytes
  // differ, and a copy that is shifted by a byte or cut short does not compare equal.
  for (uint32_t i = 0; i < sizeof blob; i++) blob[i] = char(i * 7);
  MessageBuffer data[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(blob)), sizeof blob, 0}};
  // A reglink name outlives the procure below, so this copy keeps its record and its bytes until
  // PoolAndBudget deletes it.
  Check(Raw("reglink name=Blob", data).status == Success, "data is registered");
  // Starts as zeros, so a procure that answers Success without copying fails the comparison.
  char back[700] = {};
  MessageBuffer list[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(back)), sizeof back, 0}};
  Error e = ProcureResourceBuffers(list, "Blob", nullptr);
  Check(e == Success && memcmp(back, blob, sizeof blob) == 0,
        "and procured into the caller's own list", uint32_t(e));
}

// Checks the library's client from KernelSpace. It also publishes kSharedName and
// kKernelSecretName, which the programs started by Spaces ask for later, so it must run before
// that stage.
void KernelClient() {
  Object secret_sem = NewSemaphore();
  // Counting, because space 1 releases it and Spaces then expects its value to be one higher.
  Object counting = 0;
  CreateCountingSemaphore(0, &counting);
  Check(RegisterResourceLink(counting, kSharedName, kSecret) == Success,
        "the kernel client publishes a name the access rows grant");
  Check(RegisterResourceLink(secret_sem, kKernelSecretName, kSecret) == Success,
        "and one granted to no AddressSpace");
  // Looks into the server's registry directly, as no request gives out the stored password field.
  ResourceRecord* record = FindResource(ResourceManagerRegistry(), kKernelSecretName,
                                        strlen(kKernelSecretName), nullptr, nullptr);
  bool clear = false;
  // Tries each offset at which the 6 characters of kSecret still fit, so the comparison never
  // reads past the end of the Password field.
  for (uint32_t i = 0; record && i + sizeof kSecret - 1 <= sizeof record->Password; i++)
    clear = clear || memcmp(record->Password + i, kSecret, sizeof kSecret - 1) == 0;
  // The record itself is part of the condition; otherwise a name that was not found would pass as
  // one without clear text.
  Check(record && !clear, "the record keeps a digest of the password, not its text");
  Object o = 0;
  Check(ProcureResource(&o, kKernelSecretName, kSecret) == Success && o,
        "KernelSpace procures its own name with the password");
  // A value other than 0 is put in first, so that the 0 stored on failure can be seen.
  o = 5;
  Check(ProcureResource(&o, kKernelSecretName, nullptr) == ResourceNotAvailable && o == 0,
        "without the password: 138, and 0 through the out pointer");
  Check(ProcureResource(&o, "a\nb", nullptr) == ArgumentError,
        "a line break in a name is refused before sending: 133");
  Check(ProcureResource(&o, "x", "a\tpasswd=b") == ArgumentError,
        "a tab in a password likewise");
  // KernelSpace's own device names may hold blanks: one is published and procured whole.
  Check(RegisterResourceLink(NewSemaphore(), "kernel device name", kSecret) == Success &&
            ProcureResource(&o, "kernel device name", kSecret) == Success && o &&
            ProcureResource(&o, "kernel", kSecret) == ResourceNotAvailable,
        "a name with blanks is published and procured whole, not by its first word");
  // The verb part "procure name=" takes 13 characters, so 13 + 114 + 1 for the NUL is exactly 128.
  // One more letter makes 129.
  char n[120];
  memset(n, 'z', sizeof n);
  n[114] = 0;
  Check(ProcureResource(&o, n, nullptr) == ResourceNotAvailable,
        "a 114-character name fills the 128-byte text and is sent");
  // Puts a letter over the old NUL and ends the text one place later.
  n[114] = 'z';
  n[115] = 0;
  Check(ProcureResource(&o, n, nullptr) == LengthTooLarge, "a 115-character name: 130");
  Object pd = 0;
  // Published by reglink, so a plain procure would leave the name in place; that it is gone
  // afterwards is the work of the delete half.
  RegisterResourceLink(NewSemaphore(), "TakeOver", kSecret);
  Check(ProcureAndDeleteResource(&pd, "TakeOver", kSecret) == Success && pd &&
            ProcureResource(&o, "TakeOver", kSecret) == ResourceNotAvailable,
        "ProcureAndDeleteResource takes the name over");
  // The library's client sends on this global, so it is set to 0 for one call and put back at
  // once. The later stages send on it too.
  Object saved = ResourceManagerConnection;
  ResourceManagerConnection = 0;
  Check(ProcureResource(&o, "x", nullptr) == ResourceManagerNotAvailable,
        "without a connection: 183");
  ResourceManagerConnection = saved;
}

// Shows that a client which does not receive delays the others only for a bounded time and loses
// nothing. It relies on "EarlyName", registered without a password during start-up.
void StoppedClient() {
  // stopped_end has to be filled before the task runs, since its entry function sends on it
  // straight away.
  Check(CreateResourceManagerConnection(7, &stopped_end) == Success, "a connection for space 7");
  Object task = 0;
  CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&StoppedEntry)), 4096, "Stopped", &task);
  MessageBuffer carried[1] = {{kBufferLast | kBufferObjectMoved, NewSemaphore(), 0, 0}};
  Check(Raw("register name=Untaken", carried).status == Success, "a register name to procure");
  // Drops earlier output, so that the line looked for below can only come from this stage.
  ClearCapturedConsole();
  // Taken before the task starts, so the whole time the server is held falls into the measured
  // span.
  Time before = Now();
  RunTask(task);
  Object o = 0;
  // This request is answered only after the server has given up on the stopped client's reply.
  Error e = ProcureResource(&o, "EarlyName", nullptr);
  Time elapsed = Now();
  SubtractTime(&elapsed, &before);
  // Only the lower end is checked: at least two whole seconds show that the server really waited.
  // That the procure succeeds at all shows that the wait ended.
  Check(e == Success && elapsed.Seconds >= 2,
        "a client that never takes its reply holds the server only for the bound", uint32_t(e),
        uint32_t(elapsed.Seconds));
  // The blank in front, the "=0x" and the line break come from ConsolePutNamedHex, so the text
  // must match its format exactly.
  Check(strstr(CapturedConsole(), " Resource Manager send error=0xd1\n") != nullptr,
        "and the server says so on the console");
  // A register name goes to its first procurer, so finding it here shows that an undelivered reply
  // does not use up the registration.
  Check(ProcureResource(&o, "Untaken", nullptr) == Success && o,
        "what the stopped client did not take is still registered");
}

// ---- AddressSpaces ---------------------------------------------------------------------------

constexpr uint32_t kPage = 0x4000;

// The kernel side's view of one program: its objects and its results page. The page is the one the
// program sees at kResultsVa, reached here through a kernel pointer.
struct ProgramSpace {
  AddressSpaceRecord* record;
  Object handle;
  Object task;
  ProgramResults* results;
};

// A space with objects 1 to 4 as the library's start-up wants them, and as object 5 the
// client end of a Resource Manager connection of its own (none for space_number 0), made for
// a space of the given classes.
ProgramSpace BuildProgramSpace(uint32_t space_number, ProgramRole role,
                               uint32_t classes = kResourceSpaceVirtual) {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  HandBuiltProgramLayout layout = {40, 24, UserProgramImage,
                                   uint32_t(UserProgramImageEnd - UserProgramImage), kProgramVa,
                                   words[2], nullptr, 0, kStackVa, kStackPages, kHeapVa,
                                   kHeapPages, kResultsVa, 0};
  HandBuiltProgram h = BuildHandBuiltProgram(layout);
  ProgramSpace p{h.record, h.handle, h.task, reinterpret_cast<ProgramResults*>(h.results)};
  // Role and Space are written before the task runs, because ProgramMain chooses its steps by
  // Role. The program writes the other fields.
  p.results->Space = space_number;
  p.results->Role = role;
  // Number 0 leaves index 5 empty, which is the case the kRoleNoObject5 program checks.
  if (space_number) {
    Object end = 0;
    Error made = CreateClassedResourceManagerConnection(space_number, classes, &end);
    // The end is moved only when it was made; otherwise the first error is carried on, and the
    // check below reports it in both values.
    Error moved = made == Success ? MoveObjectToIndex(p.handle, 5, end) : made;
    Check(moved == Success, "the space's own Resource Manager connection as its object 5",
          uint32_t(made), uint32_t(moved));
  }
  return p;
}

// Starts the program and looks at its task every 10 ms, up to 1000 times, so a program that hangs
// costs about 10 seconds and not the whole scenario. It returns nothing: CheckProgram finds an
// unfinished run by Done and Count.
void RunProgram(ProgramSpace& p) {
  RunTask(p.task);
  TaskRecord* t = TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(p.task)));
  for (int i = 0; i < 1000 && t->Status != kTaskExited; i++) SleepMs(10);
}

// One expected result. The rows stand in the order of the program's Put calls and are matched by
// position alone.
struct Expected {
  const char* what;
  Error status;
  uint32_t word;
  // When false, the word is printed by the check but not compared.
  bool check_word;
};

// The count is checked first, since a Put added to or taken from the program shifts the results
// behind it against their rows. Program and table must be changed together, and the results page
// has room for 48 entries.
void CheckProgram(ProgramSpace& p, const char* which, const Expected* rows, uint32_t count) {
  Say(which);
  Say("\n");
  Check(p.results->Done == 1 && p.results->Count == count, "  the program ran to its end",
        p.results->Done, p.results->Count);
  for (uint32_t i = 0; i < count; i++)
    Check(p.results->Status[i] == rows[i].status &&
              (!rows[i].check_word || p.results->Word[i] == rows[i].word),
          rows[i].what, uint32_t(p.results->Status[i]), p.results->Word[i]);
}

// Builds the four spaces first, then runs them in a fixed order. The second procures what the
// first published, and the module needs the clients' end and the descriptor record that the second
// registered.
void Spaces() {
  // The semaphore space 1 is granted; it releases it once.
  Object shared = 0;
  // KernelSpace's own handle on the shared semaphore, kept to read its value before and after
  // space 1 has used it.
  Check(ProcureResource(&shared, kSharedName, kSecret) == Success, "KernelSpace's shared name");
  uint32_t before = 9;
  GetSemaphoreValue(shared, &before);
  ProgramSpace first = BuildProgramSpace(1, kRoleFirst);
  ProgramSpace second = BuildProgramSpace(2, kRoleSecond);
  ProgramSpace bare = BuildProgramSpace(0, kRoleNoObject5);
  // A space as the loader will make one for a program module.
  ProgramSpace module = BuildProgramSpace(kModuleSpace, kRoleModule,
                                          kResourceSpaceVirtual | kResourceSpaceModule);
  // Must come before the first program runs, because that program already asks for both names.
  Check(RegisterResourceLink(NewSemaphore(), kEverySpaceName, kSecret) == Success &&
            RegisterResourceLink(NewSemaphore(), kModuleName, kSecret) == Success,
        "KernelSpace publishes a name for every virtual space and one for module spaces");

  RunProgram(first);
  // Row by row the results of First. The word of the 114-character row must be 0 although the
  // program put 77 there, and the word of the reply row is the whole seconds the procure took.
  const Expected first_rows[] = {
      {"  space 1 procures the name the access rows grant it, without a password", Success, 0, false},
      {"  and the object works there", Success, 0, false},
      {"  but may not delete KernelSpace's name: 138", ResourceNotAvailable, 0, false},
      {"  an access-table name is reserved: 121", AlreadyRegistered, 0, false},
      {"  a reserved name: 121, and the offered semaphore is still the space's", AlreadyRegistered,
       1, true},
      {"  a kernel name not granted to it, even with the password: 138", ResourceNotAvailable, 0, false},
      {"  it publishes a name of its own", Success, 0, false},
      {"  a name and a password with blanks are registered", Success, 0, false},
      {"  the name's first word is another name: 138", ResourceNotAvailable, 0, false},
      {"  the password's first word is not the password: 138", ResourceNotAvailable, 0, false},
      {"  the whole name with the whole password procures it", Success, 0, false},
      {"  a tab in a name: 133 before sending", ArgumentError, 0, false},
      {"  115 characters: 130", LengthTooLarge, 0, false},
      {"  114 characters are sent: 138, and 0 through the out pointer", ResourceNotAvailable, 0, true},
      {"  RegisterResourceLinkNonNull of a null object: 16", NULLObjectSpecified, 0, false},
      {"  a procure's reply is taken at once, well inside the reply bound", Success, 0, true},
      {"  the name for every virtual space, without a password", Success, 0, false},
      {"  not the module spaces' name: 138", ResourceNotAvailable, 0, false},
      {"  a server's name before the server came: 121", AlreadyRegistered, 0, false},
  };
  CheckProgram(first, "first AddressSpace", first_rows, sizeof first_rows / sizeof first_rows[0]);
  uint32_t value = 0;
  // Compared with the value read earlier, not with a fixed number: 0 before gives 1 after. The
  // program procures the name a second time but releases the semaphore only once.
  Check(GetSemaphoreValue(shared, &value) == Success && value == before + 1,
        "the granted semaphore was released in space 1", before, value);
  ResourceRegistry* registry = ResourceManagerRegistry();
  // Looked up now, because the second program deletes this name.
  ResourceRecord* record = FindResource(registry, kFromOneName, strlen(kFromOneName), nullptr, nullptr);
  // Owner is the number the connection was made with; the request text itself names no space.
  Check(record && record->Owner == 1, "the server knows who published: space 1",
        record ? record->Owner : 0xffffffff);

  RunProgram(second);
  // The results of Second, with the 14 raw requests of RawRules in the middle. In the "not
  // obtained twice" row the status is a plain Success and the word 1 carries the answer.
  const Expected second_rows[] = {
      {"  space 2 is not granted space 1's grant: 138", ResourceNotAvailable, 0, false},
      {"  a wrong password: 138", ResourceNotAvailable, 0, false},
      {"  the right one procures space 1's publication", Success, 0, false},
      {"  a usable object: released", Success, 0, false},
      {"  obtained", Success, 0, false},
      {"  and not obtained twice", Success, 1, true},
      {"  a space deletes another space's name with its password", Success, 0, false},
      {"  a raw text without its NUL: 133", ArgumentError, 0, false},
      {"  bytes after the NUL: 133", ArgumentError, 0, false},
      {"  a 255-character name: 0", Success, 0, false},
      {"  a 256-character name: 130", LengthTooLarge, 0, false},
      {"  a register that carries nothing: 133", ArgumentError, 0, false},
      {"  an empty name=: 133", ArgumentError, 0, false},
      {"  register", Success, 0, false},
      {"  its first procure takes it", Success, 0, false},
      {"  the second gets 138", ResourceNotAvailable, 0, false},
      {"  reglink", Success, 0, false},
      {"  procured", Success, 0, false},
      {"  and procured again", Success, 0, false},
      {"  procure-delete ends it", Success, 0, false},
      {"  after which procure gets 138", ResourceNotAvailable, 0, false},
      {"  after which it is gone: 138", ResourceNotAvailable, 0, false},
      {"  and KernelSpace's names are not its to delete: 138", ResourceNotAvailable, 0, false},
      {"  the server the other folder's rows name publishes its own end", Success, 0, false},
      {"  and its clients' end", Success, 0, false},
      {"  and takes its own end back", Success, 0, false},
      {"  the other folder's row adds it to the module spaces' name", Success, 0, false},
      {"  a parent registers a descriptor record, values before data", Success, 0, false},
  };
  CheckProgram(second, "second AddressSpace", second_rows, sizeof second_rows / sizeof second_rows[0]);

  RunProgram(bare);
  // The program sets its variable to 5 before the procure, so the word 0 shows that the failed
  // call stored it.
  const Expected bare_rows[] = {
      {"  without object 5 a procure answers 183, storing 0", ResourceManagerNotAvailable, 0, true},
      {"  a publication 183", ResourceManagerNotAvailable, 0, false},
      {"  a delete 183", ResourceManagerNotAvailable, 0, false},
  };
  CheckProgram(bare, "AddressSpace without object 5", bare_rows, sizeof bare_rows / sizeof bare_rows[0]);
  TaskRecord* t = TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(bare.task)));
  // RunProgram also returns when its wait runs out, so the exit is checked by itself.
  Check(t->Status == kTaskExited, "  and its task ended normally, without an exception", t->Status);

  RunProgram(module);
  // The word 7 in the last row is 1 for the pairs + 2 for the directory + 4 for the object; a
  // smaller value tells which part was lost.
  const Expected module_rows[] = {
      {"  a module space procures the module spaces' name", Success, 0, false},
      {"  and, being virtual, the name for every virtual space", Success, 0, false},
      {"  but not space 1's grant: 138", ResourceNotAvailable, 0, false},
      {"  nor the server's own end, even with its password: 138", ResourceNotAvailable, 0, false},
      {"  the server's clients' end with the password", Success, 0, false},
      {"  which is not its to delete: 138", ResourceNotAvailable, 0, false},
      {"  as the child, the descriptor record: pairs, directory and object as sent", Success, 7,
       true},
  };
  CheckProgram(module, "AddressSpace of a program module", module_rows,
               sizeof module_rows / sizeof module_rows[0]);
  ResourceRecord* fds = FindResource(registry, kDescriptorName, strlen(kDescriptorName), nullptr,
                                     nullptr);
  // Registered by reglink, so the child's procure left it in place. PoolAndBudget deletes it
  // later.
  Check(fds && fds->Owner == kServerSpace, "  the record stays registered, space 2's");
}

// ---- the pool and the budget -----------------------------------------------------------------

void PoolAndBudget() {
  ResourceRegistry* registry = ResourceManagerRegistry();
  char text[40];
  uint32_t filled = 0;
  Error e = Success;
  // Earlier stages have left records behind, so the loop goes by the free list and not by a count;
  // filled remembers how many names it added.
  while (registry->FreeHead != kNoRecord && e == Success) {
    strcpy(text, "reglink name=Fill");
    // Two letters make each name unique: 0 gives "FillAa", 25 "FillAz" and 27 "FillBb".
    char* p = text + strlen(text);
    *p++ = char('A' + filled / 26);
    *p++ = char('a' + filled % 26);
    *p = 0;
    e = RawWithObject(text, NewSemaphore()).status;
    filled++;
  }
  Check(e == Success && FreeRecordCount(registry) == 0, "the pool fills to its 100 records", uint32_t(e));
  // Gives the refused registration an object whose survival can be checked through the other end.
  Probe p = NewProbe();
  Reply over = RawWithObject("register name=OneTooMany", p.published);
  Check(over.status == MaximumNumberOfResourcesExceeded && over.object && !PublishedEndClosed(p),
        "the 101st registration: 136, its object handed back", uint32_t(over.status));
  if (over.object) CloseObject(over.object);
  // FillAa is gone after this, which is why the loop below begins at 1.
  Check(Raw("delete name=FillAa").status == Success &&
            RawWithObject("register name=OneTooMany", NewSemaphore()).status == Success,
        "a delete frees a record for the next");
  // Give the records back for the budget's rows.
  for (uint32_t i = 1; i < filled; i++) {
    // Rebuilds the names exactly as the filling loop made them.
    strcpy(text, "delete name=Fill");
    char* q = text + strlen(text);
    *q++ = char('A' + i / 26);
    *q++ = char('a' + i % 26);
    *q = 0;
    Raw(text);
  }
  // Its 700 bytes count against the budget. Left in place, they would make the block count below
  // come out too small.
  Check(Raw("delete name=Blob").status == Success, "the data registration is deleted");
  Check(Raw("delete name=__fds_child passwd=thunderclap").status == Success,
        "and so is the descriptor record, with its password");
  // Blocks of 1000 data bytes cost 1020 of the 16384 with their entry and header.
  static char blob[1000];
  // Counts only the blocks that were taken, while last keeps the status that ended the loop.
  uint32_t taken = 0;
  Error last = Success;
  // The bound of 20 lies above the 17 tries expected, so the loop should end by a refusal and not
  // by its bound.
  for (uint32_t i = 0; i < 20 && last == Success; i++) {
    MessageBuffer data[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(blob)), sizeof blob, 0}};
    strcpy(text, "register name=Block");
    char* q = text + strlen(text);
    *q++ = char('a' + i);
    *q = 0;
    last = Raw(text, data).status;
    if (last == Success) taken++;
  }
  // 16 blocks cost 16 * 1020 = 16320 and leave 64 bytes; a 17th would need 17340. The names taken
  // are Blocka to Blockp.
  Check(taken == 16 && last == MemoryAllocationFailed,
        "the copies stop at the 16384-byte budget: the 17th block answers 210", taken,
        uint32_t(last));
  MessageBuffer again[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(blob)), sizeof blob, 0}};
  static char back[1000];
  MessageBuffer into[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(back)), sizeof back, 0}};
  // The order counts: the procure ends Blocka's registration and frees its 1020 bytes, and only
  // then is there room for Blockz.
  Check(ProcureResourceBuffers(into, "Blocka", nullptr) == Success &&
            Raw("register name=Blockz", again).status == Success,
        "a procured register block is freed, and its room is used again");
}

// The body of the scenario's first task. The library and the clock come first, since the sleeps
// and time checks of the stages use LibraryClock; the requests meant to wait come before
// StartResourceManager.
void LibraryInitial(uint32_t) {
  InitializeOsLibrary();
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;

  // The first program later tries to publish this name and must be refused.
  Check(ReserveResourceName(kReservedName) == Success, "a boot name reserved for KernelSpace");
  // Stored in the global that the library's client and Raw send on, so nothing can be asked before
  // this.
  Check(CreateResourceManagerConnection(0, &ResourceManagerConnection) == Success,
        "KernelSpace's connection, made before the server runs");
  early_object = NewSemaphore();
  Object early = 0;
  CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&EarlyEntry)), 4096, "Early", &early);
  RunTask(early);
  // Still at its starting value, so no answer has reached the early task.
  Check(early_status == Failure, "a request made before the server runs waits");
  Check(StartResourceManager() == 0, "StartResourceManager");
  // Waits for at most 100 * 10 ms, about a second, and stops as soon as the status changes.
  for (int i = 0; i < 100 && early_status == Failure; i++) SleepMs(10);
  Check(early_status == Success, "and is served once it runs", uint32_t(early_status));
  uint32_t priority = 0, weight = 0;
  Object rm = 0;
  (void)rm;
  GetTaskMaximumPriorityAndWeight(LibraryInitialTask, &priority, &weight);

  // The order is fixed: Spaces needs the names KernelClient publishes, and PoolAndBudget deletes
  // what RequestRules and Spaces left.
  RequestRules();
  KernelClient();
  StoppedClient();
  Spaces();
  PoolAndBudget();
  // Read after all stages, so that the figure covers the requests they made.
  uint32_t used = ResourceManagerStackUse();
  Say("ResourceManager stack use: ");
  SayNumber(used);
  Say(" bytes\n");
  // Passes for a use of 1 to 1280 bytes; 0 fails, as a server that has run must have used some
  // stack.
  Check(used > 0 && used + 256 <= 1536, "the server's 1536-byte stack keeps 256 bytes spare", used);
  FinishScenario();
}

}  // namespace

// Only creates the task; the checks run in LibraryInitial, where calls may block.
void ScenarioMain() {
  CreateLibraryScenarioTask("LibraryInitial", LibraryInitial);
}
