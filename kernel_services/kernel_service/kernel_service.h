// The kernel service of the task "Initial": after start-up that task serves the supervisor's
// requests on KernelSpace object 52 (the supervisor's object 13) for the rest of the run.
//
// A request is a call whose entry 0 is a value entry {code, number of value words}; the inputs
// follow, the last flagged as last input; the reply entries are written behind it.
//   0 reboot cookie           -> status, 4 bytes: the cookie
//   1 reboot (value: cookie)  -> status 1 unless the cookie is the latest issued one
//   2 select boot interface   -> status (value non-zero: interface 0, zero: interface 1)
//   3 query boot interface    -> status, 4 bytes: 1 when interface 0 is the current one
//   4 lend download region    -> status, 4 bytes: the region's size, a moved Connection
//   5 load FPGA image (name)  -> status 0 loaded, 1 failed
//   6 system update           -> status (0, or 1 with the reason), data: a message text
//   7 memory statistics       -> status, six words: -1 x4, free pages, object table size
// Codes above 7 answer 146; reply data that does not fit the reply buffer answers 86 alone.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/services/callback_service.h"

constexpr uint32_t kKernelServiceObjectIndex = 52;
constexpr uint32_t kKernelServicePriority = 255;
constexpr uint32_t kKernelServiceEntries = 20;
constexpr uint32_t kKernelServiceBufferSize = 4000;
constexpr uint32_t kLendingPriority = 252;
constexpr uint32_t kUpdateProgramAddress = 0x04000000;
constexpr char kUpdateProgramPath[] = "//f/sys/system_update.bin";

enum KernelServiceCode : uint32_t {
  kGetRebootCookie = 0,
  kRebootRequest = 1,
  kSelectBootInterface = 2,
  kQueryBootInterface = 3,
  kGetDownloadRegion = 4,
  kLoadFpgaImage = 5,
  kSystemUpdate = 6,
  kMemoryStatistics = 7,
};

// The Dynamic Loader's words on the download region: its first address and its end (last + 1),
// filled in by the kernel service from the region it was given.
extern uint32_t DownloadRegionStart;
extern uint32_t DownloadRegionEnd;
// The loader's two kernel words, set by the loader when it starts: its busy byte (set for as
// long as one of its events uses the download region) and its task.  Both 0 without a loader.
extern volatile uint8_t* LoaderBusyWord;
extern Object LoaderTaskObject;

// The MemoryRegion "_download", taken by start-up's memory-map walk and never registered, so
// that no AddressSpace can procure it.  Start-up provides it; 0 when the board has none.
Object KernelDownloadRegion() __attribute__((weak));

// Serves for the rest of the run; set-up errors stop through CheckSuccess.  Answers only when
// KernelSpace has no object 52 (an image without a boot table), with NotAConnection.
// KernelServiceMain: a start-up hook.
#include "kernel/hooks/service_hooks.h"
// The service's Error handler: a call (81) is served and answered with 0; anything else
// re-arms the receive and answers 1.
uint32_t HandleKernelServiceRequest(ReceiveCallback* callback, uint32_t user_word,
                                    uint32_t status, uint32_t);

// The parts, for the service's own tests and the benchmark.
// Sets up the service's state from the download region (may be 0) and the service endpoint on
// connection; answers the first error.
Error StartKernelService(Object connection, Object download_region);
uint32_t MakeRebootCookie();
// Answers Failure when the cookie is not the latest issued one; otherwise does not return.
Error RebootIfCookieMatches(uint32_t cookie);
Error LendDownloadRegion(Object* borrower_end, uint32_t* size);
Error ClaimDownloadRegion();
void ReleaseDownloadRegion();
// True while the region is lent through a Connection.
bool DownloadRegionLent();
uint32_t LoadFpgaImage(const char* name);
Error GetMemoryStatistics(uint32_t words[6]);
// Writes its message into text (at most size bytes, NUL-terminated when size > 0); answers 0
// only when nothing went wrong (which cannot be: a good update never comes back).
uint32_t RunSystemUpdate(const char* arguments, char* text, uint32_t size);
// Leaves the kernel for the program: quiesces the devices that could write memory, copies
// length bytes from source to destination and enters it with (a, b, c) and the board's
// operation table.
[[noreturn]] void JumpToUpdateProgram(uint32_t destination, const void* source, uint32_t length,
                                      uint32_t a, uint32_t b, uint32_t c);

// Neighbours bound weakly: without them the FPGA load fails with its line.
uint32_t pb_fpga_load(const char* path, int32_t mode) __attribute__((weak));
void pb_fpga_post_load_setup() __attribute__((weak));
