// One driver for the four UICs; each instance differs only in its constants.
#include "bsp/interrupts/uic.h"

#include <initializer_list>

#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

namespace {

// Drives the interrupt controllers through their DCRs on behalf of the framework, which calls back
// through the pointers that RegisterUic installs. A source reaches the enable register only when
// it is both in the mask of the current slot and in Enabled, so level changes and software
// enabling stay independent. Start-up registers the root and then the cascaded controllers, starts
// the framework, assigns levels and opens the cascade inputs last. The cast relies on Base being
// the first member of UicController.
inline UicController* U(InterruptController* c) { return reinterpret_cast<UicController*>(c); }
// Source 0 is the most significant bit, so source 1 is 0x40000000, matching the leading-zero count
// in UicGetPending.
inline uint32_t Bit(uint32_t index) { return 0x80000000u >> index; }

void WriteEnable(UicController* u) {
  BoardOperations->WriteDCR(u->DcrBase + kUicEnable, u->SlotMasks[u->CurrentSlot] & u->Enabled);
}

Error UicSetLevel(InterruptController* c, uint32_t slot) {
  UicController* u = U(c);
  // SlotMasks has 32 entries, so larger slots fall back to 31, where no source is enabled.
  u->CurrentSlot = slot < 32 ? slot : 31;
  WriteEnable(u);
  return Success;
}

// Enables the source in every mask below its own slot. On the root, level 256 gets slot 1 and the
// cascades' 511 slot 2, so mask 0 holds both and mask 1 just the cascades.
Error UicApplyVectorLevel(InterruptController* c, uint32_t index) {
  UicController* u = U(c);
  uint32_t slot = c->Vectors[index].Slot;
  if (slot == kNoLevel) slot = 1;
  for (uint32_t s = 0; s <= c->LevelLimit; s++) {
    if (s < slot) u->SlotMasks[s] |= Bit(index);
    else u->SlotMasks[s] &= ~Bit(index);
  }
  // The mask in force may have changed, so the enable register is written again.
  return UicSetLevel(c, u->CurrentSlot);
}

int32_t UicGetPending(InterruptController* c) {
  uint32_t pending = BoardOperations->ReadDCR(U(c)->DcrBase + kUicMaskedStatus);
  // The zero test comes first because __builtin_clz is undefined for 0. The lowest-numbered source
  // wins, whatever its level: 0x50000000 gives 1.
  return pending ? int32_t(__builtin_clz(pending)) : -1;
}

Error UicAcknowledge(InterruptController* c, uint32_t index) {
  // Writing a one clears that status bit alone; other pending sources stay recorded.
  BoardOperations->WriteDCR(U(c)->DcrBase + kUicStatus, Bit(index));
  return Success;
}

// Edits one mask without touching the hardware; the change shows at the next WriteEnable.
Error UicRemoveFromLevel(InterruptController* c, uint32_t index, uint32_t slot) {
  if (slot < 32) U(c)->SlotMasks[slot] &= ~Bit(index);
  return Success;
}

Error UicAddToLevel(InterruptController* c, uint32_t index, uint32_t slot) {
  if (slot < 32) U(c)->SlotMasks[slot] |= Bit(index);
  return Success;
}

Error UicDisable(InterruptController* c, uint32_t index) {
  UicController* u = U(c);
  u->Enabled &= ~Bit(index);
  WriteEnable(u);
  return Success;
}

Error UicEnable(InterruptController* c, uint32_t index) {
  UicController* u = U(c);
  // The source stays masked in hardware while the current slot excludes it.
  u->Enabled |= Bit(index);
  WriteEnable(u);
  return Success;
}

Error UicSetTrigger(InterruptController* c, uint32_t index, uint32_t edge) {
  UicController* u = U(c);
  uint32_t v = BoardOperations->ReadDCR(u->DcrBase + kUicTrigger);
  v = edge ? (v | Bit(index)) : (v & ~Bit(index));
  // Inputs with a fixed trigger override the request, yet Success is returned. On UIC0, source 7
  // (0x01000000) is in TriggerForce and stays edge-triggered.
  BoardOperations->WriteDCR(u->DcrBase + kUicTrigger, (v & u->TriggerKeep) | u->TriggerForce);
  return Success;
}

Error UicSetPolarity(InterruptController* c, uint32_t index, uint32_t high) {
  UicController* u = U(c);
  uint32_t v = BoardOperations->ReadDCR(u->DcrBase + kUicPolarity);
  v = high ? (v | Bit(index)) : (v & ~Bit(index));
  // UIC2 has a PolarityKeep of 0, so there every call writes just PolarityForce.
  BoardOperations->WriteDCR(u->DcrBase + kUicPolarity, (v & u->PolarityKeep) | u->PolarityForce);
  return Success;
}

constexpr UicController Instance(uint32_t base, uint32_t first, uint32_t parent,
                                 uint32_t polarity, uint32_t trigger, uint32_t tkeep,
                                 uint32_t tforce, uint32_t pkeep, uint32_t pforce) {
  UicController u{};
  u.DcrBase = base;
  u.Base.FirstVector = first;
  u.ParentVector = parent;
  u.RegistrationPolarity = polarity;
  u.RegistrationTrigger = trigger;
  u.TriggerKeep = tkeep;
  u.TriggerForce = tforce;
  u.PolarityKeep = pkeep;
  u.PolarityForce = pforce;
  return u;
}

}  // namespace

UicController Uicb = Instance(0x200, 128, 0, 0xFC000000, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF,
                              0xFC000000);
// Parent vector 129 is input 1 of the root, whose vectors start at 128.
UicController Uic0 = Instance(0x0C0, 32, 129, 0xFFFFFE00, 0x01C00000, 0xFFFFFE03, 0x01C00000,
                              0x00000003, 0xFFFFFE00);
UicController Uic1 = Instance(0x0D0, 64, 131, 0xFFFFC09F, 0x00FF8000, 0xFFFFC0FF, 0x00FF8000,
                              0x00000060, 0xFFFFC09F);
UicController Uic2 = Instance(0x210, 96, 133, 0xFFFF83FF, 0x000F83C0, 0xFFF0003F, 0x000F83C0,
                              0x00000000, 0xFFFF83FF);

Error RegisterUic(UicController* u) {
  InterruptController& c = u->Base;
  c.SetLevel = UicSetLevel;
  c.ApplyVectorLevel = UicApplyVectorLevel;
  c.GetPending = UicGetPending;
  c.Acknowledge = UicAcknowledge;
  c.RemoveFromLevel = UicRemoveFromLevel;
  c.AddToLevel = UicAddToLevel;
  c.Disable = UicDisable;
  c.Enable = UicEnable;
  c.SetTrigger = UicSetTrigger;
  c.SetPolarity = UicSetPolarity;
  c.LevelLimit = 31;
  c.VectorCount = 32;
  c.Vectors = u->VectorArray;
  // Masks and Enabled must be zero before registration, which edits them bit by bit and writes the
  // enable register.
  for (uint32_t& m : u->SlotMasks) m = 0;
  u->Enabled = 0;
  u->CurrentSlot = 0;
  BoardOperations->WriteDCR(u->DcrBase + kUicPolarity, u->RegistrationPolarity);
  BoardOperations->WriteDCR(u->DcrBase + kUicTrigger, u->RegistrationTrigger);
  // Cleared after polarity and trigger are set, to drop anything latched under the earlier
  // settings.
  BoardOperations->WriteDCR(u->DcrBase + kUicStatus, 0xFFFFFFFF);
  return RegisterInterruptController(&c, u->ParentVector);
}

Error BSP_InitInterruptControllers() {
  WriteSdr(0x4300, ReadSdr(0x4300) & ~0x10000000u);
  // The root goes first: registering it clears the level tree, and a child is refused until its
  // parent vector has an owner.
  for (UicController* u : {&Uicb, &Uic0, &Uic1, &Uic2}) {
    Error e = RegisterUic(u);
    if (e != Success) {
      if (CheckSuccess) CheckSuccess(e, "RegisterInterruptController");
      return e;
    }
  }
  // Must precede the level assignment below, as it fails on any non-cascade vector that already
  // has a level.
  Error e = StartInterruptControllers();
  if (e != Success) {
    if (CheckSuccess) CheckSuccess(e, "StartInterruptControllers");
    return e;
  }
  for (uint32_t v = kFirstInterruptVector; v < kInterruptVectorLimit; v++)
    SetInterruptVectorLevel(v, 256);  // cascade inputs refuse and keep 511
  // Children are cleared before the root, whose level-triggered cascade inputs could otherwise
  // latch again.
  for (UicController* u : {&Uic0, &Uic1, &Uic2, &Uicb})
    BoardOperations->WriteDCR(u->DcrBase + kUicStatus, 0xFFFFFFFF);
  // Registration only recorded these as enabled because the framework had not started, and the
  // start skips cascade vectors.
  for (uint32_t v : {129u, 131u, 133u}) EnableInterrupt(v);
  return Success;
}

uint32_t BSP_GetUicFirstVector(uint32_t input) {
  switch (input) {
    case 1: return Uic0.Base.FirstVector;
    case 3: return Uic1.Base.FirstVector;
    case 5: return Uic2.Base.FirstVector;
  }
  return 0;
}
