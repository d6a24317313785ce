// The "nc", "ncppp" and "bl" commands (network_commands.h).  Every line is built in the shared
// 256-byte line buffer and handed to the output routine; parse errors never change a setting.
#include "kernel_services/shell/network_commands.h"

#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"

// The mini-stack's current-interface switch (absent without it: the shell keeps its own).
uint32_t NetSetCurrentInterface(uint32_t index, uint32_t apply) __attribute__((weak));
// A weak function that is not linked in has a null address, so CurrentInterface and the 'r' option
// test for it before calling.
uint32_t NetGetCurrentInterface() __attribute__((weak));

// A DeviceNumber of 0xffffffff lies outside the interfaces, so PPP starts unconfigured and
// NcppppCommand insists on a "devno" first. The texts start empty, and the flags and the default
// IP at 0. The values go by position, so they must follow the order of the members.
PppSettings KernelPppSettings = {0xffffffffu, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0};
uint32_t BoardLocation;
// The mini-stack counts the configured interfaces at its start; a kernel without it has
// interface 0's only.
__attribute__((weak)) uint32_t ConfiguredInterfaceCount = 1;

// Handed on as stored, so a caller must check it against kNetInterfaceCount before using it as an
// index.
uint32_t NetPppDeviceNumber() { return KernelPppSettings.DeviceNumber; }

namespace {

constexpr uint32_t kWide = kShellWideLineBytes;
// The terminator is included, hence the limit of 31 characters in the messages. NcppppCommand may
// write this many bytes to a text setting, so none of those fields may be shorter.
constexpr uint32_t kPppText = 32;
char Line[kWide];
// Used only when the mini-stack's own switch is not linked in; until an 'r' option changes it,
// interface 0 is current.
uint32_t OwnCurrentInterface;

void Begin() { Line[0] = 0; }
void Add(const char* text) { AppendToLine(Line, text, kWide); }
void AddDecimal(int64_t value) { AppendDecimalToLine(Line, value, 0, kWide); }
// The top byte comes first: 0x01020304 is printed as its bytes 1, 2, 3 and 4 with dots between
// them. ParseIpv4Address builds its value in the same order.
void AddAddress(uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    AddDecimal((a >> shift) & 0xff);
    if (shift) Add(".");
  }
}
void Say(ShellPrint print, const char* label, const char* value) {
  Begin();
  Add(label);
  Add(value);
  print(Line);
}
void SayAddress(ShellPrint print, const char* label, uint32_t address) {
  Begin();
  Add(label);
  AddAddress(address);
  print(Line);
}
const char* OnOff(bool on) { return on ? "ON" : "OFF"; }
const char* OrUnspecified(const char* text) { return text[0] ? text : "<Unspecified>"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bit 0x20 is already set in the digits, so they pass unchanged, and capitals become small
// letters.
char Fold(char c) { return char(c | 0x20); }
void SkipBlanks(const char** at) {
  while (**at == ' ' || **at == '\t') (*at)++;
}

// The answer for anything that is no hex digit is -1, the terminator included, so the parsers stop
// at the end of the text without a test of their own.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint32_t CurrentInterface() {
  return NetGetCurrentInterface ? NetGetCurrentInterface() : OwnCurrentInterface;
}

// The count is one more than the highest interface configured, so device 2 raises it from 1 to 3
// and takes in interface 1 as well. It never goes down, and a device number out of range leaves it
// alone.
void RaiseConfiguredCount(uint32_t device) {
  if (device < kNetInterfaceCount && device >= ConfiguredInterfaceCount)
    ConfiguredInterfaceCount = device + 1;
}

// --- nc -----------------------------------------------------------------------------------------

constexpr const char* kNcUsage[] = {
    "\tnc [d<dev>] [[e EthernetAddress] | [i IPAddress] | [g Default Gateway] |",
    "\t[n Netmask] | [m Namesrvr] | [h Hostname] | [p<ON|OFF> (DHCP ON|OFF)] |",
    "\t[b<0|1> (TFTP Boot OFF|ON)] | [l Boot-Delay-seconds] |",
    "\t[t TFTP-Server-IPAddress] | [f filename-to-boot] | [r TRAVIK-Interface]",
    "\t[v SNTP-Server-IPAddress] | [z HH:MM Timezone Offset] |\n\t\t[o SNTP Polling Interval (s)]",
    "\t[s Save to non-volatile memory]] - network configuration",
};

constexpr const char* kPppUsage[] = {
    "\tncppp devno <n>         Define PPP interface",
    "\tncppp chap [ON|OFF]     Turn On or Off CHAP",
    "\tncppp pap [ON|OFF]      Turn on or Off PAP",
    "\tncppp secret <string>   CHAP/PAP Secret",
    "\tncppp phone <string>    Dialout phone number",
    "\tncppp user <string>     Dialout user name",
    "\tncppp password <string> Dialout password",
    "\tncppp modeminit <string> Modem Initialization",
};

// Returns 0 so that NcCommand can print the usage and give its failure answer in one statement.
// message may be null when there is nothing more exact to say.
uint32_t NcUsage(ShellPrint print, const char* message) {
  if (message) print(message);
  print("");
  print("");
  for (uint32_t i = 0; i < sizeof kNcUsage / sizeof kNcUsage[0]; i++)
    Say(print, i == 0 ? "Usage: " : "", kNcUsage[i]);
  return 0;
}

void AddMac(const uint8_t* mac) {
  for (uint32_t i = 0; i < 6; i++) {
    AppendHexToLine(Line, mac[i], 2, kWide);
    if (i < 5) Add(":");
  }
}

void NcDisplay(uint32_t d, ShellPrint print) {
  const NetInterfaceConfig& c = NetInterfaceConfigs[d];
  // Name server, host name, boot and SNTP settings exist once for the system and are kept in
  // interface 0's record, so they look the same whichever device is shown.
  const NetInterfaceConfig& s = NetInterfaceConfigs[0];
  print("");
  print("");
  Begin();
  Add("Network Configuration: Device ");
  AddDecimal(d);
  print(Line);
  Begin();
  Add(" Ethernet Address (E): ");
  AddMac(c.MacAddress);
  print(Line);
  SayAddress(print, " IP Address       (I): ", c.IpAddress);
  SayAddress(print, " Netmask          (N): ", c.Netmask);
  Say(print, " TRAVIK            (R): ", OnOff(CurrentInterface() == d));
  Say(print, " DHCP             (P): ", OnOff(c.Flags & kNetConfigDhcp));
  print("System:");
  // The first gateway that is not 0 among all interfaces is shown, and it need not be that of
  // device d.
  uint32_t gateway = 0;
  for (uint32_t i = 0; i < kNetInterfaceCount && !gateway; i++)
    gateway = NetInterfaceConfigs[i].DefaultGateway;
  if (gateway) SayAddress(print, " Default Gateway  (G): ", gateway);
  else Say(print, " Default Gateway  (G): ", "<Unspecified>");
  SayAddress(print, " Nameserver       (M): ", s.NameServer);
  Say(print, " Hostname         (H): ", OrUnspecified(s.HostName));
  print("Network Boot:");
  Say(print, " TFTP Boot        (B): ", OnOff(s.Flags & kNetConfigTftpBoot));
  Begin();
  Add(" TFTP Boot Delay  (L): ");
  AddDecimal(s.BootDelay);
  print(Line);
  SayAddress(print, " TFTP Boot Server (T): ", s.TftpServer);
  Say(print, " Boot Filename    (F): ", OrUnspecified(s.BootFileName));
  print("SNTP settings:");
  SayAddress(print, " SNTP Server      (V): ", s.SntpServer);
  Begin();
  Add(" SNTP Timezone    (Z): UTC");
  int32_t z = s.SntpTimezoneMinutes;
  // The sign is the offset's: half an hour west is "UTC-0:30", not "UTC0:30".
  if (z >= 0) Add("+");
  else if (z > -60) Add("-");
  // Division drops the fraction towards zero. -90 gives -1 and "UTC-1:30", and 330 gives 5 and
  // "UTC+5:30". For -30 the quotient is 0 and carries no sign, which is why the "-" is added
  // above.
  AddDecimal(z / 60);
  Add(":");
  // The remainder has the sign of the dividend, -30 for -90, so it is made positive before it is
  // printed after the colon.
  int32_t minutes = z % 60 < 0 ? -(z % 60) : z % 60;
  if (minutes < 10) Add("0");
  AddDecimal(minutes);
  print(Line);
  Begin();
  Add(" SNTP Poll Intv   (O): ");
  AddDecimal(s.SntpPollInterval);
  print(Line);
}

// The rest of the line, at most 255 characters.
void CopyRest(char* to, const char* from) {
  // The destination needs 256 bytes, for 255 characters and the terminator. Blanks are copied too,
  // so a text option takes everything up to the end of the line.
  uint32_t i = 0;
  for (; from[i] && i < 255; i++) to[i] = from[i];
  to[i] = 0;
}

// Takes the text up to the next blank and advances the cursor only when it parses. Negative
// numbers are left for the caller to refuse.
bool ParseNumber(const char** cursor, int32_t* value) {
  char token[kShellLineBytes];
  uint32_t n = 0;
  const char* at = *cursor;
  while (*at && *at != ' ' && n + 1 < sizeof token) token[n++] = *at++;
  token[n] = 0;
  if (!ParsePrefixedNumber(token, value)) return false;
  *cursor = at;
  return true;
}

// --- ncppp --------------------------------------------------------------------------------------

void PppUsage(ShellPrint print) {
  for (const char* line : kPppUsage) print(line);
}

const char* FlagText(uint8_t v) { return v == 1 ? "ON" : v == 0 ? "OFF" : "<invalid>"; }

void PppDisplay(ShellPrint print) {
  const PppSettings& p = KernelPppSettings;
  print("");
  print("");
  Begin();
  Add(" PPP interface       (devno): ");
  // The initial 0xffffffff is caught here, like any other number that stands for no interface.
  if (p.DeviceNumber < kNetInterfaceCount) AddDecimal(p.DeviceNumber);
  else Add("<Unspecified>");
  print(Line);
  Say(print, " Phone Number        (phone): ", OrUnspecified(p.Phone));
  Say(print, " Modem Init      (modeminit): ", OrUnspecified(p.ModemInit));
  Say(print, " User Name            (user): ", OrUnspecified(p.User));
  // A password or secret is never shown, only whether one is set.
  Say(print, " Password           (passwd): ", p.Password[0] ? "********" : "<Unspecified>");
  Say(print, " Use CHAP             (chap): ", FlagText(p.UseChap));
  Say(print, " Use PAP               (pap): ", FlagText(p.UsePap));
  Say(print, " CHAP/PAP Secret    (secret): ", p.Secret[0] ? "********" : "<Unspecified>");
  Say(print, " Keepalive       (keepalive): ", FlagText(p.Keepalive));
  if (p.DefaultIp) SayAddress(print, " Default IP             (ip): ", p.DefaultIp);
  else Say(print, " Default IP             (ip): ", "<Unspecified>");
  Say(print, " Use DHCP             (dhcp): ", FlagText(p.UseDhcp));
}

// A match on the beginning only: the word's value may follow it directly, without a blank.
bool Keyword(const char* text, const char* word) { return StartsWith(text, word); }

}  // namespace

void PrintSaveOutcome(uint32_t saved, ShellPrint print) {
  print("");
  print("");
  print(saved ? "Network config saved to non-volatile memory"
              : "Network config not saved to non-volatile memory");
}

// Weak, so that another definition linked into the kernel replaces this one. Here the save is done
// at once on the caller's thread, and a result of 0 from the board's hook means success.
__attribute__((weak)) void SaveNetworkSettingsFor(ShellPrint print) {
  PrintSaveOutcome(BSP_SaveNetworkSettings() == 0, print);
}

// Answers 1 for on, 2 for off and 3 for anything else, so callers can tell a wrong word from
// "off". Only the leading letters count, in either case. Each test stops at the first mismatch, so
// a short text is not read past its end.
uint32_t ParseOnOff(const char* text) {
  if (Fold(text[0]) == 'o' && Fold(text[1]) == 'n') return 1;
  if (Fold(text[0]) == 'o' && Fold(text[1]) == 'f' && Fold(text[2]) == 'f') return 2;
  return 3;
}

bool ParseDecimalByte(const char** cursor, uint8_t* value) {
  const char* at = *cursor;
  uint32_t v = 0, digits = 0;
  // At most three digits are taken, which keeps v below 1000 and free of overflow. In "1234" the 4
  // is left over, and the check below refuses the number instead of reading it as 123.
  while (IsDigit(*at) && digits < 3) {
    v = v * 10 + uint32_t(*at++ - '0');
    digits++;
  }
  // More than a byte is refused, not folded into one: 300 is no octet.
  if (digits == 0 || IsDigit(*at) || v > 255) return false;
  *value = uint8_t(v);
  *cursor = at;
  return true;
}

// Like the other parsers here, it writes the value and moves the cursor only on success. A caller
// can therefore return on failure with its setting intact.
bool ParseIpv4Address(const char** cursor, uint32_t* value) {
  const char* at = *cursor;
  uint32_t address = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t octet;
    if (!ParseDecimalByte(&at, &octet)) return false;
    // Each octet pushes the earlier ones up by a byte, so 1, 2, 3, 4 grows from 0x01 through
    // 0x0102 and 0x010203 to 0x01020304.
    address = (address << 8) | octet;
    if (i < 3) {
      if (*at != '.') return false;
      at++;
    }
  }
  *value = address;
  *cursor = at;
  return true;
}

bool ParseEthernetAddress(const char** cursor, uint8_t* value) {
  const char* at = *cursor;
  // The bytes are gathered here and copied out only after all six have parsed, so a bad fifth byte
  // does not leave a half-written address.
  uint8_t mac[6];
  for (int i = 0; i < 6; i++) {
    int hi = HexDigit(*at);
    if (hi < 0) return false;
    at++;
    int lo = HexDigit(*at);
    uint32_t byte = uint32_t(hi);
    // A byte may have one digit or two: "8" gives 0x08 and "2b" gives 2 * 16 + 11 = 0x2b. A third
    // digit fails the test for the colon.
    if (lo >= 0) {
      byte = byte * 16 + uint32_t(lo);
      at++;
    }
    mac[i] = uint8_t(byte);
    if (i < 5) {
      if (*at != ':') return false;
      at++;
    }
  }
  for (int i = 0; i < 6; i++) value[i] = mac[i];
  *cursor = at;
  return true;
}

bool ParseTimezoneOffset(const char** cursor, int32_t* minutes) {
  const char* at = *cursor;
  bool negative = false;
  // Either sign is consumed, and only '-' sets negative.
  if (*at == '-' || *at == '+') negative = *at++ == '-';
  if (!IsDigit(*at)) return false;
  int32_t hours = 0;
  for (uint32_t n = 0; IsDigit(*at); n++) {
    // Four digits at most keep the arithmetic small: 9999 hours and 59 minutes are 599999 minutes.
    // Whether the offset makes sense is for the caller to decide.
    if (n >= 4) return false;
    hours = hours * 10 + (*at++ - '0');
  }
  int32_t m = 0;
  if (*at == ':') {
    at++;
    if (!IsDigit(*at)) return false;
    for (uint32_t n = 0; IsDigit(*at); n++) {
      if (n >= 2) return false;
      m = m * 10 + (*at++ - '0');
    }
    if (m > 59) return false;
  }
  int32_t total = hours * 60 + m;
  // The sign is applied to hours and minutes together, so "-5:30" becomes -(5 * 60 + 30) = -330
  // and "-0:30" becomes -30 although its hours are 0.
  if (negative) total = -total;
  *minutes = total;
  *cursor = at;
  return true;
}

// Handles any number of 'd' selections and then one setting. On success the chosen interface is
// displayed and the answer is 1; a bad option prints the usage and answers 0. line must begin with
// "nc", since the scan starts two characters in.
uint32_t NcCommand(char* line, ShellPrint print) {
  print("");
  uint32_t d = 0;
  const char* at = line + 2;
  for (;;) {
    SkipBlanks(&at);
    // Reached with no option at all or after 'd' alone; the command then displays without setting
    // anything.
    if (!*at) break;
    char option = Fold(*at++);
    SkipBlanks(&at);
    // Bound anew on each pass, because a 'd' option changes which record c must refer to. s stays
    // with interface 0.
    NetInterfaceConfig& c = NetInterfaceConfigs[d];
    NetInterfaceConfig& s = NetInterfaceConfigs[0];
    if (option == 'd') {
      uint8_t device;
      if (!ParseDecimalByte(&at, &device)) return NcUsage(print, "Incorrect interface number. ");
      if (device >= kNetInterfaceCount) return NcUsage(print, "Devno is out of range.");
      d = device;
      // Only 'd' goes round the loop again, so in "nc d1 i ..." the address goes to interface 1.
      // The selection is not kept for the next command.
      continue;
    }
    uint32_t address;
    uint8_t byte;
    int32_t number;
    switch (option) {
      case 'e': {
        uint8_t mac[6];
        if (!ParseEthernetAddress(&at, mac)) return NcUsage(print, "Failed to parse Ethernet address. ");
        for (int i = 0; i < 6; i++) c.MacAddress[i] = mac[i];
        break;
      }
      case 'i':
        if (!ParseIpv4Address(&at, &address)) return NcUsage(print, "Failed to parse IP address.");
        c.IpAddress = address;
        break;
      case 'n':
        if (!ParseIpv4Address(&at, &address)) return NcUsage(print, "Failed to parse netmask. ");
        c.Netmask = address;
        break;
      case 'g':
        if (!ParseIpv4Address(&at, &address))
          return NcUsage(print, "Failed to parse gateway IP address.");
        c.DefaultGateway = address;
        break;
      case 'p': {
        uint32_t v = ParseOnOff(at);
        if (v == 3) return NcUsage(print, "Invalid input.");
        c.Flags = v == 1 ? (c.Flags | kNetConfigDhcp) : (c.Flags & ~kNetConfigDhcp);
        break;
      }
      case 'r':
        // Takes no value: the interface chosen by 'd', or else 0, becomes the current one.
        if (NetSetCurrentInterface) NetSetCurrentInterface(d, 1);
        else OwnCurrentInterface = d;
        break;
      case 'm':
        if (!ParseIpv4Address(&at, &address))
          return NcUsage(print, "Failed to parse name server IP address.");
        s.NameServer = address;
        break;
      case 'h':
        CopyRest(s.HostName, at);
        break;
      case 'b':
        // The parser accepts 0 to 255, so the further test limits the switch to 0 and 1.
        if (!ParseDecimalByte(&at, &byte) || byte > 1) return NcUsage(print, nullptr);
        s.Flags = byte ? (s.Flags | kNetConfigTftpBoot) : (s.Flags & ~kNetConfigTftpBoot);
        break;
      case 'l':
        if (!ParseDecimalByte(&at, &byte)) return NcUsage(print, nullptr);
        s.BootDelay = byte;
        break;
      case 't':
        if (!ParseIpv4Address(&at, &address)) return NcUsage(print, nullptr);
        s.TftpServer = address;
        break;
      case 'f':
        CopyRest(s.BootFileName, at);
        break;
      case 'v':
        if (!ParseIpv4Address(&at, &address)) return NcUsage(print, nullptr);
        s.SntpServer = address;
        break;
      case 'z':
        // The offset may be up to 12 hours either way, both ends included: "+12" is 720 and
        // accepted, "+12:30" is 750 and refused.
        if (!ParseTimezoneOffset(&at, &number) || number < -720 || number > 720)
          return NcUsage(print, nullptr);
        s.SntpTimezoneMinutes = number;
        break;
      case 'o':
        if (!ParseNumber(&at, &number) || number < 0) return NcUsage(print, nullptr);
        s.SntpPollInterval = number;
        break;
      case 's':
        SaveNetworkSettingsFor(print);
        // Saving returns straight away, without the display that follows the other options.
        return 1;
      default:
        return NcUsage(print, "default....");
    }
    // Ends the loop after one setting, so whatever else stands on the line is not looked at.
    break;
  }
  RaiseConfiguredCount(d);
  NcDisplay(d, print);
  print("");
  return 1;
}

// The line is tried against the text settings, then the flags, then "devno" and "ip". The answer
// is 1 even for an invalid command; only an overlong value answers 0.
uint32_t NcppppCommand(char* line, ShellPrint print) {
  PppSettings& p = KernelPppSettings;
  const char* at = line + 5;
  SkipBlanks(&at);
  if (!*at) {
    PppDisplay(print);
    return 1;
  }
  // Until a valid interface is chosen, the only things accepted are "devno" and the plain display
  // above.
  if (p.DeviceNumber >= kNetInterfaceCount && !Keyword(at, "devno")) {
    print("");
    print("Invalid PPP interface.  Please configure PPP device first.");
    PppDisplay(print);
    return 1;
  }
  struct Flag {
    const char* Word;
    uint8_t* Field;
    const char* Refusal;
  };
  struct Text {
    const char* Word;
    char* Field;
  };
  const Flag flags[] = {{"chap", &p.UseChap, "Invalid chap setting"},
                        {"dhcp", &p.UseDhcp, "Invalid dhcp setting"},
                        {"keepalive", &p.Keepalive, "Invalid keepalive setting"},
                        {"pap", &p.UsePap, "Invalid pap setting"}};
  const Text texts[] = {{"phone", p.Phone}, {"user", p.User},       {"passwd", p.Password},
                        {"secret", p.Secret}, {"modeminit", p.ModemInit}};
  // Finds the value behind a keyword. It may be empty, and for a text setting that clears the
  // field.
  auto value_after = [&](const char* word) {
    const char* v = at + TextLength(word);
    SkipBlanks(&v);
    return v;
  };
  for (const Text& t : texts) {
    if (!Keyword(at, t.Word)) continue;
    const char* v = value_after(t.Word);
    // Refused whole rather than cut, and checked before the copy, so the old text survives. It
    // also means that the terminator is always copied: 31 characters fill 0 to 30 and the zero
    // byte goes to 31.
    if (TextLength(v) >= kPppText) {
      print("");
      print("Input String too long. Limited to 31 characters");
      return 0;
    }
    for (uint32_t i = 0; i < kPppText; i++) {
      t.Field[i] = v[i];
      if (!v[i]) break;
    }
    PppDisplay(print);
    return 1;
  }
  for (const Flag& f : flags) {
    if (!Keyword(at, f.Word)) continue;
    const char* v = value_after(f.Word);
    if (f.Field == &p.UsePap && TextLength(v) >= kPppText) {
      print("");
      print("Input String too long. Limited to 31 characters");
      return 0;
    }
    // Off is 2 here but is stored as 0, the value FlagText knows as "OFF". A word that is neither
    // leaves the flag alone, and the display then shows the unchanged settings.
    uint32_t on = ParseOnOff(v);
    if (on == 3) {
      print(f.Refusal);
      PppUsage(print);
    } else {
      *f.Field = on == 1 ? 1 : 0;
    }
    PppDisplay(print);
    return 1;
  }
  if (Keyword(at, "devno")) {
    const char* v = value_after("devno");
    int32_t number = -1;
    if (!ParseNumber(&v, &number) || number < 0 || number > 5) {
      print("");
      print("Invalid devno");
    } else {
      p.DeviceNumber = uint32_t(number);
      // 5 means no PPP device: it configures no interface.
      RaiseConfiguredCount(p.DeviceNumber);
    }
    PppDisplay(print);
    return 1;
  }
  if (Keyword(at, "ip")) {
    const char* v = value_after("ip");
    uint32_t address;
    // A bad address does not return here; it falls through to the "Invalid command" ending with
    // DefaultIp unchanged.
    if (ParseIpv4Address(&v, &address)) {
      p.DefaultIp = address;
      PppDisplay(print);
      return 1;
    }
  } else if (at[0] == 'k' || at[0] == 'm') {
    // A word that begins with 'k' or 'm' but matched no keyword above only displays the settings.
    PppDisplay(print);
    return 1;
  }
  // Empties the caller's buffer, so the line passed in must be writable; the dispatcher hands over
  // its own copy.
  line[0] = 0;
  print("");
  print("");
  print("Invalid command");
  PppUsage(print);
  return 1;
}

uint32_t BoardLocationCommand(char* line, ShellPrint print) {
  print("");
  // Everything up to the first digit is passed over, so "bl 7" and "bl=7" both store 7. Storing
  // prints no confirmation.
  const char* at = line + 2;
  while (*at && !IsDigit(*at)) at++;
  uint8_t location;
  if (*at && ParseDecimalByte(&at, &location)) {
    BoardLocation = location;
    return 1;
  }
  // No number, or one that is no location (above 255): the stored one is shown.
  Begin();
  Add("board location: ");
  AddDecimal(BoardLocation);
  print(Line);
  return 1;
}

// Prints the same tables as the error paths, so the help and the usage texts cannot drift apart.
void PrintNetworkHelp(ShellPrint print) {
  for (uint32_t i = 0; i < sizeof kNcUsage / sizeof kNcUsage[0]; i++) print(kNcUsage[i]);
  PppUsage(print);
}
