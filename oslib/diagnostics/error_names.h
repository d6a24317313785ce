// Names of enumeration values: the table of the Error enumeration that every image carries, and
// its lookup.
#pragma once

#include <stdint.h>

struct EnumName {
  int32_t Value;
  const char* Name;
};

struct EnumNameTable {
  int32_t Count;
  const EnumName* Entries;  // sorted by value, no duplicates
};

extern const EnumNameTable ErrorNameTable;

// The name of a value: "" for a missing or empty table, "bad enum value" for a value that it
// does not hold.
const char* LookupEnumName(const EnumNameTable* table, int32_t value);
