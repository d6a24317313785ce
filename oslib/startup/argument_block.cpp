/*
 * Validates an argument block completely, then rewrites it in place from big-endian offsets to
 * native addresses. RelocateArgumentBlock runs CheckBlock first, which only reads, so a refusal
 * happens before the first write. The relocation steps then do no checks of their own and rely on
 * the bounds proved there. It is a one-time conversion: a second pass would take the stored
 * addresses for offsets.
 */
#include "oslib/startup/argument_block.h"

#include "probe/lib/pb_byteorder.h"

namespace {

constexpr uint32_t kHeaderBytes = 24;

// True when `count` entries of `entry_bytes` each (plus `spare` more) starting at `offset` lie
// within the section.
bool ArrayFits(uint32_t offset, int32_t count, uint32_t entry_bytes, uint32_t spare,
               uint32_t size) {
  // Refusing an offset beyond size first keeps size - offset below from wrapping.
  if (count < 0 || offset > size) return false;
  // The product needs 64 bits: 0x3fffffff entries plus one spare, at 4 bytes each, is 2^32, which
  // would wrap to 0 in 32 bits and pass. With size 64 and offset 24, nine strings and the spare
  // take exactly the 40 bytes left; ten would need 44.
  uint64_t bytes = (static_cast<uint64_t>(count) + spare) * entry_bytes;
  return bytes <= size - offset;
}

// True when a NUL-terminated string starts at `offset` and ends inside the section.
bool StringFits(const uint8_t* base, uint32_t offset, uint32_t size) {
  if (offset >= size) return false;
  for (uint32_t at = offset; at < size; at++)
    if (base[at] == 0) return true;
  return false;
}

const char* CheckStrings(const uint8_t* base, uint32_t array, int32_t count, uint32_t size,
                         const char* what) {
  // Reads the array itself, so ArrayFits must have accepted it before this runs.
  for (int32_t i = 0; i < count; i++)
    if (!StringFits(base, pb_be32_load(base + array + 4u * i), size)) return what;
  return nullptr;
}

const char* CheckBlock(const uint8_t* base, uint32_t size) {
  if (size < kHeaderBytes) return "argument block: shorter than its header";
  int32_t argc = static_cast<int32_t>(pb_be32_load(base + 0));
  int32_t envc = static_cast<int32_t>(pb_be32_load(base + 4));
  int32_t fdc = static_cast<int32_t>(pb_be32_load(base + 8));
  uint32_t fds = pb_be32_load(base + 12), argv = pb_be32_load(base + 16),
           envp = pb_be32_load(base + 20);
  if (argc < 0 || envc < 0 || fdc < 0) return "argument block: negative count";
  // The one spare entry is room for the null slot RelocateStrings writes behind the last string.
  // An empty array is not range-checked, as its offset is never followed.
  if (argc && !ArrayFits(argv, argc, 4, 1, size)) return "argument block: argv outside the section";
  if (envc && !ArrayFits(envp, envc, 4, 1, size))
    return "argument block: envp outside the section";
  if (fdc && !ArrayFits(fds, fdc, 4, 0, size))
    return "argument block: descriptors outside the section";
  // Tested even for empty arrays, so an unused offset must still be a multiple of 4.
  if ((argv & 3) || (envp & 3) || (fds & 3)) return "argument block: misaligned array";
  if (const char* bad = CheckStrings(base, argv, argc, size,
                                     "argument block: argument string not ended in the section"))
    return bad;
  if (const char* bad = CheckStrings(base, envp, envc, size,
                                     "argument block: environment string not ended in the section"))
    return bad;
  // A number of 0x8000 or more reads as negative in 16 bits and is refused; the kind is not
  // checked.
  for (int32_t i = 0; i < fdc; i++)
    if (static_cast<int16_t>(pb_be16_load(base + fds + 4u * i)) < 0)
      return "argument block: negative descriptor number";
  return nullptr;
}

void RelocateStrings(uint8_t* base, uint32_t array, int32_t count) {
  uint32_t* slot = reinterpret_cast<uint32_t*>(base + array);
  for (int32_t i = 0; i < count; i++)
    slot[i] = reinterpret_cast<uintptr_t>(base) + pb_be32_load(&slot[i]);
  slot[count] = 0;
}

}  // namespace

Error RelocateArgumentBlock(void* block, uint32_t section_size, const char** why) {
  if (!block) return Error::MustNotBeNULL;
  uint8_t* base = static_cast<uint8_t*>(block);
  if (const char* bad = CheckBlock(base, section_size)) {
    if (why) *why = bad;
    return Error::ArgumentError;
  }
  int32_t argc = static_cast<int32_t>(pb_be32_load(base + 0));
  int32_t envc = static_cast<int32_t>(pb_be32_load(base + 4));
  int32_t fdc = static_cast<int32_t>(pb_be32_load(base + 8));
  uint32_t fds = pb_be32_load(base + 12), argv = pb_be32_load(base + 16),
           envp = pb_be32_load(base + 20);
  if (argc) RelocateStrings(base, argv, argc);
  if (envc) RelocateStrings(base, envp, envc);
  for (int32_t i = 0; i < fdc; i++) {
    ArgumentDescriptor* d = reinterpret_cast<ArgumentDescriptor*>(base + fds + 4u * i);
    int16_t number = static_cast<int16_t>(pb_be16_load(&d->Descriptor));
    int16_t kind = static_cast<int16_t>(pb_be16_load(&d->Kind));
    d->Descriptor = number;
    d->Kind = kind;
  }
  ArgumentBlock* out = static_cast<ArgumentBlock*>(block);
  uintptr_t at = reinterpret_cast<uintptr_t>(base);
  out->ArgumentCount = argc;
  out->EnvironmentCount = envc;
  out->DescriptorCount = fdc;
  // An empty array gets address 0, whatever offset the loader gave.
  out->Descriptors = fdc ? at + fds : 0;
  out->Arguments = argc ? at + argv : 0;
  out->Environment = envc ? at + envp : 0;
  return Error::Success;
}
