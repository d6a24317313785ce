// The install intent: its text, its steps and its check of the update program.
#include "probe/supervisor/install_intent.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe/lib/pb_os_port.h"
#include "probe/supervisor/firmware_update_port.h"
#include "probe/supervisor/system_image.h"

namespace {

// The size counts the NUL, so a full path has at most 299 characters.
constexpr uint32_t kPathBytes = 300;
constexpr long kIntentMaxBytes = 64 * 1024;

bool ends_with(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  // The length test comes first because text + n - m would point before the text when the tail is
  // longer.
  return n >= m && strcmp(text + n - m, tail) == 0;
}

bool full_path(char* out, const char* root, const char* relative) {
  int n = snprintf(out, kPathBytes, "%s%s", root, relative);
  // snprintf returns the length it wanted: 299 fits with its NUL, 300 was cut short and is
  // refused. Nothing is put between the parts, so root must end in its own slash.
  return n > 0 && n < int(kPathBytes);
}

char* copy(const char* text, size_t n) {
  char* s = static_cast<char*>(pb_port_malloc(n + 1));
  if (!s) return nullptr;
  memcpy(s, text, n);
  s[n] = 0;
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of the text: false when it is not one of ours.
bool parse_line(char* line, install_intent* intent) {
  char* words[4] = {};
  // The words stay in the line, each ended by the NUL that the next round writes over the blank
  // after it. The longest valid line has three words; the fourth slot only detects excess, so a
  // "rename" with a blank inside a name is refused instead of misread.
  int count = 0;
  for (char* p = line; *p && count < 4;) {
    while (*p == ' ' || *p == '\t' || *p == '\r') *p++ = 0;
    if (!*p) break;
    words[count++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r') p++;
  }
  // Blank lines are accepted, and as a carriage return counts as a blank, so are CRLF line ends.
  if (count == 0) return true;
  if (count == 4) return false;
  if (strcmp(words[0], "digest") == 0 && count == 2) {
    if (strcmp(words[1], "none") == 0) {
      intent->has_digest = false;
      return true;
    }
    // The exact length is checked first, so the loop cannot index past the word.
    if (strlen(words[1]) != 2 * kDigestBytes) return false;
    for (uint32_t i = 0; i < kDigestBytes; i++) {
      int hi = hex_value(words[1][2 * i]), lo = hex_value(words[1][2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 0xa7.
      intent->digest[i] = uint8_t(hi << 4 | lo);
    }
    intent->has_digest = true;
    return true;
  }
  if (strcmp(words[0], "rename") == 0 && count == 3)
    return intent_add(intent, words[1], words[2]) == 0;
  if (strcmp(words[0], "delete") == 0 && count == 2)
    return intent_add(intent, words[1], nullptr) == 0;
  // An unknown word fails the line, and intent_read then drops the whole intent, so a damaged text
  // is never carried out in part.
  return false;
}

int sweep_entry(const char* path, const image_file_status* status, void* context) {
  if ((status->mode & kImageModeTypeMask) == kImageModeDirectory) return kWalkGoOn;
  if (!ends_with(path, kTemporarySuffix)) return kWalkGoOn;
  // Only files really removed are counted, which tells intent_boot whether a sync is needed.
  if (fu_unlink(path) == 0) ++*static_cast<uint32_t*>(context);
  return kWalkRescan;
}

}  // namespace

bool intent_name_reserved(const char* relative) {
  return strcmp(relative, kIntentName) == 0 || ends_with(relative, kTemporarySuffix);
}

// Names are compared whole and relative to the root, so a "system.ini" in a subdirectory does not
// match, while the temporary suffix counts at any depth.
bool intent_name_firmware_owned(const char* relative) {
  static const char* const kOwned[] = {"system.ini",     "system.ini.new", "xswitches.ini",
                                       "xswitches.ini.new", kIntentName,   kUpdateProgramName};
  for (const char* name : kOwned)
    if (strcmp(relative, name) == 0) return true;
  return ends_with(relative, kTemporarySuffix);
}

void intent_clear(install_intent* intent) {
  for (uint32_t i = 0; i < intent->count; i++) {
    pb_port_free(intent->steps[i].from);
    pb_port_free(intent->steps[i].to);
  }
  // Zeroing also resets the count and the digest flag, so clearing twice frees nothing twice.
  memset(intent, 0, sizeof *intent);
}

int32_t intent_add(install_intent* intent, const char* from, const char* to) {
  if (intent->count >= kIntentMaxSteps) return -1;
  install_step& s = intent->steps[intent->count];
  s.from = copy(from, strlen(from));
  s.to = to ? copy(to, strlen(to)) : nullptr;
  if (!s.from || (to && !s.to)) {
    pb_port_free(s.from);
    pb_port_free(s.to);
    return -1;
  }
  // The count rises only once the needed copies exist, so a failed add leaves no half-made step
  // for others to see. The intent owns the copies until intent_clear or intent_apply frees them.
  intent->count++;
  return 0;
}

int32_t intent_read(const char* root, install_intent* intent) {
  // This overwrites without freeing: the caller must pass an intent that holds no steps.
  memset(intent, 0, sizeof *intent);
  char path[kPathBytes];
  if (!full_path(path, root, kIntentName)) return -1;
  long size = fu_size(path);
  // 1 means no intent file, apart from -1 for one that exists but cannot be used.
  if (size < 0) return 1;
  if (size > kIntentMaxBytes) return -1;
  char* text = static_cast<char*>(pb_port_malloc(size_t(size) + 1));
  fu_file* f = text ? fu_open(path, "rb") : nullptr;
  size_t got = f ? fu_read(f, text, size_t(size)) : 0;
  if (f) fu_close(f);
  // A short read is refused, since a text cut at a line end would parse well and silently lose
  // steps.
  if (!f || got != size_t(size)) {
    pb_port_free(text);
    return -1;
  }
  text[size] = 0;
  bool ok = true;
  for (char* line = text; ok && line && *line;) {
    char* end = strchr(line, '\n');
    if (end) *end = 0;
    ok = parse_line(line, intent);
    line = end ? end + 1 : nullptr;
  }
  // The text can go now because intent_add made its own copies of the names.
  pb_port_free(text);
  if (!ok) {
    intent_clear(intent);
    return -1;
  }
  return 0;
}

int32_t intent_write(const char* root, const install_intent* intent) {
  char path[kPathBytes], temporary[kPathBytes];
  if (!full_path(path, root, kIntentName) ||
      snprintf(temporary, sizeof temporary, "%s%s", path, kTemporarySuffix) >= int(kPathBytes))
    return -1;
  fu_file* f = fu_open(temporary, "wb");
  if (!f) return -1;
  // Room for two names of 299 characters: 7 for "rename ", 299, a blank, 299, the newline and the
  // NUL make 608 of the 616 bytes.
  char line[kPathBytes * 2 + 16];
  int n = snprintf(line, sizeof line, "digest ");
  if (intent->has_digest) {
    for (uint32_t i = 0; i < kDigestBytes; i++)
      n += snprintf(line + n, sizeof line - size_t(n), "%02x", intent->digest[i]);
  } else {
    n += snprintf(line + n, sizeof line - size_t(n), "none");
  }
  n += snprintf(line + n, sizeof line - size_t(n), "\n");
  bool ok = fu_write(f, line, size_t(n)) == size_t(n);
  for (uint32_t i = 0; ok && i < intent->count; i++) {
    const install_step& s = intent->steps[i];
    n = s.to ? snprintf(line, sizeof line, "rename %s %s\n", s.from, s.to)
             : snprintf(line, sizeof line, "delete %s\n", s.from);
    // A line that did not fit is an error, as a shortened name would point the step at another
    // file.
    ok = n > 0 && n < int(sizeof line) && fu_write(f, line, size_t(n)) == size_t(n);
  }
  // Late write errors appear here or at the close, and both calls run even after a failure so that
  // the stream is closed.
  if (fu_flush(f) != 0) ok = false;
  if (fu_close(f) != 0) ok = false;
  if (!ok) {
    fu_unlink(temporary);
    return -1;
  }
  // The content must be durable before the rename puts it in force, or a cut could leave the
  // intent's name on incomplete text. The second sync makes the rename itself durable.
  fu_sync();
  if (fu_rename(temporary, path) != 0) return -1;
  fu_sync();
  return 0;
}

// Can be repeated after a cut: if a step renamed its file before the power went, the next run
// finds the source missing and passes on. A failed step does not stop the later ones, but the
// intent file then keeps its steps for the next boot.
int32_t intent_apply(const char* root, install_intent* intent) {
  char from[kPathBytes], to[kPathBytes];
  bool ok = true;
  for (uint32_t i = 0; i < intent->count; i++) {
    const install_step& s = intent->steps[i];
    if (!full_path(from, root, s.from)) {
      ok = false;
      continue;
    }
    if (fu_size(from) < 0) continue;  // done before the cut
    if (s.to) {
      if (!full_path(to, root, s.to)) {
        ok = false;
        continue;
      }
      if (fu_rename(from, to) != 0) ok = false;
    } else if (fu_unlink(from) != 0) {
      ok = false;
    }
  }
  if (!ok) return -1;
  // The file changes must be durable before the intent is emptied; otherwise a cut could leave
  // steps undone with no record of them.
  fu_sync();
  for (uint32_t i = 0; i < intent->count; i++) {
    pb_port_free(intent->steps[i].from);
    pb_port_free(intent->steps[i].to);
    intent->steps[i] = {};
  }
  intent->count = 0;
  // With no steps left this writes just the digest line, which intent_check_update_program still
  // needs.
  return intent_write(root, intent);
}

int32_t intent_boot(const char* root) {
  install_intent* intent = static_cast<install_intent*>(pb_port_calloc(1, sizeof(install_intent)));
  if (!intent) return -1;
  int32_t result = 0;
  int32_t read = intent_read(root, intent);
  // A missing, refused or stepless intent leads to the sweep. With steps pending the sweep must
  // not run, as it could delete files they are about to rename.
  if (read == 0 && intent->count > 0) {
    result = intent_apply(root, intent);
  } else {
    // No install was under way: what an interrupted one left before it wrote its intent goes.
    char top[kPathBytes];
    snprintf(top, sizeof top, "%s", root);
    size_t n = strlen(top);
    // The walk gets its root without the final slash, "/a/" becoming "/a", while a lone "/" stays.
    if (n > 1 && top[n - 1] == '/') top[n - 1] = 0;
    uint32_t removed = 0;
    walk_tree(top, sweep_entry, &removed);
    // Durable at once: a cut soon after the boot must not bring them back.
    if (removed) fu_sync();
  }
  intent_clear(intent);
  pb_port_free(intent);
  return result;
}

int32_t intent_file_digest(const char* path, uint8_t digest[kDigestBytes]) {
  fu_file* f = fu_open(path, "rb");
  if (!f) return -1;
  Sha256 h;
  Sha256Start(&h);
  // Hashing in pieces keeps memory use constant: 10000 bytes go in as 4096, 4096 and 1808.
  uint8_t block[4096];
  size_t got;
  while ((got = fu_read(f, block, sizeof block)) > 0) Sha256Add(&h, block, uint32_t(got));
  fu_close(f);
  Sha256Finish(&h, digest);
  return 0;
}

int32_t intent_check_update_program(const char* root) {
  install_intent* intent = static_cast<install_intent*>(pb_port_calloc(1, sizeof(install_intent)));
  if (!intent) return 1;
  char path[kPathBytes];
  uint8_t digest[kDigestBytes];
  // The order matters: the local digest is filled by intent_file_digest before it is compared. A
  // missing intent, a "none" digest or an unreadable program all end as 1, like a mismatch.
  bool ok = intent_read(root, intent) == 0 && intent->has_digest &&
            full_path(path, root, kUpdateProgramName) && intent_file_digest(path, digest) == 0 &&
            DigestsEqual(digest, intent->digest);
  intent_clear(intent);
  pb_port_free(intent);
  return ok ? 0 : 1;
}
