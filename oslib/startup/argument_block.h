// The argument block a loader writes at the start of an image's argument section: counts and
// offsets as big-endian words, relative to the block, and the strings they point at.  Once
// relocated the block is a native record the program uses in place: the array words and every
// argv/envp slot hold addresses, each array ends in a null slot, and the descriptor entries
// hold native 16-bit numbers and kinds.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

struct ArgumentBlock {
  int32_t ArgumentCount;
  int32_t EnvironmentCount;
  int32_t DescriptorCount;
  uint32_t Descriptors;  // address of DescriptorCount ArgumentDescriptor entries, or 0
  uint32_t Arguments;    // address of ArgumentCount string addresses and a null slot, or 0
  uint32_t Environment;  // address of EnvironmentCount string addresses and a null slot, or 0
};
static_assert(sizeof(ArgumentBlock) == 24);

struct ArgumentDescriptor {
  int16_t Descriptor;
  int16_t Kind;
};
static_assert(sizeof(ArgumentDescriptor) == 4);

// Descriptor kinds a block can name.
enum ArgumentDescriptorKind : int16_t {
  kArgumentKindConsole = 1,
  kArgumentKindSocket = 2,
  kArgumentKindSecondOptional = 4,
  kArgumentKindHostOutput = 5,
  kArgumentKindHostInput = 6,
  kArgumentKindHostError = 7,
  kArgumentKindThirdOptional = 8,
  kArgumentKindNull = 10,
};

// Turns the loader's offsets into addresses, in place.  The block was written by another
// program, so nothing in it is taken on trust: every count must be non-negative and its array
// must lie within the section's `section_size` bytes, every string must start in the section
// and end (its NUL) before the section does, and every descriptor number must be
// non-negative.  A block that breaks any of these is left exactly as it was and answers
// ArgumentError, with a one-line reason in *why when why is given; a null block answers
// MustNotBeNULL.
Error RelocateArgumentBlock(void* block, uint32_t section_size, const char** why = nullptr);
