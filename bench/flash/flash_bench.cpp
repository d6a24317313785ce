// Program and erase throughput of the flash library on the model of the board's flash part,
// printed beside a reference measured in the same run: the shortest command sequence the part
// accepts, driven straight at the same model without the library.  Both are given in host time
// (what the library and the model cost here), in the part's modelled time (what the board would
// see) and in bus cycles per programmed byte.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/norflash/norflash_device.h"
#include "storage/flash/flash.h"

namespace {

using machine::norflash::NorClock;
using machine::norflash::NorFlashDevice;

const uint32_t kBase = 0xFE000000u;
const uint32_t kBlock = 128 * 1024;
const uint32_t kProgramBlocks = 8;  // 1 MiB programmed
const uint32_t kEraseBlocks = 4;
const uint32_t kPiece = 512;        // bytes per program call, as the block store writes

machine::Bus g_bus;
NorClock g_clock;

uint32_t rd(uint32_t a, unsigned size) {
  uint32_t v = 0;
  g_bus.read(a, size, v);
  return v;
}
void wr(uint32_t a, unsigned size, uint32_t v) { g_bus.write(a, size, v); }

uint32_t read8(uint32_t a) { return rd(a, 1); }
uint32_t read16(uint32_t a) { return rd(a, 2); }
uint32_t read32(uint32_t a) { return rd(a, 4); }
void write8(uint32_t a, uint32_t v) { wr(a, 1, v); }
void write16(uint32_t a, uint32_t v) { wr(a, 2, v); }
void write32(uint32_t a, uint32_t v) { wr(a, 4, v); }
void delayMicroseconds(uint32_t us) { g_clock.advance(uint64_t(us) * 1000); }
uint64_t readMicroseconds() { return g_clock.now_ns() / 1000; }

const FlashBusInterface kBus = {read8,   read16,  read32,           write8,          write16,
                                write32, nullptr, delayMicroseconds, readMicroseconds};

struct Measure {
  double host_s = 0;
  double model_s = 0;
  uint64_t cycles = 0;
  uint64_t writes = 0;
  uint64_t bytes = 0;
};

struct Run {
  std::chrono::steady_clock::time_point host;
  uint64_t model;
  uint64_t cycles;
  uint64_t writes;
  NorFlashDevice* device;
  explicit Run(NorFlashDevice* d) : device(d) {
    auto c = d->counters();
    cycles = c.read_cycles + c.write_cycles;
    writes = c.write_cycles;
    model = g_clock.now_ns();
    host = std::chrono::steady_clock::now();
  }
  Measure done(uint64_t bytes) const {
    Measure m;
    m.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host).count();
    m.model_s = double(g_clock.now_ns() - model) * 1e-9;
    auto c = device->counters();
    m.cycles = c.read_cycles + c.write_cycles - cycles;
    m.writes = c.write_cycles - writes;
    m.bytes = bytes;
    return m;
  }
};

std::vector<uint16_t> pattern(uint32_t words, uint32_t seed) {
  std::vector<uint16_t> v(words);
  uint32_t x = seed * 2654435761u + 7;
  for (uint16_t& w : v) {
    x = x * 1103515245u + 12345u;
    w = uint16_t(x >> 12);
  }
  return v;
}

// The library, used as the block store uses it.
Measure libraryProgram(FlashHandle* flash, NorFlashDevice* device, uint32_t firstBlock, uint32_t from,
                       uint32_t blocks) {
  std::vector<uint16_t> data = pattern(kProgramBlocks * kBlock / 2, 1);
  Run run(device);
  for (uint32_t at = from * kBlock; at < (from + blocks) * kBlock; at += kPiece) {
    while (FLASH_isBusy(flash)) {
    }
    FLASH_program16(flash, kBase + firstBlock * kBlock + at, &data[at / 2], kPiece / 2);
    while (FLASH_isBusy(flash)) {
    }
  }
  return run.done(uint64_t(blocks) * kBlock);
}

Measure libraryErase(FlashHandle* flash, NorFlashDevice* device, uint32_t firstBlock) {
  Run run(device);
  for (uint32_t b = 0; b < kEraseBlocks; ++b) {
    FLASH_eraseSector(flash, firstBlock + b);
    while (FLASH_isBusy(flash)) {
    }
  }
  return run.done(uint64_t(kEraseBlocks) * kBlock);
}

// The reference: write-buffer programs of 32 words and block erases, each waited for by
// reading the status until ready, nothing else.
void waitReady(uint32_t address) {
  while (!(rd(address, 2) & 0x80)) {
  }
}

Measure referenceProgram(NorFlashDevice* device, uint32_t firstBlock, uint32_t from, uint32_t blocks) {
  std::vector<uint16_t> data = pattern(kProgramBlocks * kBlock / 2, 2);
  Run run(device);
  const uint32_t words = 32;
  for (uint32_t w = from * kBlock / 2; w < (from + blocks) * kBlock / 2; w += words) {
    uint32_t address = kBase + firstBlock * kBlock + 2 * w;
    do {
      wr(address, 2, 0xE8);
    } while (!(rd(address, 2) & 0x80));
    wr(address, 2, words - 1);
    for (uint32_t i = 0; i < words; ++i) wr(address + 2 * i, 2, data[w + i]);
    wr(address, 2, 0xD0);
    waitReady(address);
  }
  wr(kBase, 2, 0xFF);
  return run.done(uint64_t(blocks) * kBlock);
}

void add(Measure* sum, const Measure& m) {
  sum->host_s += m.host_s;
  sum->model_s += m.model_s;
  sum->cycles += m.cycles;
  sum->writes += m.writes;
  sum->bytes += m.bytes;
}

Measure referenceErase(NorFlashDevice* device, uint32_t firstBlock) {
  Run run(device);
  for (uint32_t b = 0; b < kEraseBlocks; ++b) {
    uint32_t address = kBase + (firstBlock + b) * kBlock;
    wr(address, 2, 0x20);
    wr(address, 2, 0xD0);
    waitReady(address);
  }
  wr(kBase, 2, 0xFF);
  return run.done(uint64_t(kEraseBlocks) * kBlock);
}

bool verify(NorFlashDevice* device, uint32_t firstBlock, uint32_t seed) {
  std::vector<uint16_t> data = pattern(kProgramBlocks * kBlock / 2, seed);
  const uint8_t* image = device->image().data() + firstBlock * kBlock;
  for (size_t i = 0; i < data.size(); ++i)
    if (image[2 * i] != uint8_t(data[i] >> 8) || image[2 * i + 1] != uint8_t(data[i])) return false;
  return true;
}

void row(const char* what, const Measure& lib, const Measure& ref, bool programmed) {
  double mib = double(lib.bytes) / (1024.0 * 1024.0);
  printf("%-8s host     %10.2f MiB/s %10.2f MiB/s\n", what, mib / lib.host_s, mib / ref.host_s);
  printf("%-8s modelled %10.3f MiB/s %10.3f MiB/s\n", "", mib / lib.model_s, mib / ref.model_s);
  if (programmed) {
    printf("%-8s cycles   %10.3f /byte  %10.3f /byte\n", "", double(lib.cycles) / double(lib.bytes),
           double(ref.cycles) / double(ref.bytes));
    printf("%-8s  writes  %10.3f /byte  %10.3f /byte\n", "", double(lib.writes) / double(lib.bytes),
           double(ref.writes) / double(ref.bytes));
  } else {
    printf("%-8s cycles   %10.0f /block %10.0f /block\n", "", double(lib.cycles) / kEraseBlocks,
           double(ref.cycles) / kEraseBlocks);
  }
}

}  // namespace

int main() {
  machine::norflash::PartProfile part = machine::norflash::board_flash_part();
  NorFlashDevice device("boot flash", part, machine::norflash::Wiring::side_by_side(2, 1, 2),
                        nullptr, &g_clock);
  std::string error;
  if (!g_bus.map(kBase, device.size(), &device, &error)) {
    fprintf(stderr, "flash_bench: %s\n", error.c_str());
    return 1;
  }
  FLASH_setBusInterface(&kBus);

  FlashHandle flash = {nullptr, kBase, 0};
  uint32_t status = 0;
  FLASH_detectChip("auto", &flash, nullptr, &status);
  if (status || !flash.chip) {
    fprintf(stderr, "flash_bench: the board's part was not detected (status %u)\n", status);
    return 1;
  }
  // Blocks 0-7 and 16-19 for the library, 8-15 and 20-23 for the reference.
  for (uint32_t b = 0; b < 24; ++b) {
    uint32_t s = 0;
    FLASH_unlockSector(&flash, b, &s);
  }

  // The library and the reference take turns, a block each, so that neither is measured alone
  // while the host warms up or another job takes the processor.
  Measure libP, refP;
  for (uint32_t b = 0; b < kProgramBlocks; ++b) {
    add(&libP, libraryProgram(&flash, &device, 0, b, 1));
    add(&refP, referenceProgram(&device, 8, b, 1));
  }
  bool ok = verify(&device, 0, 1) && verify(&device, 8, 2) && FLASH_getFailure(&flash) == 0;
  for (uint32_t b = 16; b < 24; ++b) {
    // The blocks to be erased hold programmed data, for the library and the reference alike.
    uint32_t s = b < 20 ? b - 16 : b - 12;
    std::memcpy(device.image().data() + b * kBlock, device.image().data() + s * kBlock, kBlock);
  }
  Measure libE = libraryErase(&flash, &device, 16);
  Measure refE = referenceErase(&device, 20);
  for (uint32_t b = 16; b < 24 && ok; ++b)
    for (uint32_t i = 0; i < kBlock && ok; ++i) ok = device.image().data()[b * kBlock + i] == 0xFF;

  printf("flash benchmark: model %s, detected as %s (%s), on the %u-bit bus (%llu ns a bus cycle)\n",
         part.name.c_str(), flash.chip->m_configName, FLASH_getPartName(&flash),
         8u << FLASH_getFlashWidth(&flash), (unsigned long long)device.wiring().cycle_ns);
  printf("program: %u KiB in %u-byte calls; erase: %u blocks of %u KiB\n",
         kProgramBlocks * kBlock / 1024, kPiece, kEraseBlocks, kBlock / 1024);
  printf("%-8s %-8s %16s %16s\n", "", "", "library", "reference");
  row("program", libP, refP, true);
  row("erase", libE, refE, false);
  printf("flash_library_host_time_ratio %.2f  (program, reference / library host time; goal >= 0.90)\n",
         refP.host_s / libP.host_s);
  printf("verified: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
