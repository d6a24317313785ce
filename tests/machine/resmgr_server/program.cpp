// The AddressSpace side of the Resource Manager scenario: one program, run by three spaces in
// the role the kernel gives each, asking through the library's client on its own object 5.
// Each step's status (and a word where one matters) goes to the results page in order; the
// kernel side holds the expected values.
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/memory/heap.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "tests/machine/resmgr_server/program_layout.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Put(Error status, uint32_t word = 0) {
  R.Status[R.Count] = status;
  R.Word[R.Count] = word;
  R.Count++;
}

// Counting semaphores: any task may release them, so a procurer can show the object works.
Object NewSemaphore() {
  Object s = 0;
  CreateCountingSemaphore(0, &s);
  return s;
}

char long_name[120];
const char* NameOfLength(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) long_name[i] = 'q';
  long_name[n] = 0;
  return long_name;
}

// A raw request on the space's own connection: transferred bytes of text, an object when given.
Error Raw(const char* text, uint32_t transferred, Object object) {
  MessageBuffer carried[1] = {{kBufferLast | kBufferObjectMoved, object, 0, 0}};
  MessageBuffer request[2] = {
      {kBufferData | (object ? 0 : kBufferLast), uint32_t(uintptr_t(text)), transferred, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(carried)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t r = SynchronousReceive(ResourceManagerConnection, reply);
  return r ? Error(r) : Error(reply[0].Address);
}
Error Raw(const char* text, Object object = 0) {
  uint32_t n = 0;
  while (text[n]) n++;
  return Raw(text, n + 1, object);
}

char raw_text[300];
const char* RegisterOfLength(uint32_t n) {
  const char verb[] = "register name=";
  uint32_t at = 0;
  for (; verb[at]; at++) raw_text[at] = verb[at];
  for (uint32_t i = 0; i < n; i++) raw_text[at + i] = char('A' + i % 26);  // not the kernel's names
  raw_text[at + n] = 0;
  return raw_text;
}

// The server's rules hold for an AddressSpace's raw texts as for KernelSpace's.
void RawRules() {
  const char no_nul[] = "procure name=x";
  Put(Raw(no_nul, sizeof no_nul - 1, 0));
  const char after_nul[] = "procure name=x\0zz";
  Put(Raw(after_nul, sizeof after_nul, 0));
  Put(Raw(RegisterOfLength(255), NewSemaphore()));
  Put(Raw(RegisterOfLength(256), NewSemaphore()));
  Put(Raw("register name=Empty"));
  Put(Raw("register name= passwd=y", NewSemaphore()));
  Put(Raw("register name=OnceU", NewSemaphore()));
  Put(Raw("procure name=OnceU"));
  Put(Raw("procure name=OnceU"));
  Put(Raw("reglink name=LinkU", NewSemaphore()));
  Put(Raw("procure name=LinkU"));
  Put(Raw("procure name=LinkU"));
  Put(Raw("procure-delete name=LinkU"));
  Put(Raw("procure name=LinkU"));
}

// The descriptor record: sent as a parent sends it, received as a child's start-up receives it.
Error RegisterDescriptorRecord() {
  static char path[kDescriptorPathBytes];
  for (uint32_t i = 0; kDescriptorPath[i]; i++) path[i] = kDescriptorPath[i];
  static char text[kResourceRequestLimit];
  Error e = FormatResourceRequest(text, kDescriptorName, kDescriptorPassword, kReglinkPrefix,
                                  sizeof kReglinkPrefix);
  if (e != Success) return e;
  uint32_t length = 0;
  while (text[length]) length++;
  MessageBuffer record[5] = {
      {kBufferValue, kDescriptorPairs[0][0], kDescriptorPairs[0][1], 0},
      {kBufferValue, kDescriptorPairs[1][0], kDescriptorPairs[1][1], 0},
      {kBufferValue, kDescriptorPairs[2][0], kDescriptorPairs[2][1], 0},
      {kBufferData, uint32_t(uintptr_t(path)), sizeof path, 0},
      {kBufferLast | kBufferObjectMoved, NewSemaphore(), 0, 0},
  };
  MessageBuffer request[2] = {
      {kBufferData, uint32_t(uintptr_t(text)), length + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(record)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  int32_t r = SynchronousReceive(ResourceManagerConnection, reply);
  return r ? Error(r) : Error(reply[0].Address);
}

// What the child finds: the status, and a word of which parts arrived as sent (bit 0 the
// pairs, bit 1 the directory and its length, bit 2 a usable object).
Error ProcureDescriptorRecord(uint32_t* found) {
  static char path[kDescriptorPathBytes];
  MessageBuffer list[5] = {
      {kBufferValue, 0xffffffff, 0xffffffff, 0},
      {kBufferValue, 0xffffffff, 0xffffffff, 0},
      {kBufferValue, 0xffffffff, 0xffffffff, 0},
      {kBufferData, uint32_t(uintptr_t(path)), sizeof path, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0},
  };
  Error e = ProcureResourceBuffers(list, kDescriptorName, kDescriptorPassword);
  *found = 0;
  if (e != Success) return e;
  bool pairs = true;
  for (uint32_t i = 0; i < 3; i++)
    pairs = pairs && list[i].Address == kDescriptorPairs[i][0] && list[i].Length == kDescriptorPairs[i][1];
  bool same = list[3].Transferred == kDescriptorPathBytes;
  for (uint32_t i = 0; same && i < sizeof kDescriptorPath; i++) same = path[i] == kDescriptorPath[i];
  *found = (pairs ? 1 : 0) | (same ? 2 : 0) |
           (list[4].Transferred && ReleaseSemaphore(list[4].Address) == Success ? 4 : 0);
  return Success;
}

void First() {
  Object o = 0;
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ReleaseSemaphore(o));  // the kernel reads the value it left
  Put(DeleteResource(kSharedName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kLoaderName, nullptr));
  // A refusal hands the offered object back to the index it was offered from.
  Object kept = NewSemaphore();
  Error refused = RegisterResourceLink(kept, kReservedName, nullptr);
  Put(refused, ReleaseSemaphore(kept) == Success && TryObtainSemaphore(kept) == Success);
  Put(ProcureResource(&o, kKernelSecretName, "secret"));
  Put(RegisterResourceLink(NewSemaphore(), kFromOneName, kFromOnePassword));
  // Blanks are carried inside a name or password, never read as another field; a tab is
  // refused before anything is sent.
  Put(RegisterResourceLink(NewSemaphore(), "a b", "p passwd=q"));
  Put(ProcureResource(&o, "a", "p"));
  Put(ProcureResource(&o, "a b", "p"));
  Put(ProcureResource(&o, "a b", "p passwd=q"));
  Put(ProcureResource(&o, "a\tb", nullptr));
  Put(ProcureResource(&o, NameOfLength(115), nullptr));
  o = 77;
  Error e = ProcureResource(&o, NameOfLength(114), nullptr);
  Put(e, o);
  Put(RegisterResourceLinkNonNull(0, "n", nullptr));
  // A reply that is already offered when the client starts its receive is taken at once, not
  // at the end of the receive's bound.
  Time before = {0, 0}, after = {0, 0};
  GetClockTime(LibraryClock, &before);
  e = ProcureResource(&o, kSharedName, nullptr);
  GetClockTime(LibraryClock, &after);
  SubtractTime(&after, &before);
  Put(e, uint32_t(after.Seconds));
  // The classes' names, and a server's name before the server came.
  Put(ProcureResource(&o, kEverySpaceName, nullptr));
  Put(ProcureResource(&o, kModuleName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kServerName, kServerPassword));
}

void Second() {
  Object o = 0;
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ProcureResource(&o, kFromOneName, "bad"));
  Put(ProcureResource(&o, kFromOneName, kFromOnePassword));
  Put(ReleaseSemaphore(o));
  Put(TryObtainSemaphore(o));
  Put(Success, TryObtainSemaphore(o) != Success);
  Put(DeleteResource(kFromOneName, kFromOnePassword));
  RawRules();
  Put(ProcureResource(&o, kFromOneName, kFromOnePassword));
  Put(DeleteResource(kSharedName, nullptr));
  // Space 2 as the server the other folder's rows name: it publishes both ends, takes its own
  // back, and (as a parent) a child's descriptor record, values before data.
  Put(RegisterResourceLink(NewSemaphore(), kServerName, kServerPassword));
  Put(RegisterResourceLink(NewSemaphore(), kServerClientName, kServerPassword));
  Put(ProcureResource(&o, kServerName, kServerPassword));
  Put(ProcureResource(&o, kModuleName, nullptr));
  Put(RegisterDescriptorRecord());
}

// A program module's space: the names for its class, not those of others.
void Module() {
  Object o = 0;
  Put(ProcureResource(&o, kModuleName, nullptr));
  Put(ProcureResource(&o, kEverySpaceName, nullptr));
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ProcureResource(&o, kServerName, kServerPassword));
  Put(ProcureResource(&o, kServerClientName, kServerPassword));
  Put(DeleteResource(kServerClientName, kServerPassword));
  uint32_t found = 0;
  Error e = ProcureDescriptorRecord(&found);
  Put(e, found);
}

void WithoutObject5() {
  Object o = 5;
  Error e = ProcureResource(&o, kSharedName, nullptr);
  Put(e, o);
  Put(RegisterResourceLink(NewSemaphore(), "x", nullptr));
  Put(DeleteResource("x", nullptr));
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  switch (R.Role) {
    case kRoleFirst: First(); break;
    case kRoleSecond: Second(); break;
    case kRoleModule: Module(); break;
    default: WithoutObject5(); break;
  }
  R.Done = 1;
  ExitCurrentTask(0);
}
