// Virtual memory: page tables, TLB slots, translation IDs and the MMU context switch.
//
// A page table: the root word (first-level page address | 1) in the AddressSpaceRecord; 1024
// first-level words by address bits 31..22, each the second-level page's address plus twice the
// count of its valid entries; a second-level page's first 4 KB hold 256 entries of 16 bytes by
// address bits 21..14, of which only the first word is used (0: unmapped).
#include "kernel/memory/vm.h"

#include <stddef.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/list.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/user_memory.h"
#include "kernel/tasks/task_page.h"

uint32_t RefillMmucr;

namespace {

constexpr uint32_t kSprgPageTableRoot = BOARD_SPR_SPRG0 + 7;
constexpr uint32_t kFirstLevelCountMask = 0xffe;  // twice the count, bits 1..11
constexpr uint32_t kTlbSize16K = 0x20;
constexpr uint32_t kRightsMask = kPageUserRead | kPageUserWrite | kPageUserExecute;

// Index 0 is reserved: an AddressSpace holding index i runs with PID i + 1.
uint32_t IdStorage[(kTranslationIds + 31) / 32] = {0x80000000u};
BitmapAllocator TranslationIds = {kTranslationIds, (kTranslationIds + 31) / 32,
                                  kTranslationIds - 32 * ((kTranslationIds + 31) / 32 - 1),
                                  IdStorage};
// AddressSpaces that hold an ID, least recently activated first.
AddressSpaceRecord* IdListHead;

const BoardOps* Ops() { return BoardOperations; }
uint32_t* Words(uint32_t address) { return reinterpret_cast<uint32_t*>(uintptr_t(address)); }

const ListDescriptor IdList = {offsetof(AddressSpaceRecord, IdNext),
                               offsetof(AddressSpaceRecord, IdPrev)};

void IdListRemove(AddressSpaceRecord* space) {
  if (space->IdNext) ListRemove(&IdList, ListHead(&IdListHead), space);
}

void IdListAppend(AddressSpaceRecord* space) { ListInsertTail(&IdList, ListHead(&IdListHead), space); }

// The space's translation ID goes back to the pool.
void GiveBackTranslationId(AddressSpaceRecord* space) {
  IdListRemove(space);
  ClearBit(&TranslationIds, uint32_t(space->TranslationId));
  space->TranslationId = -1;
}

// A changed entry of the space's page at va: the TLB may hold the old one under its ID.
void InvalidatePage(AddressSpaceRecord* space, uint32_t va) {
  if (space->TranslationId >= 0)
    InvalidateTLBEntryForAddress(va, uint32_t(space->TranslationId) + 1, 1);
}

uint32_t PidOf(const AddressSpaceRecord* space) {
  return space->Virtual && space->TranslationId >= 0 ? uint32_t(space->TranslationId) + 1 : 0;
}

// The running space's MMU words, run again whenever its root or ID changes, so that the refill
// never walks a table that was given back.
void LoadRunningSpace(AddressSpaceRecord* space) {
  SetPID(PidOf(space));
  Ops()->WriteSPR(kSprgPageTableRoot, space->Virtual ? space->PageTableRoot : 0);
}

// A running virtual space that gets a page table again after its last one went (and its ID
// with it) takes an ID at once: run under PID 0 its refills would make entries of ID 0, which
// match every PID, and its pages would show through in every other space.
void RunningSpaceChanged(AddressSpaceRecord* space) {
  if (space != CurrentAddressSpace) return;
  if (space->Virtual && space->TranslationId < 0 && space->PageTableRoot)
    ActivateAddressSpace(space);
  else
    LoadRunningSpace(space);
}

// Where pa lies for the MMU: the kernel's TLB entries (ID 0, space 0) give its real page.
uint32_t RealAddress(uint32_t pa) {
  if (!Ops()->SearchTLB) return pa;
  uint32_t mmucr = Ops()->ReadSPR(BOARD_SPR_MMUCR);
  Ops()->WriteSPR(BOARD_SPR_MMUCR, mmucr & ~(BOARD_MMUCR_STID_MASK | BOARD_MMUCR_STS));
  int32_t slot = Ops()->SearchTLB(pa);
  uint32_t real = pa;
  if (slot >= 0) {
    uint32_t w0 = Ops()->ReadTLB(uint32_t(slot), 0);
    uint32_t w1 = Ops()->ReadTLB(uint32_t(slot), 1);
    uint32_t size = (w0 & BOARD_TLB0_SIZE_MASK) >> 4;
    uint32_t page_bytes = 1024u << (2 * size);
    real = (w1 & ~(page_bytes - 1)) + (pa & (page_bytes - 1));
    real |= w1 & BOARD_TLB1_ERPN_MASK;
  }
  Ops()->WriteSPR(BOARD_SPR_MMUCR, mmucr);
  return real;
}

uint32_t EntryBits(uint32_t attributes) {
  uint32_t bits = 0;
  if (attributes & (kRegionVolatile | kRegionIOCoherent)) bits |= 0xe00;
  if (attributes & kRegionRead) bits |= kPageUserRead;
  if (attributes & kRegionWrite) bits |= kPageUserWrite;
  if (attributes & kRegionExecute) bits |= kPageUserExecute;
  return bits;
}

uint32_t NextRefillSlot() {
  uint32_t slot = (Ops()->ReadSPR(kSprgRefillSlot) + 1) % BOARD_TLB_SLOTS;
  if (slot == 0) slot = kFirstDynamicTlbSlot;
  Ops()->WriteSPR(kSprgRefillSlot, slot);
  return slot;
}

}  // namespace

// --- Bitmaps ------------------------------------------------------------------------------

void InitializeBitmap(BitmapAllocator* bitmap, uint32_t bits, uint32_t* storage) {
  bitmap->Bits = bits;
  bitmap->Words = (bits + 31) / 32;
  bitmap->LastWordBits = bits - 32 * (bitmap->Words - 1);
  bitmap->Storage = storage;
  memset(storage, 0, 4 * bitmap->Words);
}

int SetBit(BitmapAllocator* bitmap, uint32_t bit) {
  uint32_t mask = 0x80000000u >> (bit % 32);
  uint32_t& word = bitmap->Storage[bit / 32];
  int was = (word & mask) != 0;
  word |= mask;
  return was;
}

int ClearBit(BitmapAllocator* bitmap, uint32_t bit) {
  uint32_t mask = 0x80000000u >> (bit % 32);
  uint32_t& word = bitmap->Storage[bit / 32];
  int was = (word & mask) != 0;
  word &= ~mask;
  return was;
}

int32_t AllocateBit(BitmapAllocator* bitmap) {
  for (uint32_t w = 0; w < bitmap->Words; w++) {
    uint32_t usable = w + 1 == bitmap->Words && bitmap->LastWordBits < 32
                          ? ~(0xffffffffu >> bitmap->LastWordBits)
                          : 0xffffffffu;
    uint32_t free = ~bitmap->Storage[w] & usable;
    if (!free) continue;
    uint32_t bit = uint32_t(__builtin_clz(free));
    bitmap->Storage[w] |= 0x80000000u >> bit;
    return int32_t(32 * w + bit);
  }
  return -1;
}

void InitializeVirtualMemory() {
  InitializeBitmap(&TranslationIds, kTranslationIds, IdStorage);
  SetBit(&TranslationIds, 0);
  IdListHead = nullptr;
}

// --- TLB primitives ------------------------------------------------------------------------

void WriteTLBEntry(uint32_t slot, uint32_t word0, uint32_t word1, uint32_t word2, uint32_t id) {
  const BoardOps* ops = Ops();
  ops->WriteTLB(slot, 1, word1);
  ops->WriteTLB(slot, 2, word2);
  uint32_t mmucr = ops->ReadSPR(BOARD_SPR_MMUCR);
  ops->WriteSPR(BOARD_SPR_MMUCR, (mmucr & ~BOARD_MMUCR_STID_MASK) | (id & BOARD_MMUCR_STID_MASK));
  ops->WriteTLB(slot, 0, word0);
}

void ReadTLBEntry(uint32_t slot, uint32_t* word0, uint32_t* word1, uint32_t* word2,
                  uint32_t* mmucr) {
  const BoardOps* ops = Ops();
  uint32_t saved = ops->ReadSPR(BOARD_SPR_MMUCR);
  *word0 = ops->ReadTLB(slot, 0);
  *word1 = ops->ReadTLB(slot, 1);
  *word2 = ops->ReadTLB(slot, 2);
  *mmucr = ops->ReadSPR(BOARD_SPR_MMUCR) & 0x1ffff;
  ops->WriteSPR(BOARD_SPR_MMUCR, saved);
}

void SetPID(uint32_t id) {
  const BoardOps* ops = Ops();
  uint32_t mmucr = ops->ReadSPR(BOARD_SPR_MMUCR);
  mmucr = (mmucr & ~BOARD_MMUCR_STID_MASK) | (id & BOARD_MMUCR_STID_MASK);
  ops->WriteSPR(BOARD_SPR_MMUCR, mmucr);
  RefillMmucr = mmucr;
  ops->WriteSPR(BOARD_SPR_PID, id);
}

void InvalidateDynamicTLBEntries() {
  for (uint32_t slot = kFirstDynamicTlbSlot; slot < BOARD_TLB_SLOTS; slot++)
    Ops()->WriteTLB(slot, 0, 0);
}

void InvalidateTLBEntryForAddress(uint32_t address, uint32_t id, uint32_t space) {
  const BoardOps* ops = Ops();
  uint32_t mmucr = ops->ReadSPR(BOARD_SPR_MMUCR);
  ops->WriteSPR(BOARD_SPR_MMUCR, (mmucr & ~(BOARD_MMUCR_STID_MASK | BOARD_MMUCR_STS)) |
                                     (id & BOARD_MMUCR_STID_MASK) |
                                     (space ? BOARD_MMUCR_STS : 0));
  int32_t slot = ops->SearchTLB(address);
  if (slot > 0) ops->WriteTLB(uint32_t(slot), 0, 0);
  ops->WriteSPR(BOARD_SPR_MMUCR, mmucr);
}

void ResetTLB() {
  WriteTLBEntry(0, BOARD_TLB0_V | 0x90, 0, BOARD_TLB2_SR | BOARD_TLB2_SW | BOARD_TLB2_SX, 0);
  for (uint32_t slot = 1; slot < BOARD_TLB_SLOTS; slot++) Ops()->WriteTLB(slot, 0, 0);
}

uint32_t CombinePageAddress(uint32_t page, uint32_t address) {
  return (page & ~kPageMask) | (address & kPageMask);
}

// --- Page tables ---------------------------------------------------------------------------

uint32_t* PageTableSlot(uint32_t root, uint32_t address, uint32_t level) {
  if (!root) return nullptr;
  uint32_t* first = Words(root & ~3u) + (address >> 22);
  if (level == 1) return first;
  if (!*first) return nullptr;
  return Words(*first & 0xfffff000u) + ((address >> 14) & 0xff) * 4;
}

Error MapPages(AddressSpaceRecord* space, uint32_t va, uint32_t pa, uint32_t size,
               uint32_t attributes) {
  if (size != kPageSize) return IllegalLength;
  if (va & kPageMask) return CannotMapVirtualMemoryRegionAddress;
  if (pa & kPageMask) return CannotMapToPhysicalMemoryRegionAddress;
  // The board's page of every virtual space (its time base and its call gate): the space's
  // own mappings never reach it.  Below the board's first user address an executor maps
  // nothing, so a page there would be taken as mapped and fault on its first access.
  if (space->Virtual && (va == BOARD_TIMEBASE_RESERVED || va < BOARD_USER_FIRST))
    return CannotMapVirtualMemoryRegionAddress;
  bool new_root = false;
  if (!space->PageTableRoot) {
    uint32_t needed = va >= 0x400000 ? 2 : 1;
    if (space->FreePageCount < needed) return NotEnoughPagesForMappingTables;
    void* page = TakePageFromAddressSpace(space);
    if (!page) return NotEnoughPagesForMappingTables;
    memset(page, 0, kPageSize);
    space->PageTableRoot = uint32_t(uintptr_t(page)) | 1;
    new_root = true;
  }
  uint32_t* first = PageTableSlot(space->PageTableRoot, va, 1);
  if (!*first) {
    void* page = TakePageFromAddressSpace(space);
    if (!page) {
      if (new_root) RunningSpaceChanged(space);
      return NotEnoughPagesForMappingTables;
    }
    memset(page, 0, kPageSize);
    *first = uint32_t(uintptr_t(page)) + 2;
    space->SecondLevelTables++;
  } else {
    *first += 2;
  }
  uint32_t entry = RealAddress(pa) | EntryBits(attributes);
  uint32_t* slot = PageTableSlot(space->PageTableRoot, va, 2);
  // The task page is the kernel's: a mapping over it would hand the space's register-14 word
  // to whatever page the caller chose, and one over a mapping there would be replaced by it.
  bool task_page = space->Virtual && va == kUserTaskPageAddress && (space->TaskPage || *slot);
  if (*slot == entry || task_page) {
    *first -= 2;
    return PageIsMapped;
  }
  // Replacing another entry keeps the count of valid entries as it was.
  if (*slot) *first -= 2;
  InvalidatePage(space, va);
  *slot = entry;
  if (new_root) RunningSpaceChanged(space);
  return Success;
}

void UnmapPage(AddressSpaceRecord* space, uint32_t va) {
  uint32_t* slot = PageTableSlot(space->PageTableRoot, va, 2);
  if (!slot || !*slot) return;
  InvalidatePage(space, va);
  *slot = 0;
  uint32_t* first = PageTableSlot(space->PageTableRoot, va, 1);
  *first -= 2;
  if (*first & kFirstLevelCountMask) return;
  ReturnPageToAddressSpace(space, reinterpret_cast<void*>(uintptr_t(*first & 0xfffff000u)));
  *first = 0;
  if (--space->SecondLevelTables) return;
  // The last table went: the ID and the root go back too.
  if (space->TranslationId >= 0) GiveBackTranslationId(space);
  ReturnPageToAddressSpace(space, reinterpret_cast<void*>(uintptr_t(space->PageTableRoot & ~3u)));
  space->PageTableRoot = 0;
  RunningSpaceChanged(space);
}

void ReleasePageTable(AddressSpaceRecord* space) {
  // Each unmap may give back the slice's table, and the last one the root: the tables are
  // looked up again for every page.
  for (uint32_t slice = 0; slice < 1024 && space->PageTableRoot; slice++) {
    for (uint32_t page = 0; page < 256 && space->PageTableRoot; page++) {
      uint32_t va = (slice << 22) | (page << 14);
      uint32_t* entry = PageTableSlot(space->PageTableRoot, va, 2);
      if (!entry) break;
      if (*entry) UnmapPage(space, va);
    }
  }
  ReleaseTranslationId(space);
}

void ReleaseTranslationId(AddressSpaceRecord* space) {
  if (space->TranslationId < 0) return;
  // Entries under the ID would be taken for another space's once the ID is reused.
  for (uint32_t slot = kFirstDynamicTlbSlot; slot < BOARD_TLB_SLOTS; slot++) {
    uint32_t w0, w1, w2, mmucr;
    ReadTLBEntry(slot, &w0, &w1, &w2, &mmucr);
    if ((w0 & BOARD_TLB0_V) && (mmucr & BOARD_MMUCR_STID_MASK) == PidOf(space))
      Ops()->WriteTLB(slot, 0, 0);
  }
  GiveBackTranslationId(space);
  RunningSpaceChanged(space);
}

Error GetPageAccess(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t* rights) {
  if (size != kPageSize) return IllegalLength;
  uint32_t* slot = PageTableSlot(space->PageTableRoot, address, 2);
  if (!slot || !*slot) return AddressFault;
  *rights = ((*slot & kPageUserRead) ? kAccessRead : 0) |
            ((*slot & kPageUserWrite) ? kAccessWrite : 0) |
            ((*slot & kPageUserExecute) ? kAccessExecute : 0);
  return Success;
}

Error SetPageAttributes(AddressSpaceRecord* space, uint32_t address, uint32_t size,
                        uint32_t attributes) {
  if (size != kPageSize) return IllegalLength;
  uint32_t* slot = PageTableSlot(space->PageTableRoot, address, 2);
  if (!slot || !*slot) return AddressFault;
  *slot = (*slot & ~kRightsMask) | EntryBits(attributes);
  InvalidatePage(space, address & ~kPageMask);
  return Success;
}

// --- The MMU context switch and the refill ---------------------------------------------------

void ActivateAddressSpace(AddressSpaceRecord* space) {
  if (space->Virtual) {
    if (space->TranslationId < 0) {
      int32_t id = AllocateBit(&TranslationIds);
      if (id < 0 && IdListHead) {
        // Every ID is in use: the least recently activated space loses its own.
        AddressSpaceRecord* victim = IdListHead;
        id = victim->TranslationId;
        IdListRemove(victim);
        victim->TranslationId = -1;
        InvalidateDynamicTLBEntries();
      }
      space->TranslationId = id;
    } else {
      IdListRemove(space);
    }
    if (space->TranslationId >= 0) IdListAppend(space);
  }
  LoadRunningSpace(space);
}

bool RefillTlb(uint32_t address) {
  const BoardOps* ops = Ops();
  uint32_t root = ops->ReadSPR(kSprgPageTableRoot);
  uint32_t* slot = PageTableSlot(root, address, 2);
  if (!slot || !*slot) return false;
  uint32_t entry = *slot;
  uint32_t tlb = NextRefillSlot();
  uint32_t mmucr = ops->ReadSPR(BOARD_SPR_MMUCR);
  ops->WriteSPR(BOARD_SPR_MMUCR, RefillMmucr);
  ops->WriteTLB(tlb, 1, entry & ~0xff0u);
  ops->WriteTLB(tlb, 2, (entry >> 1) & 0x7f8u);
  ops->WriteTLB(tlb, 0, (address & ~kPageMask) | BOARD_TLB0_V | BOARD_TLB0_TS | kTlbSize16K);
  ops->WriteSPR(BOARD_SPR_MMUCR, mmucr);
  return true;
}
