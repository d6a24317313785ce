#pragma once
// The install intent, "install.intent" at the root of the flash system image: a text file the
// firmware alone writes.  While an install replaces files it lists the renames and deletions
// that make the new files the ones in force, so that a boot after a power cut finishes them
// before system.ini is read; at all times it keeps the SHA-256 of the system_update.bin the last
// install left, which is what the update program must match before it may run.
//
//   digest <64 hex digits>|none
//   rename <temporary> <final>        (paths relative to the image root)
//   delete <path>
//
// It is replaced whole: written under the temporaries' suffix, flushed, renamed over.
#include <stdint.h>

#include "oslib/digest/sha256.h"

constexpr char kIntentName[] = "install.intent";
constexpr char kTemporarySuffix[] = ".upd~";
constexpr char kUpdateProgramName[] = "system_update.bin";
constexpr uint32_t kIntentMaxSteps = 256;

struct install_step {
  char* from;  // rename: the temporary; delete: the path
  char* to;    // rename: the final name; delete: null
};

struct install_intent {
  bool has_digest;
  uint8_t digest[kDigestBytes];
  uint32_t count;
  install_step steps[kIntentMaxSteps];
};

// True for names a package may not carry: the intent and anything under the temporaries'
// suffix (the firmware's own files).
bool intent_name_reserved(const char* relative);
// A name the firmware owns beside the intent: never obsolete, never a module.
bool intent_name_firmware_owned(const char* relative);

// Reads the intent below root (ending in its separator): 0, 1 when there is none, -1 when it
// cannot be read or parsed.  The steps are heap strings: intent_clear frees them.
int32_t intent_read(const char* root, install_intent* intent);
void intent_clear(install_intent* intent);
// Adds a step (copies the names): 0, or -1 when full or out of memory.
int32_t intent_add(install_intent* intent, const char* from, const char* to);
// Writes the intent whole and flushes it: 0 or -1.
int32_t intent_write(const char* root, const install_intent* intent);
// Carries the steps out (a rename whose temporary is gone was done before; a deletion of a
// file that is gone likewise), then writes the intent back with the digest alone: 0 or -1.
int32_t intent_apply(const char* root, install_intent* intent);

// At boot, before system.ini is read: a pending intent is completed, else stray temporaries
// are removed.  0, or -1 when a pending intent could not be completed.
// Bound weakly where the module manager is built without it (its host tests).
int32_t intent_boot(const char* root) __attribute__((weak));

// The SHA-256 of a file: 0, or -1 when it cannot be read.
int32_t intent_file_digest(const char* path, uint8_t digest[kDigestBytes]);
// 0 when root's system_update.bin has the digest the intent keeps; 1 otherwise (no intent, no
// digest, no file, another file).
// Bound weakly so that the monitor's host tests build without it.
int32_t intent_check_update_program(const char* root) __attribute__((weak));
