// The serial IODevice layer.  Completions arrive from the chip's interrupt service; IODevice
// calls come from tasks.  Everything that both touch (ring indices, the event ring, the modes)
// changes with external interrupts masked: on this single processor that is what makes the
// reservation of a slot and its filling one step.
#include "bsp/serial/serial_device.h"

#include <string.h>

#include "bsp/board/board_info.h"
#include "kernel/hooks/agent_hooks.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/hooks/serial_hooks.h"

// Neighbours, bound weakly: the kernel console's and the debug agent's serial steps.

SerialDevice* SerialDevices[4];
uint32_t SerialDeviceCount;
namespace {
// The agent's default of 0xFFFFFFFF fails every port > 3 test below, so no device counts as the
// agent's until another port number is supplied. The console starts on port 0.
uint32_t console_port_default = 0, agent_port_default = 0xFFFFFFFFu;
}
// The port numbers are read through these pointers at each use, so a change of the value pointed
// to takes effect at the next call.
uint32_t* SerialConsolePort = &console_port_default;
uint32_t* SerialAgentPort = &agent_port_default;

namespace {

// Restores the state it found rather than enabling interrupts, so scopes nest: an inner Masked
// that ends leaves interrupts masked for the outer one.
struct Masked {
  uint32_t state;
  Masked() : state(GetInterruptState()) { DisableInterrupts(); }
  ~Masked() { SetInterruptState(state); }
};

// This cast holds only while Record sits at the very start of SerialDevice.
SerialDevice* FromRecord(IODeviceRecord* r) { return reinterpret_cast<SerialDevice*>(r); }

// EventWrite and EventRead run freely and are reduced modulo kSerialEvents only to pick a slot, so
// their difference is the number of unread events. When the ring is full the new event is dropped
// and counted, and the older ones stay. Callers mask interrupts first.
void PostEvent(SerialDevice* d, uint32_t type, uint32_t a, uint32_t b, uint32_t c) {
  if (d->DeviceMode == 1) return;  // polled: completions are not reported
  if (d->EventWrite - d->EventRead >= kSerialEvents) {
    d->EventsLost++;
    return;
  }
  d->Events[d->EventWrite % kSerialEvents] = {type, a, b, c};
  d->EventWrite++;
  d->EventsPending = 1;
}

// Adds n to the open characters-received or characters-sent event, opening one when none is.
void AddToOpenEvent(SerialDevice* d, int32_t* open, uint32_t type, uint32_t n) {
  if (d->DeviceMode == 1) return;
  // The unsigned differences ask whether the open event is still unread. With EventRead 5 and
  // EventWrite 8, index 6 gives 1 < 3 and is extended; index 4 gives 0xFFFFFFFF and is not, as its
  // slot may already hold something else.
  if (*open >= 0 && uint32_t(*open) - d->EventRead < d->EventWrite - d->EventRead &&
      d->Events[*open % kSerialEvents].Type == type) {
    d->Events[*open % kSerialEvents].B += n;
    d->EventsPending = 1;
    return;
  }
  uint32_t slot = d->EventWrite;
  PostEvent(d, type, 0, n, 0);
  // A full ring leaves EventWrite unmoved; recording the slot then would name an event that was
  // not written.
  if (d->EventWrite != slot) *open = int32_t(slot);
}

// Chip requests for both directions pass through here, so RequestsIssued counts the accepted ones
// and leaves out refusals.
Error Issue(SerialDevice* d, bool receive, const MessageBuffer* list, uint32_t count,
            uint32_t type, uint32_t cookie) {
  Error e = receive ? d->Ops.Receive(d, list, count, type, cookie)
                    : d->Ops.Transmit(d, list, count, type, cookie);
  if (e == Success) d->RequestsIssued++;
  return e;
}

// Keeps a one-byte receive outstanding while no user has receive open, so that SerialReceiveDone
// can hand characters to the agent. The byte lands in ControlByte, outside the receive ring.
void PostControlBuffer(SerialDevice* d) {
  MessageBuffer b = {0x81, uint32_t(uintptr_t(&d->ControlByte)), 1, 0};
  Issue(d, true, &b, 1, kSerialAgentChar, 0);
}

// Posts the one-character receive into the next reserved slot of the receive ring.
Error PostCharacterReceive(SerialDevice* d) {
  // Reserved minus Read covers both the unread characters and the slot the chip is still filling.
  // At the limit reception pauses, and ReceiveOverflow tells the register read that frees a slot
  // to start it again.
  if (d->ReceiveReserved - d->ReceiveRead >= kSerialRingBytes) {
    d->ReceiveOverflow = 1;
    return MaximumNumberOfResourcesExceeded;
  }
  uint32_t slot = d->ReceiveReserved % kSerialRingBytes;
  MessageBuffer b = {0x81, uint32_t(uintptr_t(&d->ReceiveRing[slot])), 1, 0};
  Error e = Issue(d, true, &b, 1, kSerialRegisterChar, 0);
  // A refused request must not advance the reservation: no character would ever fill that slot,
  // and the ring would be out of step with ReceiveFilled.
  if (e == Success) d->ReceiveReserved++;
  return e;
}

// Runs later as a kernel callback, so it tests the conditions again under the mask: a new
// character may have entered the ring, or the port may have been released, since CheckPendingMode
// posted it. The event it posts tells the user that the remembered mode is now in force.
void ModeSwitchRoutine(uint32_t argument) {
  SerialDevice* d = reinterpret_cast<SerialDevice*>(uintptr_t(argument));
  Masked m;
  if (d->PendingTransmitMode && d->PendingTransmitMode != d->TransmitMode &&
      d->TransmitPut == d->TransmitTake) {
    d->TransmitMode = d->PendingTransmitMode;
    d->PendingTransmitMode = 0;
    PostEvent(d, kEventRegisterWriteComplete, 0, 0, kSerialTransmitModeNotify);
    SerialSignal(d);
  }
}

// Called after each character completion; the remembered mode can take over once TransmitTake has
// caught up with TransmitPut, that is when the last queued character has left.
void CheckPendingMode(SerialDevice* d) {
  if (d->PendingTransmitMode && d->PendingTransmitMode != d->TransmitMode &&
      d->TransmitPut == d->TransmitTake)
    PostKernelCallback(&d->ModeSwitch, uint32_t(uintptr_t(d)));
}

// Settles one finished buffer. A lone buffer reports at once, while the parts of a list add up
// their bytes and report once, at the last part. The upper half of type names that part: for a
// list issued at sequence 10 with 3 buffers it is 12, so the completions at finished 10 and 11
// only accumulate and the one at 12 posts the sum.
void BlockDone(SerialDevice* d, bool receive, uint32_t type, uint32_t bytes, uint32_t cookie) {
  uint32_t& finished = receive ? d->ReceiveFinished : d->TransmitFinished;
  uint32_t& accumulated = receive ? d->ReceiveAccumulated : d->TransmitAccumulated;
  int32_t& reported = receive ? d->ReceiveReported : d->TransmitReported;
  uint32_t event = receive ? kEventReadBlockComplete : kEventWriteBlockComplete;
  if ((type & 0xFF) == kSerialBlock) {
    PostEvent(d, event, 0, bytes, cookie);
  } else {
    accumulated += bytes;
    uint32_t last = type >> 16;
    if (last == (finished & 0xFFFF)) {
      // Abort leaves the list's last number in reported once it has posted an event for it, so a
      // list gets either an abort or a completion, not both. The number is at most 0xFFFF and so
      // cannot equal the idle mark -1.
      if (reported != int32_t(last)) PostEvent(d, event, 0, accumulated, cookie);
      accumulated = 0;
      reported = -1;
    }
  }
  // Must go up once for each buffer, aborted or not, to stay in step with the sequence that
  // Transfer hands out.
  finished++;
}

// Takes a list only in block mode (2) and checks every entry before issuing, so a bad address or
// length in a later buffer leaves nothing half sent. The list ends at the entry flagged
// kBufferLast or at the 32nd entry, whichever comes first.
Error Transfer(SerialDevice* d, bool receive, const MessageBuffer* list, uint32_t cookie) {
  if ((receive ? d->ReceiveMode : d->TransmitMode) != 2) return Failure;
  uint32_t count = 0;
  uint32_t amask = receive ? d->Ops.ReceiveAddressMask : d->Ops.TransmitAddressMask;
  uint32_t lmask = receive ? d->Ops.ReceiveLengthMask : d->Ops.TransmitLengthMask;
  for (;;) {
    const MessageBuffer& b = list[count++];
    if (b.Address & amask) return IllegalAddress;
    if (b.Length & lmask) return IllegalLength;
    if ((b.Flags & kBufferLast) || count == 32) break;
  }
  // Reading the sequence, issuing and advancing it must be one step; another task's list in
  // between would be given the same numbers.
  Masked m;
  uint32_t& sequence = receive ? d->ReceiveSequence : d->TransmitSequence;
  uint32_t type = count == 1 ? kSerialBlock
                             : kSerialBlockPart | (((sequence + count - 1) & 0xFFFF) << 16);
  Error e = Issue(d, receive, list, count, type, cookie);
  // A refused list uses up no numbers, since no completion will raise the finished count for it.
  if (e == Success) sequence += count;
  return e;
}

Error DevOpen(IODeviceRecord*) { return Success; }
Error DevRead(IODeviceRecord* r, uint32_t, uint32_t cookie, MessageBuffer* list) {
  return Transfer(FromRecord(r), true, list, cookie);
}
Error DevWrite(IODeviceRecord* r, uint32_t, uint32_t cookie, MessageBuffer* list) {
  return Transfer(FromRecord(r), false, list, cookie);
}
// A region goes out as a one-entry list, hence as a kSerialBlock with a single event of its own.
Error DevReadRegion(IODeviceRecord* r, uint32_t, uint32_t cookie, uint32_t address,
                    uint32_t length) {
  MessageBuffer b = {0x81, address, length, 0};
  return Transfer(FromRecord(r), true, &b, cookie);
}
Error DevWriteRegion(IODeviceRecord* r, uint32_t, uint32_t cookie, uint32_t address,
                     uint32_t length) {
  MessageBuffer b = {0x81, address, length, 0};
  return Transfer(FromRecord(r), false, &b, cookie);
}

// The stored settings are the starting point, and a chip that can report its line overwrites them.
SerialLineSettings CurrentLine(SerialDevice* d) {
  SerialLineSettings s = d->Line;
  if (d->Ops.GetLine) d->Ops.GetLine(d, &s);
  return s;
}

Error DevReadRegister(IODeviceRecord* r, uint32_t number, uint32_t* value) {
  SerialDevice* d = FromRecord(r);
  switch (number) {
    case kSerialModemStatus:
      if (d->Ops.ModemStatusKept) {
        *value = d->ModemStatus;
        return Success;
      }
      return d->Ops.ReadModemStatus ? d->Ops.ReadModemStatus(d, value, 0) : Failure;
    case kSerialCharacter: {
      if (d->ReceiveMode == 2) return Failure;
      // The first read of a closed port opens it for characters. This empties the ring, so that
      // read normally returns Failure and the caller tries again.
      if (d->ReceiveMode == 0) {
        Error e = SerialSetReceiveMode(d, 1);
        if (e != Success) return e;
      }
      Masked m;
      // Failure here means no character is waiting. It is not a line error.
      if (d->ReceiveRead == d->ReceiveFilled) return Failure;
      *value = d->ReceiveRing[d->ReceiveRead % kSerialRingBytes];
      d->ReceiveRead++;
      // Reception stopped when the ring filled. The read above has just freed one slot, so the
      // receive can be posted again.
      if (d->ReceiveOverflow) {
        d->ReceiveOverflow = 0;
        PostCharacterReceive(d);
      }
      return Success;
    }
    case kSerialDataBits: *value = CurrentLine(d).DataBits; return Success;
    case kSerialStopBits: *value = CurrentLine(d).StopBits; return Success;
    case kSerialParity: *value = CurrentLine(d).Parity; return Success;
    case kSerialBaud: *value = CurrentLine(d).Baud; return Success;
    case kSerialReceiveMode:
      // Reports the user's numbering, the reverse of ModeOf: 0 for characters and 1 for blocks. A
      // closed direction has no number and fails.
      if (!d->ReceiveMode) return Failure;
      *value = d->ReceiveMode == 2 ? 1 : 0;
      return Success;
    case kSerialTransmitMode:
      if (!d->TransmitMode) return Failure;
      *value = d->TransmitMode == 2 ? 1 : 0;
      return Success;
  }
  return d->Ops.ExtraReadRegister ? d->Ops.ExtraReadRegister(d, number, value)
                                  : IllegalRegisterNumber;
}

// Maps register values to the device's modes: 0 becomes 1 (characters) and 1 becomes 2 (blocks).
// Other values become 0, which both mode setters refuse, so a bad value cannot close a port.
uint32_t ModeOf(uint32_t value) { return value == 0 ? 1 : value == 1 ? 2 : 0; }

Error SendCharacter(SerialDevice* d, uint32_t c) {
  if (d->TransmitMode == 2) return Failure;
  // Opens transmit for characters when it is closed. If console or agent characters are still
  // leaving, this returns TooManyOutstandingRequests and remembers nothing, so the caller has to
  // try again.
  Error e = SerialSetTransmitMode(d, 1, false);
  if (e != Success) return e;
  Masked m;
  if (d->TransmitPut - d->TransmitTake >= kSerialRingBytes) return TooManyOutstandingRequests;
  uint32_t slot = d->TransmitPut % kSerialRingBytes;
  d->TransmitRing[slot] = uint8_t(c);
  d->TransmitPut++;
  MessageBuffer b = {0x81, uint32_t(uintptr_t(&d->TransmitRing[slot])), 1, 0};
  e = Issue(d, false, &b, 1, kSerialRegisterChar, 0);
  // The chip refused the character, so its slot goes back to the ring; otherwise TransmitTake
  // would never catch up and later mode changes would be refused.
  if (e != Success) d->TransmitPut--;
  return e;
}

// Starts from the line as it is now, so that changing one setting hands the other three back
// unaltered. The copy in Line changes only once the chip has accepted the new settings.
Error ChangeLine(SerialDevice* d, uint32_t number, uint32_t value) {
  SerialLineSettings s = CurrentLine(d);
  if (number == kSerialDataBits) s.DataBits = value;
  else if (number == kSerialStopBits) s.StopBits = value;
  else if (number == kSerialParity) s.Parity = value;
  else s.Baud = value;
  Error e = d->Ops.SetLine(d, &s);
  if (e == Success) d->Line = s;
  return e;
}

Error DevWriteRegister(IODeviceRecord* r, uint32_t number, uint32_t value) {
  SerialDevice* d = FromRecord(r);
  switch (number) {
    case kSerialCharacter: return SendCharacter(d, value);
    case kSerialDataBits: case kSerialStopBits: case kSerialParity: case kSerialBaud:
      return ChangeLine(d, number, value);
    case kSerialBothModes: {
      uint32_t mode = ModeOf(value);
      // Receive is touched only after transmit has accepted the mode.
      Error e = SerialSetTransmitMode(d, mode, false);
      return e != Success ? e : SerialSetReceiveMode(d, mode);
    }
    case kSerialReceiveMode: return SerialSetReceiveMode(d, ModeOf(value));
    case kSerialTransmitMode: return SerialSetTransmitMode(d, ModeOf(value), false);
    case kSerialReset:
      SerialReleasePort(d);
      return Success;
    // The user gets the event either way. If the switch succeeds now it is posted here; if
    // characters are pending the write returns TooManyOutstandingRequests, the mode is remembered,
    // and ModeSwitchRoutine posts the event after the ring drains.
    case kSerialTransmitModeNotify: {
      Error e = SerialSetTransmitMode(d, ModeOf(value), true);
      if (e != Success) return e;
      Masked m;
      PostEvent(d, kEventRegisterWriteComplete, 0, 0, kSerialTransmitModeNotify);
      SerialSignal(d);
      return Success;
    }
  }
  return d->Ops.ExtraWriteRegister ? d->Ops.ExtraWriteRegister(d, number, value)
                                   : IllegalRegisterNumber;
}

Error DevReadStatus(IODeviceRecord* r, uint32_t number, void* buffer, uint32_t length) {
  SerialDevice* d = FromRecord(r);
  if (number != 2) return IllegalStatusBuffer;
  if (length != sizeof(SerialEvent)) return IllegalLength;
  Masked m;
  // An empty ring is not an error: the caller receives an all-zero event with Success, which is
  // how it knows to stop reading.
  SerialEvent e = {0, 0, 0, 0};
  if (d->EventRead != d->EventWrite) {
    uint32_t slot = d->EventRead;
    e = d->Events[slot % kSerialEvents];
    d->EventRead++;
    // Once read, an event can no longer grow. Forgetting it makes the next character open a new
    // event instead of adding to one already delivered.
    if (int32_t(slot) == d->OpenReceivedEvent) d->OpenReceivedEvent = -1;
    if (int32_t(slot) == d->OpenSentEvent) d->OpenSentEvent = -1;
  }
  memcpy(buffer, &e, sizeof e);
  return Success;
}

Error DevWriteStatus(IODeviceRecord*, uint32_t, const void*, uint32_t) {
  return OperationNotImplemented;
}

// Resets the chip but keeps the modes and the claimant, unlike SerialReleasePort. The reset event
// is not posted here; ResetCount leaves it to SerialDeferredWork.
Error DevReset(IODeviceRecord* r) {
  SerialDevice* d = FromRecord(r);
  Masked m;
  d->ResetCount++;
  d->InControl = 1;
  d->Ops.Control(d, 3);
  d->InControl = 0;
  return Success;
}

}  // namespace

// Port 0 takes the board's console baud, port 1 gets 115200, and ports 2 and 3 get 9600.
SerialLineSettings SerialDefaultLine(uint32_t port) {
  uint32_t baud = port == 0 ? BSP_GetConsoleBaud() : port == 1 ? 115200 : 9600;
  return {baud, 8, 0, 0};
}

// Binds a chip driver to one of four ports and leaves it listening for the agent. The caller's
// SerialDevice is cleared and then kept in SerialDevices, so it must outlive this call. A port
// already taken gives ArgumentError.
Error SerialDevCreate(SerialDevice* d, const SerialChipOps* ops, uint32_t port,
                      const char* chip_name) {
  if (port > 3 || SerialDevices[port]) return ArgumentError;
  if (!ops->Receive || !ops->Transmit || (!ops->RequiresCoherentMemory && !ops->Control))
    return Failure;
  memset(d, 0, sizeof *d);
  d->Ops = *ops;
  d->ChipName = chip_name;
  d->Port = port;
  // The 11 bytes are ten characters and the terminating zero; index 9 is the digit replaced by the
  // port number.
  memcpy(d->Name, "SerialDev0", 11);
  d->Name[9] = char('0' + port);
  InitializeKernelCallback(&d->ModeSwitch, ModeSwitchRoutine, "Serial IODevice Modeswitch");
  d->Record.Open = DevOpen;
  d->Record.Read = DevRead;
  d->Record.Write = DevWrite;
  d->Record.ReadMemoryRegion = DevReadRegion;
  d->Record.WriteMemoryRegion = DevWriteRegion;
  d->Record.ReadRegister = DevReadRegister;
  d->Record.WriteRegister = DevWriteRegister;
  d->Record.ReadStatus = DevReadStatus;
  d->Record.WriteStatus = DevWriteStatus;
  if (ops->Control) d->Record.Reset = DevReset;
  d->Record.IOCoherentNotRequired = 1;
  d->Record.IOSynchronizationNotRequired = ops->NeedsCacheMaintenance ? 0 : 1;
  // Flags is looked at only from ops version 2 on. Bit 0 set leaves the device unregistered with
  // the kernel, though it still serves the console and the agent.
  uint32_t flags = ops->Version >= 2 ? ops->Flags : 0;
  if (!(flags & 1)) {
    Error e = RegisterIODevice(&d->Record, d->Name);
    // Returning before the table entry is written leaves the port free for another attempt.
    if (e != Success) return e;
  }
  d->DeviceMode = 2;
  // The memset left zeros, which would name event 0 and sequence 0; -1 stands for none.
  d->OpenReceivedEvent = d->OpenSentEvent = -1;
  d->ReceiveReported = d->TransmitReported = -1;
  d->ModemStatus = 2;
  d->Line = SerialDefaultLine(port);
  SerialDeviceCount++;
  SerialDevices[port] = d;
  PostControlBuffer(d);
  return Success;
}

// Closes both directions and gives the port back to the console and agent. The modes go to 0
// before the chip is stopped, and the unread events are discarded with their user.
void SerialReleasePort(SerialDevice* d) {
  Masked m;
  d->TransmitMode = d->PendingTransmitMode = d->ReceiveMode = 0;
  d->Claimant = nullptr;
  d->InControl = 1;
  d->Ops.Control(d, 3);
  d->InControl = 0;
  d->EventRead = d->EventWrite;
  d->OpenReceivedEvent = d->OpenSentEvent = -1;
  // Whatever was still queued is gone, so the ring is declared empty; otherwise the next mode
  // change would wait for completions that do not come.
  d->TransmitTake = d->TransmitPut;
  PostControlBuffer(d);
  // A console burst the claim refused (or whose character the reset just discarded) gets no
  // completion, so nothing else would clear the console's Busy and its output would never
  // resume.
  if (d->Port == *SerialConsolePort && ConsoleClearOutputInProgress)
    ConsoleClearOutputInProgress();
}

// A user that dies holding the port never writes the reset: without this the console (or the
// agent) on the port would stay shut out for good.
void SerialAddressSpaceGone(AddressSpaceRecord* space) {
  for (SerialDevice* d : SerialDevices) {
    if (!d || !d->Claimant || d->Claimant != space) continue;
    // With both directions closed there is nothing to reset, and dropping the pointer is enough to
    // avoid keeping a dead space as claimant.
    if (d->TransmitMode || d->PendingTransmitMode || d->ReceiveMode) SerialReleasePort(d);
    else d->Claimant = nullptr;
  }
}

namespace {

// The caller's AddressSpace is the claimant of a port it finds unclaimed (an attempt the port
// refuses leaves the port unclaimed, and the next caller's attempt names its own).
void NoteClaimant(SerialDevice* d) {
  if (!d->TransmitMode && !d->PendingTransmitMode && !d->ReceiveMode)
    d->Claimant = CallerAddressSpace();
}

}  // namespace

// Mode 0 is refused, since closing goes through SerialReleasePort. Asking for the mode already set
// succeeds without touching the chip or the claimant.
Error SerialSetTransmitMode(SerialDevice* d, uint32_t mode, bool remember) {
  if (mode == 0) return Failure;
  Masked m;
  if (mode == d->TransmitMode) return Success;
  NoteClaimant(d);
  // Characters still in the ring hold up the change, as the chip is reading from the ring's slots.
  // With remember set the mode waits in PendingTransmitMode, which also shuts out new console
  // characters so that the ring can drain.
  if (d->TransmitMode != 2 && d->TransmitPut != d->TransmitTake) {
    if (remember) d->PendingTransmitMode = mode;
    return TooManyOutstandingRequests;
  }
  if (d->TransmitMode == 2) {
    d->InControl = 1;
    d->Ops.Control(d, 1);
    d->InControl = 0;
  }
  d->TransmitMode = mode;
  d->PendingTransmitMode = 0;
  return Success;
}

// Unlike transmit, receive never waits: the chip is stopped first, because a receive is normally
// outstanding even on a closed port, namely the control buffer.
Error SerialSetReceiveMode(SerialDevice* d, uint32_t mode) {
  if (mode == 0) return Failure;
  Masked m;
  if (mode == d->ReceiveMode) return Success;
  NoteClaimant(d);
  d->InControl = 1;
  d->Ops.Control(d, 2);
  d->InControl = 0;
  d->ReceiveMode = mode;
  if (mode == 1) {
    // The ring starts afresh, so characters unread from an earlier use are dropped. This must
    // follow the Control call, after which the chip no longer holds the old slots.
    d->ReceiveFilled = d->ReceiveRead = d->ReceiveReserved = 0;
    d->ReceiveOverflow = 0;
    return PostCharacterReceive(d);
  }
  return Success;
}

void SerialReceiveDone(SerialDevice* d, uint32_t buffer, uint32_t length, uint32_t type,
                       uint32_t cookie) {
  d->CompletionsSeen++;
  switch (type & 0xFF) {
    case kSerialAgentChar:
      // The agent gets the characters only on its own port and only while no user has receive
      // open.
      if (d->ReceiveMode == 0 && *SerialAgentPort == d->Port && AgentSerialReceiveChar)
        for (uint32_t i = 0; i < length; i++)
          AgentSerialReceiveChar(*reinterpret_cast<uint8_t*>(uintptr_t(buffer + i)));
      // The same buffer goes round again, but not in polled mode and not after a user has opened
      // receive, when the ring's own requests take over.
      if (d->DeviceMode != 1 && d->ReceiveMode == 0) {
        MessageBuffer b = {0x81, buffer, 1, 0};
        Issue(d, true, &b, 1, type, cookie);
      }
      return;
    case kSerialRegisterChar:
      // The order Read <= Filled <= Reserved holds throughout: this makes the character readable
      // before the next slot is reserved.
      d->ReceiveFilled++;
      AddToOpenEvent(d, &d->OpenReceivedEvent, kEventCharactersReceived, 1);
      PostCharacterReceive(d);
      return;
    default:
      BlockDone(d, true, type, length, cookie);
      return;
  }
}

void SerialTransmitDone(SerialDevice* d, uint32_t length, uint32_t type, uint32_t cookie) {
  d->CompletionsSeen++;
  switch (type & 0xFF) {
    case kSerialConsoleChar:
      // The slot is freed before the hook is called, so that a character put from inside it finds
      // room. The pending mode is checked last, when the ring is known to be empty or refilled.
      d->TransmitTake += length;
      if (ConsoleTransmitNext)
        for (uint32_t i = 0; i < length; i++) ConsoleTransmitNext();
      CheckPendingMode(d);
      return;
    case kSerialAgentChar:
      d->TransmitTake += length;
      if (AgentSerialTransmitNext)
        for (uint32_t i = 0; i < length; i++) AgentSerialTransmitNext();
      CheckPendingMode(d);
      return;
    case kSerialRegisterChar:
      d->TransmitTake += length;
      AddToOpenEvent(d, &d->OpenSentEvent, kEventCharactersSent, length);
      CheckPendingMode(d);
      return;
    default:
      BlockDone(d, false, type, length, cookie);
      return;
  }
}

namespace {

// Takes back a request the chip gave up. Block requests are settled as in BlockDone; character
// requests return their slot and may be posted again, now or later.
void Abort(SerialDevice* d, bool receive, uint32_t type, uint32_t cookie, uint32_t status,
           uint32_t bytes) {
  uint32_t kind = type & 0xFF;
  if (kind == kSerialBlock || kind == kSerialBlockPart) {
    uint32_t& finished = receive ? d->ReceiveFinished : d->TransmitFinished;
    int32_t& reported = receive ? d->ReceiveReported : d->TransmitReported;
    uint32_t& accumulated = receive ? d->ReceiveAccumulated : d->TransmitAccumulated;
    uint32_t event = receive ? kEventReadAborted : kEventWriteAborted;
    if (kind == kSerialBlock) {
      PostEvent(d, event, status, receive ? 0 : bytes, cookie);
    } else {
      uint32_t last = type >> 16;
      // A list reports its abort once. With last 12, an abort at finished 10 posts the event and
      // sets reported to 12, the one at 11 stays silent, and the one at 12 clears the marks for
      // the next list.
      if (reported != int32_t(last)) {
        PostEvent(d, event, status, receive ? 0 : bytes, cookie);
        reported = int32_t(last);
      }
      if (last == (finished & 0xFFFF)) {
        accumulated = 0;
        reported = -1;
      }
    }
    finished++;
    return;
  }
  // A character or control request the chip gave up on outside a control call comes back.
  if (receive && kind == kSerialRegisterChar && d->ReceiveReserved) d->ReceiveReserved--;
  if (!receive) d->TransmitTake++;
  // During a Control call the code that made it decides what is posted next; reposting here would
  // hand the chip a new request while it is being stopped.
  if (d->InControl) return;
  // Status 2 puts the retry off to SerialDeferredWork, while status 1 reposts a receive at once.
  // Transmit characters are not sent again in either case.
  if (status == 2) {
    SerialDeferred& slot = receive ? d->DeferredReceive : d->DeferredTransmit;
    slot.Type = type;
    slot.Cookie = cookie;
    slot.Valid = 1;
  } else if (status == 1 && receive) {
    if (kind == kSerialRegisterChar) PostCharacterReceive(d);
    else PostControlBuffer(d);
  }
}

}  // namespace

void SerialReceiveAborted(SerialDevice* d, uint32_t type, uint32_t cookie, uint32_t status) {
  Abort(d, true, type, cookie, status, 0);
}

void SerialTransmitAborted(SerialDevice* d, uint32_t type, uint32_t cookie, uint32_t status,
                           uint32_t bytes) {
  Abort(d, false, type, cookie, status, bytes);
}

void SerialDeferredWork(SerialDevice* d) {
  while (d->ResetCount) {
    d->ResetCount--;
    PostEvent(d, kEventDeviceReset, 0, 0, 0);
  }
  if (d->DeferredReceive.Valid) {
    // Cleared before the repost, because an abort of the new request may set it again.
    d->DeferredReceive.Valid = 0;
    if ((d->DeferredReceive.Type & 0xFF) == kSerialRegisterChar) PostCharacterReceive(d);
    else if (d->ReceiveMode == 0) PostControlBuffer(d);
  }
  d->DeferredTransmit.Valid = 0;  // its character was given back to the ring
}

// Raises the device's interrupt only for an open port with something new to read. The flag is
// cleared even when nothing is signalled, so events from a closed port do not signal its next
// user.
void SerialSignal(SerialDevice* d) {
  if (d->DeviceMode != 1 && d->EventsPending && (d->ReceiveMode || d->TransmitMode))
    SignalIODeviceInterrupt(&d->Record);
  d->EventsPending = 0;
}

namespace {

// Puts one character on a port's ring for the console (type 0) or the agent (type 1); a full
// chip queue is drained by polling while interrupts cannot do it.
void PutChar(SerialDevice* d, uint32_t type, int c) {
  Masked m;
  if (d->TransmitPut - d->TransmitTake >= kSerialRingBytes) return;
  uint32_t slot = d->TransmitPut % kSerialRingBytes;
  d->TransmitRing[slot] = uint8_t(c);
  d->TransmitPut++;
  MessageBuffer b = {0x81, uint32_t(uintptr_t(&d->TransmitRing[slot])), 1, 0};
  // A refused character is tried up to 64 times, with a Poll between tries to let the chip finish
  // earlier ones. Without a Poll the first refusal is final.
  for (uint32_t tries = 0; tries < 64; tries++) {
    if (Issue(d, false, &b, 1, type, 0) == Success) return;
    if (!d->Ops.Poll) break;
    d->Ops.Poll(d);
  }
  d->TransmitPut--;
}

// The agent holds the line while it owns it and until its pending output has left.
bool AgentOnLine() { return &AgentTransport && AgentTransport != kAgentTransportUdp; }

}  // namespace

extern "C" void SerialConsolePutChar(int c) {
  uint32_t port = *SerialConsolePort;
  if (port > 3 || !SerialDevices[port]) return;
  SerialDevice* d = SerialDevices[port];
  // A user's open or pending transmit shuts the console out, except in polled mode, where console
  // output goes through regardless.
  if (d->DeviceMode != 1 && (d->TransmitMode != 0 || d->PendingTransmitMode != 0)) return;
  if (port == *SerialAgentPort && AgentOnLine()) return;
  PutChar(d, kSerialConsoleChar, c);
}

void SerialDebugPutChar(int c) {
  uint32_t port = *SerialAgentPort;
  if (port > 3 || !SerialDevices[port]) return;
  SerialDevice* d = SerialDevices[port];
  if (d->DeviceMode != 1 && (d->TransmitMode != 0 || d->PendingTransmitMode != 0)) return;
  // The mirror of the test in SerialConsolePutChar: on a shared port AgentOnLine lets exactly one
  // of the two through.
  if (port == *SerialConsolePort && !AgentOnLine()) return;
  PutChar(d, kSerialAgentChar, c);
}

uint32_t SerialConsoleTxIdle() {
  uint32_t port = *SerialConsolePort;
  if (port > 3 || !SerialDevices[port]) return 0;
  SerialDevice* d = SerialDevices[port];
  if (d->DeviceMode != 1 || !d->Ops.Poll) return 0;
  // Poll has to come first, since completions it runs advance TransmitTake. Outside polled mode,
  // or without a Poll, the answer is 0 whatever the ring holds.
  return d->Ops.Poll(d) == 0 && d->TransmitPut == d->TransmitTake ? 1 : 0;
}

void SerialResetConsoleBusy() {
  if (*SerialConsolePort == *SerialAgentPort && ConsoleClearOutputInProgress)
    ConsoleClearOutputInProgress();
}

uint32_t SerialSetPolledMode(uint32_t on) {
  uint32_t was = 0;
  uint32_t ports[2] = {*SerialAgentPort, *SerialConsolePort};
  for (uint32_t i = 0; i < 2; i++) {
    // A shared port must be visited once: a second pass would read the mode just written and
    // return it as the former one.
    if (i == 1 && ports[1] == ports[0]) break;
    if (ports[i] > 3 || !SerialDevices[ports[i]]) continue;
    SerialDevice* d = SerialDevices[ports[i]];
    // With two separate devices the later one, the console's, decides the returned value; the
    // agent's counts only when the console has no device.
    was = d->DeviceMode == 1;
    d->DeviceMode = on ? 1 : 2;
  }
  return was;
}

extern "C" int SerialIdlePoll(int) { return 0; }
