// What the loader's files share: the LoadedImage records, the current event and the steps
// of a load and an unload.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/loader/elf_image.h"
#include "kernel_services/loader/relocation.h"

struct RelocatableObject {
  Object Task;
  uint8_t* Stack;  // one page plus the TaskDataBlock
  uint32_t HasOwnStdLibrary;
  uint8_t* TextBlock;
  uint8_t* DataBlock;
  RelocatedObject Placed;  // the allocations behind the blocks
};

struct LoadedImage {
  uint8_t* Data;  // the base name in NameSize bytes, then the rebased boot table
  uint32_t BootTableSize;
  LoadedImage* Next;
  LoadedImage* Previous;
  RelocatableObject* Relocatable;
  uint32_t NameSize;
  uint32_t OwnsData;
  const char* Name() const { return reinterpret_cast<const char*>(Data); }
  BootTable Table() const {
    uint8_t* table = Data + NameSize;
    return {table, uint32_t(uintptr_t(table)), BootTableSize};
  }
};

// The request or debugger-side event the loader works on.
struct LoaderEvent {
  bool FromRequest;     // a call on "__LoaderConnection" (else the debugger's side)
  bool ByPath;          // the file comes from the loader's file systems
  bool Sparse;          // code bit 3
  uint32_t Code;
  const char* WorkingDirectory;  // 0 when the requester sent none
  Object UnloadObject;           // entry 3, 0 when absent
  Object Arguments[2];           // entries 4 and 5
  int32_t Status;
  bool PartialUnload;   // ended at once after one AddressSpace of a larger image went
  bool Restarted;       // a failed patch handed over to a fresh download of the whole image
  LoadedImage* Made;    // the record a failing load must remove
  LoadedImage* Loaded;  // the record a successful load made (for the result list)
};

extern LoadedImage* LoadedImages;
extern char LoaderMessage[512];

// Prints a console line (the kernel console's %x, %d and %s).
void LoaderPrint(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0);
// The text after the last '/', '\' or ':'.
const char* BaseName(const char* path);

// The steps of an event (loader_images.cpp): the whole event after the name is known.
void ProcessLoaderEvent(LoaderEvent* event, const char* name);
// The result list of a load: two entries for each AddressSpace it started; 0 when none or no
// memory.  FreeLoadResultList frees a list and its texts.
MessageBuffer* BuildLoadResultList(const LoadedImage* image);
void FreeLoadResultList(MessageBuffer* list);

// The application image's tables and their tear-down (loader_unload.cpp).
Error UnloadImage(const BootTable& table);
Error UnloadAddressSpace(const BootTable& table, uint32_t number);
// True when no AddressSpace from number 1 on of the table still exists.
bool AllAddressSpacesGone(const BootTable& table);
void RemoveLoadedImage(LoadedImage* image);
void LinkLoadedImage(LoadedImage* image);
void UnlinkLoadedImage(LoadedImage* image);
