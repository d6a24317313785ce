// The module manager: system.ini's records and lists, the image scan, the first boot and the
// start of one module after its dependencies.
#include "probe/supervisor/module_mgr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe/lib/pb_error.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/pkg_reader.h"
#include "probe/supervisor/install_intent.h"
#include "probe/supervisor/module_mgr_port.h"

namespace {

constexpr uint32_t kPathBytes = 256;
constexpr int kIniLineBytes = 255;  // the INI reader's line: long lines split alike
constexpr int32_t kResourceNotAvailable = 138, kOperationNotImplemented = 146;
constexpr int kErrnoNoEntry = 2, kErrnoNoMemory = 12;
constexpr uint32_t kLoadAnotherInstance = 2;
// A section flag of ours: the section's name as written is no safe image path.
constexpr uint16_t kSectionRefused = 0x0100;

constexpr err_location kLoopTrap = {"module_mgr.c", __LINE__, "Dependency loop"};

system_image_instance file_system_instance;
system_image_instance alternate_instance;
bool file_system_made, alternate_made;
system_image_instance* current;
PbMutex lock_handle;
uintptr_t loading_word;
volatile uint32_t manager_state;
constexpr uint32_t kStatusTextBytes = 128;
char status_text[kStatusTextBytes];

// Every line the manager prints, kept as its status text (without the line end) as well.
__attribute__((format(__printf__, 1, 2))) void mm_printf(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  pb_printf("%s", line);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (n >= kStatusTextBytes) n = kStatusTextBytes - 1;
  memcpy(status_text, line, n);
  status_text[n] = 0;
}

bool is_config_section(const ini_section* s) {
  if (s->parent) return false;
  const char* n = ini_section_name(s);
  return strcmp(n, "Config") == 0 || strcmp(n, "FirmwareVersion") == 0 ||
         strcmp(n, "FirmwareFlags") == 0;
}

const char* shown_name(const module_record* r) {
  if (r->name) return r->name;
  return r->section ? ini_section_name(r->section) : "UNKNOWN";
}

char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* s = static_cast<char*>(pb_port_malloc(n + 1));
  if (s) memcpy(s, text, n + 1);
  return s;
}

const char* attribute_text(ini_section* s, const char* key) {
  return ini_attribute_value(ini_find_attribute(s, key), nullptr);
}

int compare_names(const void* a, const void* b) {
  const module_record* x = *static_cast<module_record* const*>(a);
  const module_record* y = *static_cast<module_record* const*>(b);
  int c = strcmp(x->name, y->name);
  if (c) return c;
  return x->version > y->version ? -1 : x->version < y->version ? 1 : 0;
}

int compare_startup(const void* a, const void* b) {
  const module_record* x = *static_cast<module_record* const*>(a);
  const module_record* y = *static_cast<module_record* const*>(b);
  if (x->order != y->order) return x->order < y->order ? -1 : 1;
  return x->version > y->version ? -1 : x->version < y->version ? 1 : 0;
}

void sort_list(dynamic_array* list, int (*compare)(const void*, const void*)) {
  if (list->count > 1) qsort(list->items, list->count, sizeof(void*), compare);
}

uint16_t default_order(uint32_t function) {
  switch (function) {
    case kModuleFunctionCore: return 100;
    case kModuleFunctionTargetServer: return 50;
    case kModuleFunctionDaemon: return 75;
    default: return 1000;
  }
}

uint32_t kind_from_path(const char* path) {
  if (strcmp(path, "system.ini") == 0 || strcmp(path, "boot.ini") == 0) return kModuleKindIni;
  if (strcmp(path, "kernel/main.krn") == 0) return kModuleKindKrn;
  return kModuleKindUnknown;
}

// Section names as the file writes them, before the INI reader folds "a//b" into "a/b" and
// drops a leading or trailing "/": each one that is no safe image path marks the section it
// names, which then gets no record.
void refuse_unsafe_sections(system_image_instance* instance) {
  FILE* f = image_open(instance, "system.ini", "r");
  if (!f) return;
  char line[kIniLineBytes];
  while (pb_port_fgets(line, sizeof line, f)) {
    char* text = line;
    while (*text == ' ' || *text == '\t') text++;
    if (text[0] != '[') continue;
    char* close = strchr(text + 1, ']');
    if (!close) continue;
    *close = '\0';
    char* name = text + 1;
    while (*name == ' ' || *name == '\t') name++;
    size_t n = strlen(name);
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) name[--n] = '\0';
    if (!*name || pkg_name_is_safe(name)) continue;
    ini_section* s = ini_file_find_section(instance->ini, name, 0);
    if (s && !is_config_section(s)) {
      mm_printf("WARNING: Module path [%s] is not a safe image path; no module made.\n", name);
      ini_section_set_flags(s, kSectionRefused, kSectionRefused);
    }
  }
  image_close(f);
}

void attach(ini_section* s, module_record* r) {
  module_record* old = static_cast<module_record*>(ini_section_user_data(s));
  ini_section_set_user_data(s, r);
  if (old && old != r) module_record_free(old);
}

// Builds the record of one module section; null when the section gets none.
module_record* parse_section(system_image_instance* instance, ini_section* s) {
  char path[kPathBytes];
  if (ini_section_path(s, path, sizeof path) >= int(sizeof path)) return nullptr;
  if ((s->flags & kSectionRefused) || !pkg_name_is_safe(path)) {
    if (!(s->flags & kSectionRefused))
      mm_printf("WARNING: Module path [%s] is not a safe image path; no module made.\n", path);
    return nullptr;
  }
  uint32_t kind = module_kind_of(attribute_text(s, "type"));
  image_file_status status = {};
  bool missing = false;
  image_port_set_errno(0);
  if (image_stat(instance, path, &status) != 0) {
    if (image_port_errno() != kErrnoNoEntry || kind == kModuleKindUnknown) return nullptr;
    missing = true;
  } else if ((status.mode & kImageModeTypeMask) != kImageModeRegular) {
    return nullptr;
  }
  module_record* r = static_cast<module_record*>(pb_port_calloc(1, sizeof(module_record)));
  if (!r) return nullptr;
  r->section = s;
  r->instance = instance;
  r->kind = kind;
  if (missing) {
    r->flags |= kModuleFileMissing;
  } else {
    r->size = uint32_t(status.size);
  }
  if (ini_attribute_bool(ini_find_attribute(s, "has_xswitches"), 0))
    r->flags |= kModuleHasXswitches;
  bool start = ini_attribute_bool(ini_find_attribute(s, "startup"), 0) != 0;
  if (const char* name = attribute_text(s, "name")) r->name = copy_text(name);
  r->version = module_version_word(attribute_text(s, "version"));
  r->timestamp = module_timestamp(attribute_text(s, "timestamp"));
  uint16_t order = 1000;
  if (kind == kModuleKindApp) {
    r->function = module_function_of(attribute_text(s, "function"));
    if (r->function == kModuleFunctionCore) start = false;  // the core joins the list itself
    order = default_order(r->function);
  } else if (kind == kModuleKindTar) {
    const char* to = attribute_text(s, "topath");
    r->topath = to ? copy_text(to) : path_concat("/tmp/", path);
  }
  r->order = uint16_t(ini_attribute_int(ini_find_attribute(s, "order"), order));
  if (start) r->flags |= kModuleStartAtBoot;
  attach(s, r);
  return r;
}

struct scan_context {
  system_image_instance* instance;
  size_t root_length;
  bool failed;
};

int scan_entry(const char* path, const image_file_status* status, void* context) {
  scan_context* c = static_cast<scan_context*>(context);
  if ((status->mode & kImageModeTypeMask) == kImageModeDirectory) return kWalkGoOn;
  const char* relative = path;
  if (strlen(path) >= c->root_length) relative = path + c->root_length;
  while (*relative == '/') relative++;
  if (!pkg_name_is_safe(relative)) return kWalkGoOn;
  ini_section* s = ini_file_find_section(c->instance->ini, relative, 0);
  if (s && ini_section_user_data(s)) return kWalkGoOn;
  if (!s) {
    s = ini_file_find_section(c->instance->ini, relative, 1);
    if (!s) {
      image_port_set_errno(kErrnoNoMemory);
      c->failed = true;
      return kWalkStop;
    }
    ini_section_set_flags(s, INI_SECTION_NOT_WRITTEN, INI_SECTION_NOT_WRITTEN);
  }
  module_record* r = static_cast<module_record*>(pb_port_calloc(1, sizeof(module_record)));
  if (!r) {
    image_port_set_errno(kErrnoNoMemory);
    c->failed = true;
    return kWalkStop;
  }
  r->section = s;
  r->instance = c->instance;
  r->size = uint32_t(status->size);
  r->kind = kind_from_path(relative);
  if (r->kind == kModuleKindIni) {
    r->order = 0;
    r->state = kModuleReady;
  } else {
    r->order = 1000;
    r->flags = kModuleFoundByScan;
  }
  attach(s, r);
  return kWalkGoOn;
}

void clear_loading(void) {
  uintptr_t seen = loading_word;
  while (seen && !mm_port_compare_and_swap(&loading_word, seen, 0)) seen = loading_word;
}

int32_t wait_started(module_record* r, uint32_t task) {
  int32_t result = 0;
  if (r->kind == kModuleKindApp && r->function == kModuleFunctionTargetServer)
    result = mm_port_wait_target_server(r, task, shown_name(r));
  else if (r->flags & kModuleHasXswitches)
    result = mm_port_wait_xswitches();
  clear_loading();
  return result;
}

int32_t start_app(module_record* r, module_start_out* out) {
  if (r->flags & kModuleFileMissing) return kResourceNotAvailable;
  // This start is the one being loaded from here on.
  uintptr_t seen = loading_word;
  while (!mm_port_compare_and_swap(&loading_word, seen, uintptr_t(r))) seen = loading_word;
  int32_t e = mm_port_prepare_start();
  if (e == 0)
    e = module_mgr_announce(r->name, r->version,
                            r->function == kModuleFunctionTargetServer ? 1 : 0);
  if (e != 0) {
    clear_loading();
    return e;
  }
  uint32_t before = module_mgr_free_pages();
  uint32_t task = 0;
  char path[kPathBytes];
  ini_section_path(r->section, path, sizeof path);
  e = image_load(r->instance, path,
                 r->function == kModuleFunctionProgram ? kLoadAnotherInstance : 0, &task);
  r->pages = int32_t(before - module_mgr_free_pages());
  mm_printf("Module %s used %d pages\n", shown_name(r), int(r->pages));
  if (e != 0) {
    clear_loading();
    return e;
  }
  if (r->function == kModuleFunctionProgram)
    r->state = kModuleReady;
  else if (r->function != kModuleFunctionNone)
    r->state = kModuleRunning;
  if (out) {
    out->task = task;
    out->pages = r->pages;
  } else {
    dynamic_array_insert(&r->instance->tasks, reinterpret_cast<void*>(uintptr_t(task)), -1);
  }
  wait_started(r, task);
  return e;
}

int32_t start_tar(module_record* r) {
  char path[kPathBytes], full[kPathBytes];
  ini_section_path(r->section, path, sizeof path);
  if (image_path(r->instance, full, sizeof full, path) != 0) return 1;
  return kOperationNotImplemented;
}

void load_depends(module_record* r) {
  char** words = ini_attribute_split(ini_find_attribute(r->section, "depends"), " \t\r\n");
  if (!words) {
    if (r->state < kModuleReady) r->state = kModuleReady;
    return;
  }
  r->state = kModuleLoadingDepends;
  for (char** w = words; *w; w++) {
    if (strcmp(*w, "%ramdisk%") == 0) continue;
    module_record* d = module_mgr_find(r->instance, *w);
    if (!d) {
      mm_printf("ERROR: Failed to load %s: not found\n", *w);
      continue;
    }
    module_mgr_start(d, nullptr);
  }
  pb_port_free(words);
  r->state = kModuleReady;
}

int32_t start_kind(module_record* r, module_start_out* out) {
  r->state = kModuleStarting;
  if (out) out->record = r;
  int32_t e;
  switch (r->kind) {
    case kModuleKindApp: e = start_app(r, out); break;
    case kModuleKindTar: e = start_tar(r); break;
    case kModuleKindPbscript: e = kOperationNotImplemented; break;
    default: e = 1; break;
  }
  if (e != 0) {
    r->state = kModuleFailed;
    return e;
  }
  if (r->state == kModuleStarting) r->state = kModuleReady;
  return 0;
}

system_image_instance* make_instance(system_image_instance* instance, bool* made,
                                     uint32_t method, const char* host_path) {
  if (*made) return instance;
  if (image_instance_init(instance, method, host_path) != 0) return nullptr;
  *made = true;
  return instance;
}

void free_lists(system_image_instance* instance) {
  dynamic_array_free(&instance->names);
  dynamic_array_free(&instance->startup);
  instance->core = nullptr;
}

void forget(system_image_instance* instance, bool* made) {
  if (!*made) return;
  free_lists(instance);
  dynamic_array_free(&instance->tasks);
  image_instance_release(instance);
  *made = false;
}

}  // namespace

uint32_t module_version_word(const char* text) {
  if (!text) return 0;
  uint32_t parts[4] = {};
  const char* p = text;
  const char* after = nullptr;
  for (int i = 0; i < 4 && isdigit(static_cast<unsigned char>(*p)); i++) {
    uint32_t n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) n = n * 10 + uint32_t(*p++ - '0');
    parts[i] = n;
    after = p;
    if (*p != '.') break;
    p++;
  }
  uint32_t letter = 0;
  if (after && *after && *after != '.') {
    switch (*after) {
      case 'D': letter = 1; break;
      case 'A': letter = 2; break;
      case 'B': letter = 3; break;
      case 'R': letter = 4; break;
      case 'P': letter = 5; break;
      default: break;
    }
  }
  return letter << 28 | (parts[0] & 0xF) << 24 | (parts[1] & 0xFF) << 16 |
         (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF);
}

namespace {
// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool take_digits(const char*& p, int count, int* out) {
  int n = 0;
  for (int i = 0; i < count; i++) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    n = n * 10 + (p[i] - '0');
  }
  p += count;
  *out = n;
  return true;
}
}  // namespace

int32_t module_timestamp(const char* text) {
  if (!text) return 0;
  const char* p = text;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!take_digits(p, 4, &year) || !take_digits(p, 2, &month) || !take_digits(p, 2, &day))
    return 0;
  if (*p == '.') {
    p++;
    if (take_digits(p, 2, &hour) && take_digits(p, 2, &minute)) take_digits(p, 2, &second);
  }
  // The board keeps its calendar in universal time; out-of-range fields carry over as mktime
  // carries them (month 13 is January of the next year, day 0 the last of the month before).
  int64_t months = int64_t(month) - 1;
  int64_t y = year + (months >= 0 ? months / 12 : (months - 11) / 12);
  int64_t m = months - (y - year) * 12 + 1;
  int64_t seconds = (days_from_civil(y, m, 1) + day - 1) * 86400 + int64_t(hour) * 3600 +
                    int64_t(minute) * 60 + second;
  if (seconds < INT32_MIN || seconds > INT32_MAX || seconds == -1) return 0;
  return int32_t(seconds);
}

uint32_t module_kind_of(const char* type) {
  if (!type) return kModuleKindUnknown;
  static const struct {
    const char* text;
    uint32_t kind;
  } kinds[] = {{"app", kModuleKindApp}, {"bin", kModuleKindBin},  {"ini", kModuleKindIni},
               {"krn", kModuleKindKrn}, {"pbscript", kModuleKindPbscript},
               {"tar", kModuleKindTar}, {"zip", kModuleKindBin}};
  for (const auto& k : kinds)
    if (strcasecmp(type, k.text) == 0) return k.kind;
  return kModuleKindUnknown;
}

uint32_t module_function_of(const char* text) {
  if (!text) return kModuleFunctionNone;
  static const char* const names[] = {"Core", "TargetServer", "Daemon", "Program"};
  for (uint32_t i = 0; i < 4; i++)
    if (strcmp(text, names[i]) == 0) return i + 1;
  return kModuleFunctionNone;
}

void module_record_free(module_record* record) {
  if (!record) return;
  pb_port_free(record->name);
  if (record->kind == kModuleKindTar) pb_port_free(record->topath);
  pb_port_free(record);
}

void module_mgr_section_freed(ini_section* section, void* record) {
  (void)section;
  module_record_free(static_cast<module_record*>(record));
}

void module_mgr_lock(void) {
  if (!lock_handle) PbMutexCreate(&lock_handle);
  PbMutexGet(lock_handle);
}

void module_mgr_unlock(void) { PbMutexPut(lock_handle); }

int32_t module_mgr_read_ini(system_image_instance* instance) {
  image_port_set_errno(0);
  FILE* f = image_open(instance, "system.ini", "r");
  if (!f) {
    char full[kPathBytes] = "system.ini";
    image_path(instance, full, sizeof full, "system.ini");
    int err = image_port_errno();
    if (err == kErrnoNoEntry)
      mm_printf("System config file %s does not exist.\n", full);
    else
      mm_printf("Failed to open system config %s: %d\n", full, err);
    return 1;
  }
  module_mgr_lock();
  free_lists(instance);
  ini_file_parse(instance->ini, f, nullptr);
  image_close(f);
  refuse_unsafe_sections(instance);
  ini_section* config = ini_file_find_section(instance->ini, "Config", 0);
  ini_section* core_section = nullptr;
  instance->delayload = 0;
  if (config) {
    if (const char* core = attribute_text(config, "core"))
      core_section = ini_file_find_section(instance->ini, core, 0);
    instance->delayload = int32_t(ini_attribute_int(ini_find_attribute(config, "delayload"), 0));
  }
  if (ini_section* v = ini_file_find_section(instance->ini, "FirmwareVersion", 0)) {
    instance->firmware_name = attribute_text(v, "name");
    instance->firmware_timestamp = module_timestamp(attribute_text(v, "timestamp"));
  }
  int count = ini_file_section_count(instance->ini);
  for (int i = 0; i < count; i++) {
    ini_section* s = ini_file_section_at(instance->ini, i);
    if (!s || is_config_section(s)) continue;
    // Sections below [Config] and the like are modules like any other.
    module_record* r = parse_section(instance, s);
    if (!r) continue;
    if (s == core_section) instance->core = r;
    if (r->name) dynamic_array_insert(&instance->names, r, -1);
    if (r->flags & kModuleStartAtBoot) dynamic_array_insert(&instance->startup, r, -1);
  }
  if (instance->core) {
    instance->core->flags |= kModuleStartAtBoot;
    dynamic_array_insert(&instance->startup, instance->core, -1);
  } else {
    mm_printf("WARNING: No core defined or found!\n");
  }
  sort_list(&instance->names, compare_names);
  sort_list(&instance->startup, compare_startup);
  instance->loaded = 1;
  module_mgr_unlock();
  return 0;
}

int32_t module_mgr_scan_image(system_image_instance* instance) {
  char root[kPathBytes];
  if (image_path(instance, root, sizeof root, "") != 0) return -1;
  scan_context c = {instance, strlen(root), false};
  int walked = walk_tree(root, scan_entry, &c);
  return c.failed || walked != 0 ? -1 : 0;
}

int32_t module_mgr_boot(uint32_t method, const char* host_path) {
  module_mgr_lock();
  manager_state = kManagerBooting;
  system_image_instance* fs =
      make_instance(&file_system_instance, &file_system_made, kImageMethodFileSystem, nullptr);
  if (!fs) {
    module_mgr_unlock();
    return 1;
  }
  // An install cut short is finished (or its temporaries swept) before system.ini is read, so
  // the boot sees either the old files or the new ones.
  if (intent_boot && intent_boot(fs->root) != 0)
    mm_printf("WARNING: The pending install could not be completed.\n");
  if (module_mgr_read_ini(fs) != 0) mm_printf("No system.ini loaded!\n");
  if (module_mgr_scan_image(fs) != 0) mm_printf("Filesystem traversal failed!\n");
  current = fs;
  if (method != kImageMethodFileSystem) {
    system_image_instance* alt =
        make_instance(&alternate_instance, &alternate_made, method, host_path);
    if (alt && module_mgr_read_ini(alt) == 0) current = alt;
  }
  module_mgr_unlock();
  return 0;
}

int32_t module_mgr_first_boot(void) {
  system_image_instance* instance = current;
  if (!instance) return 1;
  module_mgr_lock();
  for (int32_t i = 0; i < instance->delayload; i++) mm_port_sleep_second();
  for (uint32_t i = 0; i < instance->startup.count; i++) {
    module_record* r = static_cast<module_record*>(instance->startup.items[i]);
    if (!r) {
      mm_printf("ERROR starting up %s\n", "UNKNOWN");
      continue;
    }
    if (module_mgr_start(r, nullptr) != 0) mm_printf("ERROR starting up %s\n", shown_name(r));
  }
  module_mgr_announce(nullptr, 0, 0);
  module_mgr_unlock();
  mm_printf("Finished booting, %d free pages\n", int(module_mgr_free_pages()));
  if (manager_state == kManagerBooting) manager_state = kManagerBooted;
  return 0;
}

system_image_instance* module_mgr_current(void) { return current; }

system_image_instance* module_mgr_instance(int32_t method) {
  if (method == -1) return current;
  if (method == int32_t(kImageMethodFileSystem)) return file_system_made ? &file_system_instance : nullptr;
  if (method == 2 || method == 3) {
    if (!alternate_made) {
      if (!make_instance(&alternate_instance, &alternate_made, uint32_t(method), nullptr))
        return nullptr;
      module_mgr_read_ini(&alternate_instance);
    }
    return alternate_instance.method == uint32_t(method) ? &alternate_instance : nullptr;
  }
  return nullptr;
}

module_record* module_mgr_find(system_image_instance* instance, const char* text) {
  if (!instance || !text) return nullptr;
  // The name list is sorted by name and then version, higher first: the first match wins.
  for (uint32_t i = 0; i < instance->names.count; i++) {
    module_record* r = static_cast<module_record*>(instance->names.items[i]);
    if (strcmp(r->name, text) == 0) return r;
  }
  if (!instance->ini) return nullptr;
  ini_section* s = ini_file_find_section(instance->ini, text, 0);
  return s ? static_cast<module_record*>(ini_section_user_data(s)) : nullptr;
}

int32_t module_mgr_start(module_record* record, module_start_out* out) {
  if (!record) return 1;
  switch (record->state) {
    case kModuleNotStarted:
      load_depends(record);
      return start_kind(record, out);
    case kModuleReady:
      return start_kind(record, out);
    case kModuleLoadingDepends:
    case kModuleStarting:
      dtrap(&kLoopTrap);
      mm_printf("ERROR: Dependency loop while loading %s\n", shown_name(record));
      return 1;
    case kModuleRunning:
      return 1;
    case kModuleFailed:
      mm_printf("ERROR Loading %s\n", shown_name(record));
      return 1;
    default:
      mm_printf("ERROR with %s\n", shown_name(record));
      return 1;
  }
}

int32_t module_mgr_run_program(system_image_instance* instance, const char* name,
                               uint32_t* task_out) {
  module_record* r = module_mgr_find(instance, name);
  if (!r || r->kind != kModuleKindApp || r->function != kModuleFunctionProgram) return 1;
  module_start_out out = {};
  int32_t e = module_mgr_start(r, &out);
  if (e != 0) return e;
  if (task_out)
    *task_out = out.task;
  else
    mm_port_close_task(out.task);
  return 0;
}

module_record* module_mgr_loading(void) { return reinterpret_cast<module_record*>(loading_word); }

void module_mgr_notify(module_record* record) {
  if (record && mm_port_compare_and_swap(&loading_word, uintptr_t(record), 0))
    mm_port_release_started();
}

uint32_t module_mgr_free_pages(void) {
  uint32_t pages = 0;
  return mm_port_free_pages(&pages) == 0 ? pages : 0;
}

int32_t module_mgr_announce(const char* name, uint32_t version, uint32_t target_server) {
  return mm_port_announce(name, version, target_server);
}

void module_mgr_shell_list(void) {
  module_mgr_lock();
  system_image_instance* instance = current;
  pb_printf("Program modules:\n");
  for (uint32_t i = 0; instance && i < instance->names.count; i++) {
    const module_record* r = static_cast<module_record*>(instance->names.items[i]);
    // The name list holds every version: each name once, its highest first.
    if (i > 0 && strcmp(r->name, static_cast<module_record*>(instance->names.items[i - 1])->name) == 0)
      continue;
    if (r->kind == kModuleKindApp && r->function == kModuleFunctionProgram)
      pb_printf("  %s\n", r->name);
  }
  module_mgr_unlock();
}

int32_t module_mgr_shell_run(int argc, char** argv, int32_t* status) {
  if (argc < 1 || !argv || !argv[0]) return -1;
  module_mgr_lock();
  module_record* r = module_mgr_find(current, argv[0]);
  if (!r || r->kind != kModuleKindApp || r->function != kModuleFunctionProgram) {
    module_mgr_unlock();
    return -1;
  }
  const char* asname = attribute_text(r->section, "asname");
  int32_t result = 0;
  if (mm_port_register_arguments)
    result = mm_port_register_arguments(asname ? asname : argv[0], uint32_t(argc), argv);
  if (result == 0) result = module_mgr_run_program(current, argv[0], nullptr);
  module_mgr_unlock();
  if (status) *status = result;
  return 0;
}

uint32_t module_mgr_state(void) { return manager_state; }

void module_mgr_set_state(uint32_t state) { manager_state = state; }

const char* module_mgr_status_text(void) { return status_text; }

void module_mgr_reset(void) {
  manager_state = kManagerNotBooted;
  status_text[0] = 0;
  forget(&file_system_instance, &file_system_made);
  forget(&alternate_instance, &alternate_made);
  current = nullptr;
  loading_word = 0;
}
