#pragma once
// The serial lines as file descriptors: a descriptor of "SerialDev0" or "SerialDev1" reads,
// writes and takes terminal settings like a terminal.  The code lives with the serial files
// themselves (serial_file.cpp); the supervisor binds serial_open weakly.
#include <stdint.h>

// A descriptor of the named serial IODevice, or -1 with errno (23 no descriptor free, 2 no such
// name, 12 no memory, 5 any other failure).
int32_t serial_open(const char* name) __attribute__((weak));

// The terminal settings record as tcgetattr fills it and tcsetattr reads it.
struct serial_termios {
  uint32_t c_iflag;
  uint32_t c_oflag;
  uint32_t c_cflag;
  uint32_t c_lflag;  // always 0
  uint8_t vmin;
  uint8_t vtime;     // tenths of a second
  uint8_t reserved[2];
  uint32_t c_ispeed;  // bits per second
  uint32_t c_ospeed;
};
static_assert(sizeof(serial_termios) == 28, "the terminal record is seven words");

// Input flags: a received CR becomes LF; received CRs are dropped; a received LF becomes CR
// (applied before the other two).
constexpr uint32_t kSerialInCrToLf = 0x02, kSerialInDropCr = 0x08, kSerialInLfToCr = 0x20;
constexpr uint32_t kSerialInputKept = kSerialInCrToLf | kSerialInDropCr | kSerialInLfToCr;
// Output flags: 0x04 sends CR before every LF the data do not already precede with CR; 0x01 is
// only stored.
constexpr uint32_t kSerialOutPost = 0x01, kSerialOutLfToCrLf = 0x04;
constexpr uint32_t kSerialOutputKept = kSerialOutPost | kSerialOutLfToCrLf;
// Control flags: bits 0-1 always set, data bits - 5 in bits 4-5, two stop bits, parity, odd.
constexpr uint32_t kSerialCtlAlways = 0x3, kSerialCtlSizeShift = 4, kSerialCtlSizeMask = 0x30,
                   kSerialCtlTwoStop = 0x100, kSerialCtlParity = 0x1000,
                   kSerialCtlOdd = 0x2000;
// tcsetattr's when: 2 discards the received input first.
constexpr int32_t kSerialSetNow = 0, kSerialSetDrain = 1, kSerialSetFlush = 2;
// The terminal flow slot's functions and queues.
constexpr int32_t kSerialFlowFlush = 2;
constexpr int32_t kSerialQueueInput = 0, kSerialQueueOutput = 1, kSerialQueueBoth = 2;
// The FileOps slot of the terminal flow operation.
constexpr uint32_t kSerialFlowSlot = 28, kSerialIoctlSlot = 8;

// The write requests made to the device through the descriptor's file so far (each chunk and
// each inserted CR is one); 0 for a descriptor that is no serial file.  For diagnostics and
// the serial files' tests.
uint32_t serial_file_write_requests(int32_t d);
