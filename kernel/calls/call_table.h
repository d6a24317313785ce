// The one numbering of kernel calls shared by every object class, with the CallBlock layout of
// each call and the operation its class's dispatcher runs.
//
// A layout lists the block's entries after entry 0 (which holds the number), in block order;
// the Error entry follows the last one.  Tokens:
//   W   a wanted-output entry {0, w1, w2}: the caller's pointers for two outputs
//   O   the call's own object {3, Object}
//   v   a value {0, x} (some carry a second word: in/out progress, or two options)
//   t   a Time {0, seconds, fraction}        d   a caller buffer {1, address, length}
//   oX  another object {3, Object}, fetched as class X before the call: A AddressSpace,
//       M MemoryRegion, T Task, C Connection; o* is passed to the operation unresolved
//   x   an entry the call does not read
//   >v >t >o >d  outputs: a value, a Time, a new Object ({2, 0}), a buffer the kernel fills
#pragma once

#include <stdint.h>

#include "kernel/objects/object.h"
#include "kernel/objects/types.h"

struct AddressSpaceRecord;

constexpr uint32_t kFirstUnknownCall = 0x9e;
constexpr uint32_t kMaximumLayoutEntries = kCallBlockEntries - 2;  // less entry 0 and Error

// Row flags.
constexpr uint32_t kCallOutputsAlways = 1;  // outputs are written whatever the wanted words say
constexpr uint32_t kCallTrapResult = 2;     // the answer is the trap result; Error left alone
constexpr uint32_t kCallTimesInWanted = 4;  // W1 says which Time arguments are given

struct CallLayout {
  uint32_t Entries;                    // entries after entry 0, the Error entry excluded
  char Kind[kMaximumLayoutEntries];    // 'W' 'O' 'v' 't' 'd' 'o' 'x' and for outputs 'V' 'T'
                                       // 'B' (object) 'D'
  char Class[kMaximumLayoutEntries];   // for 'o': 'A' 'M' 'T' 'C' or '*'
};

// What a dispatcher hands an operation: the block's entries sorted by role.
struct CallFrame {
  KernelObject* Self;
  AddressSpaceRecord* Caller;
  MessageBuffer* Block;
  uint32_t Number;
  uint32_t Wanted[4];        // the caller's pointers of outputs 1-4 (0: not wanted)
  uint32_t Inputs;
  MessageBuffer* In[kMaximumLayoutEntries];       // inputs in order, O excluded
  KernelObject* Objects[kMaximumLayoutEntries];   // fetched objects, by input position
  uint32_t Outputs;
  MessageBuffer* Out[4];     // output entries in order
  uint32_t* OutWord[4];      // the value word of a wanted output, else 0
  MessageBuffer* ErrorEntry;
  Object* ObjectWord;

  uint32_t V(uint32_t i) const { return In[i]->Address; }
  uint32_t* InWord(uint32_t i) { return &In[i]->Address; }
  uint32_t* InSecondWord(uint32_t i) { return &In[i]->Length; }
  Object* OutObject(uint32_t i) { return reinterpret_cast<Object*>(OutWord[i]); }
};

typedef Error (*CallOperation)(CallFrame& frame);

struct KernelCallRow {
  uint32_t Number;
  ObjectClassId Class;   // kObjectClassCount: the number belongs to no class
  const char* Name;
  const char* Layout;
  uint32_t Flags;
  CallOperation Operation;
};

// Every number from 0 to kFirstUnknownCall - 1, in number order; the two forms of 0x38 follow
// at the end.
extern const KernelCallRow KernelCallTable[];
extern const uint32_t KernelCallTableSize;

const KernelCallRow* FindKernelCall(uint32_t number);
bool ParseCallLayout(const char* layout, CallLayout* out);
// The layout a block uses for a number (the two forms of 0x38 differ by entry 2).
const char* CallLayoutOf(const KernelCallRow* row, const MessageBuffer* block);

// The dispatcher of every class.
int32_t DispatchKernelCall(ObjectClassId cls, KernelObject* object, MessageBuffer* block,
                           Object* object_word);

// The operation of a call whose class's own behaviour is not part of this kernel yet.
Error CallNotBuiltYet(CallFrame& frame);

// The per-class operations behind the table.
namespace calls {
#define DECLARE_CALL(name) Error name(CallFrame& f);
#include "kernel/calls/call_operations.h"
#undef DECLARE_CALL
}  // namespace calls
