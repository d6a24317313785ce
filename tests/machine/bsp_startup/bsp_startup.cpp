// Board start-up and the memory map, checked against the board's models right after
// BSP_EarlyInit and BSP_InitDevices.
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/board/bsp.h"
#include "bsp/memory/memory_map.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

// Checks what board start-up leaves behind: TLB slots, clocks, baud divisors, the memory map and
// the warnings printed on the way. ScenarioMain runs the two init calls and then creates one task,
// whose body, Done, runs the check groups in a fixed order and finishes the scenario. Expected
// values are literal tables compared with what the board operations and BSP functions return.
// Console text is caught by the ConsolePutString defined here, so a group that tests a message
// empties the buffer first and then searches it.
const char ScenarioName[] = "bsp_startup";

// One region declared by section name: read-write, named "scratch".
BSP_LINKER_REGION(rw_scratch, 16384);

namespace {

char console[4096];
uint32_t console_length;
void ClearConsole() {
  console_length = 0;
  console[0] = 0;
}

// Entries may have no name, so Name is tested before strcmp. The first match wins; without one the
// result is null, which callers test before they use the entry.
const MemoryMapEntry* FindEntry(const MemoryMapEntry* map, uint32_t count, const char* name) {
  for (uint32_t i = 0; i < count; i++)
    if (map[i].Name && strcmp(map[i].Name, name) == 0) return &map[i];
  return nullptr;
}

void StaticTlb() {
  struct {
    uint32_t slot, word0, word1, word2;
  } const rows[] = {
      {0, 0x00000270, 0x00000000, 0x007}, {7, 0x07000270, 0x07000000, 0x007},
      {8, 0xE0000210, 0x40000001, 0x503}, {10, 0xB0000270, 0xB0000001, 0x503},
      {12, 0xF0000290, 0xF0000001, 0x503}, {13, 0xC0100250, 0xC0100001, 0x503},
      {20, 0, 0, 0},                      {63, 0, 0, 0},
  };
  for (const auto& r : rows) {
    uint32_t w0 = BoardOperations->ReadTLB(r.slot, 0), w1 = BoardOperations->ReadTLB(r.slot, 1),
             w2 = BoardOperations->ReadTLB(r.slot, 2);
    // The low four bits of word 0 are masked off before comparing. A row whose word0 is 0 stands
    // for an empty slot, and its words 1 and 2 are not compared.
    Check((w0 & 0xFFFFFFF0u) == r.word0 && (r.word0 == 0 || (w1 == r.word1 && w2 == r.word2)),
          "static TLB slot", r.slot, w0);
  }
  Check(StaticTlbPending == 0, "the static table is written once");
  // Slot 9 has no row in the table above because its word 1 is the descriptor memory's address,
  // known only from BSP_DescriptorMemoryFirst at run time.
  uint32_t w9 = BoardOperations->ReadTLB(9, 0);
  Check(w9 == (0xC0010000u | 0x230) &&
            BoardOperations->ReadTLB(9, 1) == BSP_DescriptorMemoryFirst(),
        "slot 9 maps the I/O window onto the descriptor memory", w9);
  Check(BoardOperations->ReadDCR(0x30) == 0xE1A00080u && BoardOperations->ReadDCR(0x36) == 0xB800,
        "the L2 cache is configured");
  Check(BSP_InitL2Cache(0) == 0, "a second L2 set-up finds it on");
}

// The board's strapping (its PLL feedback divider) decides every clock; the board says what its
// time base counts, and each strapping this scenario runs with has its row.
void Clocks() {
  struct Strapping {
    uint32_t rate, cpu, plb, opb, external;
    bool divisor5;  // the UART clock switched to divisor 5 (PLB within 100 Hz of 166666666)
    uint32_t b300, b9600, b115200, b230400;
  } const strappings[] = {
      {499999995, 499999995, 166666665, 83333332, 41666666, true, 6944, 217, 18, 9},  // x15
      {399999996, 399999996, 133333332, 66666666, 33333333, false, 3472, 109, 9, 5},  // x12
  };
  // The rate read from the board picks the expected row, so the computed clocks are compared with
  // the board's own figure and not with themselves.
  uint32_t rate = BoardOperations->ReadDevice32(0xD0000018);
  const Strapping* s = nullptr;
  for (const Strapping& row : strappings)
    if (row.rate == rate) s = &row;
  // Leaves early on an unknown rate, since s is null then and everything below dereferences it.
  if (!Check(s != nullptr, "the board's time-base rate is one this scenario knows", rate)) return;
  Check(BSP_Clocks.Cpu == s->cpu && BSP_Clocks.Plb == s->plb && BSP_Clocks.Opb == s->opb &&
            BSP_Clocks.ExternalBus == s->external,
        "clocks from the CPR0 PLL fields", BSP_Clocks.Cpu, BSP_Clocks.Plb);
  Check(BSP_GetTimeBaseFrequency() == rate && BSP_GetDecrementerInterval() == rate / 60,
        "the time base and the decrementer run at the computed CPU clock", rate,
        BSP_GetTimeBaseFrequency());
  // The low digit is the divisor from PLB to UART clock: 166666665 / 5 = 33333333 in the x15 row,
  // 133333332 / 8 = 16666666 in the x12 row.
  uint32_t expected_setup = s->divisor5 ? 0x20000005u : 0x20000008u;
  Check(ReadSdr(0x120) == expected_setup && ReadSdr(0x121) == expected_setup,
        "a PLB clock within 100 Hz of 166666666 switches both UART clocks to divisor 5, "
        "another keeps the set-up",
        ReadSdr(0x120));
  struct {
    uint32_t baud, divisor;
  } const rows[] = {{300, s->b300}, {9600, s->b9600}, {115200, s->b115200}, {230400, s->b230400}};
  // Divisors are the UART clock over 16 times the baud rate, rounded to nearest: 33333333 / (16 *
  // 9600) = 217.01 gives 217, and 16666666 / (16 * 9600) = 108.5 gives 109. A baud rate missing
  // from the table leaves found at 0, which fails the check.
  for (const auto& r : rows) {
    uint32_t found = 0;
    for (uint32_t i = 0; i < BSP_BaudRows; i++)
      if (BSP_BaudTable[i].Baud == r.baud) found = BSP_BaudTable[i].Divisor;
    Check(found == r.divisor, "baud divisor", r.baud, found);
  }
  Check(BSP_BaudRows == 10, "every baud row is filled", BSP_BaudRows);
}

// An entry with extended bits is translated back through the static TLB: 0x40000001 is word 1 of
// slot 8, whose page starts at 0xE0000000, so offset 0x10 gives 0xE0000010. An entry that no
// static slot holds yields 0xFFFFFFFF.
void Translation() {
  struct {
    uint32_t entry, address, physical;
  } const cases[] = {
      {0x01234000, 0x00001234, 0x01235234},  // plain real page: page | offset
      {0xB0000001, 0x00000ABC, 0xB0000ABC},  // extended bits 1 at the FPGA window
      {0x40000001, 0x00000010, 0xE0000010},  // the peripherals' 36-bit page
      {0x90000001, 0x00000000, 0xFFFFFFFF},  // no static row has it
  };
  for (const auto& c : cases)
    Check(BSP_TranslatePageEntry(c.entry, c.address) == c.physical, "page entry translation",
          c.entry, BSP_TranslatePageEntry(c.entry, c.address));
}

// Sizes passed to and returned by BSP_MapRam are in KB, while the warning counts bytes: 0x60000 is
// 384 MB, 0x5C000 is 256 + 7 * 16 = 368 MB, and the 16 MB left over prints as 0x1000000.
void RamMapping() {
  ClearConsole();
  Check(BSP_MapRam(0x20000) == 0x20000 && console_length == 0,
        "mapping the RAM that is mapped changes nothing");
  uint32_t mapped = BSP_MapRam(0x60000);
  Check(mapped == 0x5C000, "384 MB maps 256 MB and seven 16 MB pages", mapped);
  Check(strcmp(console, "WARNING: Not all RAM mapped; 0x1000000 remaining.\n") == 0,
        "and warns about what is left");
  Check(BoardOperations->ReadTLB(0, 0) == (0x00000290u) &&
            (BoardOperations->ReadTLB(1, 0) & ~0xFu) == 0x10000270u,
        "a 256 MB page first, then 16 MB pages");
  // The larger mapping replaced the page in slot 0, so the 128 MB layout is put back before the
  // later groups run.
  BSP_MapRam(0x20000);
  Check((BoardOperations->ReadTLB(7, 0) & ~0xFu) == 0x07000270u, "128 MB again");
}

void MemoryMap() {
  uint32_t count = 0, first_ram = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap(&count, &first_ram);
  Check(KernelRamSizeMb == 128, "without boot information the RAM is 128 MB", KernelRamSizeMb);
  bool sorted = true, covered = true;
  for (uint32_t i = 1; i < count; i++) {
    if (map[i].First <= map[i - 1].First) sorted = false;
    if (map[i].First <= map[i - 1].Last) covered = false;
  }
  Check(sorted && covered, "entries are in address order and do not overlap", count);
  Check((map[1].Flags & kMapRam) && map[1].First == 0x10000,
        "the first RAM entry follows the low range", map[1].Flags, map[1].First);
  // The address of this very function serves as a point inside the loaded image; the kernel's RAM
  // entry has to start above it.
  Check((map[first_ram].Flags & kMapRam) &&
            map[first_ram].First > uint32_t(uintptr_t(&MemoryMap)),
        "the kernel's entry is the RAM that follows the loaded image", first_ram,
        map[first_ram].First);
  Check(map[0].First == 0 && map[0].Last == 0xFFFF && map[0].Flags == 0,
        "the low range no memory may use");
  const MemoryMapEntry* buffers = FindEntry(map, count, "__qrv_tcpip_buffers");
  Check(buffers && buffers->Last <= 0x07FFFFFF && buffers->Last - buffers->First + 1 == 0x80000 &&
            (buffers->Last + 1) % 0x4000 == 0,
        "the 512 KB buffer pool ends on a 16 KB boundary at or below the top of RAM",
        buffers ? buffers->First : 0);
  const MemoryMapEntry* boot = FindEntry(map, count, "pb_boot_info");
  const MemoryMapEntry* rom = FindEntry(map, count, "pb_rom_bootsect");
  Check(boot && rom && boot->Last - boot->First + 1 == 0x4000 && rom->Flags == 0x001 &&
            boot->First % 0x4000 == 0 && boot->Last < 0x08000000,
        "the boot-info and boot-sector copies are placed in RAM");
  uint32_t d = BSP_DescriptorMemoryFirst();
  Check(d % 0x10000 == 0 && d < 0x08000000 && d > 0x01000000,
        "the 32 KB descriptor memory is 64 KB aligned", d);
  const MemoryMapEntry* fpga = FindEntry(map, count, "pb_fpga_memory");
  Check(fpga && fpga->First == 0xB0000000 && fpga->Flags == 0x503, "fixed regions keep their place");
  // The image entry is looked up by its flags and by containing 0x00100000, not by name.
  bool image = false;
  for (uint32_t i = 0; i < count; i++)
    if (map[i].Flags == 0x00010007 && map[i].First <= 0x00100000 && map[i].Last >= 0x00100000)
      image = true;
  Check(image, "the kernel image is its own entry");
  const MemoryMapEntry* scratch = FindEntry(map, count, "scratch");
  Check(scratch && scratch->Flags == 0x003 &&
            scratch->First == uint32_t(uintptr_t(bsp_mr_rw_scratch)) &&
            scratch->Last - scratch->First + 1 == 16384,
        "a .mr_ section of the image becomes a region");
  ClearConsole();
  BSP_PrintMemoryMap();
  Check(strstr(console, "Memory map (") && strstr(console, "__qrv_tcpip_buffers"),
        "the map prints on the console");
  // The same pointer and count from a second call show that the map is kept and not rebuilt.
  uint32_t again = 0, again_ram = 0;
  Check(BSP_GetMemoryMap(&again, &again_ram) == map && again == count, "built once");
}

// The letters between ".mr_" and the next underscore give the attributes, and no letters at all
// gives 0x007, as "rwe" does. Just one underscore separates them from the name, so a second one
// stays in it: ".mr_rwe__download" is named "_download".
void SectionNames() {
  struct {
    const char* section;
    uint32_t attributes;
    const char* name;
  } const cases[] = {
      {".mr_cw_dma", 0x402, "dma"},           {".mr_u_x", 0x007, nullptr},
      {".mr_rwe__download", 0x007, "_download"}, {".mr___flashbuf", 0x007, "_flashbuf"},
      {".mr_v_io", 0x100, "io"},
  };
  for (const auto& c : cases) {
    uint32_t a = 0, length = 0;
    const char* name = nullptr;
    bool ok = ParseLinkerSectionName(c.section, &a, &name, &length);
    // A null expected name requires that the parser deliver none.
    bool same = c.name ? name && strcmp(name, c.name) == 0 : name == nullptr;
    Check(ok && a == c.attributes && same, c.section, a);
  }
  uint32_t a, l;
  const char* n;
  Check(!ParseLinkerSectionName(".data", &a, &n, &l), "other sections are not regions");
}

void Merging() {
  MemoryMapEntry map[8] = {{0x00100017, 0, 0x10000, 0x7FFFFFF, nullptr}, {0x503, 0, 0xE0000000, 0xE0003FFF, nullptr}};
  uint32_t count = 2;
  const LinkerMemorySection sections[] = {
      {".mr_cw_dma", 0x00200000, 0x4000}, {".mr_u_x", 0x00300000, 0}, {".mr_r_top", 0x90000000, 0x1000}};
  MergeLinkerSections(sections, 3, map, 8, &count);
  // The section covers 0x200000 to 0x203FFF, so RAM ends at 0x1FFFFF before it and resumes at
  // 0x204000 with its old flags. That makes four entries out of two, and the section at 0x90000000
  // is the fifth.
  Check(count == 5 && map[0].Last == 0x1FFFFF && map[1].Flags == 0x402 && map[1].First == 0x200000 &&
            map[2].First == 0x204000 && map[2].Last == 0x7FFFFFF && map[2].Flags == 0x00100017,
        "a section in the middle of RAM splits it in three; an empty one is ignored", count);
  // The added entry is expected last, although its address is below 0xE0000000: merging alone does
  // not give address order.
  Check(map[4].First == 0x90000000 && map[4].Flags == 0x001, "a section outside every entry is added");

  // More than sixteen: the seventeenth is left out with both messages.
  static MemoryMapEntry big[52];
  static LinkerMemorySection many[17];
  big[0] = {0x00100017, 0, 0x10000, 0x7FFFFFF, nullptr};
  // Sections lie 0x10000 apart but are 0x1000 long, so RAM remains between them and each merged
  // one adds two entries: 1 + 16 * 2 = 33.
  for (uint32_t i = 0; i < 17; i++) many[i] = {".mr_w_many", 0x01000000 + i * 0x10000, 0x1000};
  uint32_t n = 1;
  ClearConsole();
  MergeLinkerSections(many, 17, big, 52, &n);
  Check(n == 33 && strstr(console, "Increase MAX_LINKER_MEMORY_REGIONS.\n") &&
            strstr(console, "WARNING: Insufficient space to create memory regions from linker "
                            "sections.\nSome sections may be missing.\n"),
        "the 17th section is left out with the two messages", n);
  // Room for three entries: the first section's split takes the count from 1 to 3, and the second
  // would need 5.
  MemoryMapEntry tight[3] = {{0x00100017, 0, 0x10000, 0x7FFFFFF, nullptr}};
  n = 1;
  // Emptied again so that the search below cannot match text from the previous merge.
  ClearConsole();
  MergeLinkerSections(many, 2, tight, 3, &n);
  Check(n == 3 && strstr(console, "Increase BSP MemoryTable size.\n"),
        "a section that no longer fits is left out", n);
}

// StaticTlb comes before RamMapping because the latter rewrites RAM slots that StaticTlb compares
// with their start-up values.
void Done(uint32_t) {
  StaticTlb();
  Clocks();
  Translation();
  RamMapping();
  MemoryMap();
  SectionNames();
  Merging();
  FinishScenario();
}

}  // namespace

// Appends to the capture buffer. Text beyond 4095 characters is dropped, which keeps the last byte
// free for the terminator that strcmp and strstr rely on.
void ConsolePutString(const char* text) {
  while (*text && console_length + 1 < sizeof console) console[console_length++] = *text++;
  console[console_length] = 0;
}

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_InitDevices();
  CreateScenarioTask("Checks", Done, 0, 100, 1, 1000);
}
