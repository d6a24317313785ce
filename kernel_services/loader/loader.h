// The Dynamic Loader: the boot module "Dynamic Loader" and its task "LoaderTask", which loads
// application images (ELF files with a boot table of their own), relocatable modules (run as
// a KernelSpace task) and binary patches of the last download into the running system, and
// removes them again.  Requests come from AddressSpaces as calls on "__LoaderConnection" and
// from the host debugger through the debug agent's request functions below.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// The request codes' bits and the shape of a call on "__LoaderConnection".
enum LoaderRequestCodeBits : uint32_t {
  kLoaderLoad = 1,            // clear: an unload
  kLoaderKeepSameName = 2,    // load without removing a loaded image of the same base name
  kLoaderUnloadTask = 4,      // the unload's object is a Task (else an AddressSpace)
  kLoaderSparse = 8,          // load by path: read only what is needed of the file
};
constexpr uint32_t kLoaderRequestEntries = 9;
constexpr uint32_t kLoaderNameBufferSize = 1025;  // at most 1024 characters and the NUL
constexpr char kLoaderConnectionName[] = "__LoaderConnection";
constexpr char kLoaderPagesName[] = "loader_pages";

// The boot module's routine: starts "LoaderTask"; stops start-up through CheckSuccess on any
// failed kernel call.
void StartLoaderTask();

// ---- the shared state of the loader, the debug agent and the network mini-stack -----------
// LoaderBusy: set from an accepted debugger-side request, while any loader event uses the
// download region or the loader page, and while the kernel service lends the region; cleared
// at the end of the loader's event.
extern volatile uint8_t LoaderBusy;
// Set by the debug agent for a command word with the prefix 'n': a TFTP request then fails at
// once and the file comes through host I/O.
extern volatile uint8_t NoNetworkLoad;
constexpr uint32_t kLoaderNameSize = 1024;
extern char LoaderName[kLoaderNameSize];
extern uint32_t LoaderNameLength;
extern char LoaderPatchName[kLoaderNameSize];
extern volatile uint32_t ImagePresent;      // the image to load already lies in memory
extern volatile uint32_t ImageAddress;      // where it lies
extern volatile uint32_t PatchLength;       // a pending patch's length (below the page size)
extern volatile uint32_t PatchDestination;  // a pending TFTP patch transfer's start, 0 for none
extern Object LoaderPage;
extern uint32_t LoaderPageFirst, LoaderPageLast;
// The descriptor of an image file kept open by a sparse download, -1 otherwise.
extern int32_t ImageFile;
// i386 images are little-endian: every ELF check demands it.
constexpr uint32_t ImageIsBigEndian = 0;
// While non-zero the boot-table builder starts no task of a downloaded image.  Nothing in this
// system sets it.
extern uint32_t StartHold;
extern uint32_t PageSize, PageShift;

// ---- for the debug agent: 0 when the request was accepted, 1 when refused ------------------
uint32_t RequestDebugHostLoad(const char* name);
uint32_t RequestNetworkLoad(const char* name, uint32_t server);
uint32_t RequestAgentUnload(const char* name);
uint32_t RequestPatchLoad(const char* name);
// The end of a transfer (the TFTP receiver, the agent's time-out, the request functions):
// present is whether the image lies in memory now.
void CompleteDownload(uint32_t present);

// An image linked into the kernel, found by its base name before any file is read.  A
// component adds a list of them to the kernel's loader list (KERNEL_LIST_LOADER); in the
// firmware the list is empty.
struct StaticFile {
  const char* Name;
  const uint8_t* Data;
  StaticFile* Next;
  uint32_t Length;  // the image's bytes at Data
};

// ---- for the boot-table builder -------------------------------------------------------------
// A relocatable module in memory placed into the kernel heap and relocated.  Answers 0 with
// the entry point, the offsets {TextBlock − lowest text address, DataBlock − lowest data
// address or −1}, the two heap blocks that hold them (what free takes; the second 0 without
// data) and whether the module defines "__mox_stdlib"; 1 on failure (the console has the
// reason).
uint32_t LoadRelocatableObject(const uint8_t* image, uint32_t length, uint32_t* entry,
                               int32_t offsets[2], uint8_t* blocks[2], uint32_t* own_library);

// Set by test builds only (0 in the firmware): called inside a load once its file is
// fetched, while the event still holds the download region, with the name it was asked by.
extern void (*LoaderFetchedHook)(const char* name);
// Set by test builds only (0 in the firmware): called when a module loaded by name stands
// relocated in its blocks, before its task first runs.
extern void (*LoaderModuleHook)(const char* name, const uint8_t* text, uint32_t text_size,
                                const uint8_t* data, uint32_t data_size);
