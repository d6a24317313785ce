/*
 * Stands in for the fault handler: it records each offer in LastFault and answers from
 * FaultAnswer.
 */
#include "tests/unit/kernel/activities/fault_handler_fake.h"

#include "kernel/activities/activity.h"
#include "kernel/memory/user_memory.h"

FaultOffer LastFault;
int32_t FaultAnswer = NoReceivesOutstanding;

int32_t DeliverAddressFault(KernelObject* space_object, uint32_t address, uint32_t access,
                            KernelObject* activity, bool stop, Error error) {
  // The old count is read before the record is replaced.
  LastFault = {LastFault.offers + 1, space_object, address, access, activity, stop, error};
  if (FaultAnswer == TransferringMessage) return ActivityStatus(activity);
  return FaultAnswer;
}
