// Fuzz target: sequences of registry operations (opens and imports by several owners, reads,
// sets, resets, releases, listings, restarts) against the registry's invariants.
//
// Each input byte group is one operation.  After every operation: the registry is sorted and
// holds each name once; every value index is unique and inside the region, byte 0 is never
// written; owners and instances name each other both ways; the byte of every owned instance
// is its current value; a listing from the start ends within one name per switch and
// instance, and names only what a read finds.  The switch file lives in memory; a save that
// is stopped before its rename leaves the old file exactly as it was, and every file read back
// at a restart parses into sections whose attributes are "_" or plain owner words with "on"
// or "off".
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_memory.h"
#include "probe/xswitch_manager/xswitch_file_port.h"
#include "probe/xswitch_manager/xswitch_registry.h"

namespace {

// Path to text. An entry appears or changes when a write stream is closed or a rename moves it, so
// a file still being written shows its old text to readers.
std::map<std::string, std::string> files;
// open_memstream keeps the addresses of buffer and size and updates them later, so each record
// lives on the heap, unmoved, until its stream is closed.
struct writing_file {
  std::string path;
  char* buffer = nullptr;
  size_t size = 0;
};
std::map<FILE*, writing_file*> writing;
int last_errno = 0;
bool stop_saves = false;
// Runs on across inputs without a reset; the target compares it before and after each operation.
int stopped_saves = 0;

[[noreturn]] void fail(const char* why) {
  fprintf(stderr, "invariant: %s\n", why);
  abort();
}

}  // namespace

// A mode that starts with 'r' reads a stored text. Any other mode begins a new, empty text that
// replaces the stored one at close.
FILE* xswitch_port_fopen(const char* path, const char* mode) {
  if (mode[0] == 'r') {
    auto it = files.find(path);
    if (it == files.end()) {
      last_errno = ENOENT;
      return nullptr;
    }
    // fmemopen reads the characters in place, so they must outlive this call. The next read open
    // overwrites them, so only one read stream may be open at a time.
    static std::string copy;
    copy = it->second;
    // fmemopen may refuse a size of zero; /dev/null gives the same immediate end of file.
    if (copy.empty()) return fopen("/dev/null", "r");
    return fmemopen(copy.data(), copy.size(), "r");
  }
  auto* w = new writing_file;
  w->path = path;
  FILE* f = open_memstream(&w->buffer, &w->size);
  if (!f) {
    delete w;
    return nullptr;
  }
  writing[f] = w;
  return f;
}

int xswitch_port_fclose(FILE* stream) {
  auto it = writing.find(stream);
  // The close comes before the text is taken, because open_memstream guarantees buffer and size
  // only after a flush or close. Streams opened for reading are not in the writing map and are
  // just closed.
  int r = fclose(stream);
  if (it != writing.end()) {
    files[it->second->path] = std::string(it->second->buffer, it->second->size);
    free(it->second->buffer);
    delete it->second;
    writing.erase(it);
  }
  return r == 0 ? 0 : -1;
}

int xswitch_port_fsync(FILE* stream) { return fflush(stream) == 0 ? 0 : -1; }
int xswitch_port_errno(void) { return last_errno; }

// Replaces the target if it exists. The text is copied out first, since erasing the entry destroys
// it.
int xswitch_port_rename(const char* from, const char* to) {
  auto it = files.find(from);
  if (it == files.end()) return -1;
  std::string text = it->second;
  files.erase(it);
  files[to] = text;
  return 0;
}

int xswitch_port_remove(const char* path) { return files.erase(path) ? 0 : -1; }
void xswitch_port_sync(void) {}

// A nonzero answer stops the save before its rename; the count tells the target that this
// happened.
int xswitch_port_before_replace(const char*) {
  if (!stop_saves) return 0;
  stopped_saves++;
  return 1;
}

namespace {

// Byte 0 is reserved, so indices 1 to 23 can be handed out: at most 23 instances at once.
constexpr uint32_t kRegion = 24;  // small, so that the region fills up
uint8_t region[kRegion + 1];      // one guard byte past the end

const char* const kSwitches[] = {"s.a", "s.b", "t.a", "u.long_switch_name", "a.b.c", "nodot",
                                 "", "x.y", "s.a.b", "..", "s..a", ".s"};
const char* const kOwners[] = {"alpha", "beta", "supervisor", "module_4", "Alpha", nullptr};
constexpr int kOwnerSlots = 6;

// The slots, and the users lists of the registry's instances, point at the owners. A deque keeps
// those addresses valid when more are added at its end; a vector would move them.
struct run {
  std::deque<xswitch_owner> owners;
  xswitch_owner* slot[kOwnerSlots] = {};
};

// The 0xA5 fill lets check_registry notice a write to byte 0 or the guard byte. The stored files
// are left alone, so a restart reads what earlier saves wrote.
void start_registry() {
  memset(region, 0xA5, sizeof region);
  xswitch_registry_init(region, kRegion);
  xswitch_ini_open();
}

// Must run before xswitch_registry_free. Each owner leaves the registry before its list and name
// are freed, because instances still point at it until then.
void release_all(run& r) {
  for (xswitch_owner& o : r.owners) {
    xswitch_release_owner(&o);
    dynamic_array_free(&o.instances);
    global_free(o.name);
  }
  r.owners.clear();
  for (auto& s : r.slot) s = nullptr;
}

// Makes the owner on first use and returns the same one until release_all. With pick 0x83, 131 % 6
// is 5, the null name, so the owner gets a made-up one.
xswitch_owner* owner_in(run& r, uint8_t pick) {
  int k = pick % kOwnerSlots;
  if (!r.slot[k]) {
    r.owners.emplace_back();
    xswitch_owner& o = r.owners.back();
    o.client = uint32_t(r.owners.size());
    const char* name = kOwners[k];
    // Owners get a name only as the manager gives one: a plain word, held by no other owner.
    bool taken = false;
    for (const xswitch_owner& other : r.owners)
      if (&other != &o && other.name && name && strcmp(other.name, name) == 0) taken = true;
    o.name = name && xswitch_owner_name_ok(name) && !taken ? pb_strdup(name) : nullptr;
    if (!o.name) {
      char made[24];
      // The client number is the count of owners so far, so the first made-up name is
      // "module_101", clear of "module_4" in the table, and no two owners of a run share one.
      snprintf(made, sizeof made, "module_%u", o.client + 100);
      o.name = pb_strdup(made);
    }
    dynamic_array_init(&o.instances);
    r.slot[k] = &o;
  }
  return r.slot[k];
}

const xswitch_switch* switch_at(uint32_t i) {
  return static_cast<const xswitch_switch*>(xswitch_registry_switches()->items[i]);
}

void check_registry(run& r) {
  const dynamic_array* all = xswitch_registry_switches();
  std::set<uint32_t> indices;
  for (uint32_t i = 0; i < all->count; i++) {
    const xswitch_switch* s = switch_at(i);
    // Equal names fail too, so this one comparison proves both the order and that each name occurs
    // once.
    if (i > 0 && strcmp(switch_at(i - 1)->name, s->name) >= 0) fail("registry not sorted");
    for (uint32_t k = 0; k < s->instances.count; k++) {
      const auto* inst = static_cast<const xswitch_instance*>(s->instances.items[k]);
      if (inst->owner_switch != s) fail("instance of another switch");
      if (inst->index == 0 || inst->index >= kRegion) fail("index outside the region");
      if (!indices.insert(inst->index).second) fail("index handed out twice");
      // A negative owner_ndx means that no user owns the instance. The cast keeps the comparison
      // signed; unsigned, -1 would look like a huge index and fail.
      if (inst->owner_ndx >= int32_t(inst->users.count)) fail("owner past the users");
      if (inst->owner_ndx >= 0 && region[inst->index] != inst->current)
        fail("owned byte differs from its current value");
      for (uint32_t u = 0; u < inst->users.count; u++) {
        const auto* o = static_cast<const xswitch_owner*>(inst->users.items[u]);
        bool listed = false;
        for (uint32_t m = 0; m < o->instances.count; m++) listed |= o->instances.items[m] == inst;
        if (!listed) fail("user does not list its instance");
      }
    }
  }
  if (region[0] != 0xA5 || region[kRegion] != 0xA5) fail("byte 0 or past the region written");
  // The other direction of the link: the loop above went from instance to user, this one goes from
  // owner to instance.
  for (const xswitch_owner& o : r.owners)
    for (uint32_t m = 0; m < o.instances.count; m++) {
      const auto* inst = static_cast<const xswitch_instance*>(o.instances.items[m]);
      bool user = false;
      for (uint32_t u = 0; u < inst->users.count; u++) user |= inst->users.items[u] == &o;
      if (!user) fail("owner's instance does not list it");
    }
}

void check_listing(bool changed_only, bool collapse) {
  char buffer[XSWITCH_NAME_MAX + 1];
  std::string previous;
  // Two switches with 1 and 3 instances give 1 + 2 + 4 = 7. Steps 0 to 7 are allowed, enough for
  // seven names and the call that reports the end.
  uint32_t bound = 1;
  for (uint32_t i = 0; i < xswitch_registry_switches()->count; i++)
    bound += 1 + switch_at(i)->instances.count;
  for (uint32_t step = 0;; step++) {
    if (step > bound) fail("listing does not end");
    uint32_t r = xswitch_enumerate(previous.empty() ? nullptr : previous.c_str(), buffer,
                                   sizeof buffer, changed_only, collapse);
    if (r != XSWITCH_OK) {
      if (r != XSWITCH_NOT_FOUND || buffer[0]) fail("end of listing without empty text");
      return;
    }
    uint8_t value;
    uint32_t at_default;
    // A mixed value still counts as found; only a name that cannot be looked up is an error.
    if (xswitch_get(buffer, &value, &at_default) == XSWITCH_NOT_FOUND) fail("listed name not found");
    // Copied, because the next call writes into buffer while it still needs the name to continue
    // from.
    previous = buffer;
  }
}

// A missing file is valid, as nothing may have been saved yet. The stream reads the map's text in
// place, so the entry must not change before fclose.
void check_file() {
  auto it = files.find(xswitch_ini_path);
  if (it == files.end()) return;
  ini_file* f = ini_file_create('.', nullptr, nullptr);
  FILE* in = it->second.empty() ? fopen("/dev/null", "r")
                                : fmemopen(it->second.data(), it->second.size(), "r");
  ini_file_parse(f, in, nullptr);
  fclose(in);
  for (int i = 0; i < ini_file_section_count(f); i++) {
    ini_section* s = ini_file_section_at(f, i);
    for (int k = 0;; k++) {
      ini_attribute* a = ini_section_attribute_at(s, k);
      if (!a) break;
      if (strcmp(a->name, "_") != 0 && !xswitch_owner_name_ok(a->name)) fail("attribute not an owner");
      const char* v = ini_attribute_value(a, "");
      if (strcmp(v, "on") != 0 && strcmp(v, "off") != 0) fail("value not on or off");
    }
  }
  ini_file_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  files.clear();
  stop_saves = false;
  start_registry();
  run r;
  // Four bytes make one operation; a shorter tail is ignored.
  for (size_t at = 0; at + 4 <= size; at += 4) {
    uint8_t op = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3];
    const char* name = kSwitches[a % (sizeof kSwitches / sizeof *kSwitches)];
    std::string full;
    // The top bit of b puts an owner's name and a dot before the switch name, creating that owner
    // if needed. The string is declared outside this block because name points into it.
    if (b & 0x80) {
      xswitch_owner* o = owner_in(r, b);
      full = std::string(o->name ? o->name : "unowned") + "." + name;
      name = full.c_str();
    }
    stop_saves = c & 0x40;
    std::string before = files.count(xswitch_ini_path) ? files[xswitch_ini_path] : "<none>";
    int stopped_before = stopped_saves;
    uint8_t value;
    uint32_t index, import, at_default;
    switch (op % 9) {
      case 0:
      case 1:
        // Opens take the plain table name even when a prefixed one was built. The status is
        // ignored, as a full region or a refused name is a normal outcome; check_registry judges
        // the result.
        xswitch_open(kSwitches[a % (sizeof kSwitches / sizeof *kSwitches)], owner_in(r, b),
                     c & 1, (c >> 1) & 3, &index, &import);
        break;
      case 2: {
        uint32_t got = xswitch_get(name, &value, &at_default);
        if (got != XSWITCH_OK && got != XSWITCH_NOT_FOUND && got != XSWITCH_MIXED) fail("get status");
        if (got == XSWITCH_OK && value > 1) fail("get value");
        break;
      }
      case 3:
        xswitch_set(name, c & 1, (c >> 1) & 3);
        break;
      case 4:
        xswitch_reset(name, (c >> 1) & 3);
        break;
      case 5:
        // Runs for one value of c in eight, so that most inputs keep their state long enough to
        // build on it.
        if ((c & 7) == 0) xswitch_reset_all((c >> 3) & 3);
        break;
      case 6:
        xswitch_release_owner(owner_in(r, b));
        break;
      case 7:
        check_listing(c & 1, c & 2);
        break;
      case 8:
        if ((c & 3) == 0) {
          // Owners go first, while the registry they point into still exists. Later operations
          // make new owners, numbered from 1 again.
          release_all(r);
          xswitch_registry_free();
          start_registry();
          check_file();
        }
        break;
    }
    // stop_saves holds for the whole operation, so once one save was stopped no other in it can
    // have replaced the file.
    if (stopped_saves != stopped_before) {
      std::string after = files.count(xswitch_ini_path) ? files[xswitch_ini_path] : "<none>";
      if (after != before) fail("a stopped save changed the file");
    }
    check_registry(r);
  }
  stop_saves = false;
  check_listing(false, true);
  check_file();
  release_all(r);
  xswitch_registry_free();
  return 0;
}
