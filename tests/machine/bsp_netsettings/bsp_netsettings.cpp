// The kernel's network settings on the board: start-up through the board support, interface
// 0's settings loaded from the configuration EEPROM of the board directory, printed, then one
// change saved.  The test boots the same board directory again and reads what the first boot
// saved.  Each boot prints
//   board ram=MB|none baud=RATE
//   net loaded dhcp=on|off address=A netmask=M gateway=G dns=D host=NAME mac=MAC
//   net saved address=A sequence=N     (or "net save failed" when the EEPROM fails)
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "bsp/board/network_settings.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_os_port.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_netsettings";

namespace {

char line[512];
uint32_t at;

void Put(const char* s) {
  while (*s && at + 1 < sizeof line) line[at++] = *s++;
  line[at] = 0;
}
void PutDecimal(uint32_t v) {
  char d[12];
  int n = 0;
  do {
    d[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  char out[2] = {0, 0};
  while (n) {
    out[0] = d[--n];
    Put(out);
  }
}
void PutAddress(uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    PutDecimal((a >> shift) & 0xFF);
    if (shift) Put(".");
  }
}
void PutHexByte(uint8_t v) {
  char out[3] = {"0123456789abcdef"[v >> 4], "0123456789abcdef"[v & 15], 0};
  Put(out);
}
void Flush() {
  Put("\n");
  Say(line);
  at = 0;
  line[0] = 0;
}

// The stored sequence words of the network partition's slots; false when the EEPROM does not
// answer.
bool SlotWords(uint32_t words[3]) {
  const pb_boot_info* b = boot_info_block();
  for (uint32_t k = 0; k < 3; k++) {
    uint8_t h[8] = {};
    if (eep_part_read(&b->net_part, k * NET_CONFIG_LENGTH, h, 8) != ERR_NONE) return false;
    words[k] = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  }
  return true;
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  // The probe library reads the same copies the board support reads.
  Check(boot_info_block() == reinterpret_cast<pb_boot_info*>(uintptr_t(BootInfoAddress)),
        "the library caches its records in the board's boot-info copy", BootInfoAddress);
  Check(pb_otp_block() == reinterpret_cast<const uint8_t*>(uintptr_t(OtpAddress)),
        "the library reads the board's OTP copy", OtpAddress);
  Check(pb_probe_serial() == BSP_OtpSerial(), "one serial number", uint32_t(pb_probe_serial()));
  // The block in the library's order keeps what the boot ROM left; the test compares it with
  // the board directory's boot files.
  uint32_t ram_kb = 0;
  Put("board ram=");
  if (BSP_GetBootInfoMemorySize(&ram_kb) == 0) {
    Check(ram_kb == boot_info_block()->memory_size / 1024, "one RAM size", ram_kb);
    PutDecimal(ram_kb / 1024);
  } else {
    Put("none");
  }
  Put(" baud=");
  PutDecimal(BSP_GetConsoleBaud());
  Flush();

  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  memset(&c, 0, sizeof c);
  c.IpAddress = 0x01020304;  // a DHCP record must clear what was there
  Check(BSP_InitNetworkSettings() == 0, "settings loaded");
  Put("net loaded dhcp=");
  Put(c.Flags & kNetConfigDhcp ? "on" : "off");
  Put(" address=");
  PutAddress(c.IpAddress);
  Put(" netmask=");
  PutAddress(c.Netmask);
  Put(" gateway=");
  PutAddress(c.DefaultGateway);
  Put(" dns=");
  PutAddress(c.NameServer);
  Put(" host=");
  Put(c.HostName);
  Put(" mac=");
  for (int i = 0; i < 6; i++) {
    if (i) Put(":");
    PutHexByte(c.MacAddress[i]);
  }
  Flush();

  // The change: static settings, the address one above the one loaded.
  uint32_t address = c.IpAddress ? c.IpAddress + 1 : 0xC0A8070Au;
  c.Flags &= ~kNetConfigDhcp;
  c.IpAddress = address;
  c.Netmask = 0xFFFFFF00u;
  c.DefaultGateway = (address & 0xFFFFFF00u) | 1;

  // While the supervisor holds the block the kernel saves nothing.
  uint32_t before[3] = {}, after[3] = {};
  bool readable = SlotWords(before);
  Check(boot_info_claim(BOOT_INFO_OWNER_SUPERVISOR) == 0, "the supervisor's claim");
  Check(BSP_SaveNetworkSettings() == 1, "a save while the supervisor holds the block is refused");
  Check(SlotWords(after) == readable && memcmp(before, after, sizeof before) == 0,
        "the refused save wrote nothing");
  Check(boot_info_block()->owner == BOOT_INFO_OWNER_SUPERVISOR, "the supervisor still holds it");
  boot_info_release(BOOT_INFO_OWNER_SUPERVISOR);

  uint32_t saved = BSP_SaveNetworkSettings();
  Check(boot_info_block()->owner == 0, "the save released the owner word");
  if (saved != 0) {
    // The test runs this with an EEPROM that does not answer.
    Say("net save failed\n");
    FinishScenario();
    return;
  }
  Check(SlotWords(after), "slot headers read after the save");
  const net_config* record = load_net_config();
  uint32_t newest = 0;
  for (uint32_t w : after)
    if (config_sequence_newer(w & ~1u, newest)) newest = w & ~1u;
  Check(record->sequence >> 1 << 1 == newest, "the cached record is the newest stored", newest);
  Put("net saved address=");
  PutAddress(record->address);
  Put(" sequence=");
  PutDecimal(record->sequence & ~1u);
  Flush();
  FinishScenario();
}

// The probe library's surroundings in this kernel image: no heap (the network path allocates
// nothing), output on the test line, no task keys (the kernel copy keeps no error stack).
void* pb_port_malloc(size_t) { return nullptr; }
void* pb_port_calloc(size_t, size_t) { return nullptr; }
void* pb_port_realloc(void*, size_t) { return nullptr; }
void pb_port_free(void*) {}
void pb_port_stdout_write(const char* text, size_t length) {
  char buf[129];
  while (length) {
    size_t n = length < 128 ? length : 128;
    memcpy(buf, text, n);
    buf[n] = 0;
    Say(buf);
    text += n;
    length -= n;
  }
}
char* pb_port_fgets(char*, int, FILE*) { return nullptr; }
int pb_port_fwrite(const char*, size_t, FILE*) { return -1; }
uint32_t pb_port_current_task(void) { return 0; }
void pb_port_halt_current_task(void) { Check(false, "probe code halted the task"); }
int32_t pb_port_allocate_task_key(uint32_t*, void (*)(void*)) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_get_task_key(uint32_t, void**) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_set_task_key(uint32_t, void*) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
int32_t pb_port_clock_time(int32_t*, uint32_t*) { return PB_OS_OPERATION_NOT_IMPLEMENTED; }
bool pb_port_is_read_only(const void*) { return false; }
void pb_port_assert_fail(const char* expression, const char*, int) { Check(false, expression); }
