// The loopback module: a program that uses the USB server's transfer service the way a
// debugger's module does, and sends back every bulk transfer the host sends it.  It connects
// through the service's listener, opens the interface with both semaphores and a notification
// connection, binds a 128 KB buffer region to slot 0, and then, for ever: queues a receive that
// ends on a short packet, waits for it, and transmits the bytes it got from where they landed
// (so that a whole transfer goes back as one, with its zero-length packet where the host's
// had one).  It prints the link states the server reports, one line per queued receive and one
// per echoed transfer.
// Before that it tries the names its AddressSpace has no access row for, and requests the
// service must refuse, one line each.
#include <stdio.h>
#include <string.h>

#include "bsp/usb_server/client_manager.h"
#include "bsp/usb_server/usb_marshall.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

namespace {

// The slot's region: pages of the AddressSpace joined into one run.
constexpr uint32_t kBufferPages = 8;
constexpr uint32_t kMostPageTries = 64;
// The server publishes its service a moment after the module may start.
constexpr uint32_t kProcureAttempts = 100;

void Say(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  char line[160];
  snprintf(line, sizeof line, format, a, b, c);
  WriteConsoleString(line);
}

[[noreturn]] void Fail(const char* what, uint32_t error) {
  char line[160];
  snprintf(line, sizeof line, "loopback: %s failed: %u\n", what, unsigned(error));
  WriteConsoleString(line);
  ExitCurrentTask(1);
}

// Link-state notices: a call {11, 1}, {state}; the reply is one status word.
MessageBuffer NoticeList[4];
uint8_t NoticeBuffer[64];

uint32_t RearmNotices(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  NoticeList[0] = {kBufferReceiveAny, uint32_t(uintptr_t(NoticeBuffer)), sizeof NoticeBuffer, 0};
  NoticeList[1] = {kBufferReceiveAny, 0, 0, 0};
  NoticeList[2] = {kBufferReceiveAny, 0, 0, 0};
  NoticeList[3] = {kBufferReceiveAny | kBufferLast, 0, 0, 0};
  return 0;
}

uint32_t TakeNotice(ReceiveCallback*, uint32_t, uint32_t status, uint32_t) {
  if (Error(status) != WaitingForAReply || NoticeList[0].Address != kUsbLinkStateRequest) {
    RearmNotices(nullptr, 0, 0, 0);
    return 1;
  }
  Say("loopback: link %u\n", NoticeList[1].Address);
  NoticeList[2] = {kBufferLast | kBufferValue, 0, 0, 0};
  return 0;
}

const ReceiveCallbackOps kNoticeOps = {nullptr, nullptr, RearmNotices, TakeNotice};

Error Call(Object connection, MessageBuffer* list) {
  int32_t result = SynchronousSend(connection, list);
  return Error(result);
}

Error Request(Object connection, uint32_t code, uint32_t slot, uint32_t offset, int32_t length) {
  MessageBuffer list[4] = {{kBufferValue, code, 0, 0},
                           {kBufferValue, 0, slot, 0},
                           {kBufferValue | kBufferLastInput, offset, uint32_t(length), 0},
                           {kBufferLast | kBufferValue, 0, 0, 0}};
  Error e = Call(connection, list);
  return e != Success ? e : Error(list[3].Address);
}

// The names this AddressSpace has no row for: the controller, publishing the service, and
// the end the server keeps for itself.
void Refusals() {
  Object o = 0;
  Say("loopback: procure USBDeviceController %u\n",
      uint32_t(ProcureResource(&o, "USBDeviceController", nullptr)));
  Object a = 0, b = 0;
  CreateConnection(&a, &b);
  Error e = RegisterResourceLink(a, kUsbServiceName, kUsbServicePassword);
  // The end went to the Resource Manager with the request, whatever it answered.
  Say("loopback: register the service %u\n", uint32_t(e));
  CloseObject(b);
}

// Requests the service must refuse at queue time, each answered on a line of its own, with
// nothing queued: the loop below would otherwise meet their completions.
void BadRequests(Object service, uint32_t size) {
  struct Row {
    const char* what;
    uint32_t code, slot, offset;
    int32_t length;
  };
  const Row rows[] = {
      {"receive past the region", kUsbReceiveRequest, 0, size, -1},
      {"receive below one packet", kUsbReceiveRequest, 0, 0, 10},
      {"receive on no slot", kUsbReceiveRequest, 1, 0, -1},
      {"transmit past the region", kUsbTransmitRequest, 0, 16, int32_t(size)},
  };
  for (const Row& r : rows) {
    char line[120];
    snprintf(line, sizeof line, "loopback: bad request (%s) %u\n", r.what,
             unsigned(Request(service, r.code, r.slot, r.offset, r.length)));
    WriteConsoleString(line);
  }
  UsbOpenRecord open = {kUsbOpenRequest, 0, 0, 0, 1, 1, 1, 1};
  MessageBuffer o[5] = {{kBufferData, uint32_t(uintptr_t(&open)), sizeof open, 0},
                        {kBufferValue | kBufferLastInput, 0, 0, 0},
                        {kBufferData, uint32_t(uintptr_t(&open)), sizeof open, 0},
                        {kBufferReceiveAny, 0, 0, 0},
                        {kBufferLast | kBufferReceiveAny, 0, 0, 0}};
  Error e = Call(service, o);
  Say("loopback: bad request (open without receive room) %u\n",
      e != Success ? uint32_t(e) : open.Status);
}

// 128 KB of pages in one region: each page is joined to the run below it; a page that does
// not follow the run starts a new one.
Object JoinedPages() {
  Object run = 0;
  uint32_t pages = 0, run_first = 0;
  for (uint32_t tries = 0; pages < kBufferPages && tries < kMostPageTries; tries++) {
    Object page = 0;
    Error e = AllocatePageRegion(OwnAddressSpace(), &page);
    if (e != Success) Fail("page", e);
    uint32_t first = 0, last = 0;
    GetMemoryRegionAddresses(page, &first, &last);
    if (run && first == run_first + pages * kPageSize &&
        CombineMemoryRegions(page, run) == Success) {
      run = page;
      pages++;
      continue;
    }
    if (run && first + kPageSize == run_first && CombineMemoryRegions(run, page) == Success) {
      run_first = first;
      pages++;
      continue;
    }
    run = page;
    run_first = first;
    pages = 1;
  }
  if (pages < kBufferPages) Fail("joining pages", pages);
  return run;
}

UsbCompletionRecord ReadRecord(Object region, uint32_t address) {
  UsbCompletionRecord r = {};
  Error e = ReadMemoryRegion(region, address, uint32_t(uintptr_t(&r)), sizeof r);
  if (e != Success) Fail("reading a record", e);
  return r;
}

void Obtain(Object semaphore) {
  Error e = Error(SynchronousReceive(semaphore, nullptr));
  if (e != Success) Fail("semaphore", e);
}

}  // namespace

int main() {
  Object listener = 0;
  Error e = ResourceNotAvailable;
  for (uint32_t i = 0; i < kProcureAttempts && e != Success; i++) {
    e = ProcureResource(&listener, kUsbServiceName, kUsbServicePassword);
    const Time pause = {0, 0x19999999};  // a tenth of a second
    if (e != Success) Sleep(&pause);
  }
  if (e != Success) Fail("procure", e);

  Refusals();
  Object client_region = 0;
  e = AllocatePageRegion(OwnAddressSpace(), &client_region);
  if (e != Success) Fail("client page", e);
  Object buffers = JoinedPages();
  uint32_t first = 0, last = 0;
  e = GetMemoryRegionAddresses(buffers, &first, &last);
  if (e != Success) Fail("addresses", e);

  ManagerConnectRecord connect = {kManagerConnectRequest, 0, 0x100b, 0, 1, 0, 1, 1};
  MessageBuffer c[4] = {{kBufferData, uint32_t(uintptr_t(&connect)), sizeof connect, 0},
                        {kBufferObjectMoved | kBufferLastInput, client_region, 0, 0},
                        {kBufferData, uint32_t(uintptr_t(&connect)), sizeof connect, 0},
                        {kBufferLast | kBufferReceiveAny, 0, 0, 0}};
  e = Call(listener, c);
  if (e != Success || connect.Status != 0)
    Fail("connect", e != Success ? uint32_t(e) : connect.Status);
  Object service = c[3].Address;

  CallbackService* notices = nullptr;
  e = CreateCallbackServiceTask(&notices, nullptr, "loopback notices", 180, 8192, 0);
  if (e != Success) Fail("notice task", e);
  Object mine = 0, theirs = 0;
  e = CreateConnection(&mine, &theirs);
  ReceiveCallback* notice = nullptr;
  RearmNotices(nullptr, 0, 0, 0);
  if (e == Success) e = AddReceiveCallback(notices, &notice, &kNoticeOps, mine, NoticeList, 0);
  if (e != Success) Fail("notices", e);

  UsbOpenRecord open = {kUsbOpenRequest, 0, 0, 1, 1, 1, 1, 1};
  MessageBuffer o[5] = {{kBufferData, uint32_t(uintptr_t(&open)), sizeof open, 0},
                        {kBufferObjectMoved | kBufferLastInput, theirs, 0, 0},
                        {kBufferData, uint32_t(uintptr_t(&open)), sizeof open, 0},
                        {kBufferReceiveAny, 0, 0, 0},
                        {kBufferLast | kBufferReceiveAny, 0, 0, 0}};
  e = Call(service, o);
  if (e != Success || open.Status != 0) Fail("open", e != Success ? uint32_t(e) : open.Status);
  Object received = o[3].Address, sent = o[4].Address;

  // The slot keeps this module's handle, so the records stay readable here.
  UsbBindRecord bind = {kUsbBindRequest, 0, 0, 0};
  MessageBuffer b[3] = {{kBufferData, uint32_t(uintptr_t(&bind)), sizeof bind, 0},
                        {kBufferObjectByHandle | kBufferLastInput, buffers, 0, 0},
                        {kBufferLast | kBufferData, uint32_t(uintptr_t(&bind)), sizeof bind, 0}};
  e = Call(service, b);
  if (e != Success || bind.Status != 0) Fail("bind", e != Success ? uint32_t(e) : bind.Status);
  BadRequests(service, last - first + 1);
  Say("loopback: ready\n");

  Object own_end = 0;
  Say("loopback: procure the server's own end %u\n",
      uint32_t(ProcureResource(&own_end, "usb_server_connection3\\", kUsbServicePassword)));
  for (uint32_t n = 0;; n++) {
    e = Request(service, kUsbReceiveRequest, 0, 0, -1);
    if (e != Success) Fail("queue receive", e);
    // A host that suspends or resets the bus waits for this line: the receive is the server's.
    Say("loopback: receive %u queued\n", n);
    Obtain(received);
    UsbCompletionRecord got = ReadRecord(buffers, first);
    uint32_t length = got.Length, status = got.Status;
    if (status != kUsbCompleted) {
      Say("loopback: receive %u cancelled\n", n);
      continue;
    }
    Obtain(sent);
    e = Request(service, kUsbTransmitRequest, 0, kUsbCompletionBytes, int32_t(length));
    if (e != Success) Fail("queue transmit", e);
    Obtain(sent);
    status = ReadRecord(buffers, first + kUsbCompletionBytes).Status;
    ReleaseSemaphore(sent);
    Say("loopback: echoed %u bytes (%u)\n", length, status);
  }
}
