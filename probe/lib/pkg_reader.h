#pragma once
// The firmware package: one IFF "FORM" of type "PPKG" that carries the new `system.ini`
// ("SINI", with the CRC-32 of its text in the first "CRC " chunk after it), an optional kernel
// image ("PKRN") and any number of files ("PFIL").  A file group, either a plain chunk whose
// data are chunks or a "FORM" of that type, holds "NAME" (the file's path inside the system
// image), "DATA" and "CRC " (CRC-32 of the data); "NAME" comes before "DATA".  Every number is
// big-endian and every CRC is pb_crc32 from PB_CRC32_START.
//
// The walker writes nothing itself: it reports what it finds through the callbacks, so the same
// walk verifies a package or installs it.
#include <stdint.h>

#include "probe/lib/iff.h"
#include "probe/lib/mem_stream.h"

// One file as the walker sees it.
struct pkg_file {
  uint32_t group_id;  // "PKRN" or "PFIL"; 0 when the installer skipped the file
  char* name;
  uint32_t data_length;
  uint32_t stored_crc;
  uint32_t computed_crc;
};

// The callbacks; any may be absent.
struct pkg_ops {
  void (*error)(const char* format, ...);
  void (*info)(const char* format, ...);
  void* (*open_ini)(void);                                  // the INI sink, or none
  void* (*open_file)(const char* name, uint32_t length);    // a file sink, or none
  int32_t (*close_file)(void* sink);
  int32_t (*write)(void* sink, const void* bytes, uint32_t count);  // count or negative
  int32_t (*ini_done)(void);                                // non-zero aborts
  int32_t (*file_done)(pkg_file* file);  // negative aborts, positive counts the file as bad
};

// What a checking tool learns from a walk besides its result.  The caller sets the callbacks
// (either may be null); the walk clears and fills in the rest.
struct pkg_report {
  iff_watch watch;  // where the walk first went wrong, and each chunk it passed over unread
  // Called for each file group that ends without a "CRC " chunk (a null name for an unnamed one).
  void (*no_crc)(pkg_report* report, const char* name);
  bool ini_crc_present;  // the "CRC " chunk after "SINI" was there
  int32_t ini_offset;    // stream offset of the "SINI" data; -1 without one
  int32_t ini_length;
  uint32_t kernels;      // "PKRN" groups met
};

// Installs: the number of bad files (0 when every file was accepted), -9 when the walk was
// aborted, or a negative reader code.  A file whose name pkg_name_is_safe refuses is never
// handed to the callbacks and counts as bad.  A stream that is not a "PPKG"
// FORM gives the error text and 0.
int32_t pkg_read(mem_stream* stream, const pkg_ops* ops, pkg_report* report = nullptr);

// Verifies the whole package without opening any sink or calling any callback other than the
// two text callbacks: "SINI" exactly once with its CRC present and right, every file with a
// safe name, its data and a right CRC.  0 when the package is sound; otherwise the number of
// bad files, -9 after an abort, -4 for a stream that is not a "PPKG" FORM, or a reader code.
int32_t pkg_verify(mem_stream* stream, const pkg_ops* ops, pkg_report* report = nullptr);

// True when a file name may be written into the system image: not empty, relative, made of
// "/"-separated components none of which is empty, "." or "..", and without '\' or control
// characters.  The one rule for every path below the image root.
bool pkg_name_is_safe(const char* name);
