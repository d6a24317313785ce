// The PHY library: finds the Ethernet PHY behind a MAC over MDIO and reports its link.
//
// The MAC driver owns the MDIO access and hands it over in a PhyHandle.  A PHY is recognised by
// its 32-bit identifier (register 2 in the high half, register 3 in the low half); the rows of
// the part table (a link-time list, KERNEL_LIST_PHY) each pair an identifier with the status
// routine that decodes that part's vendor registers.  A PHY in no row still answers the
// standard control and status registers, which phyGenericStatus reads.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

struct PhyHandle;

// (handle, &speed, &link, &duplex).  speed: 10, 100 or 1000 Mbit/s; 0 with the link down or
// the speed unknown; 1 while auto-negotiation has not resolved it.  link: 1 up, 0 down.
// duplex: 1 full, 0 half, 2 undetermined.  An MDIO error is returned at once, with the
// results then not all written.
using PhyStatusRoutine = Error (*)(PhyHandle* handle, uint32_t* speed, uint32_t* link,
                                   uint32_t* duplex);
using PhyReadOperation = Error (*)(uint32_t context, int32_t address, uint32_t reg,
                                   uint16_t* value);
using PhyWriteOperation = Error (*)(uint32_t context, int32_t address, uint32_t reg,
                                    uint16_t value);

struct PhyHandle {
  uint32_t context;  // handed unchanged to read and write
  PhyReadOperation read;
  PhyWriteOperation write;
  int32_t address;  // 0-31; -1 asks phySearch for every address
  PhyStatusRoutine status;
};

struct PhyTableEntry {
  uint32_t identifier;
  PhyStatusRoutine status;
};

// Standard registers and the speed word's meanings.
constexpr uint32_t kPhyControl = 0, kPhyStatus = 1, kPhyId1 = 2, kPhyId2 = 3;
constexpr uint32_t kPhyAddressCount = 32;
constexpr uint32_t kPhySpeedUnresolved = 1;
constexpr uint32_t kPhyDuplexUnknown = 2;
// Identifiers are compared with their revision (low four bits) cleared.
constexpr uint32_t kPhyRevisionMask = 0xFu;

// The part table as the image holds it: pointers to rows, ending with a null pointer.  The
// kernel's copy is the linker-collected list; a host test links its own.
const PhyTableEntry* const* phyTable();

// The row whose identifier matches, or null.
const PhyTableEntry* phyLookup(const PhyTableEntry* const* table, uint32_t identifier);

// Identifies a PHY at any address from first upward: a table row first, else any address
// that answers the standard registers gets the generic routine.  0 with the handle's address
// and routine set, or Failure when no address answers.
Error phySearchFrom(PhyHandle* handle, int32_t first);
Error phySearch(PhyHandle* handle);
// The PHY at the handle's own address: 0 with the routine set, Failure when its identifier is
// in no row, an MDIO error unchanged.
Error phyIdentify(PhyHandle* handle);

Error phyGenericStatus(PhyHandle* handle, uint32_t* speed, uint32_t* link, uint32_t* duplex);

// The part-specific routines, one per register layout of the table.
Error phyStatusA(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusB(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusC(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusD(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusE(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusF(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusG(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusH(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusI(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusJ(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusK(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusL(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);
Error phyStatusM(PhyHandle*, uint32_t*, uint32_t*, uint32_t*);

// The rows this library brings, in table order (the board's own part is row 2).
constexpr uint32_t kPhyTableRowCount = 16;
extern const PhyTableEntry PhyTableRows[kPhyTableRowCount];
