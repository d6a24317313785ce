// Where the kernel-service scenarios' supervisor stand-in and the kernel side meet: the
// program's private pages, its object indices, and the page both sides read and write.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kSharedVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 4;
constexpr uint32_t kViewVa = 0x01000000;  // where the borrowed download region is mapped

constexpr uint32_t kViewObject = 12;     // a virtual region at kViewVa of the region's size
constexpr uint32_t kServiceObject = 13;  // the client end of the kernel service's Connection

constexpr uint32_t kDownloadFirst = 0x01000000;
constexpr uint32_t kDownloadSize = 24u << 20;
constexpr uint32_t kPattern = 0x5eed0000;

// The file of the run's host-file directory that the program has put in place as
// "//f/sys/system_update.bin" (each lies under its own name in f/sys beside it).
enum UpdateFile : uint32_t {
  kNoFile,         // the path does not exist
  kOversizedFile,  // a gzip stream that inflates past the room: oversized.gz
  kDamagedFile,    // a gzip stream cut short: damaged.gz
  kGoodFile,       // the update program, gzip compressed: good.gz
};

enum ProgramRole : uint32_t {
  kRoleRequests,  // the request table
  kRoleReboot,    // an FPGA load without the FPGA loader, then a reboot with the right cookie
  kRoleUpdate,    // a good system update, which never comes back
  kRoleRoundTrips,  // code-7 round trips for the benchmark
};

constexpr uint32_t kMaxSteps = 48;
constexpr uint32_t kTextSize = 96;

struct SharedPage {
  uint32_t Role;
  uint32_t Done;
  uint32_t Count;  // steps recorded
  int32_t Status[kMaxSteps];
  uint32_t Word[kMaxSteps];
  uint32_t Extra[kMaxSteps];
  char Text[kMaxSteps][kTextSize];
  uint32_t Statistics[6];
  // The stand-in loader's words.
  volatile uint32_t LoaderRuns;    // its loop count
  volatile uint32_t LoaderBusy;    // a copy of its busy byte
  volatile uint32_t LoadRequest;   // set by the program: begin a load that uses the region
  volatile uint32_t LoadFinish;    // set by the program: end it
  volatile uint32_t File;          // which UpdateFile is in place
  volatile uint32_t FileFailures;  // renames of the host's files that failed
  volatile uint32_t PatternWritten;  // set by the program once the pattern is in the region
  volatile uint32_t Go;            // set by the kernel side: the program may go on
  uint32_t RoundTrips;             // for kRoleRoundTrips
};
static_assert(sizeof(SharedPage) <= 0x4000, "the shared page is one page");
