// The serial IODevice layer: each port of a chip driver becomes the IODevice "SerialDev<n>"
// and serves AddressSpace users (character registers or block transfers), the kernel console
// and the debug agent's serial transport on the same line.  The chip driver moves the bytes;
// this layer keeps the character rings, the transfer modes and the event records.
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"
#include "kernel/objects/types.h"
#include "kernel/scheduling/callback.h"

struct SerialDevice;

struct SerialLineSettings {
  uint32_t Baud;
  uint32_t DataBits;  // 5-8
  uint32_t StopBits;  // 0 one, 1 one and a half (5 data bits), 2 two
  uint32_t Parity;    // 0 none, 1 odd, 2 even
};
static_assert(sizeof(SerialLineSettings) == 16, "line settings are 16 bytes");

// Request types handed to the chip (low byte); the upper 16 bits carry the sequence number of
// a multi-buffer request's last buffer.
constexpr uint32_t kSerialConsoleChar = 0, kSerialAgentChar = 1, kSerialRegisterChar = 2,
                   kSerialBlock = 3, kSerialBlockPart = 4;

struct SerialChipOps {
  uint32_t Version;
  Error (*Receive)(SerialDevice* d, const MessageBuffer* list, uint32_t count, uint32_t type,
                   uint32_t cookie);
  Error (*Transmit)(SerialDevice* d, const MessageBuffer* list, uint32_t count, uint32_t type,
                    uint32_t cookie);
  Error (*GetLine)(SerialDevice* d, SerialLineSettings* out);
  Error (*SetLine)(SerialDevice* d, const SerialLineSettings* in);
  uint32_t (*Poll)(SerialDevice* d);
  void (*Control)(SerialDevice* d, uint32_t mask);  // 2 receive, 1 transmit, 3 both
  uint32_t ReceiveAddressMask, ReceiveLengthMask, TransmitAddressMask, TransmitLengthMask;
  uint32_t RequiresCoherentMemory;
  uint32_t NeedsCacheMaintenance;
  uint32_t ModemStatusKept;
  Error (*ReadModemStatus)(SerialDevice* d, uint32_t* word, uint32_t scratch);
  Error (*ExtraReadRegister)(SerialDevice* d, uint32_t number, uint32_t* value);
  Error (*ExtraWriteRegister)(SerialDevice* d, uint32_t number, uint32_t value);
  uint32_t Flags;  // from version 2: bit 0 = create no IODevice
};
static_assert(sizeof(SerialChipOps) == 18 * 4, "SerialChipOps is 18 words");

struct SerialEvent {
  uint32_t Type, A, B, C;
};
constexpr uint32_t kEventReadBlockComplete = 1, kEventWriteBlockComplete = 2,
                   kEventRegisterWriteComplete = 4, kEventCharactersReceived = 7,
                   kEventCharactersSent = 8, kEventReadAborted = 0xD, kEventWriteAborted = 0xE,
                   kEventDeviceReset = 0x13;

// Register numbers.
constexpr uint32_t kSerialModemStatus = 0x18, kSerialCharacter = 0x22, kSerialDataBits = 0x23,
                   kSerialStopBits = 0x24, kSerialParity = 0x25, kSerialBaud = 0x26,
                   kSerialBothModes = 0x4C, kSerialReceiveMode = 0x4D,
                   kSerialTransmitMode = 0x4E, kSerialReset = 0x4F,
                   kSerialTransmitModeNotify = 0x54;

constexpr uint32_t kSerialRingBytes = 512, kSerialEvents = 128;

struct SerialDeferred {
  MessageBuffer Descriptor;
  uint32_t Type, Cookie, Valid;
};

struct SerialDevice {
  IODeviceRecord Record;
  SerialChipOps Ops;
  const char* ChipName;
  uint32_t Port;
  char Name[16];
  uint32_t DeviceMode;  // 2 interrupt-driven, 1 polled
  uint32_t ReceiveMode, TransmitMode, PendingTransmitMode;  // 0 unclaimed, 1 character, 2 block
  uint32_t EventsPending;
  uint32_t ResetCount;
  uint8_t ControlByte;
  alignas(32) uint8_t TransmitRing[kSerialRingBytes];
  uint32_t TransmitPut, TransmitTake;
  alignas(32) uint8_t ReceiveRing[kSerialRingBytes];
  uint32_t ReceiveFilled, ReceiveRead, ReceiveReserved, ReceiveOverflow;
  SerialEvent Events[kSerialEvents];
  uint32_t EventWrite, EventRead;
  int32_t OpenReceivedEvent, OpenSentEvent;
  uint32_t EventsLost;
  SerialLineSettings Line;
  uint32_t ModemStatus;
  uint32_t RequestsIssued, CompletionsSeen;
  uint32_t TransmitSequence, ReceiveSequence;      // buffers issued per direction
  uint32_t TransmitFinished, ReceiveFinished;      // block buffers completed or aborted
  uint32_t ReceiveAccumulated, TransmitAccumulated;
  int32_t ReceiveReported, TransmitReported;
  SerialDeferred DeferredReceive, DeferredTransmit;
  uint32_t InControl;
  KernelCallback ModeSwitch;
  // The AddressSpace whose call first claimed a side of the port (0 while both are
  // unclaimed): its claim is handed back when it goes, as its own reset would.  Only compared.
  const struct AddressSpaceRecord* Claimant;
};

Error SerialDevCreate(SerialDevice* device, const SerialChipOps* ops, uint32_t port,
                      const char* chip_name);
extern SerialDevice* SerialDevices[4];
extern uint32_t SerialDeviceCount;
// The console's and the debug agent's port numbers (-1 none).
extern uint32_t* SerialConsolePort;
extern uint32_t* SerialAgentPort;

// Completions from the chip driver.
void SerialReceiveDone(SerialDevice* d, uint32_t buffer, uint32_t length, uint32_t type,
                       uint32_t cookie);
void SerialTransmitDone(SerialDevice* d, uint32_t length, uint32_t type, uint32_t cookie);
void SerialReceiveAborted(SerialDevice* d, uint32_t type, uint32_t cookie, uint32_t status);
void SerialTransmitAborted(SerialDevice* d, uint32_t type, uint32_t cookie, uint32_t status,
                           uint32_t bytes);
void SerialDeferredWork(SerialDevice* d);
void SerialSignal(SerialDevice* d);

Error SerialSetTransmitMode(SerialDevice* d, uint32_t mode, bool remember);
Error SerialSetReceiveMode(SerialDevice* d, uint32_t mode);
// Hands the port back (register 0x4F): both sides unclaimed, the chip's requests aborted, the
// events dropped and the control buffer posted again; the console's output may resume.
void SerialReleasePort(SerialDevice* d);

extern "C" void SerialConsolePutChar(int c);
void SerialDebugPutChar(int c);
uint32_t SerialConsoleTxIdle();
void SerialResetConsoleBusy();
uint32_t SerialSetPolledMode(uint32_t on);
extern "C" int SerialIdlePoll(int reason);
// The default line settings of a port.
SerialLineSettings SerialDefaultLine(uint32_t port);
