#include "kernel/memory/user_memory.h"

#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/vm.h"

namespace {

uint32_t Min3(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t m = a < b ? a : b;
  return m < c ? m : c;
}

void* Host(uint32_t physical) { return reinterpret_cast<void*>(uintptr_t(physical)); }

Error Usable(AddressSpaceRecord* space) {
  return AddressSpaceIsUsable(space) ? Success : AddressSpaceIsUseless;
}

// A copy between a kernel buffer and the space's memory from *address, which advances: into
// the space when to_space, else out of it with the access given.
Error CopyKernelBuffer(AddressSpaceRecord* space, uint32_t* address, uint8_t* buffer,
                       uint32_t length, uint32_t access, bool to_space, KernelObject* activity) {
  Error error = Usable(space);
  if (error != Success) return error;
  while (length) {
    uint32_t physical, left;
    error = TranslateOrOfferFault(space, *address, access, &physical, &left, activity);
    if (error != Success) return error;
    uint32_t piece = Min3(kCopyPiece, left, length);
    if (to_space) memcpy(Host(physical), buffer, piece);
    else memcpy(buffer, Host(physical), piece);
    buffer += piece;
    *address += piece;
    length -= piece;
    BSP_KickWatchdog();
  }
  return Success;
}

}  // namespace

Error TranslateUserAddress(AddressSpaceRecord* space, uint32_t address, uint32_t access,
                           uint32_t* physical, uint32_t* bytes_left) {
  if (!space->Virtual) {
    *physical = address;
    *bytes_left = address == 0 ? 0xffffffffu : 0u - address;
    return Success;
  }
  const uint32_t* slot = PageTableSlot(space->PageTableRoot, address, 2);
  uint32_t entry = slot ? *slot : 0;
  if (!entry) {
    if (AgentTranslateWatchedAddress && AgentTranslateWatchedAddress(space, address, physical) == 0) {
      *bytes_left = kPageSize - (address & kPageMask);
      return Success;
    }
    return AddressFault;
  }
  if (((access & kAccessWrite) && !(entry & kPageUserWrite)) ||
      ((access & kAccessRead) && !(entry & kPageUserRead)) ||
      ((access & kAccessExecute) && !(entry & kPageUserExecute)))
    return InsufficientPermissions;
  if (entry & 0xf) {
    // An extended real page number names a statically mapped window of the board.
    if (!BSP_TranslatePageEntry) return AddressFault;
    *physical = BSP_TranslatePageEntry(entry, address);
  } else {
    *physical = CombinePageAddress(entry, address);
  }
  *bytes_left = kPageSize - (address & kPageMask);
  return Success;
}

Error TranslateOrOfferFault(AddressSpaceRecord* space, uint32_t address, uint32_t access,
                            uint32_t* physical, uint32_t* bytes_left, KernelObject* activity) {
  Error error = TranslateUserAddress(space, address, access, physical, bytes_left);
  if (error != Success && DeliverAddressFault && space->Object)
    DeliverAddressFault(space->Object, address, access, activity, true, error);
  return error;
}

Error CopyBetweenAddressSpaces(AddressSpaceRecord* source, uint32_t* source_address,
                               AddressSpaceRecord* destination, uint32_t* destination_address,
                               uint32_t* length, uint32_t options, KernelObject* activity) {
  Error error = Usable(source);
  if (error == Success) error = Usable(destination);
  if (error != Success) return error;
  while (*length) {
    uint32_t from, from_left, to, to_left;
    error = TranslateOrOfferFault(source, *source_address, kAccessRead, &from, &from_left,
                                  activity);
    if (error != Success) return error;
    error = TranslateOrOfferFault(destination, *destination_address, kAccessWrite, &to, &to_left,
                                  activity);
    if (error != Success) return error;
    uint32_t piece = Min3(kCopyPiece, from_left, to_left);
    if (piece > *length) piece = *length;
    memmove(Host(to), Host(from), piece);
    if (options & kCopyCode) SynchronizeCodeRange(to, piece);
    *source_address += piece;
    *destination_address += piece;
    *length -= piece;
    BSP_KickWatchdog();
    if ((options & kCopyRestartable) && *length && RescheduleDue()) return Preempted;
  }
  return Success;
}

Error CopyFromAddressSpace(AddressSpaceRecord* space, uint32_t* address, void* buffer,
                           uint32_t length, uint32_t access, KernelObject* activity) {
  return CopyKernelBuffer(space, address, static_cast<uint8_t*>(buffer), length, access, false,
                          activity);
}

Error CopyToAddressSpace(AddressSpaceRecord* space, uint32_t* address, const void* buffer,
                         uint32_t length, KernelObject* activity) {
  // Only read: the copy goes into the space.
  auto* in = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
  return CopyKernelBuffer(space, address, in, length, kAccessWrite, true, activity);
}

Error FillAddressSpaceMemory(AddressSpaceRecord* space, uint32_t* address, uint32_t* length,
                             uint8_t value, uint32_t options, KernelObject* activity) {
  Error error = Usable(space);
  if (error != Success) return error;
  while (*length) {
    uint32_t to, left;
    error = TranslateOrOfferFault(space, *address, kAccessWrite, &to, &left, activity);
    if (error != Success) return error;
    uint32_t to_boundary = kCopyPiece - (*address & (kCopyPiece - 1));
    uint32_t piece = Min3(to_boundary, left, *length);
    memset(Host(to), value, piece);
    *address += piece;
    *length -= piece;
    BSP_KickWatchdog();
    if ((options & kCopyRestartable) && *length && RescheduleDue()) return Preempted;
  }
  return Success;
}

Error CheckAddressSpaceRange(AddressSpaceRecord* space, uint32_t address, uint32_t length,
                             uint32_t access, KernelObject* activity) {
  if (!space->Virtual) return Success;
  while (length) {
    uint32_t physical, left;
    Error error = TranslateOrOfferFault(space, address, access, &physical, &left, activity);
    if (error != Success) return error;
    if (left >= length) break;
    address += left;
    length -= left;
  }
  return Success;
}

void* AccessUserBlock(AddressSpaceRecord* space, uint32_t address, Error* error,
                      KernelObject* activity, bool read, bool write, void* kernel_buffer,
                      uint32_t length, bool* copied) {
  *copied = false;
  *error = Usable(space);
  if (*error != Success) return nullptr;
  uint32_t access = (read ? kAccessRead : 0) | (write ? kAccessWrite : 0);
  uint32_t physical, left;
  *error = TranslateOrOfferFault(space, address, access, &physical, &left, activity);
  if (*error != Success) return nullptr;
  if (left >= length) return Host(physical);
  if (read) {
    uint32_t at = address;
    *error = CopyFromAddressSpace(space, &at, kernel_buffer, length, access, activity);
  } else {
    *error = CheckAddressSpaceRange(space, address, length, access, activity);
  }
  if (*error != Success) return nullptr;
  *copied = true;
  return kernel_buffer;
}
