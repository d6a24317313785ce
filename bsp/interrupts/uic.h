// The four UICs of the 440GX as framework controllers: UICB at the root, UIC0, UIC1 and UIC2
// cascaded onto its non-critical inputs 1, 3 and 5 (vectors 129, 131, 133).
#pragma once

#include <stdint.h>

#include "bsp/interrupts/interrupt_controller.h"

struct UicController {
  InterruptController Base;
  uint32_t SlotMasks[32];  // bit 0x80000000 >> i: source i is enabled at that slot
  uint32_t Enabled;        // the sources the framework has enabled
  uint32_t CurrentSlot;
  uint32_t DcrBase;
  uint32_t TriggerKeep, TriggerForce, PolarityKeep, PolarityForce;
  uint32_t RegistrationPolarity, RegistrationTrigger;
  uint32_t ParentVector;
  InterruptVector VectorArray[32];
};

extern UicController Uicb, Uic0, Uic1, Uic2;

// UIC register offsets from a controller's DCR base.
constexpr uint32_t kUicStatus = 0, kUicEnable = 2, kUicCritical = 3, kUicPolarity = 4,
                   kUicTrigger = 5, kUicMaskedStatus = 6;

Error RegisterUic(UicController* uic);
// Registers the four controllers, starts the framework, gives every source level 256 and
// enables the non-critical cascade inputs.
Error BSP_InitInterruptControllers();
// The first vector of the UIC behind a base input (1 UIC0, 3 UIC1, 5 UIC2); 0 for others.
uint32_t BSP_GetUicFirstVector(uint32_t input);
