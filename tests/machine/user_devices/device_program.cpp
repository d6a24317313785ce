// The cases of the AddressSpace program: device registers through volatile pointers, compiled
// as any driver of this system is, at the window the driver maps for the space.  Results go to
// the bottom of the stack page.
#include <stdint.h>

#include "machine/abi/board_abi.h"
#include "probe/lib/pb_board_port.h"

namespace {

constexpr uint32_t kWindow = 0x40000;    // the test window's first 16 KB, read and write
constexpr uint32_t kReadOnly = 0x44000;  // the same registers, read only
constexpr uint32_t kTestId = 0x10, kDmaId = 0x1018, kBuffer = 0x2000, kNothing = 0x3000;

volatile uint32_t* const results = reinterpret_cast<volatile uint32_t*>(0x20000);

template <class T>
T Read(uint32_t address) {
  return *reinterpret_cast<volatile T*>(address);
}
template <class T>
void Write(uint32_t address, T value) {
  *reinterpret_cast<volatile T*>(address) = value;
}

}  // namespace

extern "C" void DeviceCase(uint32_t which) {
  switch (which) {
    case 0:  // registers and the buffer through the space's own entry
      results[0] = Read<uint32_t>(kWindow + kTestId);
      results[1] = Read<uint32_t>(kWindow + kDmaId);
      Write<uint32_t>(kWindow + kBuffer, 0x12345678);
      Write<uint16_t>(kWindow + kBuffer + 4, 0xBEEF);
      Write<uint8_t>(kWindow + kBuffer + 6, 0x5A);
      results[2] = Read<uint32_t>(kWindow + kBuffer);
      results[3] = Read<uint16_t>(kWindow + kBuffer + 4);
      results[4] = Read<uint8_t>(kWindow + kBuffer + 6);
      results[5] = uint32_t(int32_t(Read<int8_t>(kWindow + kBuffer + 4)));
      results[6] = uint32_t(int32_t(Read<int16_t>(kWindow + kBuffer + 4)));
      results[7] = 0x600d;
      break;
    case 1:  // a read-only entry: the read goes through, the write is refused
      results[8] = Read<uint32_t>(kReadOnly + kBuffer);
      Write<uint32_t>(kReadOnly + kBuffer, 0xbad);
      results[9] = 0xbad;
      break;
    case 2:  // nothing answers there
      results[10] = Read<uint32_t>(kWindow + kNothing);
      results[11] = 0xbad;
      break;
    case 4: {  // the time base, twice, without a trap
      uint64_t first = pb_port_read_timebase();
      uint64_t second = pb_port_read_timebase();
      results[16] = uint32_t(first);
      results[17] = uint32_t(first >> 32);
      results[18] = uint32_t(second);
      results[19] = uint32_t(second >> 32);
      results[20] = reinterpret_cast<const volatile BoardTimeBasePage*>(BOARD_TIMEBASE_PAGE)->mode;
      break;
    }
    case 3:  // an increment in place is no plain load or store
      asm volatile("incl (%0)" ::"r"(kWindow + kBuffer) : "memory");
      results[12] = 0xbad;
      break;
  }
}
