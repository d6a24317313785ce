#include "kernel_services/kernel_service/kernel_service.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "kernel/activities/activity.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guarded_access.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel_services/console/console.h"
#include "libc/gzip_stream.h"
#include "kernel_services/kernel_service/whole_file.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/messages/message_buffers.h"
#include "oslib/posix/path_calls.h"
#include "oslib/services/request_service.h"
#include "probe/lib/pb_error.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/hooks/board_hooks.h"



// Bound weakly with the other file calls (gzip_stream.h): an image without the POSIX layer
// has no files at all.
extern "C" int32_t stat(const char* path, StatRecord* record) __attribute__((weak));

uint32_t DownloadRegionStart;
uint32_t DownloadRegionEnd;
volatile uint8_t* LoaderBusyWord;
Object LoaderTaskObject;

namespace {

struct KernelServiceState {
  CallbackService* Service;
  ServiceEndpoint* Endpoint;
  uint32_t Cookie;
  bool CookieIssued;
  Object Region;
  uint32_t RegionSize;
  // While the region is lent: the kernel end of the lending Connection and its callback.
  Object LendingEnd;
  ReceiveCallback* LendingCallback;
  // {value, last input}; {the region as a mapping, last}: the borrower's call is received into
  // the first, and the second is its reply, which maps the region into the borrower's space.
  MessageBuffer LendingList[2];
};
KernelServiceState state;

// ---- replies -----------------------------------------------------------------------------------

void StatusEntry(MessageBuffer& entry, uint32_t status, bool last) {
  entry = MessageBuffer{kBufferValue | (last ? kBufferLast : 0u), status, 0, 0};
}

void DataEntry(MessageBuffer& entry, const void* data, uint32_t length, bool last) {
  entry = MessageBuffer{kBufferData | (last ? kBufferLast : 0u), uint32_t(uintptr_t(data)),
                        length, 0};
}

// A received data input as a NUL-terminated text in out (at most out_size - 1 characters);
// the text ends at its NUL or at the bytes transferred, whichever comes first.
void TextOfInput(const MessageBuffer* list, uint32_t data_address, char* out, uint32_t out_size,
                 uint32_t skip_texts) {
  out[0] = 0;
  if (!data_address || out_size == 0) return;
  uint32_t length = 0;
  for (uint32_t j = 1;; j++) {
    if ((list[j].Flags & kBufferTypeMask) == kBufferData && list[j].Address == data_address) {
      length = list[j].Transferred < list[j].Length ? list[j].Transferred : list[j].Length;
      break;
    }
    if (list[j].Flags & kBufferLast) return;
  }
  const char* p = reinterpret_cast<const char*>(uintptr_t(data_address));
  uint32_t i = 0;
  for (; skip_texts && i < length; i++)
    if (p[i] == 0) skip_texts--;
  if (skip_texts) return;
  uint32_t k = 0;
  while (i < length && p[i] && k + 1 < out_size) out[k++] = p[i++];
  out[k] = 0;
}

// ---- the lending Connection -------------------------------------------------------------------

void PrepareLendingList() {
  state.LendingList[0] = MessageBuffer{kBufferValue | kBufferLastInput, 0, 0, 0};
  state.LendingList[1] = MessageBuffer{kBufferRegionMapping | kBufferLast, state.Region, 0, 0};
}

uint32_t LendingMessage(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  PrepareLendingList();
  return 0;
}

uint32_t LendingError(ReceiveCallback*, uint32_t, uint32_t status, uint32_t) {
  if (Error(status) == WaitingForAReply && state.LendingList[0].Transferred != 0 &&
      state.LendingList[0].Address == 0) {
    // The reply is entry 1 as it stands: the region as a mapping entry.
    return 0;
  }
  PrepareLendingList();
  return 1;
}

uint32_t LendingClosed(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  // Removing the callback closes the kernel end.
  state.LendingCallback = nullptr;
  state.LendingEnd = 0;
  ReleaseDownloadRegion();
  return 0;
}

const ReceiveCallbackOps LendingOps = {LendingClosed, nullptr, LendingMessage, LendingError};

// ---- the service ------------------------------------------------------------------------------

// The receive list over the request buffer.  A value received into a receive-any entry takes
// the entry's address and length for its words, so every entry names the buffer: a data input
// behind the request code (or behind other values) still has it to fill.
void PrepareServiceReceive(ServiceEndpoint* endpoint) {
  MessageBuffer* list = endpoint->Buffers;
  uint32_t count = uint32_t(endpoint->BufferCount);
  PrepareReceiveBuffers(list, count, endpoint->RequestBuffer, endpoint->RequestSize);
  for (uint32_t i = 1; i < count; i++) {
    list[i].Address = uint32_t(uintptr_t(endpoint->RequestBuffer));
    list[i].Length = endpoint->RequestSize;
  }
}

uint32_t RearmServiceReceive(ReceiveCallback*, uint32_t word, uint32_t, uint32_t) {
  PrepareServiceReceive(reinterpret_cast<ServiceEndpoint*>(uintptr_t(word)));
  return 0;
}

const ReceiveCallbackOps ServiceOps = {nullptr, nullptr, RearmServiceReceive,
                                       HandleKernelServiceRequest};

// The entries a code's reply takes behind the request.
uint32_t ReplyEntries(uint32_t code) {
  switch (code) {
    case kGetRebootCookie:
    case kQueryBootInterface:
    case kSystemUpdate:
    case kMemoryStatistics:
      return 2;
    case kGetDownloadRegion:
      return 3;
    default:
      return 1;
  }
}

void Serve(MessageBuffer* list, uint32_t n, ServiceEndpoint* endpoint) {
  uint32_t code = list[0].Address;
  uint32_t values[2] = {0, 0}, data[2] = {0, 0}, last = 0;
  ParseMessageBuffers(list, &last, values, 2, data, 2, nullptr, 0, nullptr, 0);
  MessageBuffer* reply = &list[n + 1];
  uint8_t* out = static_cast<uint8_t*>(endpoint->ReplyBuffer);
  uint32_t room = endpoint->ReplySize;
  if (code > kMemoryStatistics) {
    SetNotImplementedReply(list);
    return;
  }
  uint32_t wanted = 0;
  switch (code) {
    case kGetRebootCookie:
    case kQueryBootInterface:
    case kGetDownloadRegion:
      wanted = 4;
      break;
    case kMemoryStatistics:
      wanted = 24;
      break;
    case kSystemUpdate:
      wanted = (values[0] + 3) & ~3u;
      if (values[0] > 0xfffffff0u) wanted = 0xffffffffu;
      break;
  }
  if (!out || wanted > room || n + ReplyEntries(code) >= uint32_t(endpoint->BufferCount)) {
    StatusEntry(reply[0], uint32_t(IllegalLength), true);
    return;
  }
  switch (code) {
    case kGetRebootCookie: {
      uint32_t cookie = MakeRebootCookie();
      memcpy(out, &cookie, 4);
      StatusEntry(reply[0], Success, false);
      DataEntry(reply[1], out, 4, true);
      return;
    }
    case kRebootRequest:
      StatusEntry(reply[0], uint32_t(RebootIfCookieMatches(values[0])), true);
      return;
    case kSelectBootInterface: {
      uint32_t result = values[0] ? BSP_SelectNetworkInterface0() : BSP_SelectNetworkInterface1();
      StatusEntry(reply[0], result, true);
      return;
    }
    case kQueryBootInterface: {
      uint32_t selected = BSP_IsNetworkInterface0Selected() ? 1 : 0;
      memcpy(out, &selected, 4);
      StatusEntry(reply[0], Success, false);
      DataEntry(reply[1], out, 4, true);
      return;
    }
    case kGetDownloadRegion: {
      Object end = 0;
      uint32_t size = 0;
      Error error = LendDownloadRegion(&end, &size);
      if (error != Success) {
        StatusEntry(reply[0], uint32_t(error), true);
        return;
      }
      memcpy(out, &size, 4);
      StatusEntry(reply[0], Success, false);
      DataEntry(reply[1], out, 4, false);
      reply[2] = MessageBuffer{kBufferObjectMoved | kBufferLast, end, 1, 0};
      return;
    }
    case kLoadFpgaImage: {
      char name[256];
      TextOfInput(list, data[0], name, sizeof name, 0);
      StatusEntry(reply[0], LoadFpgaImage(name), true);
      return;
    }
    case kSystemUpdate: {
      static char arguments[kKernelServiceBufferSize];
      // The supervisor's client sends the unused first text and the words as two items; a
      // caller may also send both texts in one item, the words behind the first NUL.
      if (data[1])
        TextOfInput(list, data[1], arguments, sizeof arguments, 0);
      else
        TextOfInput(list, data[0], arguments, sizeof arguments, 1);
      char* text = reinterpret_cast<char*>(out);
      uint32_t status = RunSystemUpdate(arguments, text, values[0]);
      uint32_t length = values[0] ? uint32_t(strlen(text)) + 1 : 0;
      if (length > values[0]) length = values[0];
      StatusEntry(reply[0], status, false);
      DataEntry(reply[1], out, length, true);
      return;
    }
    case kMemoryStatistics: {
      uint32_t words[6];
      Error error = GetMemoryStatistics(words);
      memcpy(out, words, sizeof words);
      StatusEntry(reply[0], uint32_t(error), false);
      DataEntry(reply[1], out, sizeof words, true);
      return;
    }
  }
}

// Whether the board's memory map lists the address (devices the board may lack).
bool BoardMaps(uint32_t address) {
  if (!BSP_GetMemoryMap) return false;
  uint32_t count = 0, kernel_index = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap(&count, &kernel_index);
  for (uint32_t i = 0; map && i < count; i++)
    if (map[i].PhysicalSpace == 0 && map[i].First <= address && address <= map[i].Last)
      return true;
  return false;
}

// Whether a device answers at the address: one guarded read, whose bus error the memory
// probe's guard takes instead of a machine check.  Only while machine checks are enabled.
bool DeviceAnswers(uint32_t address) {
  MemoryProbeGuardFaulted = 0;
  MemoryProbeGuardActive = 1;
  GuardedRead32(address);
  MemoryProbeGuardActive = 0;
  bool answered = MemoryProbeGuardFaulted == 0;
  MemoryProbeGuardFaulted = 0;
  return answered;
}

}  // namespace

// ---- requests ---------------------------------------------------------------------------------

uint32_t MakeRebootCookie() {
  Time now = {0, 0};
  ClockDriver* driver = FindClockDriver("HighResTimer");
  // The driver answers 0 while its time was never set; the library's clock then stands in.
  if (!driver || !driver->GetTime || driver->GetTime(driver, &now) == 0)
    GetClockTime(LibraryClock, &now);
  uint32_t cookie = uint32_t(now.Seconds) ^ now.Fraction;
  // Two requests within one reading of a coarse clock would get the same cookie, and the
  // earlier one would still reboot: every cookie differs from the one before it.
  if (state.CookieIssued && cookie == state.Cookie) cookie++;
  state.Cookie = cookie;
  state.CookieIssued = true;
  return state.Cookie;
}

Error RebootIfCookieMatches(uint32_t cookie) {
  if (!state.CookieIssued || cookie != state.Cookie) return Failure;
  Reboot();
}

bool DownloadRegionLent() { return state.LendingCallback != nullptr || state.LendingEnd != 0; }

Error ClaimDownloadRegion() {
  if (!state.Region || !LoaderTaskObject || !LoaderBusyWord || *LoaderBusyWord)
    return ResourceNotAvailable;
  Error error = HaltTask(LoaderTaskObject);
  if (error != Success) return error;
  // A load that began before the halt keeps the region: let it finish.
  if (*LoaderBusyWord) {
    RunTask(LoaderTaskObject);
    return ResourceNotAvailable;
  }
  *LoaderBusyWord = 1;
  return Success;
}

void ReleaseDownloadRegion() {
  if (state.Region) UnmapMemoryRegion(state.Region);
  if (LoaderBusyWord) *LoaderBusyWord = 0;
  if (LoaderTaskObject) RunTask(LoaderTaskObject);
}

Error LendDownloadRegion(Object* borrower_end, uint32_t* size) {
  *borrower_end = 0;
  if (DownloadRegionLent()) return ResourceNotAvailable;
  Error error = ClaimDownloadRegion();
  if (error != Success) return ResourceNotAvailable;
  Object kernel_end = 0, other_end = 0;
  error = CreateConnection(OwnAddressSpace(), 0, 0, &kernel_end, &other_end);
  if (error != Success) {
    ReleaseDownloadRegion();
    return error;
  }
  PrepareLendingList();
  state.LendingEnd = kernel_end;
  error = AddReceiveCallbackWithPriority(state.Service, &state.LendingCallback, &LendingOps,
                                         kernel_end, state.LendingList, 0, kLendingPriority);
  if (error != Success) {
    state.LendingCallback = nullptr;
    state.LendingEnd = 0;
    CloseObject(kernel_end);
    CloseObject(other_end);
    ReleaseDownloadRegion();
    return error;
  }
  *borrower_end = other_end;
  *size = state.RegionSize;
  return Success;
}

uint32_t LoadFpgaImage(const char* name) {
  uint32_t error = pb_fpga_load ? pb_fpga_load(name, 0) : uint32_t(ERR_NOT_SUPPORTED);
  if (error != 0) {
    char line[400];
    snprintf(line, sizeof line, "Failed to load FPGA image %s: %s\n", name, err_text(error));
    ConsolePutString(line);
    return 1;
  }
  if (pb_fpga_post_load_setup) pb_fpga_post_load_setup();
  return 0;
}

Error GetMemoryStatistics(uint32_t words[6]) {
  for (int i = 0; i < 4; i++) words[i] = 0xffffffffu;
  words[4] = words[5] = 0;
  Error first = GetFreePageCount(OwnAddressSpace(), &words[4]);
  Error second = GetObjectTableSize(OwnAddressSpace(), &words[5]);
  return first != Success ? first : second;
}

uint32_t RunSystemUpdate(const char* arguments, char* text, uint32_t size) {
  auto say = [&](const char* message) {
    if (size) snprintf(text, size, "%s", message);
    return 1u;
  };
  if (size) text[0] = 0;
  StatRecord info;
  if (!stat) errno = ENOENT;
  if (!stat || stat(kUpdateProgramPath, &info) != 0) {
    if (size) snprintf(text, size, "Update program does not exist (errno=%d)", errno);
    return 1;
  }
  if (DownloadRegionStart == 0 || DownloadRegionLent() || ClaimDownloadRegion() != Success)
    return say("Unable to perform system update at this time");
  uint8_t* start = reinterpret_cast<uint8_t*>(uintptr_t(DownloadRegionStart));
  uint32_t needed = (SplitArguments(arguments) + 1) * 4 + uint32_t(strlen(arguments)) + 1;
  uint32_t words = 0;
  uint32_t load = needed < DownloadRegionEnd - DownloadRegionStart
                      ? uint32_t(UpdateLoadAddress(DownloadRegionStart, needed))
                      : DownloadRegionEnd;
  if (load >= DownloadRegionEnd) {
    ReleaseDownloadRegion();
    return say("Update program too large.");
  }
  BuildArgumentVector(start, arguments, &words);
  uint32_t count = 0;
  const char* failure = ReadUpdateProgram(kUpdateProgramPath,
                                          reinterpret_cast<uint8_t*>(uintptr_t(load)),
                                          DownloadRegionEnd - load, &count);
  if (failure) {
    ReleaseDownloadRegion();
    return say(failure);
  }
  // The program runs where it is linked; on a board with less RAM the copy would run off its
  // end once nothing can report the failure any more.
  uint64_t ram = &KernelRamSizeMb ? uint64_t(KernelRamSizeMb) << 20 : 0;
  if (ram && uint64_t(kUpdateProgramAddress) + count > ram) {
    ReleaseDownloadRegion();
    return say("Update program does not fit this board's RAM.");
  }
  JumpToUpdateProgram(kUpdateProgramAddress, reinterpret_cast<const void*>(uintptr_t(load)),
                      count, words, DownloadRegionStart, 0);
}

void JumpToUpdateProgram(uint32_t destination, const void* source, uint32_t length, uint32_t a,
                         uint32_t b, uint32_t c) {
  const BoardOps* ops = BoardOperations;
  // A board whose map has the peripherals' window need not have the MAC in it; once machine
  // checks are off, a write to an absent MAC would stop the processor.  Asked first, then.
  constexpr uint32_t kEmac = 0xE0000C00;
  bool emac = BoardMaps(kEmac) && DeviceAnswers(kEmac);
  // What the console still holds would be lost with the kernel: the last lines before an
  // update are the ones an operator wants to see.
  if (FlushConsoleSynchronously) FlushConsoleSynchronously();
  ops->CacheOp(BOARD_CACHE_ICCCI, 0, 0);
  ops->CacheOp(BOARD_CACHE_SYNC, 0, 0);
  ops->WriteMSR(0);
  // Nothing may write memory behind the program's back: the interrupt controllers, the
  // Ethernet MAL and its channels, the DMA channels, then the MAC itself.
  static const uint32_t kUicEnables[] = {0x202, 0xC2, 0xD2, 0x212};
  for (uint32_t dcr : kUicEnables) ops->WriteDCR(dcr, 0);
  ops->WriteDCR(0x182, 0);
  ops->WriteDCR(0x191, 0xffffffffu);
  ops->WriteDCR(0x185, 0xffffffffu);
  static const uint32_t kDmaControls[] = {0x100, 0x108, 0x110, 0x118};
  for (uint32_t dcr : kDmaControls) ops->WriteDCR(dcr, 0);
  ops->WriteDCR(0x180, 0x80000000u);
  if (emac) {
    ops->WriteDevice32(kEmac, 0);
    ops->WriteDevice32(kEmac + 0x18, 0);
    ops->WriteDevice32(kEmac, 0x20000000u);
  }
  // Word by word, at least one word; in the direction that survives an overlap.
  uint32_t count = (length + 3) / 4;
  if (count == 0) count = 1;
  auto* to = reinterpret_cast<volatile uint32_t*>(uintptr_t(destination));
  auto* from = static_cast<const volatile uint32_t*>(source);
  if (uintptr_t(to) <= uintptr_t(from)) {
    for (uint32_t i = 0; i < count; i++) to[i] = from[i];
  } else {
    for (uint32_t i = count; i-- > 0;) to[i] = from[i];
  }
  ops->CacheOp(BOARD_CACHE_DCBF, destination, count * 4);
  ops->CacheOp(BOARD_CACHE_SYNC, 0, 0);
  ops->WriteDCR(0x30, 0);
  ops->CacheOp(BOARD_CACHE_ICCCI, 0, 0);
  // The boot flash back in read-array mode, where the program may read it.
  constexpr uint32_t kBootFlash = 0xFF000000;
  if (BoardMaps(kBootFlash)) ops->WriteDevice16(kBootFlash, 0x00FF);
  // The reset entry's fourth word: the board's operations, which the program needs to reach
  // any device at all.
  using Entry = void (*)(uint32_t, uint32_t, uint32_t, const BoardOps*);
  reinterpret_cast<Entry>(uintptr_t(destination))(a, b, c, ops);
  for (;;) ops->WaitForInterrupt();
}

// ---- the service loop -------------------------------------------------------------------------

uint32_t HandleKernelServiceRequest(ReceiveCallback* callback, uint32_t user_word,
                                    uint32_t status, uint32_t) {
  auto* endpoint = reinterpret_cast<ServiceEndpoint*>(uintptr_t(user_word));
  MessageBuffer* list = nullptr;
  if (GetCallbackBuffers(callback, &list) != Success || !endpoint) return 1;
  if (Error(status) != WaitingForAReply) {
    RearmServiceReceive(callback, user_word, 0, 0);
    return 1;
  }
  uint32_t n = 0;
  ParseMessageBuffers(list, &n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  // No room even for a status behind the request: the call is ended instead of answered.
  if (n + 1 >= uint32_t(endpoint->BufferCount) || (list[n].Flags & kBufferLast)) {
    RearmServiceReceive(callback, user_word, 0, 0);
    return 1;
  }
  Serve(list, n, endpoint);
  return 0;
}

Error StartKernelService(Object connection, Object download_region) {
  state = KernelServiceState{};
  state.Region = download_region;
  if (download_region) {
    uint32_t first = 0, last = 0;
    Error error = GetMemoryRegionAddresses(download_region, &first, &last);
    if (error != Success) return error;
    DownloadRegionStart = first;
    DownloadRegionEnd = last + 1;
    state.RegionSize = last - first + 1;
  }
  Error error = CreateCallbackService(&state.Service, CurrentTask(), 0);
  if (error != Success) return error;
  error = CreateServiceEndpoint(&state.Endpoint, &ServiceOps, state.Service, 0, connection,
                                int32_t(kKernelServiceEntries), kKernelServiceBufferSize,
                                kKernelServiceBufferSize);
  if (error != Success) return error;
  // The endpoint armed its receive over the plain list.  Unless a call met it already (it is
  // then served as it arrived), give every entry the buffer before the first call comes.
  auto* activity = reinterpret_cast<KernelObject*>(uintptr_t(state.Endpoint->Callback->Activity));
  Error status = GetActivityStatus(activity);
  if (status == Waiting || status == WaitingForReceive || status == WaitingForSend)
    PrepareServiceReceive(state.Endpoint);
  return Success;
}

Error KernelServiceMain() {
  // The boot table's Connection; in an image without a boot table the index may hold any
  // object that start-up made, or none.
  KernelObject* slot = LookupObjectIndex(KernelSpace, kKernelServiceObjectIndex);
  if (!slot || !IsClass(slot, kClassConnection)) {
    ConsolePutString("Kernel service: no supervisor connection (object 52)\n");
    return NotAConnection;
  }
  uint32_t priority = 0, weight = 0;
  CheckSuccess(GetTaskPriorityAndWeight(CurrentTask(), &priority, &weight));
  CheckSuccess(SetTaskPriorityAndWeight(CurrentTask(), kKernelServicePriority, weight, 0));
  Object connection = Object(uintptr_t(slot));
  Object region = KernelDownloadRegion ? KernelDownloadRegion() : 0;
  CheckSuccess(StartKernelService(connection, region));
  for (;;) ProcessCallbackEvent(state.Service, 1);
}
