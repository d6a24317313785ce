// The supervisor's side of the kernel-service scenarios: a program that calls the kernel
// service on its object 13 in the role the kernel gives it.  Each step's status, a word, an
// extra word and any reply text go to the shared page in order; the kernel side holds the
// expected values.
#include <stdint.h>
#include <string.h>

#include "kernel_services/kernel_service/kernel_service.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/posix/path_calls.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/ksvc_service/program_layout.h"

namespace {

SharedPage& S = *reinterpret_cast<SharedPage*>(uintptr_t(kSharedVa));

struct Reply {
  int32_t status;  // the reply's status word, or the call's failure
  uint32_t word;   // the first reply data word
  Object object;   // a moved object
  uint32_t data_length;
  uint8_t data[4096];
};
Reply reply;

// One request (the answer is the one reply record, overwritten by the next call): code, up to one value, optional data; reply_room bytes of reply data.
Reply& Call(uint32_t code, uint32_t value_count, uint32_t value, const void* data,
            uint32_t data_length, uint32_t reply_room = sizeof reply.data) {
  MessageBuffer list[6];
  uint32_t n = 0;
  list[n++] = {kBufferValue, code, value_count, 0};
  if (value_count) list[n++] = {kBufferValue, value, 0, 0};
  if (data) list[n++] = {kBufferData, uint32_t(uintptr_t(data)), data_length, 0};
  list[n - 1].Flags |= kBufferLastInput;
  uint32_t status_at = n;
  list[n++] = {kBufferValue, 0xdeadbeef, 0, 0};
  uint32_t data_at = n;
  list[n++] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(reply.data)), reply_room, 0};
  uint32_t object_at = n;
  list[n++] = {kBufferLast | kBufferObjectMoved, 0, 0, 0};
  memset(reply.data, 0, sizeof reply.data);
  int32_t sent = SynchronousSend(kServiceObject, list);
  reply.status = sent ? sent : int32_t(list[status_at].Address);
  reply.data_length = list[data_at].Transferred;
  memcpy(&reply.word, reply.data, 4);
  reply.object = list[object_at].Transferred ? list[object_at].Address : 0;
  return reply;
}

void Put(int32_t status, uint32_t word = 0, uint32_t extra = 0, const char* text = nullptr) {
  uint32_t i = S.Count;
  if (i >= kMaxSteps) return;
  S.Status[i] = status;
  S.Word[i] = word;
  S.Extra[i] = extra;
  if (text) {
    uint32_t k = 0;
    for (; text[k] && k + 1 < kTextSize; k++) S.Text[i][k] = text[k];
    S.Text[i][k] = 0;
  }
  S.Count = i + 1;
}

// Waits (by state, bounded in steps) until the word leaves the value it had.
bool WaitWhile(volatile uint32_t& word, uint32_t value) {
  for (uint32_t i = 0; i < 2000000 && word == value; i++) asm volatile("pause");
  return word != value;
}

// The borrower's call on the lending Connection: the reply maps the region onto object 12.
int32_t MapDownloadRegion(Object lending, uint32_t* transferred) {
  MessageBuffer list[2] = {{kBufferValue | kBufferLastInput, 0, 0, 0},
                           {kBufferLast | kBufferRegionMapping, kViewObject, 0, 0}};
  int32_t r = SynchronousSend(lending, list);
  *transferred = list[1].Transferred;
  return r;
}

const char kUpdateNoArguments[] = "system_update.bin\0";

// Puts the file of the kind in place as the update program (kNoFile: none), giving back the
// one that was there, through the host's files as the kernel reads them.
void UseFile(uint32_t kind) {
  static const char* const kNames[] = {nullptr, "//f/sys/oversized.gz", "//f/sys/damaged.gz",
                                       "//f/sys/good.gz"};
  if (S.File != kNoFile) {
    if (rename(kUpdateProgramPath, kNames[S.File]) != 0) S.FileFailures = S.FileFailures + 1;
    S.File = kNoFile;
  }
  if (kind == kNoFile) return;
  if (rename(kNames[kind], kUpdateProgramPath) == 0) S.File = kind;
  else S.FileFailures = S.FileFailures + 1;
}

// Asks for the update with a reply text of text_size bytes.
void Update(uint32_t text_size, const char* texts, uint32_t length) {
  Reply& r = Call(kSystemUpdate, 1, text_size, texts, length);
  char text[kTextSize];
  uint32_t n = r.data_length < kTextSize - 1 ? r.data_length : kTextSize - 1;
  memcpy(text, r.data, n);
  text[n] = 0;
  Put(r.status, r.data_length, 0, text);
}

void Requests() {
  Put(Call(kRebootRequest, 1, 0, nullptr, 0).status);  // before any cookie
  Reply& c1 = Call(kGetRebootCookie, 0, 0, nullptr, 0);
  uint32_t first = c1.word;
  Put(c1.status, c1.data_length, first);
  Reply& c2 = Call(kGetRebootCookie, 0, 0, nullptr, 0);
  uint32_t latest = c2.word;
  Put(c2.status, latest, first);
  Put(Call(kRebootRequest, 1, first, nullptr, 0).status);  // a stale cookie
  Put(Call(kRebootRequest, 1, latest + 1, nullptr, 0).status);  // never issued

  Put(Call(kSelectBootInterface, 1, 1, nullptr, 0).status);
  Reply& q0 = Call(kQueryBootInterface, 0, 0, nullptr, 0);
  Put(q0.status, q0.word, q0.data_length);
  Put(Call(kSelectBootInterface, 1, 0, nullptr, 0).status);
  Reply& q1 = Call(kQueryBootInterface, 0, 0, nullptr, 0);
  Put(q1.status, q1.word, q1.data_length);

  Reply& st = Call(kMemoryStatistics, 0, 0, nullptr, 0);
  memcpy(S.Statistics, st.data, sizeof S.Statistics);
  Put(st.status, st.data_length);

  // The region: lent, mapped, written, refused a second time, given back.
  Reply& lend = Call(kGetDownloadRegion, 0, 0, nullptr, 0);
  Object lending = lend.object;
  Put(lend.status, lend.word, lending);
  uint32_t transferred = 0;
  int32_t mapped = MapDownloadRegion(lending, &transferred);
  Put(mapped, transferred);
  volatile uint32_t* view = reinterpret_cast<volatile uint32_t*>(uintptr_t(kViewVa));
  if (mapped == 0) {
    view[0] = kPattern;
    view[kDownloadSize / 4 - 1] = kPattern + 1;
    S.PatternWritten = 1;
  }
  Put(Call(kGetDownloadRegion, 0, 0, nullptr, 0).status);
  uint32_t runs = S.LoaderRuns;
  Put(int32_t(S.LoaderRuns == runs ? 0 : 1), S.LoaderBusy);  // the loader stays halted
  Put(CloseObject(lending));
  bool ran = WaitWhile(S.LoaderRuns, runs);
  Put(ran ? 0 : 1, S.LoaderBusy);

  Reply& again = Call(kGetDownloadRegion, 0, 0, nullptr, 0);
  Object second = again.object;
  Put(again.status, again.word, second != 0);
  Put(MapDownloadRegion(second, &transferred), transferred);
  Put(CloseObject(second));

  // A load that uses the region keeps it from the borrower.
  S.LoadRequest = 1;
  WaitWhile(S.LoaderBusy, 0);
  Put(Call(kGetDownloadRegion, 0, 0, nullptr, 0).status, S.LoaderBusy);
  // Nor may an update take it, with a good program in place (which would never come back).
  {
    const char line[] = "system_update.bin\0-flash all --verify";
    UseFile(kGoodFile);
    Update(200, line, sizeof line);
    UseFile(kNoFile);
  }
  S.LoadFinish = 1;
  WaitWhile(S.LoaderBusy, 1);
  Reply& after = Call(kGetDownloadRegion, 0, 0, nullptr, 0);
  Put(after.status, S.LoaderBusy);
  if (after.object) CloseObject(after.object);

  const char good[] = "good.bit";
  const char bad[] = "bad.bit";
  Put(Call(kLoadFpgaImage, 0, 0, good, sizeof good).status);
  Put(Call(kLoadFpgaImage, 0, 0, bad, sizeof bad).status);

  // The system update's failures, each with its text and a non-zero status.
  const char texts[] = "system_update.bin\0-x  all";
  UseFile(kNoFile);
  Update(200, texts, sizeof texts);
  Update(8, texts, sizeof texts);
  UseFile(kOversizedFile);
  Update(200, texts, sizeof texts);
  Reply& free_again = Call(kGetDownloadRegion, 0, 0, nullptr, 0);
  Put(free_again.status);
  if (free_again.object) CloseObject(free_again.object);
  UseFile(kDamagedFile);
  Update(200, texts, sizeof texts);
  // While the region is lent the update cannot run.
  UseFile(kGoodFile);
  Reply& held = Call(kGetDownloadRegion, 0, 0, nullptr, 0);
  Object holder = held.object;
  Update(200, texts, sizeof texts);
  if (holder) CloseObject(holder);

  Put(Call(8, 0, 0, nullptr, 0).status);
  Put(Call(0x7fffffff, 0, 0, nullptr, 0).status);
  Update(4001, texts, sizeof texts);  // more reply text than the reply buffer holds
  Put(Call(kGetRebootCookie, 0, 0, nullptr, 0).status);
  // Every file back under its own name, for the kernel side's reads.
  UseFile(kNoFile);
}

void RebootRole() {
  const char name[] = "main.bit";
  Put(Call(kLoadFpgaImage, 0, 0, name, sizeof name).status);
  Reply& c = Call(kGetRebootCookie, 0, 0, nullptr, 0);
  uint32_t cookie = c.word;
  Put(c.status, cookie);
  // The kernel side checks the steps so far before the board goes.
  S.Done = 2;
  WaitWhile(S.Go, 0);
  Put(Call(kRebootRequest, 1, cookie, nullptr, 0).status);
}

void UpdateRole() {
  const char texts[] = "system_update.bin\0  -flash all --verify ";
  UseFile(kGoodFile);
  Update(200, texts, sizeof texts);
}

void RoundTrips() {
  for (uint32_t i = 0; i < S.RoundTrips; i++) Call(kMemoryStatistics, 0, 0, nullptr, 0);
  Put(reply.status);
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  switch (S.Role) {
    case kRoleRequests: Requests(); break;
    case kRoleReboot: RebootRole(); break;
    case kRoleUpdate: UpdateRole(); break;
    default: RoundTrips(); break;
  }
  S.Done = 1;
  ExitCurrentTask(0);
}
