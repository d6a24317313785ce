// probe-sim: the board.  Boots a firmware image on the simulated probe board.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/board/board.h"

namespace {

// The ranges and defaults quoted here are plain text that nothing ties to the code: the limits
// passed to parse_whole and parse_decimal in main, and the wording of its error messages, have to
// be changed together with them. The text is printed with fputs, so a percent sign in it would
// need no escaping.
const char kHelp[] =
    "usage: probe-sim --image FILE [options]\n"
    "Boots a firmware image on the simulated probe board.\n"
    "\n"
    "  --image FILE        freestanding i386 ELF image to boot (the kernel image)\n"
    "  --ram-mb N          RAM size in MB, 16-2048 (default 256)\n"
    "  --pll-feedback N    the PLL's feedback divider, 1-32 (default 15): the processor and\n"
    "                      time-base clock is 33.333333 MHz times N (499.999995 MHz)\n"
    "  --clock MODE        real: the time base follows the host clock (default);\n"
    "                      virtual: time jumps to the next deadline whenever the board idles\n"
    "  --console BACKEND   the console line, UART0 (default stdio)\n"
    "  --serial1 BACKEND   the monitor line, UART1 (default null)\n"
    "  --board-dir DIR     the board's directory (created when missing)\n"
    "  --timeout SECONDS   stop the board after this much host time (exit status 124)\n"
    "  --test-log FILE     where the test device's result lines go (default standard output)\n"
    "  --executor PATH     the executor program (default: probe-executor next to probe-sim)\n"
    "  --spin-us N         the most the board or an executor busy-waits for the other before\n"
    "                      it sleeps, in microseconds (default 200; no spinning on a single-CPU\n"
    "                      host)\n"
    "  --i2c-fault SETTING a fault switch of the I2C models, part.switch=value (repeatable;\n"
    "                      e.g. eeprom0.busy_ms=50, iic1.pt_stuck=1, tmp421.mode=absent)\n"
    "  --i2c-control FILE  a file of such settings, one a line, read again when it changes\n"
    "  --host-files DIR    serve the debugger's host file calls from DIR (a test device)\n"
    "  --test-files DIR    the same device's second sandbox, for a test file system\n"
    "  --control unix:PATH a socket of control commands (fault switches, status, frames for\n"
    "                      the image's test program); machine/README.md gives its grammar\n"
    "  --eth WIRE          the Ethernet port's wire: tap:NAME (a TAP interface in this\n"
    "                      namespace) or dgram:OWN,PEER (unix datagram sockets, one frame each)\n"
    "  --flash-cut N       cut the boot flash's power at its N-th write cycle and stop the\n"
    "                      board there (exit status 5); the flash file keeps what the cut left\n"
    "  --eth-setting SETTING a switch of the Ethernet models set before the firmware runs,\n"
    "                      part.switch=value as on the control socket (repeatable; e.g.\n"
    "                      phy.profile=A, phy.link=down)\n"
    "  --usb unix:PATH     the USB device port's bus: one host on a stream socket (tools/usbhost;\n"
    "                      machine/devices/net2272/README.md gives the byte format)\n"
    "  --uart-hold N       UART N (0 or 1) holds the idle virtual clock while its host peer\n"
    "                      owes an answer (repeatable; machine/README.md: the clock hold)\n"
    "  --help              this text\n"
    "\n"
    "Back-ends: stdio, null, pty[:LINK], tcp:PORT (127.0.0.1), file:PATH.  A pty or tcp line\n"
    "says where it is on standard error (tcp:0 takes a free port); the two lines cannot share\n"
    "one file or link.  Numbers are plain decimal (no sign, exponent or hex).\n"
    "Exit status: the status the image asks for through the test device; 2 for bad options or\n"
    "input; 3 when the board stops on a fatal condition; 4 when the firmware reset the chip\n"
    "(boot it again with the same board directory, as scripts/run does); 5 after --flash-cut's\n"
    "cut; 124 at the time\n"
    "limit; 128+N on signal N.\n";

// Answers 2, the help's status for bad options, so that main can print the message and leave in a
// single return statement.
int usage_error(const std::string& message) {
  fprintf(stderr, "probe-sim: %s (see probe-sim --help)\n", message.c_str());
  return 2;
}

// Numbers are decimal digits, with one decimal point where fractions are allowed: no sign,
// spaces, hex, exponent, "nan" or "inf", which strtod would take and the help never offers.
bool parse_decimal(const std::string& text, bool fraction, double min, double max, double* out) {
  // Counting digits and points apart lets "5", "5." and ".5" through where fractions are allowed,
  // while "." fails for want of a digit and "1.2.3" for its second point.
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits++;
    else if (c == '.' && fraction) points++;
    else return false;
  }
  if (digits == 0 || points > 1 || text.size() > 20) return false;
  double v = strtod(text.c_str(), nullptr);
  // Both bounds are inclusive. On any refusal *out keeps its old value, so callers must test the
  // result before they use the number.
  if (!(v >= min && v <= max)) return false;
  *out = v;
  return true;
}

// The range is checked while the value is still a double, before the conversion to unsigned could
// lose anything: "4294967297" with a maximum of 1 is refused rather than wrapping round to 1. A
// double holds every 32-bit whole number exactly, so accepted values arrive unchanged.
bool parse_whole(const std::string& text, unsigned min, unsigned max, unsigned* out) {
  double v;
  if (!parse_decimal(text, false, min, max, &v)) return false;
  *out = unsigned(v);
  return true;
}

// The RAM's memfd, the image and every back-end open descriptors; had the caller closed one of
// 0-2, the first of them would become "standard input or output" and the console would read or
// overwrite RAM.  A closed one is therefore held by /dev/null before anything else is opened.
void hold_standard_descriptors() {
  // The order matters, because open returns the lowest free descriptor. Going upwards, everything
  // below fd is already held, so open normally lands on fd itself and nothing needs moving; the
  // dup2 branch covers a different number, as when an earlier open failed and left a lower gap.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Reads from a held descriptor 0 give end of file, and output to a held 1 or 2 is discarded.
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  machine::BoardOptions options;
  // Options are handled strictly left to right and the first mistake ends the program before any
  // board exists. A repeated single-value option overwrites the earlier one, while --i2c-fault and
  // --eth-setting append to their lists. --help acts when it is reached, so a mistake before it is
  // reported instead.
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return 0;
    }
    // Names are checked before a value is looked for, so a misspelt last option is called unknown
    // rather than told that it needs a value. A new option needs an entry here as well as a branch
    // in the chain below.
    static const char* const known[] = {"--image", "--ram-mb", "--pll-feedback", "--clock",
                                        "--console",
                                        "--serial1", "--board-dir", "--timeout", "--test-log",
                                        "--executor", "--spin-us", "--i2c-fault",
                                        "--i2c-control", "--host-files", "--test-files",
                                        "--control", "--eth", "--flash-cut", "--eth-setting",
                                        "--usb", "--uart-hold"};
    std::string name = arg.substr(0, arg.find('='));
    bool is_known = false;
    for (const char* k : known) is_known |= name == k;
    if (!is_known) {
      if (arg.rfind("--", 0) == 0) return usage_error("unknown option " + name);
      return usage_error("unexpected argument '" + arg + "'");
    }
    std::string value;
    size_t eq = arg.find('=');
    // The split is at the first equals sign only, so --i2c-fault=eeprom0.busy_ms=50 yields the
    // value eeprom0.busy_ms=50 with its own sign intact.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      // The next argument is taken whatever it looks like: in "--image --ram-mb 64" the image
      // becomes "--ram-mb", and 64 is then refused as an unexpected argument.
      value = argv[++i];
    } else {
      return usage_error("unexpected argument '" + arg + "'");
    }
    // Every option takes a value, and none means "nothing": an empty one is a mistake (a
    // variable that was never set), never a request for the default.
    if (value.empty()) return usage_error(arg + " needs a value");
    double n;
    unsigned whole;
    if (arg == "--image") options.image = value;
    else if (arg == "--ram-mb") {
      // Ram::create enforces the same limits and shifts the size left by 20 in 32 bits: 2048 gives
      // 2147483648, which fits, whereas 4096 would wrap to 0.
      if (!parse_whole(value, 16, 2048, &whole))
        return usage_error("--ram-mb must be a whole number from 16 to 2048");
      options.ram_mb = whole;
    } else if (arg == "--pll-feedback") {
      if (!parse_whole(value, 1, 32, &whole))
        return usage_error("--pll-feedback must be a whole number from 1 to 32");
      options.pll_feedback = whole;
    } else if (arg == "--clock") {
      if (value == "real") options.clock = machine::ClockMode::Real;
      else if (value == "virtual") options.clock = machine::ClockMode::Virtual;
      else return usage_error("--clock must be real or virtual");
    } else if (arg == "--console") options.console = value;
    else if (arg == "--serial1") options.serial1 = value;
    else if (arg == "--board-dir") options.board_dir = value;
    else if (arg == "--timeout") {
      // This is the one option that accepts a fraction; the lower bound rules out a zero timeout.
      if (!parse_decimal(value, true, 0.001, 1e6, &n))
        return usage_error("--timeout must be a number of seconds from 0.001 to 1000000");
      options.timeout_s = n;
    } else if (arg == "--test-log") options.test_log = value;
    else if (arg == "--executor") options.executor = value;
    else if (arg == "--spin-us") {
      // Zero is accepted, and the upper limit keeps the value well inside int for the cast below.
      if (!parse_whole(value, 0, 1000000, &whole))
        return usage_error("--spin-us must be a whole number of microseconds");
      options.spin_us = int(whole);
    }
    else if (arg == "--i2c-fault") options.i2c_faults.push_back(value);
    else if (arg == "--i2c-control") options.i2c_control = value;
    else if (arg == "--host-files") options.host_files = value;
    else if (arg == "--test-files") options.test_files = value;
    else if (arg == "--control") options.control = value;
    else if (arg == "--eth") options.eth = value;
    else if (arg == "--flash-cut") {
      // The limit exceeds a signed 32-bit int, hence the unsigned literal and no cast to int. Zero
      // is refused because cycles are counted from 1.
      if (!parse_whole(value, 1, 4000000000u, &whole))
        return usage_error("--flash-cut must be a whole number of write cycles from 1 to 4000000000");
      options.flash_cut = whole;
    }
    else if (arg == "--eth-setting") options.eth_settings.push_back(value);
    else if (arg == "--usb") options.usb = value;
    else if (arg == "--uart-hold") {
      // The range check also guards the array index in the next statement. Giving the option
      // twice, with 0 and 1, sets both flags.
      if (!parse_whole(value, 0, 1, &whole)) return usage_error("--uart-hold must be 0 or 1");
      options.uart_hold[whole] = true;
    }
    else return usage_error("unknown option " + arg);
  }
  // Checked after the loop so that --image may stand anywhere among the options. Empty values were
  // refused above, so an empty name here means the option was not given.
  if (options.image.empty()) return usage_error("no image given (--image FILE)");

  // Static storage keeps the board object off main's stack.
  static machine::Board board;
  std::string error;
  if (!board.build(options, &error)) {
    fprintf(stderr, "probe-sim: %s\n", error.c_str());
    // A failed build ends with the same status as a bad option. This branch relies on exit_board
    // not returning, since control would otherwise fall through to board.run().
    machine::Board::exit_board(2);
  }
  board.run();
}
