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

void First() {
  Object o = 0;
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ReleaseSemaphore(o));  // the kernel reads the value it left
  Put(DeleteResource(kSharedName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kLoaderName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kReservedName, nullptr));
  Put(ProcureResource(&o, kKernelSecretName, "secret"));
  Put(RegisterResourceLink(NewSemaphore(), kFromOneName, kFromOnePassword));
  Put(ProcureResource(&o, "a b", nullptr));
  Put(ProcureResource(&o, "x", "p passwd=q"));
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
    default: WithoutObject5(); break;
  }
  R.Done = 1;
  ExitCurrentTask(0);
}
