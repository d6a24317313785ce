// The boot module "Dynamic Loader", its task "LoaderTask" and the task's main loop: the
// request connection "__LoaderConnection", the page service "loader_pages", the debugger-side
// requests that wake it through a posted callback, and the end of every event (the reply, the
// report to the debug agent, the busy byte).
#include <stdlib.h>
#include <string.h>

#include "kernel/activities/semaphore.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/scheduling/callback.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/console/console.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/loader/loader_internal.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/service_calls.h"
#include "oslib/tasks/tasks.h"

// ---- the shared state ----------------------------------------------------------------------
volatile uint8_t LoaderBusy;
volatile uint8_t NoNetworkLoad;
char LoaderName[kLoaderNameSize];
uint32_t LoaderNameLength;
char LoaderPatchName[kLoaderNameSize];
volatile uint32_t ImagePresent;
volatile uint32_t ImageAddress;
volatile uint32_t PatchLength;
volatile uint32_t PatchDestination;
Object LoaderPage;
uint32_t LoaderPageFirst, LoaderPageLast;
int32_t ImageFile = -1;
uint32_t StartHold;
uint32_t PageSize, PageShift;
LoadedImage* LoadedImages;
void (*LoaderFetchedHook)(const char* name);
void (*LoaderModuleHook)(const char*, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
char LoaderMessage[512];

// The network mini-stack's TFTP read into [destination, destination + capacity); 0 when the
// request went out (its completion calls CompleteDownload).  Bound weakly: without the
// mini-stack every network load falls back to host I/O.
uint32_t TftpStartRead(uint32_t server, const char* name, uint32_t destination,
                       uint32_t capacity) __attribute__((weak));
// The debug agent's host address, 0 while unknown.
uint32_t AgentHostAddress() __attribute__((weak));

namespace {

constexpr uint32_t kLoaderStackSize = 4096;
constexpr uint32_t kLoaderWeightQuota = 0x7fff;
constexpr uint32_t kPagePriority = 2, kRequestPriority = 1, kWorkPriority = 1;

struct LoaderTaskState {
  Object Task;
  Object WorkPending, IdleSignal, LoaderLock;
  KernelCallback WakeUp;
  Object RequestEnd, RequestActivity, WorkActivity;
  Object PagesEnd, PagesActivity;
  MessageBuffer Request[kLoaderRequestEntries];
  char NameBuffer[kLoaderNameBufferSize];
  char DirectoryBuffer[kLoaderNameBufferSize];
  MessageBuffer PageEntry[1];
  uint32_t PageRecord[2];  // the notify activity's record: its second word is the routine
  MessageBuffer* ResultList;   // attached to the reply until its transfer completes
  bool RequestPending;         // a network load keeps its request unanswered
  bool PendingWantsList;
  LoaderEvent Pending;         // that request's event
};
LoaderTaskState s;

void WakeUpRoutine(uint32_t) {
  if (s.WorkPending) KernelReleaseSemaphore(reinterpret_cast<KernelObject*>(uintptr_t(s.WorkPending)));
}

// The page service's routine, run by the task's interrupt vector when a page has arrived.  Its
// result and the words it leaves are what the interrupt's end starts next: a receive on the
// connection with the same entry; 0 ends the service (a failed receive brought nothing).
uint32_t ReceiveLoaderPage(uint32_t, uint32_t* send, uint32_t* list, uint32_t* task) {
  if (!s.PageEntry[0].Transferred) return 0;
  Object page = s.PageEntry[0].Address;
  if (page) ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), page);
  s.PageEntry[0] = {kBufferObjectMoved | kBufferLast, 0, 0, 0};
  *send = 0;
  *list = uint32_t(uintptr_t(s.PageEntry));
  *task = 0;
  return s.PagesEnd;
}

void ArmLoaderReceive() {
  MessageBuffer* r = s.Request;
  for (uint32_t i = 0; i < kLoaderRequestEntries; i++) r[i].Transferred = 0;
  s.DirectoryBuffer[0] = 0;
  r[0] = {kBufferValue, 0, 0, 0};
  r[1] = {kBufferValue, 0, 0, 0};
  r[2] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(s.NameBuffer)),
          kLoaderNameBufferSize, 0};
  r[3] = {kBufferObjectByHandle, 0, 0, 0};
  r[4] = {kBufferObjectByHandle, 0, 0, 0};
  r[5] = {kBufferObjectByHandle, 0, 0, 0};
  r[6] = {kBufferData | kBufferMayTruncate | kBufferLastInput,
          uint32_t(uintptr_t(s.DirectoryBuffer)), kLoaderNameBufferSize, 0};
  r[7] = {kBufferValue, 0, 0, 0};
  r[8] = {kBufferContinuation | kBufferLast, 0, 0, 0};
  AsynchronousReceive(s.RequestActivity, s.RequestEnd, uint32_t(uintptr_t(r)));
}

// One end of a new pair registered under name; the other end is kept in *kept.  0 when the
// pair cannot be made or registered (both ends closed then).
Object PublishedPair(const char* name, Object* kept) {
  Object a = 0, b = 0;
  if (CreateOwnConnection(&a, &b) != Success) return 0;
  // Registered with the board's system password; who may procure is the access rows' word.
  const char* password = BSP_GetSystemPassword ? BSP_GetSystemPassword() : nullptr;
  if (!RegisterResourceLink || RegisterResourceLink(b, name, password) != Success) {
    CloseObject(a);
    CloseObject(b);
    return 0;
  }
  *kept = a;
  return a;
}

void SetUpLoaderTask() {
  Object me = CurrentTask();
  if (s.PagesEnd) {
    s.PageRecord[0] = 0;
    s.PageRecord[1] = uint32_t(uintptr_t(&ReceiveLoaderPage));
    if (CreateActivity(me, kPagePriority, 1, uint32_t(uintptr_t(s.PageRecord)),
                       &s.PagesActivity) == Success) {
      s.PageEntry[0] = {kBufferObjectMoved | kBufferLast, 0, 0, 0};
      AsynchronousReceive(s.PagesActivity, s.PagesEnd, uint32_t(uintptr_t(s.PageEntry)));
    }
  }
  if (s.RequestEnd &&
      CreateActivity(me, kRequestPriority, 0, s.RequestEnd, &s.RequestActivity) == Success)
    ArmLoaderReceive();
  CheckSuccess(CreateActivity(me, kWorkPriority, 0, s.WorkPending, &s.WorkActivity));
  AsynchronousReceive(s.WorkActivity, s.WorkPending, 0);
}

// ---- the end of an event -------------------------------------------------------------------

void SendReply(LoaderEvent* event, bool wants_list) {
  MessageBuffer* r = s.Request;
  MessageBuffer* list = nullptr;
  if (event->Status == 0 && wants_list && event->Loaded) list = BuildLoadResultList(event->Loaded);
  if (list) {
    r[7] = {kBufferValue, uint32_t(event->Status), 0, 0};
    r[8] = {kBufferContinuation | kBufferLast, uint32_t(uintptr_t(list)), 0, 0};
  } else {
    r[7] = {kBufferValue | kBufferLast, uint32_t(event->Status), 0, 0};
  }
  s.ResultList = list;
  if (ResumeActivity(s.RequestActivity) != Success) {
    // A reply that cannot be sent is dropped.
    DiscardDebugMessage("");
    FreeLoadResultList(s.ResultList);
    s.ResultList = nullptr;
    CancelActivity(s.RequestActivity, nullptr);
    ArmLoaderReceive();
  }
}

void CloseArguments(LoaderEvent* event) {
  for (Object& region : event->Arguments) {
    if (region) CloseObject(region);
    region = 0;
  }
}

void EndEvent(LoaderEvent* event, bool debugger_side, bool wants_list) {
  if (event->Restarted) {
    // The fresh download's request owns the shared state now; its own event ends it.
    CloseArguments(event);
    return;
  }
  if (!event->PartialUnload) {
    uint32_t reported = event->Status ? uint32_t(event->Status) : 0;
    PostTaskAgentEvent(s.Task, reported);
  }
  if (event->Status != 0 && ImageFile >= 0) {
    close(ImageFile);
    ImageFile = -1;
  }
  LoaderBusy = 0;
  ImagePresent = 0;
  ImageAddress = 0;
  CloseArguments(event);
  if (event->FromRequest) SendReply(event, wants_list);
  if (debugger_side) {
    uint32_t value = 0;
    if (GetSemaphoreValue(s.IdleSignal, &value) == Success && value == 0)
      ReleaseSemaphore(s.IdleSignal);
  }
}

// ---- the two sides' events -----------------------------------------------------------------

void WorkEvent(uint32_t status) {
  AsynchronousReceive(s.WorkActivity, s.WorkPending, 0);
  LoaderEvent event{};
  if (s.RequestPending) {
    event = s.Pending;
    s.RequestPending = false;
  }
  if (Error(status) != Success) {
    LoaderPrint("Loader: unexpected semaphore failure\n");
    event.Status = 1;
    EndEvent(&event, true, s.PendingWantsList);
    return;
  }
  LoaderName[LoaderNameLength < kLoaderNameSize ? LoaderNameLength : kLoaderNameSize - 1] = 0;
  if (ImagePresent && ImageAddress == 0) ImageAddress = DownloadRegionStart;
  event.ByPath = false;
  if (LoaderName[0] == ':') event.Code = 0;  // an unload of the rest of the name
  else event.Code = kLoaderLoad;
  ProcessLoaderEvent(&event, LoaderName[0] == ':' ? LoaderName + 1 : LoaderName);
  EndEvent(&event, true, s.PendingWantsList);
}

void RequestEvent() {
  MessageBuffer* r = s.Request;
  LoaderEvent event{};
  event.FromRequest = true;
  event.Code = r[0].Transferred ? r[0].Address : 0;
  const uint32_t mode = r[1].Transferred ? r[1].Address : 0;
  const bool wants_list = r[1].Transferred && r[1].Length != 0;
  for (uint32_t i = 0; i < 2; i++)
    event.Arguments[i] = r[4 + i].Transferred ? r[4 + i].Address : 0;
  event.UnloadObject = r[3].Transferred ? r[3].Address : 0;
  if (r[6].Transferred && r[6].Transferred < kLoaderNameBufferSize) {
    s.DirectoryBuffer[r[6].Transferred] = 0;
    if (s.DirectoryBuffer[0]) event.WorkingDirectory = s.DirectoryBuffer;
  }
  const uint32_t length = r[2].Transferred;
  if (length >= kLoaderNameBufferSize) {
    // More than the 1024 characters a name may have: nothing of it is used.
    event.Status = LengthTooLarge;
    EndEvent(&event, false, false);
    return;
  }
  s.NameBuffer[length] = 0;
  if (event.Code & kLoaderLoad) {
    if (mode == 0) {
      event.ByPath = true;
      event.Sparse = (event.Code & kLoaderSparse) != 0;
    } else {
      // The network load answers this request when its transfer completes.
      s.Pending = event;
      s.PendingWantsList = wants_list;
      s.RequestPending = true;
      if (RequestNetworkLoad(s.NameBuffer, mode == 1 ? 0 : mode) == 0) return;
      s.RequestPending = false;
      event.Status = 1;
      EndEvent(&event, false, false);
      return;
    }
  }
  LoaderBusy = 1;
  ProcessLoaderEvent(&event, s.NameBuffer);
  EndEvent(&event, false, wants_list);
}

void ConnectionEvent(uint32_t status) {
  switch (Error(status)) {
    case Success:
      // A reply's transfer has finished: its list goes, the next request may come.
      FreeLoadResultList(s.ResultList);
      s.ResultList = nullptr;
      ArmLoaderReceive();
      return;
    case OtherEndOfTransferAborted:
      CancelActivity(s.RequestActivity, nullptr);
      FreeLoadResultList(s.ResultList);
      s.ResultList = nullptr;
      ArmLoaderReceive();
      return;
    case WaitingForAReply:
      RequestEvent();
      return;
    default: {
      LoaderPrint("Loader: unexpected connection failure\n");
      LoaderEvent event{};
      event.Status = 1;
      EndEvent(&event, false, false);
      CancelActivity(s.RequestActivity, nullptr);
      ArmLoaderReceive();
      return;
    }
  }
}

void LoaderMain() {
  SetUpLoaderTask();
  for (;;) {
    uint32_t word = 0, status = 0;
    if (WaitForOwnActivity(&word, &status) != Success) continue;
    SetErrno(0);
    TryObtainSemaphore(s.LoaderLock);
    if (word == s.WorkPending) {
      WorkEvent(status);
    } else if (word == s.RequestEnd && s.RequestEnd) {
      ConnectionEvent(status);
    } else {
      LoaderPrint("Loader: unexpected failure\n");
      LoaderBusy = 0;
    }
    ReleaseSemaphore(s.LoaderLock);
  }
}

int DynamicLoaderInit() {
  StartLoaderTask();
  return 0;
}
int DynamicLoaderDependencyFailed(const char*) { return 0; }
const char* const kDependencies[] = {"Resource Manager", nullptr};
BootModule DynamicLoaderModule = {DynamicLoaderInit, DynamicLoaderDependencyFailed,
                                  "Dynamic Loader", kDependencies, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(BOOT_ORDER_DYNAMIC_LOADER, DynamicLoaderModule);

void LoaderPrint(const char* format, uint32_t a, uint32_t b, uint32_t c) {
  KernelPrintf(format, a, b, c);
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  return base;
}

void StartLoaderTask() {
  CheckSuccess(CreateCountingSemaphore(0, &s.WorkPending));
  CheckSuccess(CreateCountingSemaphore(1, &s.IdleSignal));
  CheckSuccess(CreateBinarySemaphore(&s.LoaderLock));
  CheckSuccess(AllocatePageRegion(OwnAddressSpace(), &LoaderPage));
  CheckSuccess(GetMemoryRegionAddresses(LoaderPage, &LoaderPageFirst, &LoaderPageLast));
  InitializeKernelCallback(&s.WakeUp, WakeUpRoutine, "Loader wake-up");
  uint32_t maximum = 0, weight = 0;
  CheckSuccess(GetTaskMaximumPriorityAndWeight(CurrentTask(), &maximum, &weight));
  Object task = 0;
  CheckSuccess(CreateTaskWithHeapStack(maximum, uint32_t(uintptr_t(&LoaderMain)),
                                       kLoaderStackSize, "LoaderTask", &task));
  CheckSuccess(SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum,
                                               kLoaderWeightQuota));
  CheckSuccess(SetTaskPriorityAndWeight(task, maximum ? maximum - 1 : 0, 1, 0));
  s.Task = task;
  // The two names are published now, while start-up still runs, so that a supervisor asking
  // for the request connection as soon as it starts finds it; the task arms their receives
  // when it first runs (a request that comes before waits for it).
  PublishedPair(kLoaderPagesName, &s.PagesEnd);
  PublishedPair(kLoaderConnectionName, &s.RequestEnd);
  // The kernel service's claim of the download region halts this task while it is lent.
  LoaderBusyWord = &LoaderBusy;
  LoaderTaskObject = task;
  CheckSuccess(RunTask(task));
}

// ---- the debugger's side -------------------------------------------------------------------

uint32_t RequestNetworkLoad(const char* name, uint32_t server) {
  if (LoaderBusy) {
    LoaderPrint("LoaderTask is busy; try load again later.\n");
    return 1;
  }
  uint32_t length = name ? uint32_t(strlen(name)) : kLoaderNameSize;
  if (length >= kLoaderNameSize - 1 || DownloadRegionEnd == 0) return 1;
  LoaderBusy = 1;
  memcpy(LoaderName, name, length + 1);
  LoaderNameLength = length;
  if (server == 0) server = AgentHostAddress ? AgentHostAddress() : 0;
  if (server == 0 || NoNetworkLoad || !TftpStartRead ||
      TftpStartRead(server, LoaderName, DownloadRegionStart,
                    DownloadRegionEnd - DownloadRegionStart) != 0)
    CompleteDownload(0);
  return 0;
}

uint32_t RequestDebugHostLoad(const char* name) { return RequestNetworkLoad(name, 0); }

uint32_t RequestAgentUnload(const char* name) {
  if (LoaderBusy) {
    LoaderPrint("LoaderTask is busy; try unload again later.\n");
    return 1;
  }
  uint32_t length = name ? uint32_t(strlen(name)) : kLoaderNameSize;
  if (length >= kLoaderNameSize - 2) return 1;
  LoaderBusy = 1;
  LoaderName[0] = ':';
  memcpy(LoaderName + 1, name, length + 1);
  LoaderNameLength = length + 1;
  CompleteDownload(1);
  return 0;
}

uint32_t RequestPatchLoad(const char* name) {
  static const char kSuffix[] = ".patch";
  const uint32_t suffix = sizeof kSuffix - 1;
  if (LoaderBusy) {
    LoaderPrint("LoaderTask is busy; try load again later.\n");
    return 1;
  }
  uint32_t length = name ? uint32_t(strlen(name)) : kLoaderNameSize;
  // The image's name is the patch's without ".patch": a shorter name, or one that does not end
  // so, names no image.
  if (length >= kLoaderNameSize - 1 || length <= suffix ||
      strcmp(name + length - suffix, kSuffix) != 0 || !LoaderPage)
    return 1;
  PatchDestination = LoaderPageFirst;
  LoaderBusy = 1;
  memcpy(LoaderPatchName, name, length + 1);
  memcpy(LoaderName, name, length - suffix);
  LoaderName[length - suffix] = 0;
  LoaderNameLength = length - suffix;
  uint32_t server = AgentHostAddress ? AgentHostAddress() : 0;
  if (server == 0 || NoNetworkLoad || !TftpStartRead ||
      TftpStartRead(server, LoaderPatchName, LoaderPageFirst, PatchLength) != 0)
    CompleteDownload(0);
  return 0;
}

void CompleteDownload(uint32_t present) {
  NoNetworkLoad = 0;
  ImagePresent = present;
  if (PatchDestination) {
    ImageAddress = PatchDestination;
    PatchDestination = 0;
  } else {
    ImageAddress = DownloadRegionStart;
  }
  if (!present) KernelPrintf("Using HOST I/O for download\r\n");
  PostKernelCallback(&s.WakeUp, 0);
}
