// Placing a relocatable module: its read-only sections into one block, its writable ones into
// another, and its relocations applied for the blocks' addresses.  Modules are i386 objects
// linked with their relocations kept (ld -q), so the contents already hold the values of the
// link addresses: a REL entry moves the stored value by how far its symbol's section moved
// (less how far the place moved, for PC-relative types); a RELA entry is applied as written.
// Pure code, with the allocator and the file reads given by the caller.
#pragma once

#include <stdint.h>

#include "kernel_services/loader/elf_image.h"

enum RelocationError : uint32_t {
  kRelocationFileError = 0,
  kRelocationNoMemory = 1,
  kRelocationInvalidElf = 2,
  kRelocationUnknownType = 3,
  kRelocationChecksum = 4,
  kRelocationOutOfRange = 5,
};
// The console text of an error (a format with %d for errors 3 and 5).
const char* RelocationErrorText(uint32_t error);

struct RelocationHost {
  void* Context;
  // A block of size bytes, or 0.
  void* (*Allocate)(void* context, uint32_t size);
  void (*Free)(void* context, void* block);
  // Reads size bytes at offset of the image's file (the section's own offset); 0 when the
  // contents come from the image in memory.  Answers false on a failed seek or short read.
  bool (*ReadSection)(void* context, uint32_t offset, void* to, uint32_t size);
  // Makes freshly written code visible to instruction fetch; may be 0.
  void (*SynchronizeCode)(void* context, uint32_t address, uint32_t length);
  uint32_t BuildChecksum;
};

struct RelocatedObject {
  uint32_t Entry;
  int32_t TextOffset;  // TextBlock − lowest text address
  int32_t DataOffset;  // DataBlock − lowest data address, −1 when there is no data
  uint8_t* TextBlock;
  uint8_t* DataBlock;
  void* TextAllocation;  // what Allocate gave (the block lies inside it), for Free
  void* DataAllocation;
  uint32_t TextSize, DataSize;
  bool HasOwnStdLibrary;  // the module defines "__mox_stdlib"
  // On failure: the error and its number (the type for 3, the entry's index for 5).
  uint32_t Error;
  uint32_t Detail;
};

// Places and relocates the object; answers true when it is ready to run.  On failure both
// blocks are freed and *out names the error.
bool RelocateObject(const ElfImage& image, const RelocationHost& host, RelocatedObject* out);
// Frees what a successful RelocateObject allocated.
void FreeRelocatedObject(const RelocationHost& host, RelocatedObject* object);

// One relocation of the given type at place, whose link address was place_link and is now
// place_new, for a symbol at symbol_link now at symbol_new.  A REL entry (has_addend false)
// takes its addend from the stored value; a RELA entry's is addend.  Answers 0, or the
// RelocationError (3 for an unknown type, 5 for a value outside the field).
uint32_t ApplyRelocation(uint32_t type, uint8_t* place, uint32_t place_link, uint32_t place_new,
                         uint32_t symbol_link, uint32_t symbol_new, bool has_addend,
                         uint32_t addend);
// The width of the field a type writes, 0 for a type this loader does not apply.
uint32_t RelocationWidth(uint32_t type);
