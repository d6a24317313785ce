// The supervisor stub of the kernel-service test builds: once its boot checks are done it asks
// the kernel service on its object 13, and tries the download region's name at the Resource
// Manager on object 5, printing one line for each answer.  It borrows the download region onto
// a virtual region of its own, writes a pattern there, gives it back and borrows it again,
// and asks for a system update last (which, when it works, does not come back).
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "tests/machine/ksvc_firmware/console_line.h"
#include "tests/machine/loader/loader_request.h"

namespace {

constexpr Object kService = 13, kResourceManager = 5, kOwnTask = 4;
// The supervisor's MemoryRegion of the rest of its address space (from 0x1044000, no memory);
// the view of the download region is cut from it at kViewFirst.
constexpr Object kRestOfSpace = 25;
constexpr uint32_t kRestFirst = 0x1044000, kViewFirst = 0x02000000;
constexpr uint32_t kDownloadSize = 24u << 20;
constexpr uint32_t kReadWrite = 0x003;  // a MemoryRegion's read and write rights
// The words the stub writes at the region's first and last word through its mapping.
constexpr uint32_t kPattern = 0x5eed0000;

// The line being built, on the stack: the stub's image keeps nothing writable of its own.
using Line = ConsoleLine;


struct Answer {
  int32_t status;
  uint32_t data_length;
  uint32_t words[6];
  Object object;
};

// One request with at most one value and no data; up to 24 bytes of reply data.
Answer Call(uint32_t code, uint32_t value_count, uint32_t value) {
  Answer a{};
  MessageBuffer list[5];
  uint32_t n = 0;
  list[n++] = {kBufferValue, code, value_count, 0};
  if (value_count) list[n++] = {kBufferValue, value, 0, 0};
  list[n - 1].Flags |= kBufferLastInput;
  uint32_t at = n;
  list[n++] = {kBufferValue, 0xdeadbeef, 0, 0};
  list[n++] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(a.words)), sizeof a.words, 0};
  list[n++] = {kBufferLast | kBufferObjectMoved, 0, 0, 0};
  int32_t sent = SynchronousSend(kService, list);
  a.status = sent ? sent : int32_t(list[at].Address);
  a.data_length = list[at + 1].Transferred;
  a.object = list[at + 2].Transferred ? list[at + 2].Address : 0;
  return a;
}

void Say(const char* what, int32_t status) {
  Line l{};
  l.Append("ksvc ");
  l.Append(what);
  l.Append(": ");
  l.AppendNumber(status);
  l.Emit();
}

// A raw Resource Manager request, carrying object (moved) when it is given; *got receives the
// object a procure hands back.
int32_t Raw(const char* text, Object object = 0, Object* got = nullptr) {
  uint32_t length = uint32_t(strlen(text)) + 1;
  MessageBuffer carried[1] = {{kBufferLast | kBufferObjectMoved, object, 0, 0}};
  MessageBuffer request[2] = {
      {kBufferData | (object ? 0u : kBufferLast), uint32_t(uintptr_t(text)), length, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(carried)), 0, 0}};
  int32_t sent = SynchronousSend(kResourceManager, request);
  if (sent) return sent;
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t received = SynchronousReceive(kResourceManager, reply);
  if (got) *got = reply[1].Transferred ? reply[1].Address : 0;
  return received ? received : int32_t(reply[0].Address);
}

// A load by path of the one-space image and its unload by name, on the loader's request
// connection: the loader runs again once the region is given back.  The load's status.
int32_t LoadAfterTheClose() {
  // The lending halted the loader's task before it ever ran: its connection is published
  // all the same, and the request waits for the task.
  Object loader = 0;
  int32_t status = Raw("procure name=__LoaderConnection", 0, &loader);
  if (status != 0 || !loader) return status ? status : -1;
  status = SendRawLoaderRequest(loader, 1, "apps/one_space.elf");
  if (status == 0) SendRawLoaderRequest(loader, 0, "one_space.elf");
  CloseObject(loader);
  return status;
}
// The borrower's call on the lending Connection: its reply maps the download region onto the
// view.  Answers the call's status (the mapping entry's count when it is 0 and nothing moved).
int32_t MapOnto(Object lending, Object view) {
  MessageBuffer list[2] = {{kBufferValue | kBufferLastInput, 0, 0, 0},
                           {kBufferLast | kBufferRegionMapping, view, 0, 0}};
  int32_t r = SynchronousSend(lending, list);
  return r ? r : list[1].Transferred == 1 ? 0 : -1;
}

// One borrower's way with a fresh lending: what it does on the lending Connection (its
// status), its close right after, and whether the region can then be lent again.
template <typename Act>
void BorrowAndClose(const char* act_text, const char* close_text, const char* after_text,
                    Act act) {
  Answer lend = Call(4, 0, 0);
  const int32_t acted = lend.status ? lend.status : act(lend.object);
  const int32_t closed = lend.object ? int32_t(CloseObject(lend.object)) : -1;
  Say(act_text, acted);
  Say(close_text, closed);
  Answer after = Call(4, 0, 0);
  if (after.object) CloseObject(after.object);
  Say(after_text, after.status);
}

void DownloadRegion() {
  Answer lend = Call(4, 0, 0);
  Say("download region", lend.status);
  if (lend.status != 0) {
    if (lend.object) CloseObject(lend.object);
    return;
  }
  Say("download region size", int32_t(lend.data_length == 4 ? lend.words[0] : 0));
  Say("download region Connection", lend.object ? 1 : 0);
  // The view: 24 MB of the supervisor's own address space, cut from its last segment (which
  // has no rights), readable and writable.
  Object head = 0, view = 0;
  Error cut = SplitMemoryRegion(kRestOfSpace, kViewFirst - kRestFirst, &head);
  if (cut == Success) cut = SplitMemoryRegion(kRestOfSpace, kDownloadSize, &view);
  if (cut == Success) cut = SetMemoryRegionAttributes(view, kReadWrite, 0);
  Say("a view of the supervisor's own", int32_t(cut));
  int32_t mapped = MapOnto(lend.object, view);
  Say("download region mapped", mapped);
  if (mapped == 0) {
    auto* words = reinterpret_cast<volatile uint32_t*>(uintptr_t(kViewFirst));
    words[0] = kPattern;
    words[kDownloadSize / 4 - 1] = kPattern + 1;
  }
  Say("download region while lent", Call(4, 0, 0).status);
  Say("close the lending Connection", CloseObject(lend.object));
  Say("by-path load after the close", LoadAfterTheClose());
  // The close gave the region back and ran the loader again: it can be lent at once.  This
  // lending is not mapped, so that its close meets the kernel end waiting for a call.
  Answer again = Call(4, 0, 0);
  if (again.object) CloseObject(again.object);
  Say("download region again", again.status);
  // A borrower that closes its end as soon as the mapping reply is in: the kernel end has
  // not armed its next receive yet, and the close must still give the region back.
  BorrowAndClose("mapped again", "a close right after the mapping",
                 "download region after that close",
                 [&](Object lending) { return MapOnto(lending, view); });
  // A borrower that sends a message (no call) and closes its end at once: the kernel end has
  // taken the message but not armed its next receive when the close comes.
  BorrowAndClose("a message on the lending Connection", "a close right after the message",
                 "download region after the message and the close", [](Object lending) {
                   MessageBuffer note[1] = {{kBufferValue | kBufferLast, 1, 0, 0}};
                   return SynchronousSend(lending, note);
                 });
  // A borrower that asks for the mapping and closes its end before the kernel has answered.
  Object sender = 0;
  BorrowAndClose("a mapping asked for", "a close before the answer",
                 "download region after an early close", [&](Object lending) {
                   static MessageBuffer ask[2];
                   ask[0] = {kBufferValue | kBufferLastInput, 0, 0, 0};
                   ask[1] = {kBufferLast | kBufferRegionMapping, view, 0, 0};
                   Error e = CreateActivity(kOwnTask, 1, 0, 0, &sender);
                   if (e == Success) e = AsynchronousSend(sender, lending, uint32_t(uintptr_t(ask)));
                   return int32_t(e);
                 });
  if (sender) CloseObject(sender);
}

// A system update with a 200-byte reply text; prints its status and text.
void SystemUpdate() {
  static const char kTexts[] = "system_update.bin\0-flash all --verify";
  char text[200];
  memset(text, 0, sizeof text);
  MessageBuffer list[6] = {
      {kBufferValue, 6, 1, 0},
      {kBufferValue, sizeof text, 0, 0},
      {kBufferData | kBufferLastInput, uint32_t(uintptr_t(kTexts)), sizeof kTexts, 0},
      {kBufferValue, 0xdeadbeef, 0, 0},
      {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(text)), sizeof text - 1, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t sent = SynchronousSend(kService, list);
  Line l{};
  l.Append("ksvc update: ");
  l.AppendNumber(sent ? sent : int32_t(list[3].Address));
  l.Append(" [");
  l.Append(text);
  l.Append("]");
  l.Emit();
  Answer after = Call(4, 0, 0);
  if (after.object) CloseObject(after.object);
  Say("download region after the update", after.status);
}

}  // namespace

void StubAfterChecks(const char* name) {
  if (strcmp(name, "SystemSupervisor.Initial") != 0) return;
  Say("procure _download", Raw("procure name=_download"));
  Say("procure _download with a password", Raw("procure name=_download passwd=anything"));
  Object semaphore = 0;
  CreateBinarySemaphore(&semaphore);
  Say("register _download", Raw("register name=_download", semaphore));
  Say("reboot before any cookie", Call(1, 1, 0).status);
  // The kernel service answers once start-up is over, so "System Resources" has published
  // by now: the image's access rows grant the supervisor its devices and regions, and keep
  // another server's names for that server.
  Say("procure pb_boot_info", Raw("procure name=pb_boot_info"));
  Say("procure SerialDev0", Raw("procure name=SerialDev0"));
  Say("procure ProbeBSPInfo", Raw("procure name=ProbeBSPInfo"));
  Say("procure __qrv_tcpip_buffers", Raw("procure name=__qrv_tcpip_buffers"));
  Object reserved = 0;
  CreateBinarySemaphore(&reserved);
  Say("register TRFSClientConnection", Raw("register name=TRFSClientConnection", reserved));
  Answer cookie = Call(0, 0, 0);
  uint32_t first = cookie.words[0];
  Say("cookie", cookie.status);
  Answer latest = Call(0, 0, 0);
  Say("reboot with a stale cookie",
      Call(1, 1, first != latest.words[0] ? first : first + 1).status);
  Say("select interface 0", Call(2, 1, 1).status);
  Answer q = Call(3, 0, 0);
  Say("interface 0 selected", q.status == 0 && q.data_length == 4 ? int32_t(q.words[0]) : -99);
  Say("select interface 1", Call(2, 1, 0).status);
  q = Call(3, 0, 0);
  Say("interface 0 selected", q.status == 0 && q.data_length == 4 ? int32_t(q.words[0]) : -99);
  Answer st = Call(7, 0, 0);
  bool minus = st.words[0] == 0xffffffffu && st.words[1] == 0xffffffffu &&
               st.words[2] == 0xffffffffu && st.words[3] == 0xffffffffu;
  Line l{};
  l.Append("ksvc statistics: ");
  l.AppendNumber(st.status);
  l.Append(minus ? " -1 x4" : " WRONG");
  l.Append(" free pages ");
  l.AppendNumber(int32_t(st.words[4]));
  l.Append(" table ");
  l.AppendNumber(int32_t(st.words[5]));
  l.Emit();
  DownloadRegion();
  Say("code 8", Call(8, 0, 0).status);
  SystemUpdate();
  Say("requests done", 0);
}
