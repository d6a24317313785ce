/*
 * Turns a boot-table description into the big-endian bytes of one section, and such bytes back
 * into a text listing. Laying out counts the records to fix where each area starts, pools the
 * names, then fills the records, whose pointers are the section's base plus an offset. Decoding
 * goes the other way: it checks that an array or string lies in the section before reading it,
 * then appends its lines. Both directions share the record sizes and field positions of the format
 * header, so a new field needs a line in each.
 */
#include "tools/mkimage/table.h"

#include <cstdio>
#include <map>

#include "kernel_services/boot_table/boot_table_format.h"
#include "probe/lib/pb_byteorder.h"

namespace mkimage {
namespace bt = boot_table;

namespace {

// bytes_ only grows, so an offset once handed out stays right. Adding "ab", "c" and "ab" to an
// empty pool returns 0, 3 and 0 and leaves five bytes.
class Strings {
 public:
  // Offset of the string within the string area, each distinct text stored once.
  uint32_t Add(const std::string& s) {
    auto it = offsets_.find(s);
    if (it != offsets_.end()) return it->second;
    uint32_t at = uint32_t(bytes_.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    offsets_[s] = at;
    return at;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::map<std::string, uint32_t> offsets_;
  std::vector<uint8_t> bytes_;
};

// The text is ten characters long, so it fits in the buffer with its terminator.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Reads the word as two's complement: 0xffffffff gives "-1".
std::string Signed(uint32_t v) { return std::to_string(int32_t(v)); }

}  // namespace

// Goes over the names twice: first to fill the pool, which settles the total size, then to fetch
// each offset while the records are written. Positions are byte offsets into the result; base is
// added only to values stored as pointers.
std::vector<uint8_t> LayOutTable(const Description& d, uint32_t base, uint32_t image_start,
                                 uint32_t image_size) {
  uint32_t n_segments = 0, n_objects = 0;
  for (const Space& s : d.spaces) {
    n_segments += uint32_t(s.segments.size());
    n_objects += uint32_t(s.objects.size());
  }
  // Each area starts where the one before it ends. The segment records of all spaces form one run,
  // and so do the object records, hence the totals above.
  const uint32_t spaces_at = bt::kHeaderSize;
  const uint32_t segments_at = spaces_at + uint32_t(d.spaces.size()) * bt::kSpaceSize;
  const uint32_t objects_at = segments_at + n_segments * bt::kSegmentSize;
  const uint32_t tasks_at = objects_at + n_objects * bt::kObjectSize;
  const uint32_t libraries_at = tasks_at + uint32_t(d.tasks.size()) * bt::kTaskSize;
  const uint32_t strings_at = libraries_at + uint32_t(d.libraries.size()) * bt::kLibrarySize;

  // Every string's place is known before any record is written.
  Strings strings;
  // These loops must visit every name that string_at is given below. A name missed here would grow
  // the pool after out has its final size, and the closing copy would run past the end.
  for (const Space& s : d.spaces)
    for (const ObjectRecord& r : s.objects)
      if (r.has_name) strings.Add(r.name);
  for (const Task& t : d.tasks) {
    strings.Add(t.name);
    if (t.has_executable) strings.Add(t.executable);
  }
  for (const Library& l : d.libraries) strings.Add(l.name);

  // Zero-filled, so bytes that no store below touches stay zero.
  std::vector<uint8_t> out(strings_at + strings.bytes().size(), 0);
  auto put = [&](uint32_t at, uint32_t v) { pb_be32_store(&out[at], v); };
  auto string_at = [&](const std::string& s) { return base + strings_at + strings.Add(s); };
  // An empty array gets a null pointer instead of the address of whatever area follows.
  auto pointer_or_0 = [&](uint32_t count, uint32_t at) { return count ? base + at : 0; };

  put(bt::kNumAddressSpaces, uint32_t(d.spaces.size()));
  put(bt::kAddressSpaces, pointer_or_0(uint32_t(d.spaces.size()), spaces_at));
  put(bt::kNumTasks, uint32_t(d.tasks.size()));
  put(bt::kTasks, pointer_or_0(uint32_t(d.tasks.size()), tasks_at));
  put(bt::kImageStart, image_start);
  put(bt::kImageSize, image_size);
  // Points at the same task records; they are not stored twice.
  put(bt::kTasksCopy, pointer_or_0(uint32_t(d.tasks.size()), tasks_at));
  put(bt::kPriorityBase, d.priority_base);
  put(bt::kVersion, d.version);
  put(bt::kNumSharedLibraries, uint32_t(d.libraries.size()));
  put(bt::kSharedLibraries, pointer_or_0(uint32_t(d.libraries.size()), libraries_at));

  // Both cursors run on across spaces, and a space's pointers must be taken before its loops
  // advance them. If space 0 has two segments, space 1's pointer is base + segments_at + 2 *
  // kSegmentSize.
  uint32_t segment = segments_at, object = objects_at;
  for (size_t i = 0; i < d.spaces.size(); i++) {
    const Space& s = d.spaces[i];
    uint32_t r = spaces_at + uint32_t(i) * bt::kSpaceSize;
    put(r + bt::kSpaceFlags, s.flags);
    put(r + bt::kSpaceNumSegments, uint32_t(s.segments.size()));
    put(r + bt::kSpaceSegments, pointer_or_0(uint32_t(s.segments.size()), segment));
    put(r + bt::kSpaceObjectTableSize, s.table_size);
    put(r + bt::kSpaceNumObjects, uint32_t(s.objects.size()));
    put(r + bt::kSpaceObjects, pointer_or_0(uint32_t(s.objects.size()), object));
    for (const Segment& g : s.segments) {
      pb_be16_store(&out[segment + bt::kSegmentFlags], g.flags);
      put(segment + bt::kSegmentAttributes, g.attributes);
      put(segment + bt::kSegmentAddress, g.address);
      put(segment + bt::kSegmentLength, g.length);
      put(segment + bt::kSegmentPhysical, g.physical);
      segment += bt::kSegmentSize;
    }
    for (const ObjectRecord& o : s.objects) {
      put(object + bt::kObjectKind, o.kind);
      // A named object stores the pointer to its name here, and its a value is ignored.
      put(object + bt::kObjectArgA, o.has_name ? string_at(o.name) : o.a);
      put(object + bt::kObjectArgB, o.b);
      put(object + bt::kObjectArgC, o.c);
      object += bt::kObjectSize;
    }
  }
  for (size_t i = 0; i < d.tasks.size(); i++) {
    const Task& t = d.tasks[i];
    uint32_t r = tasks_at + uint32_t(i) * bt::kTaskSize;
    put(r + bt::kTaskSpace, t.space);
    put(r + bt::kTaskEntry, t.entry);
    put(r + bt::kTaskStackSegment, t.stack);
    put(r + bt::kTaskPriority, t.priority);
    put(r + bt::kTaskWeight, t.weight);
    put(r + bt::kTaskSliceSeconds, t.slice_seconds);
    put(r + bt::kTaskSliceFraction, t.slice_fraction);
    put(r + bt::kTaskStart, t.start);
    put(r + bt::kTaskName, string_at(t.name));
    // Zero stands for no executable, which the listing shows as "none".
    put(r + bt::kTaskExecutableName, t.has_executable ? string_at(t.executable) : 0);
    put(r + bt::kTaskSecondaryEntry, t.secondary);
    put(r + bt::kTaskMaximumPriority, t.maximum_priority);
    put(r + bt::kTaskMaximumWeight, t.maximum_weight);
    put(r + bt::kTaskArgument, t.argument);
  }
  for (size_t i = 0; i < d.libraries.size(); i++) {
    const Library& l = d.libraries[i];
    uint32_t r = libraries_at + uint32_t(i) * bt::kLibrarySize;
    put(r + bt::kLibraryName, string_at(l.name));
    put(r + bt::kLibraryVersion, l.version);
    put(r + bt::kLibraryPhysical, l.physical);
    put(r + bt::kLibrarySpace, l.space);
    put(r + bt::kLibrarySegment, l.segment);
  }
  std::copy(strings.bytes().begin(), strings.bytes().end(), out.begin() + strings_at);
  return out;
}

// The listing is built in a local string and assigned at the very end, so a failure sets *error
// and leaves *listing as it was. Counts and pointers come from the section itself and are checked
// before they are followed.
bool DecodeTable(const std::vector<uint8_t>& section, uint32_t base, std::string* listing,
                 std::string* error) {
  const uint64_t size = section.size();
  std::string out;
  auto fail = [&](const std::string& what) {
    *error = what;
    return false;
  };
  // Has no bounds check: the offset must lie in the header, once its size is checked, or in a
  // record that array has accepted.
  auto word = [&](uint64_t at) { return pb_be32_load(&section[size_t(at)]); };
  // Where an array of `count` records of `each` bytes at address p lies in the section.
  auto array = [&](uint32_t p, uint64_t count, uint32_t each, const std::string& what,
                   uint64_t* at) {
    // The pointer of an empty array is not looked at, so the null that LayOutTable writes passes.
    if (count == 0) {
      *at = 0;
      return true;
    }
    // The 64-bit sum cannot wrap, even with the largest 32-bit count and record size. With base
    // 0x1000 and size 0x100, two 16-byte records at 0x10f0 give 0xf0 + 0x20 = 0x110 and are
    // refused.
    if (p < base || uint64_t(p - base) + count * each > size)
      return fail(what + " at " + Hex(p) + " (" + std::to_string(count) +
                  " records) does not lie in the section");
    *at = p - base;
    return true;
  };
  auto text = [&](uint32_t p, const std::string& what, std::string* s) {
    // The test against base comes first because the unsigned difference would wrap for a smaller
    // p.
    if (p < base || p - base >= size) return fail(what + " " + Hex(p) + " is outside the section");
    uint64_t at = p - base;
    uint64_t end = at;
    while (end < size && section[size_t(end)]) end++;
    // The scan stopped at the section's end, not at a zero byte, so the string has no terminator.
    if (end == size) return fail(what + " at " + Hex(p) + " does not end in the section");
    *s = "\"" + std::string(section.begin() + long(at), section.begin() + long(end)) + "\"";
    return true;
  };
  // Must precede the first use of word, which reads header fields unchecked.
  if (size < bt::kHeaderSize) return fail("the section is shorter than the table's header");
  const uint32_t n_spaces = word(bt::kNumAddressSpaces), n_tasks = word(bt::kNumTasks),
                 n_libraries = word(bt::kNumSharedLibraries);
  uint64_t spaces_at, tasks_at, libraries_at;
  if (!array(word(bt::kAddressSpaces), n_spaces, bt::kSpaceSize, "the AddressSpace records",
             &spaces_at) ||
      !array(word(bt::kTasks), n_tasks, bt::kTaskSize, "the task records", &tasks_at) ||
      !array(word(bt::kSharedLibraries), n_libraries, bt::kLibrarySize,
             "the shared-library records", &libraries_at))
    return false;
  // The tasks copy is compared and listed as a word but not followed.
  out += "header spaces " + std::to_string(n_spaces) + " tasks " + std::to_string(n_tasks) +
         " libraries " + std::to_string(n_libraries) + " image " + Hex(word(bt::kImageStart)) +
         " " + Hex(word(bt::kImageSize)) + " prioritybase " + Signed(word(bt::kPriorityBase)) +
         " version " + Signed(word(bt::kVersion)) + " spare " + Hex(word(0x18)) + " " +
         Hex(word(0x1C)) + " " + Hex(word(0x20)) + " taskscopy " +
         (word(bt::kTasksCopy) == word(bt::kTasks) ? "same" : Hex(word(bt::kTasksCopy))) + "\n";
  for (uint32_t i = 0; i < n_spaces; i++) {
    uint64_t r = spaces_at + uint64_t(i) * bt::kSpaceSize;
    uint32_t n_segments = word(r + bt::kSpaceNumSegments),
             n_objects = word(r + bt::kSpaceNumObjects);
    out += "space " + std::to_string(i) + " flags " + std::to_string(word(r + bt::kSpaceFlags)) +
           " segments " + std::to_string(n_segments) + " table " +
           std::to_string(word(r + bt::kSpaceObjectTableSize)) + " objects " +
           std::to_string(n_objects) + "\n";
    const std::string who = "space " + std::to_string(i);
    uint64_t segments_at, objects_at;
    if (!array(word(r + bt::kSpaceSegments), n_segments, bt::kSegmentSize,
               who + "'s segment records", &segments_at) ||
        !array(word(r + bt::kSpaceObjects), n_objects, bt::kObjectSize,
               who + "'s object records", &objects_at))
      return false;
    for (uint32_t g = 0; g < n_segments; g++) {
      uint64_t s = segments_at + uint64_t(g) * bt::kSegmentSize;
      char flags[8];
      snprintf(flags, sizeof flags, "0x%04x", pb_be16_load(&section[size_t(s)]));
      out += "segment " + std::to_string(i) + "." + std::to_string(g) + " flags " + flags +
             " attr " + Hex(word(s + bt::kSegmentAttributes)) + " address " +
             Hex(word(s + bt::kSegmentAddress)) + " length " + Hex(word(s + bt::kSegmentLength)) +
             " phys " + Signed(word(s + bt::kSegmentPhysical)) + "\n";
    }
    for (uint32_t o = 0; o < n_objects; o++) {
      uint64_t s = objects_at + uint64_t(o) * bt::kObjectSize;
      uint32_t kind = word(s + bt::kObjectKind);
      std::string a = Hex(word(s + bt::kObjectArgA));
      // For these two kinds argument A points to a name and is listed as quoted text; for other
      // kinds the bare word is shown.
      if (kind == bt::kKindClock || kind == bt::kKindIODevice) {
        if (!text(word(s + bt::kObjectArgA),
                  who + " object " + std::to_string(o + 1) + "'s name", &a))
          return false;
      }
      // Objects are numbered from 1, here and in the error text, while segments count from 0.
      out += "object " + std::to_string(i) + "." + std::to_string(o + 1) + " kind " +
             std::to_string(kind) + " " + a + " " + Hex(word(s + bt::kObjectArgB)) + " " +
             Hex(word(s + bt::kObjectArgC)) + "\n";
    }
  }
  for (uint32_t i = 0; i < n_tasks; i++) {
    uint64_t r = tasks_at + uint64_t(i) * bt::kTaskSize;
    const std::string who = "task " + std::to_string(i);
    std::string name, exec = "none";
    if (!text(word(r + bt::kTaskName), who + "'s name", &name)) return false;
    // A null pointer keeps the unquoted "none", which stays distinct from an executable named
    // "none", since text adds quotes.
    if (word(r + bt::kTaskExecutableName) &&
        !text(word(r + bt::kTaskExecutableName), who + "'s executable name", &exec))
      return false;
    out += who + " space " + std::to_string(word(r + bt::kTaskSpace)) + " entry " +
           Hex(word(r + bt::kTaskEntry)) + " stack " +
           std::to_string(word(r + bt::kTaskStackSegment)) + " priority " +
           std::to_string(word(r + bt::kTaskPriority)) + " weight " +
           std::to_string(word(r + bt::kTaskWeight)) + " slice " +
           std::to_string(word(r + bt::kTaskSliceSeconds)) + "," +
           std::to_string(word(r + bt::kTaskSliceFraction)) + " start " +
           std::to_string(word(r + bt::kTaskStart)) + " name " + name + " exec " + exec +
           " secondary " + Hex(word(r + bt::kTaskSecondaryEntry)) + " maxpriority " +
           std::to_string(word(r + bt::kTaskMaximumPriority)) + " maxweight " +
           std::to_string(word(r + bt::kTaskMaximumWeight)) + " argument " +
           Hex(word(r + bt::kTaskArgument)) + "\n";
  }
  for (uint32_t i = 0; i < n_libraries; i++) {
    uint64_t r = libraries_at + uint64_t(i) * bt::kLibrarySize;
    std::string name;
    if (!text(word(r + bt::kLibraryName), "library " + std::to_string(i) + "'s name", &name))
      return false;
    out += "library " + std::to_string(i) + " " + name + " version " +
           std::to_string(word(r + bt::kLibraryVersion)) + " phys " +
           Signed(word(r + bt::kLibraryPhysical)) + " space " +
           std::to_string(word(r + bt::kLibrarySpace)) + " segment " +
           std::to_string(word(r + bt::kLibrarySegment)) + "\n";
  }
  *listing = out;
  return true;
}

}  // namespace mkimage
