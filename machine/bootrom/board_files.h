// Opening the board directory's files.  Every one of them is an input the user keeps (a flash
// image, an EEPROM, the boot pages, the secret): none may hang the board, and none may be
// something other than a file whose bytes the board can own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace machine::board_files {

// Opens path with flags (O_RDONLY or O_RDWR, O_CREAT allowed) without waiting on it: a FIFO
// with no writer or a terminal would otherwise block the open for good.  Anything but a
// regular file is refused ("PATH: not a regular file (WHAT)").  -1 with errno ENOENT and no
// error when the file is absent and O_CREAT was not given.  The descriptor is blocking again
// and close-on-exec.
int open_regular(const std::string& path, int flags, const char* what, std::string* error);

// The first up to max bytes of a regular file; *got is 0 for an absent file.  False with the
// reason for one that cannot be read or is not a regular file.
bool read_regular(const std::string& path, const char* what, uint8_t* buffer, size_t max,
                  size_t* got, std::string* error);

// True when path is absent or a regular file; otherwise false with the reason.
bool regular_or_absent(const std::string& path, const char* what, std::string* error);

// Gives a file its size with its blocks reserved, so that a full disk is a refusal now rather
// than a SIGBUS on the first store into a hole of a mapping of it.
bool reserve(int fd, const std::string& path, off_t size, const char* what, std::string* error);

}  // namespace machine::board_files
