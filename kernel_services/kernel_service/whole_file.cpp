#include "kernel_services/kernel_service/whole_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "libc/gzip_stream.h"
#if FIRMWARE_KERNEL
#include "kernel_services/kernel_service/borrowed_descriptor.h"
#endif

namespace {

void SetErrorText(char* text, uint32_t size, const char* message) {
  if (size) strncpy(text, message, size);
}

// Reads from a gzip stream until the room is full or the stream ends; then proves the end by
// asking for one byte more (into a byte of its own, so nothing past the room is written) and
// closes the stream, whose result tells whether the end check held.  Answers 0, or the
// message of what went wrong.
const char* ReadStream(gzFile stream, uint8_t* into, uint32_t room, uint32_t* count,
                       const char* too_large) {
  uint32_t have = 0;
  const char* failure = nullptr;
  while (have < room) {
    int got = gzread(stream, into + have, room - have);
    if (got < 0) {
      failure = "Error decoding gzip file.";
      break;
    }
    if (got == 0) break;
    have += static_cast<uint32_t>(got);
  }
  if (!failure && have == room) {
    uint8_t extra;
    int got = gzread(stream, &extra, 1);
    if (got < 0) failure = "Error decoding gzip file.";
    else if (got > 0) failure = too_large;
  }
  int closed = gzclose(stream);
  if (!failure && closed != kGzipOk) failure = "Error decoding gzip file.";
  if (!failure && have == 0) failure = "Error decoding gzip file.";
  *count = have;
  return failure;
}

}  // namespace

int ReadWholeFile(int descriptor, uint32_t plain_length, void* buffer, uint32_t buffer_size,
                  char* error_text, uint32_t error_text_size, uint32_t* length) {
  uint32_t ignored;
  if (!length) length = &ignored;
  *length = 0;
  if (!GZIP_STREAM_LINKED(read)) {
    SetErrorText(error_text, error_text_size, "Error reading from file.");
    return 1;
  }
  // Closing the stream closes its descriptor: work on a duplicate where one can be had, or on
  // one that lends the caller's (a host file has no duplicate), so that the caller's
  // descriptor stays open whatever happens here.  Only without either is the caller's own
  // descriptor used, and closed with the stream.
  int own = GZIP_STREAM_LINKED(dup) ? dup(descriptor) : -1;
#if FIRMWARE_KERNEL
  if (own < 0) own = BorrowDescriptor(descriptor);
#endif
  int fd = own >= 0 ? own : descriptor;
  gzFile stream = GZIP_STREAM_LINKED(gzdopen) ? gzdopen(fd, "rb") : nullptr;
  if (stream) {
    const char* failure = ReadStream(stream, static_cast<uint8_t*>(buffer), buffer_size, length,
                                     "Load image too large for the buffer.");
    if (failure) {
      SetErrorText(error_text, error_text_size, failure);
      return 1;
    }
    return 0;
  }
  SetErrorText(error_text, error_text_size, "Failed to initialize gzip file.");
  int result = 0;
  if (plain_length > buffer_size) {
    SetErrorText(error_text, error_text_size, "Load image too large for the buffer.");
    result = 1;
  } else {
    ssize_t got = read(fd, buffer, plain_length);
    if (got < 0 || static_cast<uint32_t>(got) != plain_length) {
      SetErrorText(error_text, error_text_size, "Error reading from file.");
      result = 1;
    } else {
      *length = plain_length;
    }
  }
  if (own >= 0 && GZIP_STREAM_LINKED(close)) close(own);
  return result;
}

uint32_t SplitArguments(const char* line) {
  uint32_t words = 0;
  for (const char* p = line; *p;) {
    while (*p == ' ') p++;
    if (!*p) break;
    words++;
    while (*p && *p != ' ') p++;
  }
  return words;
}

uint32_t BuildArgumentVector(uint8_t* start, const char* line, uint32_t* words) {
  uint32_t n = SplitArguments(line);
  char** vector = reinterpret_cast<char**>(start);
  char* text = reinterpret_cast<char*>(start + (n + 1) * 4);
  uint32_t i = 0;
  for (const char* p = line; *p;) {
    while (*p == ' ') p++;
    if (!*p) break;
    vector[i++] = text;
    while (*p && *p != ' ') *text++ = *p++;
    *text++ = 0;
  }
  vector[n] = nullptr;
  *words = n;
  return static_cast<uint32_t>(reinterpret_cast<uint8_t*>(text) - start);
}

const char* ReadUpdateProgram(const char* path, uint8_t* load, uint32_t room, uint32_t* count) {
  *count = 0;
  // Opened here rather than by zlib, whose open flags are another C library's: read-only is 0
  // in every numbering.  The stream owns the descriptor from then on and closes it.
  int fd = GZIP_STREAM_LINKED(open) ? open(path, O_RDONLY) : -1;
  gzFile stream = fd >= 0 && GZIP_STREAM_LINKED(gzdopen) ? gzdopen(fd, "rb") : nullptr;
  if (!stream) {
    if (fd >= 0 && GZIP_STREAM_LINKED(close)) close(fd);
    return "Failed to initialize gzip file.";
  }
  return ReadStream(stream, load, room, count, "Update program too large.");
}
