// Virtual memory: the page tables of virtual AddressSpaces (16 KB pages in two levels), the
// TLB's static and rotating slots, the translation IDs with which AddressSpaces share the TLB,
// and the MMU context switch.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/types.h"
#include "machine/abi/board_abi.h"
#include "kernel/hooks/agent_hooks.h"

struct AddressSpaceRecord;
struct KernelObject;

// Page-entry attribute bits.
constexpr uint32_t kPageGuarded = 0x200, kPageCoherent = 0x400, kPageCacheInhibited = 0x800;

constexpr uint32_t kFirstDynamicTlbSlot = 16;
// The refill's rotation position lives in SPRG6; after reset the rotation starts after slot 60.
constexpr uint32_t kSprgRefillSlot = BOARD_SPR_SPRG0 + 6;
constexpr uint32_t kRefillStartSlot = 60;
constexpr uint32_t kTranslationIds = 253;

// A bitmap of allocatable bits, most significant bit of each word first.
struct BitmapAllocator {
  uint32_t Bits;
  uint32_t Words;
  uint32_t LastWordBits;  // 1..32
  uint32_t* Storage;
};
void InitializeBitmap(BitmapAllocator* bitmap, uint32_t bits, uint32_t* storage);
int SetBit(BitmapAllocator* bitmap, uint32_t bit);
int ClearBit(BitmapAllocator* bitmap, uint32_t bit);
int32_t AllocateBit(BitmapAllocator* bitmap);

// Start-up: the translation-ID bitmap (index 0 reserved) and the refill position.
void InitializeVirtualMemory();

Error MapPages(AddressSpaceRecord* space, uint32_t va, uint32_t pa, uint32_t size,
               uint32_t attributes);
void UnmapPage(AddressSpaceRecord* space, uint32_t va);
Error GetPageAccess(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t* rights);
Error SetPageAttributes(AddressSpaceRecord* space, uint32_t address, uint32_t size,
                        uint32_t attributes);
// Level 1: the first-level word's place; level 2: the page entry's place; 0 when the tables
// do not reach it.
uint32_t* PageTableSlot(uint32_t root, uint32_t address, uint32_t level);
uint32_t CombinePageAddress(uint32_t page, uint32_t address);

// Maps a physical region onto a virtual region of the same length, page by page (restartable),
// and makes a virtual AddressSpace from one free kernel page of the caller.
Error MapMemoryRegion(KernelObject* virt, KernelObject* physical);
Error CreateVirtualAddressSpace(KernelObject* region, AddressSpaceRecord* caller, Object* space,
                                Object* virtual_region);


// A space being closed: every page still in its page table is unmapped (the table pages go
// back to its free pages), and the translation ID it holds, with or without a table, is
// given back.
void ReleasePageTable(AddressSpaceRecord* space);
void ReleaseTranslationId(AddressSpaceRecord* space);

// The MMU context switch for the AddressSpace of the task about to run.
void ActivateAddressSpace(AddressSpaceRecord* space);
// The refill of a TLB miss of a task of the running virtual AddressSpace: false when its page
// table has no entry (the miss is then the task's storage fault).
bool RefillTlb(uint32_t address);

// TLB primitives.
void WriteTLBEntry(uint32_t slot, uint32_t word0, uint32_t word1, uint32_t word2, uint32_t id);
void ReadTLBEntry(uint32_t slot, uint32_t* word0, uint32_t* word1, uint32_t* word2,
                  uint32_t* mmucr);
void SetPID(uint32_t id);
void InvalidateDynamicTLBEntries();
void InvalidateTLBEntryForAddress(uint32_t address, uint32_t id, uint32_t space);
// Slot 0 a 256 MB identity mapping of address 0 with supervisor rights (ID 0); the rest
// invalid.
void ResetTLB();

// The running space's translation ID as the refill uses it, and the rotation position.
extern uint32_t RefillMmucr;
