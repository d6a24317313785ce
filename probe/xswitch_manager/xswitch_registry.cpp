#include "probe/xswitch_manager/xswitch_registry.h"

#include <string.h>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/xswitch_manager/xswitch_file_port.h"

const char* xswitch_ini_path = "//f/sys/xswitches.ini";

namespace {

constexpr const char kUnowned[] = "unowned";
constexpr const char kSource[] = "xswitch_manager.c";

dynamic_array registry;    // xswitch_switch pointers, sorted by name in byte order
uint8_t* region_base;      // the manager's writable mapping of XSwitchRegion
uint32_t region_size;
uint32_t next_index = 1;   // byte 0 is never handed out
ini_file* persisted;       // the switch file in memory

// The enumeration cursor: one for every client.
int cursor_switch = -1;
int cursor_instance = -1;

int switch_key_cmp(const void* key, const void* item) {
  return strcmp(static_cast<const char*>(key), static_cast<const xswitch_switch*>(item)->name);
}

int dots_in(const char* name) {
  int n = 0;
  for (const char* p = name; *p; p++) n += *p == '.';
  return n;
}

// The switch part of a name: the text after the first dot of a name with two dots, else the
// name itself.
const char* switch_part(const char* name) {
  return dots_in(name) == 2 ? strchr(name, '.') + 1 : name;
}

bool is_instance_name(const char* name) { return switch_part(name) != name; }

xswitch_switch* switch_at(uint32_t i) { return static_cast<xswitch_switch*>(registry.items[i]); }

xswitch_instance* instance_at(const xswitch_switch* s, uint32_t i) {
  return static_cast<xswitch_instance*>(s->instances.items[i]);
}

bool has_users(const xswitch_instance* inst) { return inst->users.count > 0; }

const char* owner_name_of(const xswitch_instance* inst) {
  if (inst->owner_ndx < 0) return kUnowned;
  const xswitch_owner* o = static_cast<const xswitch_owner*>(inst->users.items[inst->owner_ndx]);
  return o->name ? o->name : kUnowned;
}

xswitch_switch* find_switch(const char* switch_name) {
  return static_cast<xswitch_switch*>(dynamic_array_find(&registry, switch_name, switch_key_cmp));
}

void write_byte(xswitch_instance* inst) {
  if (region_base && inst->index < region_size) region_base[inst->index] = inst->current;
}

// The instance of `s` that the full name addresses: the first one with users whose owner
// name equals the text before the name's first dot.
xswitch_instance* find_instance(xswitch_switch* s, const char* full_name, int* at = nullptr) {
  static const err_location no_dot = {kSource, 274, "Assertion failed: firstdot"};
  const char* dot = strchr(full_name, '.');
  if (!dot) {
    dtrap(&no_dot);
    return nullptr;
  }
  size_t owner_length = size_t(dot - full_name);
  for (uint32_t i = 0; i < s->instances.count; i++) {
    xswitch_instance* inst = instance_at(s, i);
    if (!has_users(inst)) continue;
    const char* owner = owner_name_of(inst);
    if (strlen(owner) == owner_length && memcmp(owner, full_name, owner_length) == 0) {
      if (at) *at = int(i);
      return inst;
    }
  }
  return nullptr;
}

// The switch a name addresses and, for an instance name, its instance; false when either is
// unknown or the switch has no instance yet.
bool resolve(const char* name, xswitch_switch** s, xswitch_instance** inst) {
  *inst = nullptr;
  if (!name) return false;
  *s = find_switch(switch_part(name));
  if (!*s || (*s)->instances.count == 0) return false;
  if (!is_instance_name(name)) return true;
  *inst = find_instance(*s, name);
  return *inst != nullptr;
}

int index_of(const dynamic_array* a, const void* item) {
  for (uint32_t i = 0; i < a->count; i++)
    if (a->items[i] == item) return int(i);
  return -1;
}

// The switch named `name`, made at its sorted place when there is none; null without memory.
xswitch_switch* find_or_make_switch(const char* name) {
  xswitch_switch* s = find_switch(name);
  if (s) return s;
  size_t length = strlen(name);
  s = static_cast<xswitch_switch*>(global_alloc(sizeof(xswitch_switch) + length + 1));
  if (!s) return nullptr;
  dynamic_array_init(&s->instances);
  s->wide = 0;
  s->flags = 0;
  memcpy(s->name, name, length + 1);
  int at = dynamic_array_insertion_point(&registry, name, switch_key_cmp);
  if (dynamic_array_insert(&registry, s, at) < 0) {
    global_free(s);
    return nullptr;
  }
  return s;
}

// An instance of `s` without users to reuse, else a new one with the next byte; null when the
// region is full or memory is out.
xswitch_instance* free_or_new_instance(xswitch_switch* s) {
  for (uint32_t i = 0; i < s->instances.count; i++)
    if (!has_users(instance_at(s, i))) return instance_at(s, i);
  if (next_index >= region_size) return nullptr;
  xswitch_instance* inst = static_cast<xswitch_instance*>(global_alloc(sizeof(xswitch_instance)));
  if (!inst) return nullptr;
  inst->owner_switch = s;
  inst->requested = 0;
  inst->current = 0;
  inst->index = next_index;
  inst->owner_ndx = -1;
  dynamic_array_init(&inst->users);
  if (dynamic_array_insert(&s->instances, inst, -1) < 0) {
    global_free(inst);
    return nullptr;
  }
  next_index++;
  return inst;
}

uint32_t instances_with_users(const xswitch_switch* s) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < s->instances.count; i++) n += has_users(instance_at(s, i));
  return n;
}

// What the instances with users of a switch hold.
struct switch_summary {
  bool any_set, any_clear, any_changed, any_placeholder;
  uint32_t with_users;
};

switch_summary summarise(const xswitch_switch* s) {
  switch_summary r{};
  for (uint32_t i = 0; i < s->instances.count; i++) {
    const xswitch_instance* inst = instance_at(s, i);
    if (!has_users(inst)) continue;
    r.with_users++;
    if (inst->current) r.any_set = true; else r.any_clear = true;
    if (inst->current != inst->requested) r.any_changed = true;
    if (inst->owner_ndx < 0) r.any_placeholder = true;
  }
  return r;
}

void reset_switch(xswitch_switch* s) {
  for (uint32_t i = 0; i < s->instances.count; i++) {
    xswitch_instance* inst = instance_at(s, i);
    inst->current = inst->requested;
    write_byte(inst);
  }
  s->flags &= ~XSWITCH_WIDE_IN_FORCE;
}

// ---- the switch file ----

// Splits a name into owner and switch part: one dot gives no owner, two dots an owner of 1 to
// 126 characters.
bool ini_split(const char* name, char (&owner)[XSWITCH_NAME_MAX], const char** switch_name) {
  owner[0] = 0;
  int dots = dots_in(name);
  if (dots == 1) {
    *switch_name = name;
    return true;
  }
  if (dots != 2) return false;
  const char* dot = strchr(name, '.');
  size_t n = size_t(dot - name);
  if (n < 1 || n > XSWITCH_NAME_MAX - 1) return false;
  memcpy(owner, name, n);
  owner[n] = 0;
  *switch_name = dot + 1;
  return true;
}

void ini_lookup(const char* full_name, uint8_t* value) {
  char owner[XSWITCH_NAME_MAX];
  const char* switch_name;
  if (!persisted || !ini_split(full_name, owner, &switch_name)) return;
  ini_section* section = ini_file_find_section(persisted, switch_name, 0);
  if (!section) return;
  int v = ini_attribute_bool(ini_find_attribute(section, "_"), *value);
  if (owner[0]) v = ini_attribute_bool(ini_find_attribute(section, owner), v);
  *value = uint8_t(v ? 1 : 0);
}

// The switch file in memory: section paths split at '.', the default assignment characters.
ini_file* make_ini() { return ini_file_create('.', nullptr, nullptr); }

void remove_all_attributes(ini_section* section) {
  while (ini_attribute* a = ini_section_attribute_at(section, -1)) ini_attribute_remove(a);
}

void ini_store(const char* name, uint8_t value) {
  char owner[XSWITCH_NAME_MAX];
  const char* switch_name;
  if (!persisted || !ini_split(name, owner, &switch_name)) return;
  ini_section* section = ini_file_find_section(persisted, switch_name, 1);
  if (!section) return;
  const char* text = value ? "on" : "off";
  if (owner[0]) {
    ini_set_attribute(section, owner, text);
  } else {
    remove_all_attributes(section);
    ini_set_attribute(section, "_", text);
  }
  xswitch_ini_save();
}

void ini_remove(const char* name) {
  char owner[XSWITCH_NAME_MAX];
  const char* switch_name;
  if (!persisted || !ini_split(name, owner, &switch_name)) return;
  ini_section* section = ini_file_find_section(persisted, switch_name, 0);
  if (section) {
    if (owner[0]) {
      if (ini_attribute* a = ini_find_attribute(section, owner)) ini_attribute_remove(a);
    } else {
      remove_all_attributes(section);
    }
  }
  xswitch_ini_save();
}

void ini_clear() {
  if (persisted) {
    ini_file_free(persisted);
    persisted = make_ini();
  }
  xswitch_port_remove(xswitch_ini_path);
}

// A section that holds no attribute of its own and only stands above others ("[sysmon]" above
// "[sysmon.poll_10Hz]") adds nothing to the file: its header is left out.
void hide_bare_parents(dynamic_array* sections) {
  for (uint32_t i = 0; i < sections->count; i++) {
    ini_section* s = static_cast<ini_section*>(sections->items[i]);
    bool bare = s->attributes.count == 0 && s->subsections.count > 0;
    ini_section_set_flags(s, bare ? INI_SECTION_NOT_WRITTEN : 0, INI_SECTION_NOT_WRITTEN);
    hide_bare_parents(&s->subsections);
  }
}

}  // namespace

void xswitch_registry_init(uint8_t* base, uint32_t size) {
  dynamic_array_init(&registry);
  region_base = base;
  region_size = size;
  next_index = 1;
  cursor_switch = cursor_instance = -1;
}

void xswitch_registry_free(void) {
  for (uint32_t i = 0; i < registry.count; i++) {
    xswitch_switch* s = switch_at(i);
    for (uint32_t k = 0; k < s->instances.count; k++) {
      xswitch_instance* inst = instance_at(s, k);
      dynamic_array_free(&inst->users);
      global_free(inst);
    }
    dynamic_array_free(&s->instances);
    global_free(s);
  }
  dynamic_array_free(&registry);
  if (persisted) ini_file_free(persisted);
  persisted = nullptr;
  xswitch_registry_init(nullptr, 0);
}

const dynamic_array* xswitch_registry_switches(void) { return &registry; }
uint32_t xswitch_region_size(void) { return region_size; }
ini_file* xswitch_ini(void) { return persisted; }

bool xswitch_owner_name_ok(const char* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char* p = name; *p; p++, n++) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  // As long as the identity channel's name (its 128-byte buffer less the NUL); no full name
  // it forms fits, so such an owner's opens are refused by their length.
  return n <= XSWITCH_NAME_MAX;
}

uint32_t xswitch_open(const char* name, xswitch_owner* owner, uint8_t requested, uint32_t flags,
                      uint32_t* value_index, uint32_t* import_status) {
  static const err_location owned = {kSource, 362, "Assertion failed: inst->owner_ndx == -1"};
  if (import_status) *import_status = 0;
  if (!name || !*name || !owner) return XSWITCH_BAD_NAME;
  // A name of any other shape would be read back as something else: "a.b.c" as owner "a"'s
  // instance of "b.c".
  if (dots_in(name) != 1) return XSWITCH_BAD_NAME;
  const char* owner_name = owner->name ? owner->name : kUnowned;
  if (strlen(owner_name) + strlen(name) + 1 > XSWITCH_NAME_MAX) return XSWITCH_BAD_NAME;

  xswitch_switch* s = find_or_make_switch(name);
  if (!s) return XSWITCH_NO_ROOM;
  if (flags & XSWITCH_OPEN_TAG) s->flags |= XSWITCH_TAGGED;

  bool import = flags & XSWITCH_OPEN_IMPORT;
  xswitch_instance* inst = nullptr;
  for (uint32_t i = 0; i < s->instances.count && !inst; i++) {
    xswitch_instance* candidate = instance_at(s, i);
    if (has_users(candidate) && (import || candidate->owner_ndx < 0)) inst = candidate;
  }
  if (inst && instances_with_users(s) > 1) {
    if (s->flags & XSWITCH_TAGGED)
      dtrap_printf(kSource, 413, "XSwitch %s has multiple instances AND importers", name);
    else
      pb_printf("WARNING: XSwitch import of %s will bind to undefined master.\n", name);
  }

  uint32_t status = 0;
  bool wide_applied = false;
  bool made = false;
  if (!inst) {
    inst = free_or_new_instance(s);
    if (!inst) return XSWITCH_NO_ROOM;
    made = true;
    if (inst->owner_ndx != -1) dtrap(&owned);
  }
  // Bind first, so that a failure leaves the instance as it was.
  if (dynamic_array_insert(&owner->instances, inst, -1) < 0) return XSWITCH_NO_ROOM;
  int place = dynamic_array_insert(&inst->users, owner, -1);
  if (place < 0) {
    dynamic_array_remove(&owner->instances, -1);
    return XSWITCH_NO_ROOM;
  }
  if (made) {
    if (s->flags & XSWITCH_WIDE_IN_FORCE) {
      inst->current = s->wide;
      write_byte(inst);
      wide_applied = true;
    } else if (import) {
      if (region_base && inst->index < region_size) region_base[inst->index] = 0;
      status = XSWITCH_IMPORT_PLACEHOLDER;
    }
  }
  if (!import) {
    inst->owner_ndx = place;
    inst->requested = requested;
    if (!wide_applied) {
      inst->current = requested;
      char full[XSWITCH_NAME_MAX + 1];
      xswitch_full_name(inst, full, sizeof full);
      ini_lookup(full, &inst->current);
    }
    write_byte(inst);
  }
  if (value_index) *value_index = inst->index;
  if (import_status) *import_status = status;
  return XSWITCH_OK;
}

uint32_t xswitch_get(const char* name, uint8_t* value, uint32_t* at_default) {
  xswitch_switch* s;
  xswitch_instance* inst;
  if (!resolve(name, &s, &inst)) return XSWITCH_NOT_FOUND;
  uint8_t v;
  uint32_t d;
  if (inst) {
    v = inst->current;
    d = inst->current == inst->requested;
  } else {
    switch_summary sum = summarise(s);
    if (sum.any_set && sum.any_clear) return XSWITCH_MIXED;
    v = sum.any_set;
    d = !sum.any_changed;
  }
  if (value) *value = v;
  if (at_default) *at_default = d;
  return XSWITCH_OK;
}

uint32_t xswitch_set(const char* name, uint8_t value, uint32_t flags) {
  xswitch_switch* s;
  xswitch_instance* inst;
  if (!resolve(name, &s, &inst)) return XSWITCH_NOT_FOUND;
  if (!(flags & XSWITCH_NOT_NOW)) {
    if (inst) {
      inst->current = value;
      write_byte(inst);
    } else {
      for (uint32_t i = 0; i < s->instances.count; i++) {
        instance_at(s, i)->current = value;
        write_byte(instance_at(s, i));
      }
      s->wide = value;
      s->flags |= XSWITCH_WIDE_IN_FORCE;
    }
  }
  if (!(flags & XSWITCH_NO_FILE)) ini_store(name, value);
  return XSWITCH_OK;
}

uint32_t xswitch_reset(const char* name, uint32_t flags) {
  xswitch_switch* s;
  xswitch_instance* inst;
  if (!resolve(name, &s, &inst)) return XSWITCH_NOT_FOUND;
  if (!(flags & XSWITCH_NOT_NOW)) {
    if (inst) {
      inst->current = inst->requested;
      write_byte(inst);
    } else {
      reset_switch(s);
    }
  }
  if (!(flags & XSWITCH_NO_FILE)) ini_remove(name);
  return XSWITCH_OK;
}

uint32_t xswitch_reset_all(uint32_t flags) {
  if (!(flags & XSWITCH_NO_FILE)) ini_clear();
  if (!(flags & XSWITCH_NOT_NOW))
    for (uint32_t i = 0; i < registry.count; i++) reset_switch(switch_at(i));
  return XSWITCH_OK;
}

void xswitch_release_owner(xswitch_owner* owner) {
  static const err_location missing = {kSource, 465, "Assertion failed: userndx >= 0"};
  if (!owner) return;
  while (owner->instances.count > 0) {
    xswitch_instance* inst =
        static_cast<xswitch_instance*>(owner->instances.items[owner->instances.count - 1]);
    int userndx = index_of(&inst->users, owner);
    if (userndx < 0) {
      dtrap(&missing);
    } else {
      dynamic_array_remove(&inst->users, userndx);
      if (userndx < inst->owner_ndx)
        inst->owner_ndx--;
      else if (userndx == inst->owner_ndx)
        inst->owner_ndx = -1;
    }
    dynamic_array_remove(&owner->instances, -1);
  }
}

void xswitch_full_name(const xswitch_instance* instance, char* buffer, size_t length) {
  if (!buffer || length == 0) return;
  buffer[0] = 0;
  if (length < 2 || !instance) return;
  const char* parts[] = {owner_name_of(instance), ".", instance->owner_switch->name};
  size_t at = 0;
  for (const char* part : parts)
    for (const char* p = part; *p && at + 1 < length; p++) buffer[at++] = *p;
  buffer[at] = 0;
}

namespace {

// The cursor's moves.  A position is (switch, instance), instance -1 at switch level.
struct position {
  int sw;
  int inst;
};

position next_switch(int sw) { return {sw + 1, -1}; }

// The next instance with users of the same switch after `inst`, else the next switch.
position advance(int sw, int inst) {
  const xswitch_switch* s = switch_at(uint32_t(sw));
  for (uint32_t i = uint32_t(inst + 1); i < s->instances.count; i++)
    if (has_users(instance_at(s, i))) return {sw, int(i)};
  return next_switch(sw);
}

// The place after `previous` found by its name alone.
position place_by_name(const char* previous) {
  int sw = dynamic_array_find_index(&registry, switch_part(previous), switch_key_cmp);
  if (sw < 0) return {int(registry.count), -1};
  if (!is_instance_name(previous)) return next_switch(sw);
  int inst = -1;
  if (!find_instance(switch_at(uint32_t(sw)), previous, &inst)) return next_switch(sw);
  return advance(sw, inst);
}

position start_after(const char* previous) {
  if (!previous || !*previous) return {0, -1};
  if (cursor_switch < 0 || cursor_switch >= int(registry.count)) return place_by_name(previous);
  bool instance_name = is_instance_name(previous);
  const xswitch_switch* s = switch_at(uint32_t(cursor_switch));
  if (instance_name && cursor_instance >= 0) {
    char full[XSWITCH_NAME_MAX + 1];
    xswitch_full_name(instance_at(s, uint32_t(cursor_instance)), full, sizeof full);
    if (strcmp(full, previous) == 0) return advance(cursor_switch, cursor_instance);
    return place_by_name(previous);
  }
  if (!instance_name && cursor_instance < 0) {
    if (strcmp(s->name, previous) == 0) return next_switch(cursor_switch);
    return place_by_name(previous);
  }
  return next_switch(cursor_switch);
}

bool expand(const xswitch_switch* s, bool changed_only, bool collapse_single_owners) {
  switch_summary sum = summarise(s);
  if (sum.with_users == 0 || (sum.any_set && sum.any_clear)) return true;
  if (collapse_single_owners && (sum.with_users != 1 || sum.any_placeholder)) return true;
  return changed_only && !sum.any_changed;
}

void copy_cut(char* buffer, size_t length, const char* text) {
  if (!buffer || length == 0) return;
  size_t n = strlen(text);
  if (n > length - 1) n = length - 1;
  memcpy(buffer, text, n);
  buffer[n] = 0;
}

}  // namespace

uint32_t xswitch_enumerate(const char* previous, char* buffer, size_t length, bool changed_only,
                           bool collapse_single_owners) {
  position at = start_after(previous);
  while (at.sw < int(registry.count)) {
    const xswitch_switch* s = switch_at(uint32_t(at.sw));
    if (at.inst < 0) {
      if (!expand(s, changed_only, collapse_single_owners)) {
        cursor_switch = at.sw;
        cursor_instance = -1;
        copy_cut(buffer, length, s->name);
        return XSWITCH_OK;
      }
      at = advance(at.sw, -1);
      continue;
    }
    const xswitch_instance* inst = instance_at(s, uint32_t(at.inst));
    if (!changed_only || inst->current != inst->requested) {
      cursor_switch = at.sw;
      cursor_instance = at.inst;
      char full[XSWITCH_NAME_MAX + 1];
      xswitch_full_name(inst, full, sizeof full);
      copy_cut(buffer, length, full);
      return XSWITCH_OK;
    }
    at = advance(at.sw, at.inst);
  }
  cursor_switch = cursor_instance = -1;
  copy_cut(buffer, length, "");
  return XSWITCH_NOT_FOUND;
}

uint32_t xswitch_ini_open(void) {
  if (persisted) ini_file_free(persisted);
  persisted = make_ini();
  if (!persisted) return XSWITCH_INI_FAILED;
  return xswitch_ini_load();
}

uint32_t xswitch_ini_load(void) {
  if (!persisted) return XSWITCH_INI_FAILED;
  FILE* f = xswitch_port_fopen(xswitch_ini_path, "r");
  if (!f) return xswitch_port_errno() == 2 ? XSWITCH_OK : XSWITCH_INI_FAILED;
  ini_file_parse(persisted, f, nullptr);
  xswitch_port_fclose(f);
  return XSWITCH_OK;
}

uint32_t xswitch_ini_save(void) {
  if (!persisted) return XSWITCH_INI_FAILED;
  // The old file stays whole until the new one is complete and kept: a stop in between loses
  // nothing that was persisted before.
  char temporary[160];
  size_t n = strlen(xswitch_ini_path);
  if (n + sizeof ".new" > sizeof temporary) return XSWITCH_INI_FAILED;
  memcpy(temporary, xswitch_ini_path, n);
  memcpy(temporary + n, ".new", sizeof ".new");
  FILE* f = xswitch_port_fopen(temporary, "w");
  if (!f) return XSWITCH_INI_FAILED;
  hide_bare_parents(&persisted->sections);
  bool written = ini_file_write(persisted, f) == 0;
  written = xswitch_port_fsync(f) == 0 && written;
  written = xswitch_port_fclose(f) == 0 && written;
  if (!written) {
    xswitch_port_remove(temporary);
    return XSWITCH_INI_FAILED;
  }
  xswitch_port_sync();
  if (xswitch_port_before_replace(temporary) != 0) return XSWITCH_INI_FAILED;
  if (xswitch_port_rename(temporary, xswitch_ini_path) != 0) {
    xswitch_port_remove(temporary);
    return XSWITCH_INI_FAILED;
  }
  xswitch_port_sync();
  return XSWITCH_OK;
}
