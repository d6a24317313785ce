// The Error enumeration's name table, generated from the kernel's one list of result codes.
#include "oslib/diagnostics/error_names.h"

namespace {

// Each KERNEL_ERROR line of the included list becomes one entry, with #name turning the name into
// text. The table keeps the list's order, so the list must ascend by value for the binary search.
const EnumName kErrorNames[] = {
#define KERNEL_ERROR(value, name) {value, #name},
#include "kernel/objects/error_list.h"
};

}  // namespace

const EnumNameTable ErrorNameTable = {int32_t(sizeof kErrorNames / sizeof kErrorNames[0]),
                                      kErrorNames};

const char* LookupEnumName(const EnumNameTable* table, int32_t value) {
  if (!table || table->Count == 0) return "";
  // Signed bounds let high reach -1 when value lies below the first entry.
  int32_t low = 0, high = table->Count - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int32_t v = table->Entries[middle].Value;
    if (value < v) high = middle - 1;
    else if (value > v) low = middle + 1;
    else return table->Entries[middle].Name;
  }
  return "bad enum value";
}
