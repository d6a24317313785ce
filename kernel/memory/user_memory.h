// How the kernel reads and writes the memory of an AddressSpace: every address is translated
// through the space's page table (KernelSpace addresses are physical and used directly) and
// data moves in pieces of at most 128 bytes that never cross a page, with a watchdog restart
// and a reschedule test after each piece.  A restartable operation keeps its progress in the
// caller's words, which the routines advance in place.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/types.h"
#include "kernel/hooks/board_hooks.h"
#include "kernel/hooks/agent_hooks.h"

struct AddressSpaceRecord;
struct KernelObject;

constexpr uint32_t kAccessRead = 1, kAccessWrite = 2, kAccessExecute = 4;
constexpr uint32_t kCopyPiece = 128;

// Options of the copy routines.
constexpr uint32_t kCopyRestartable = 1;  // answer Preempted when a reschedule is due
constexpr uint32_t kCopyCode = 2;         // synchronise the caches over each piece (code)

// Page-entry attribute bits the kernel checks (user rights).
constexpr uint32_t kPageUserRead = 0x010, kPageUserWrite = 0x020, kPageUserExecute = 0x040;

Error TranslateUserAddress(AddressSpaceRecord* space, uint32_t address, uint32_t access,
                           uint32_t* physical, uint32_t* bytes_left);
// The same, with a failure offered to the space's fault handler for activity (0: none) with
// the stop flag set (DeliverAddressFault).
Error TranslateOrOfferFault(AddressSpaceRecord* space, uint32_t address, uint32_t access,
                            uint32_t* physical, uint32_t* bytes_left, KernelObject* activity);

// Both sides translated; either may be KernelSpace.  *length counts down to 0.
Error CopyBetweenAddressSpaces(AddressSpaceRecord* source, uint32_t* source_address,
                               AddressSpaceRecord* destination, uint32_t* destination_address,
                               uint32_t* length, uint32_t options, KernelObject* activity);
Error CopyFromAddressSpace(AddressSpaceRecord* space, uint32_t* address, void* buffer,
                           uint32_t length, uint32_t access, KernelObject* activity);
Error CopyToAddressSpace(AddressSpaceRecord* space, uint32_t* address, const void* buffer,
                         uint32_t length, KernelObject* activity);
Error FillAddressSpaceMemory(AddressSpaceRecord* space, uint32_t* address, uint32_t* length,
                             uint8_t value, uint32_t options, KernelObject* activity);
Error CheckAddressSpaceRange(AddressSpaceRecord* space, uint32_t address, uint32_t length,
                             uint32_t access, KernelObject* activity);

// The CallBlock (or another block) of a caller: the physical address when the block lies in
// one page, else kernel_buffer with the block copied in (read) or the range checked (write
// only).  *copied tells the caller to copy a written block back.  0 with *error on failure.
void* AccessUserBlock(AddressSpaceRecord* space, uint32_t address, Error* error,
                      KernelObject* activity, bool read, bool write, void* kernel_buffer,
                      uint32_t length, bool* copied);

// Offers a fault to a handler Activity of the space: an Activity waiting in a receive on the
// AddressSpace object gets the four-entry fault message (status, address, access, a Link to
// the faulting activity).  The answer is the faulting activity's status when a handler took
// the fault; NULLObjectSpecified without an activity, NoReceivesOutstanding without a handler
// (the fault is counted, and with stop set it is settled: the task takes it as an exception
// when the activity runs for it, otherwise its transfer ends with error), ReceiveActivityClosed
// or ImproperFormatForAddressFault when the handler cannot take it.  Bound weakly so that code
// built without the fault delivery still links.
int32_t DeliverAddressFault(KernelObject* space_object, uint32_t address, uint32_t access,
                            KernelObject* activity, bool stop, Error error) __attribute__((weak));
// The exception code of a task's fault on an address: 0xdead0100 for a read, 0xdead0200 for
// a write (with or without a read), 0xdead0300 for an instruction fetch; and the access of
// such a code (0 for any other code).
inline uint32_t AccessFaultCode(uint32_t access) {
  return access & kAccessWrite ? 0xdead0200u : access & kAccessExecute ? 0xdead0300u : 0xdead0100u;
}
inline uint32_t FaultCodeAccess(uint32_t code) {
  switch (code & 0xffffff00u) {
    case 0xdead0100u: return kAccessRead;
    case 0xdead0200u: return kAccessWrite;
    case 0xdead0300u: return kAccessExecute;
    default: return 0;
  }
}
inline bool AddressFaultTaken(int32_t answer) {
  return answer != NoReceivesOutstanding && answer != ReceiveActivityClosed &&
         answer != ImproperFormatForAddressFault && answer != NULLObjectSpecified;
}
// A running activity whose fault a handler took waits, off its run heap, until the handler
// resumes it (ResumeActivity) or turns the fault down (RejectAddressFault).
void ParkFaultingActivity(KernelObject* activity) __attribute__((weak));
Error RejectAddressFault(KernelObject* activity, uint32_t address, uint32_t access);
// Drops the faults of a closing activity that wait to be settled.
void ForgetAddressFaults(KernelObject* activity) __attribute__((weak));
