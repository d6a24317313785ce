// The dispatcher that every class's Call slot runs: it reads the call's inputs at the fixed
// entries of its layout, fetches the objects it names, runs the operation and stores the
// outcome in the block's Error entry.
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/objects/object.h"

namespace {

ObjectClassId ClassOfLetter(char letter) {
  switch (letter) {
    case 'A': return kClassAddressSpace;
    case 'M': return kClassMemoryRegion;
    case 'T': return kClassTask;
    case 'C': return kClassConnection;
    default: return kObjectClassCount;
  }
}

}  // namespace

Error CallNotBuiltYet(CallFrame&) { return KernelCallNotImplemented; }

int32_t DispatchKernelCall(ObjectClassId cls, KernelObject* object, MessageBuffer* block,
                           Object* object_word) {
  uint32_t number = block[0].Address;
  const KernelCallRow* row = FindKernelCall(number);
  if (!row || row->Class != cls) return IncorrectObjectType;
  // The blocking form of 0x38 (entry 2 non-zero) has a row of its own: its operation waits.
  if (number == 0x38 && block[2].Address != 0) row = &KernelCallTable[kFirstUnknownCall];
  if (cls == kClassActivity && (object->StateFlags & kActivitySendOnly) && number != 0x3c)
    return NotSupported;
  CallLayout layout;
  if (!ParseCallLayout(CallLayoutOf(row, block), &layout)) return UnknownSystemCall;

  CallFrame f;
  memset(&f, 0, sizeof f);
  f.Self = object;
  f.Caller = CallerAddressSpace();
  f.Block = block;
  f.Number = number;
  f.ObjectWord = object_word;
  uint32_t wanted_entries = 0;
  bool has_wanted = false;
  for (uint32_t i = 0; i < layout.Entries; i++) {
    MessageBuffer* entry = &block[1 + i];
    switch (layout.Kind[i]) {
      case 'W':
        has_wanted = true;
        if (wanted_entries < 2) {
          f.Wanted[2 * wanted_entries] = entry->Address;
          f.Wanted[2 * wanted_entries + 1] = entry->Length;
        }
        wanted_entries++;
        break;
      case 'O':
        break;
      case 'V': case 'T': case 'B': case 'D':
        f.Out[f.Outputs++] = entry;
        break;
      default:
        f.In[f.Inputs++] = entry;
        break;
    }
  }
  f.ErrorEntry = &block[1 + layout.Entries];

  // Outputs: the value word of each one that is wanted (or always written); an unwanted Time
  // is stored as 0, 0.
  bool always = (row->Flags & kCallOutputsAlways) || !has_wanted;
  for (uint32_t k = 0, i = 0; i < layout.Entries; i++) {
    char kind = layout.Kind[i];
    if (kind != 'V' && kind != 'T' && kind != 'B' && kind != 'D') continue;
    bool wanted = always || (!(row->Flags & kCallTimesInWanted) && f.Wanted[k] != 0);
    if (wanted) {
      f.OutWord[k] = &f.Out[k]->Address;
    } else if (kind == 'T') {
      f.Out[k]->Address = 0;
      f.Out[k]->Length = 0;
    }
    k++;
  }

  // Objects named inside the block are fetched for the class the call expects.
  for (uint32_t k = 0, i = 0; i < layout.Entries; i++) {
    char kind = layout.Kind[i];
    if (kind == 'W' || kind == 'O' || kind == 'V' || kind == 'T' || kind == 'B' || kind == 'D')
      continue;
    if (kind == 'o' && layout.Class[i] != '*') {
      Error error;
      KernelObject* connection;
      f.Objects[k] = FetchObjectArgument(f.Caller, f.In[k]->Address, ClassOfLetter(layout.Class[i]),
                                        &error, &connection);
      if (!f.Objects[k]) {
        f.ErrorEntry->Address = uint32_t(error);
        return Success;
      }
    }
    k++;
  }

  Error answer = row->Operation(f);
  if (answer == Preempted) return Preempted;
  if (row->Flags & kCallTrapResult) return answer;
  f.ErrorEntry->Address = uint32_t(answer);
  return Success;
}
