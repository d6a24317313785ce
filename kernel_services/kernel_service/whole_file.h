// Reading a whole file (plain or gzip) into a buffer, and the layout of a system-update run in
// the download region: the argument vector at the region's start, the program after it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reads the whole file open on `descriptor` (it stays open) into buffer, at most buffer_size
// bytes; *length gets the byte count.  Answers 0 when the whole file was read, 1 otherwise with
// the reason in error_text (copied like strncpy; error_text_size 0 suppresses it):
// "Failed to initialize gzip file." (no stream), "Error decoding gzip file." (a damaged or cut
// stream), "Error reading from file." (a short plain read), "Load image too large for the
// buffer." (more data than the buffer holds).  plain_length is the file's size on disk, used
// when no gzip stream can be had.
int ReadWholeFile(int descriptor, uint32_t plain_length, void* buffer, uint32_t buffer_size,
                  char* error_text, uint32_t error_text_size, uint32_t* length = nullptr);

// The words of an argument line, separated by one or more blanks.
uint32_t SplitArguments(const char* line);

// The argument vector of an update run built at `start`: (words + 1) pointers, the words each
// NUL-terminated after them, a null pointer last.  Answers the bytes used, which is at most
// (words + 1) * 4 + the line's length + 1.
uint32_t BuildArgumentVector(uint8_t* start, const char* line, uint32_t* words);

// Where the update program goes: the first 4 KB boundary at or after start + used.
inline uintptr_t UpdateLoadAddress(uintptr_t start, uint32_t used) {
  return (start + used + 0xFFF) & ~static_cast<uintptr_t>(0xFFF);
}

// Reads the update program at path into load .. load + room.  Answers 0 with *count when the
// whole program fits; else a message: "Failed to initialize gzip file.", "Error decoding gzip
// file." (a read error, a damaged stream or a bad check at the end) or "Update program too
// large." (more than room bytes).
const char* ReadUpdateProgram(const char* path, uint8_t* load, uint32_t room, uint32_t* count);
