// The firmware update: the package is checked whole (its CRC-32, then every chunk, name and
// CRC) before anything is written; changed files are written under the temporaries' suffix;
// the install intent then names the renames (system.ini last) and the obsolete files, and is
// carried out.  A failure before the intent removes the temporaries and leaves the image as
// it was; a power cut after it is finished by the next boot.
#include "probe/supervisor/firmware_update.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pkg_reader.h"
#include "probe/supervisor/firmware_update_port.h"
#include "probe/supervisor/install_intent.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/system_image.h"

namespace {

constexpr uint32_t kTextBytes = 4096, kBlockBytes = 4096, kPathBytes = 300;
constexpr int32_t kResultCrc = 27, kResultFailed = 1;
constexpr int kErrnoBadHandle = 9, kErrnoNoMemory = 12, kErrnoInvalid = 22;
constexpr char kRoot[] = "//f/sys/";
constexpr char kIniName[] = "system.ini";

struct file_sink {
  fu_file* existing;   // comparing: the file in force
  fu_file* temporary;  // writing: its replacement
  bool writing;
  bool ini;
  bool program;        // system_update.bin: its bytes are hashed for the intent
  char name[kPathBytes];
  uint32_t length;
  uint32_t position;   // bytes of the new content taken so far
};

}  // namespace

struct update_record {
  mem_stream* stream;
  uint32_t expected_crc;
  uint32_t semaphore;
  bool started;
  volatile bool installing;
  char text[kTextBytes];
  volatile uint32_t length;
  uint32_t read_at;
  int32_t size;
  int32_t equal_bytes;
  volatile uint32_t progress;
  volatile int32_t result;
  uint32_t compared, written;
  ini_file* ini;
  file_sink ini_sink;
  file_sink file;
  bool file_open;
  install_intent* intent;  // the renames made so far, then the deletions
  Sha256 program_hash;
  bool program_in_package;
};

namespace {

update_record record;

bool full_path(char* out, const char* relative) {
  int n = snprintf(out, kPathBytes, "%s%s", kRoot, relative);
  return n > 0 && n < int(kPathBytes);
}

bool temporary_path(char* out, const char* relative) {
  int n = snprintf(out, kPathBytes, "%s%s%s", kRoot, relative, kTemporarySuffix);
  return n > 0 && n < int(kPathBytes);
}

void vtext(const char* format, va_list args) {
  uint32_t at = record.length;
  if (at >= kTextBytes - 1) return;
  int n = vsnprintf(record.text + at, kTextBytes - at, format, args);
  if (n < 0) return;
  uint32_t added = uint32_t(n) < kTextBytes - 1 - at ? uint32_t(n) : kTextBytes - 1 - at;
  record.length = at + added;
}

void text_callback(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtext(format, args);
  va_end(args);
}

void update_progress_now() {
  int64_t done = int64_t(mem_stream_tell(record.stream)) - record.equal_bytes;
  int64_t total = int64_t(record.size) - record.equal_bytes;
  if (total > 0 && done >= 0) record.progress = uint32_t(done * 10000 / total);
}

// ---- the sinks ------------------------------------------------------------------------------

int32_t start_writing(file_sink* s) {
  char path[kPathBytes];
  if (!temporary_path(path, s->name)) return -1;
  // A file of a directory the image does not have yet: the directory is made first.
  if (make_parent_dirs(path) != 0) return -1;
  s->temporary = fu_open(path, s->ini ? "w+" : "wb");
  if (!s->temporary) return -1;
  s->writing = true;
  if (s->existing) {
    // The equal bytes so far go into the replacement as well.
    uint8_t block[kBlockBytes];
    uint32_t left = s->position;
    if (fu_seek(s->existing, 0) != 0) return -1;
    while (left > 0) {
      uint32_t n = left < sizeof block ? left : uint32_t(sizeof block);
      if (fu_read(s->existing, block, n) != n || fu_write(s->temporary, block, n) != n) return -1;
      left -= n;
    }
    fu_close(s->existing);
    s->existing = nullptr;
  }
  return intent_add(record.intent, path + strlen(kRoot), s->name) == 0 ? 0 : -1;
}

int32_t write_data(file_sink* s, const uint8_t* data, uint32_t count) {
  if (fu_write(s->temporary, data, count) != count) {
    update_printf("ERROR: Short write to file %s; errno=%d\n", s->name, fu_errno());
    return -1;
  }
  if (!s->ini) record.written += count;
  s->position += count;
  return 0;
}

int32_t sink_write(void* sink, const void* bytes, uint32_t count) {
  file_sink* s = static_cast<file_sink*>(sink);
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  if (s->program) Sha256Add(&record.program_hash, data, count);
  uint32_t done = 0;
  while (!s->writing && done < count) {
    uint8_t block[kBlockBytes];
    uint32_t want = count - done < sizeof block ? count - done : uint32_t(sizeof block);
    uint32_t got = uint32_t(fu_read(s->existing, block, want));
    uint32_t same = 0;
    while (same < got && block[same] == data[done + same]) same++;
    s->position += same;
    done += same;
    if (!s->ini) {
      record.compared += same;
      record.equal_bytes += int32_t(same);
    }
    if (same < want && start_writing(s) != 0) return -1;  // a difference, or the file ended
  }
  if (done < count && write_data(s, data + done, count - done) != 0) return -1;
  update_progress_now();
  return int32_t(count);
}

// Opens a sink on a file of the image: comparing against the file in force when it may be
// equal, else writing its replacement at once.
file_sink* open_sink(file_sink* s, const char* name, uint32_t length, bool ini) {
  memset(s, 0, sizeof *s);
  snprintf(s->name, sizeof s->name, "%s", name);
  s->ini = ini;
  s->length = length;
  char path[kPathBytes];
  if (!full_path(path, name)) return nullptr;
  long size = fu_size(path);
  if ((ini || fu_compare_switch()) && size >= 0 && (ini || size <= long(length))) {
    s->existing = fu_open(path, "rb");
    if (s->existing) return s;
  }
  return start_writing(s) == 0 ? s : nullptr;
}

// Ends a sink: the replacement flushed and closed; a comparison that took every byte of a file
// just as long leaves the file in force.
int32_t close_sink(file_sink* s) {
  int32_t e = 0;
  if (!s->writing) {
    char path[kPathBytes];
    long size = full_path(path, s->name) ? fu_size(path) : -1;
    if (size != long(s->position) && start_writing(s) != 0) e = -1;
  }
  if (s->existing) fu_close(s->existing);
  s->existing = nullptr;
  if (s->temporary) {
    if (fu_flush(s->temporary) != 0 || fu_truncate(s->temporary, long(s->position)) != 0) e = -1;
    if (fu_close(s->temporary) != 0) e = -1;
    s->temporary = nullptr;
  }
  return e;
}

void* open_ini() {
  record.ini_sink.length = 0;
  return open_sink(&record.ini_sink, kIniName, 0, true);
}

void* open_file(const char* name, uint32_t length) {
  if (record.file_open) {
    fu_set_errno(kErrnoNoMemory);
    return nullptr;
  }
  // The intent and the temporaries are the firmware's: no package writes them.
  if (intent_name_reserved(name)) {
    update_printf("ERROR: File %s has a name the firmware keeps for itself.\n", name);
    fu_set_errno(kErrnoInvalid);
    return nullptr;
  }
  // A file the package carries is never obsolete, whether system.ini lists it or not.
  install_intent* intent = record.intent;
  for (uint32_t i = 0; i < intent->count; i++) {
    install_step& step = intent->steps[i];
    if (!step.to && strcmp(step.from, name) == 0) {
      pb_port_free(step.from);
      step = intent->steps[--intent->count];
      intent->steps[intent->count] = {};
      break;
    }
  }
  record.compared = record.written = 0;
  file_sink* s = open_sink(&record.file, name, length, false);
  if (!s) return nullptr;
  s->program = strcmp(name, kUpdateProgramName) == 0;
  if (s->program) {
    Sha256Start(&record.program_hash);
    record.program_in_package = true;
  }
  record.file_open = true;
  return s;
}

int32_t close_file(void* sink) {
  if (!sink || !record.file_open) {
    fu_set_errno(kErrnoBadHandle);
    return -1;
  }
  record.file_open = false;
  return close_sink(static_cast<file_sink*>(sink));
}

// ---- what the new system.ini says ------------------------------------------------------------

bool list_has(ini_section* s, const char* key, const char* word) {
  char** words = ini_attribute_split(ini_find_attribute(s, key), " \t\r\n");
  bool found = false;
  for (char** w = words; w && *w && !found; w++) found = strcmp(*w, word) == 0;
  pb_port_free(words);
  return found;
}

bool hardware_supported() {
  ini_section* flags = ini_file_find_section(record.ini, "FirmwareFlags", 0);
  auto flag = [&](const char* key) {
    return flags && ini_attribute_bool(ini_find_attribute(flags, key), 0) != 0;
  };
  int32_t serial = fu_serial();
  bool needs_fix = (serial >= 15000 && serial < 15300) || (serial >= 15500 && serial < 25000) ||
                   serial >= 25200;
  if (needs_fix && !flag("FlashUnlockFix")) {
    update_printf("This probe requires a newer firmware. (Flash Update)\n");
    return false;
  }
  if (!fu_hardware_switch()) return true;
  const char* board = fu_board_fpga();
  bool ok = false;
  if (board) {
    ok = flags && ini_find_attribute(flags, "fpga_support") ? list_has(flags, "fpga_support", board)
                                                            : strcmp(board, "K7LM") == 0;
    const char* pod = fu_pod_fpga();
    if (ok && pod && !flag("shell_image")) {
      char pair[64];
      snprintf(pair, sizeof pair, "%s/%s", board, pod);
      ok = flags && list_has(flags, "pod_support", pair);
    }
  }
  if (!ok) update_printf("This firmware does not support the current hardware.\n");
  return ok;
}

struct obsolete_context {
  size_t root_length;
  bool failed;
};

// A file of the image stays when the new system.ini has a section of its name or the firmware
// or the module manager owns it; the others are deleted once the new files are in force.
int obsolete_entry(const char* path, const image_file_status* status, void* context) {
  auto* c = static_cast<obsolete_context*>(context);
  if ((status->mode & kImageModeTypeMask) == kImageModeDirectory) return kWalkGoOn;
  const char* relative = strlen(path) >= c->root_length ? path + c->root_length : path;
  while (*relative == '/') relative++;
  if (intent_name_firmware_owned(relative) || strcmp(relative, "boot.ini") == 0 ||
      strcmp(relative, "kernel/main.krn") == 0 ||
      ini_file_find_section(record.ini, relative, 0))
    return kWalkGoOn;
  if (intent_add(record.intent, relative, nullptr) != 0) {
    c->failed = true;
    return kWalkStop;
  }
  return kWalkGoOn;
}

int32_t ini_done() {
  // The text is complete: a comparison that took all of it decides whether it changed.
  if (close_sink(&record.ini_sink) != 0) return 1;
  char path[kPathBytes];
  bool changed = record.ini_sink.writing;
  if (changed ? !temporary_path(path, kIniName) : !full_path(path, kIniName)) return 1;
  FILE* stream = image_port_open(path, "r");
  if (!stream) {
    update_printf("Failed to open temporary system.ini file; errno=%d\n", fu_errno());
    return 1;
  }
  ini_file_parse(record.ini, stream, nullptr);
  image_port_close(stream);
  if (!hardware_supported()) return 1;
  obsolete_context c = {strlen(kRoot) - 1, false};
  char top[kPathBytes];
  snprintf(top, sizeof top, "%.*s", int(strlen(kRoot) - 1), kRoot);
  int walked = walk_tree(top, obsolete_entry, &c);
  return c.failed || walked != 0 ? 1 : 0;
}

int32_t file_done(pkg_file* file) {
  char path[kPathBytes];
  bool replaced = record.written > 0 || record.file.writing;
  bool ok = replaced ? temporary_path(path, file->name) : full_path(path, file->name);
  if (!ok || fu_size(path) != long(file->data_length)) {
    update_printf("Error extracting %s.\n", file->name);
    return 1;
  }
  if (record.written > 0 && record.compared > 0)
    update_printf("File %s updated (compared %d, wrote %d).\n", file->name, int(record.compared),
                  int(record.written));
  else if (record.written > 0 || replaced)
    update_printf("File %s extracted (wrote %d).\n", file->name, int(record.written));
  else
    update_printf("File %s verified (compared %d).\n", file->name, int(record.compared));
  return 0;
}

const pkg_ops kInstallOps = {text_callback, text_callback, open_ini, open_file, close_file,
                             sink_write,    ini_done,      file_done};
// The check reports what is wrong; what is sound the install itself reports.
const pkg_ops kVerifyOps = {text_callback, nullptr,       nullptr, nullptr,
                            nullptr,       nullptr,       nullptr, nullptr};

bool package_crc_matches() {
  uint8_t block[kBlockBytes];
  uint32_t crc = PB_CRC32_START;
  mem_stream_seek(record.stream, 0, MEM_SEEK_SET);
  size_t n;
  while ((n = mem_stream_read(record.stream, block, 1, sizeof block)) > 0)
    crc = pb_crc32(crc, block, int32_t(n));
  mem_stream_seek(record.stream, 0, MEM_SEEK_SET);
  if (crc == record.expected_crc) return true;
  update_printf("CRC Mismatch; %08x != %08x\n", unsigned(crc), unsigned(record.expected_crc));
  return false;
}

// Removes every replacement written so far (nothing of them is in force yet).
void discard_temporaries() {
  if (record.file_open) close_sink(&record.file);
  record.file_open = false;
  close_sink(&record.ini_sink);
  char path[kPathBytes];
  for (uint32_t i = 0; i < record.intent->count; i++)
    if (record.intent->steps[i].to && full_path(path, record.intent->steps[i].from))
      fu_unlink(path);
}

// The intent with the renames of the files, system.ini's last, then the deletions.
bool put_in_force() {
  install_intent* intent = record.intent;
  install_intent* ordered = static_cast<install_intent*>(pb_port_calloc(1, sizeof(install_intent)));
  if (!ordered) return false;
  bool ok = true;
  char path[kPathBytes];
  if (record.program_in_package) {
    ordered->has_digest = true;
    Sha256Finish(&record.program_hash, ordered->digest);
  } else if (full_path(path, kUpdateProgramName) && fu_size(path) >= 0) {
    ordered->has_digest = intent_file_digest(path, ordered->digest) == 0;
  }
  for (int pass = 0; pass < 3 && ok; pass++)
    for (uint32_t i = 0; i < intent->count && ok; i++) {
      const install_step& s = intent->steps[i];
      bool is_ini = s.to && strcmp(s.to, kIniName) == 0;
      bool wanted = pass == 0 ? s.to && !is_ini : pass == 1 ? is_ini : !s.to;
      if (wanted) ok = intent_add(ordered, s.from, s.to) == 0;
    }
  ok = ok && intent_write(kRoot, ordered) == 0 && intent_apply(kRoot, ordered) == 0;
  intent_clear(ordered);
  pb_port_free(ordered);
  return ok;
}

void install() {
  record.ini = ini_file_create('/', nullptr, nullptr);
  record.intent = static_cast<install_intent*>(pb_port_calloc(1, sizeof(install_intent)));
  if (!record.ini || !record.intent) {
    update_printf("Failed to create INI file; errno=%d\n", kErrnoNoMemory);
    record.result = kResultFailed;
    return;
  }
  mem_stream_seek(record.stream, 0, MEM_SEEK_SET);
  int32_t read = pkg_read(record.stream, &kInstallOps);
  if (read != 0) {
    update_printf("Failed to extract package\n");
    record.result = kResultFailed;
    discard_temporaries();
    return;
  }
  if (!put_in_force()) {
    update_printf("Failed to update local system.ini; errno=%d\n", fu_errno());
    record.result = kResultFailed;
  }
}

}  // namespace

void update_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtext(format, args);
  va_end(args);
}

update_record* update_start(mem_stream* package, uint32_t expected_crc) {
  if (record.installing) return nullptr;
  if (record.semaphore) fu_semaphore_close(record.semaphore);
  memset(&record, 0, sizeof record);
  record.stream = package;
  record.expected_crc = expected_crc;
  mem_stream_seek(package, 0, MEM_SEEK_END);
  record.size = mem_stream_tell(package);
  mem_stream_seek(package, 0, MEM_SEEK_SET);
  record.semaphore = fu_semaphore_create();
  if (!record.semaphore) return nullptr;
  record.started = true;
  record.installing = true;
  fu_request_run();
  return &record;
}

void update_run(void) {
  if (!record.started || !record.installing) return;
  uint32_t state = module_mgr_state();
  module_mgr_set_state(kManagerUpdating);
  if (fu_test_hold) fu_test_hold();
  if (!package_crc_matches()) {
    record.result = kResultCrc;
  } else if (pkg_verify(record.stream, &kVerifyOps) != 0) {
    // Nothing is written unless the whole package is sound.
    update_printf("Failed to extract package\n");
    record.result = kResultFailed;
  } else {
    install();
  }
  if (record.ini) ini_file_free(record.ini);
  record.ini = nullptr;
  if (record.intent) {
    intent_clear(record.intent);
    pb_port_free(record.intent);
    record.intent = nullptr;
  }
  if (record.result == 0) record.progress = 10000;
  update_printf("Finished updating firmware.\n");
  fu_sync();
  module_mgr_set_state(state);
  record.installing = false;
  fu_semaphore_release(record.semaphore);
}

void update_finish(void) {
  if (record.installing) return;
  fu_semaphore_close(record.semaphore);
  memset(&record, 0, sizeof record);
}

bool update_installing(void) { return record.installing; }
int32_t update_result(void) { return record.result; }
uint32_t update_progress(void) { return record.progress; }
uint32_t update_semaphore(void) { return record.semaphore; }

uint32_t update_read_output(char* out, uint32_t size) {
  if (!size || !out) return 0;
  uint32_t end = record.length;
  uint32_t n = end > record.read_at ? end - record.read_at : 0;
  if (n > size - 1) n = size - 1;
  memcpy(out, record.text + record.read_at, n);
  out[n] = 0;
  record.read_at += n;
  return n + 1;
}
