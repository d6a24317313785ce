// The I2C code in kernel space on the board itself: the kernel flavour of the library (empty
// I2C lock, no error records) drives the board's IIC controller models through the device
// operations, on the board's time base.
//
// What it does depends on what it finds, so that consecutive boots of one board directory form
// a scenario: on a blank configuration EEPROM it writes and reads back a range across pages,
// creates the two partitions and saves the network record four times; on a prepared one it
// loads the newest record and reports it.  Every boot reads the TMP421 (a stuck controller
// shows as a time-out at the deadline).  Results go out on the test device.
#include <stdint.h>
#include <string.h>

#include "machine/abi/board_abi.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_drv_tmp421.h"
#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_i2c.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

namespace {
alignas(16) uint8_t stack[65536];
const BoardOps* ops;
bool failed;

void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(0xD0000000, uint8_t(*p));
}
void print_number(uint32_t v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  char out[12];
  for (int i = 0; i < n; i++) out[i] = buf[n - 1 - i];
  out[n] = 0;
  print(out);
}
void check(bool ok, const char* what) {
  if (!ok) {
    print("FAIL ");
    print(what);
    print("\n");
    failed = true;
  }
}
[[noreturn]] void finish() {
  ops->WriteDevice32(0xD0000004, failed ? 1 : 0);
  for (;;) {
  }
}

alignas(16) uint8_t heap[65536];
size_t heap_used;
pb_boot_info boot_block;
uint8_t otp[4096];

void scenario() {
  memcpy(otp + 16, "k7Q", 4);
  pb_set_otp_block(otp);
  boot_info_set_block(&boot_block);

  // The TMP421 first: the temperatures the board was given, or a stuck controller.
  uint64_t t0 = ops->ReadTimeBase();
  float local = 0, remote = 0;
  err_code r = tmp421_setup();
  if (r == ERR_NONE) r = tmp421_read(&local, &remote);
  uint32_t ms = uint32_t((ops->ReadTimeBase() - t0) / 500000);
  if (r == ERR_TIMEOUT) {
    print("tmp421: timeout after ");
    print_number(ms);
    print(" ms\n");
    // Five attempts of 100 ms each.
    check(ms >= 500, "tmp421 timeout before five deadlines");
    if (!failed) print("PASS stuck controller\n");
    finish();
  }
  check(r == ERR_NONE, "tmp421 read");
  print("tmp421: local ");
  print(local < 0 ? "-" : "");
  print_number(uint32_t((local < 0 ? -local : local) * 256));
  print("/256 remote ");
  print(remote < 0 ? "-" : "");
  print_number(uint32_t((remote < 0 ? -remote : remote) * 256));
  print("/256\n");

  eep_partition_table table;
  memset(&table, 0, sizeof table);
  bool blank = eep_read_partition_table(0, &table) != ERR_NONE;
  if (blank) {
    uint8_t data[100], back[100];
    for (int i = 0; i < 100; i++) data[i] = uint8_t(i * 3 + 1);
    check(pb_eeprom_write(0, 40, data, 100) == ERR_NONE, "write 100 bytes at 40");
    check(pb_eeprom_read(0, 40, back, 100) == ERR_NONE && memcmp(data, back, 100) == 0,
          "read back 100 bytes at 40");
    uint8_t ff[140];
    memset(ff, 0xFF, sizeof ff);
    check(pb_eeprom_write(0, 0, ff, sizeof ff) == ERR_NONE, "blank again");
    eep_part_info net, boot;
    memset(&table, 0, sizeof table);
    check(eep_find_or_create_partition(0, &table, EPAR_NET_CONFIG, &net, 960) == ERR_NONE &&
              net.offset == 128,
          "network partition at 128");
    check(eep_find_or_create_partition(0, &table, EPAR_BOOT_CONFIG, &boot, 984) == ERR_NONE &&
              boot.offset == 1088,
          "boot partition at 1088");
    net_config* c = load_net_config();
    for (uint32_t i = 1; i <= 4; i++) {
      c->address = 0x0A000000u + i;
      c->flags = 0;
      check(write_net_config(&boot_block) == ERR_NONE, "network save");
    }
    uint32_t words[3];
    for (int k = 0; k < 3; k++) {
      uint8_t h[8];
      check(eep_part_read(&boot_block.net_part, uint32_t(k) * 320, h, 8) == ERR_NONE, "header");
      words[k] = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    }
    check(words[0] == 8 && words[1] == 4 && words[2] == 6, "slots hold 8 4 6");
    check(board_fpga_type() != nullptr, "fpga type");
    if (!failed) print("PASS first boot: four saves rotated\n");
  } else {
    net_config* c = load_net_config();
    print("loaded: address 10.0.0.");
    print_number(c->address & 0xFF);
    print(" sequence ");
    print_number(c->sequence);
    print("\n");
    check((c->address >> 8) == 0x0A0000u, "a saved record");
    if (!failed) print("PASS next boot\n");
  }
  finish();
}

}  // namespace

// The surroundings the probe library expects of an image.
uint8_t pb_port_read_device8(uint32_t address) { return uint8_t(ops->ReadDevice8(address)); }
void pb_port_write_device8(uint32_t address, uint8_t value) { ops->WriteDevice8(address, value); }
uint64_t pb_port_read_timebase(void) { return ops->ReadTimeBase(); }
uint32_t pb_port_timebase_frequency(void) { return 500000000u; }

void* pb_port_malloc(size_t size) {
  size = (size + 15) & ~size_t(15);
  if (heap_used + size > sizeof heap) return nullptr;
  void* p = heap + heap_used;
  heap_used += size;
  return p;
}
void* pb_port_calloc(size_t count, size_t size) {
  void* p = pb_port_malloc(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}
void* pb_port_realloc(void*, size_t) { return nullptr; }
void pb_port_free(void*) {}
void pb_port_stdout_write(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) ops->WriteDevice8(0xD0000000, uint8_t(text[i]));
}
char* pb_port_fgets(char*, int, FILE*) { return nullptr; }
int pb_port_fwrite(const char*, size_t, FILE*) { return -1; }
uint32_t pb_port_current_task(void) { return 1; }
void pb_port_halt_current_task(void) { check(false, "task halted"); finish(); }
int32_t pb_port_allocate_task_key(uint32_t*, void (*)(void*)) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_get_task_key(uint32_t, void**) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_set_task_key(uint32_t, void*) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_clock_time(int32_t* seconds, uint32_t* fraction) {
  uint64_t t = ops->ReadTimeBase();
  *seconds = int32_t(t / 500000000u);
  *fraction = uint32_t(((t % 500000000u) << 32) / 500000000u);
  return 0;
}
bool pb_port_is_read_only(const void*) { return false; }
void pb_port_assert_fail(const char* expression, const char*, int) {
  check(false, expression);
  finish();
}
// The kernel's stop routine.
void dtrap(const err_location* location) {
  check(false, location && location->expression ? location->expression : "dtrap");
  finish();
}

extern "C" void eeprom_board_main(const BoardOps* board) {
  ops = board;
  scenario();
}

extern "C" __attribute__((section(".text.entry"), naked)) void ResetEntry() {
  asm volatile(
      "movl 4(%%esp), %%eax\n"
      "movl %0, %%esp\n"
      "subl $12, %%esp\n"
      "pushl %%eax\n"
      "call eeprom_board_main\n" ::"i"(stack + sizeof stack));
}
