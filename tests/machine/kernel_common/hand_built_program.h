// A library program in a virtual AddressSpace made by hand (NewHandBuiltSpace): its image's
// pages, a stack, a heap and a results page mapped onto fresh kernel pages, and objects 1 to 5
// as the library's start-up checks them: 1 the space itself, 2 empty, 3 a StandardTick clock
// (a duplicate of the layout's clock), 4 the initial task, 5 (the Resource Manager) absent.  The task is left halted.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct AddressSpaceRecord;

struct HandBuiltProgramLayout {
  uint32_t table_size, free_pages;
  const uint8_t* image;  // linked at program_va
  uint32_t image_bytes;
  uint32_t program_va, image_end;  // the program's pages, [program_va, image_end)
  // Pages already holding the program's code, mapped read and execute from program_va; the
  // private pages start behind them (none: every page of the program is private).
  const uint8_t* const* shared_code;
  uint32_t shared_code_pages;
  uint32_t stack_va, stack_pages, heap_va, heap_pages, results_va;
  Object clock;  // duplicated as object 3; 0: the kernel library's clock
};

struct HandBuiltProgram {
  AddressSpaceRecord* record;
  Object handle;   // the AddressSpace, in KernelSpace's table
  Object task;     // its initial task, in KernelSpace's table
  uint8_t* results;  // the results page, as the kernel sees it
};

HandBuiltProgram BuildHandBuiltProgram(const HandBuiltProgramLayout& layout);
