// The FPGA loader's image reader: a bitstream file, gzip compressed or plain, read in pieces of
// a buffer taken from the heap (kFpgaImageBufferSize, 256 KB, for a load).
#pragma once

#include <stdint.h>

#include "libc/gzip_stream.h"

constexpr uint32_t kFpgaImageBufferSize = 0x40000;

struct FpgaImageReader {
  gzFile Stream;   // the gzip reader's stream, or none
  int32_t File;    // the plain file's descriptor, or -1
  uint8_t* Buffer;
  uint32_t BufferSize;
};

// 0, or the probe error: 66 when the file opens neither way ("Failed to open %s: %d" with the
// path and errno), 4 when there is no buffer memory.  A failed open leaves nothing open.
uint32_t FpgaImageOpen(FpgaImageReader* reader, const char* path, uint32_t buffer_size);
// The next piece of the file (*count its bytes, at most the buffer size), or none at its end
// (or on a read error), when the reader closes itself.
const uint8_t* FpgaImageRead(FpgaImageReader* reader, uint32_t* count);
// Records a failed load: code and text on the probe error stack (which kernel space does not
// keep) and as the loader's last failure (FpgaLastFailure).  Answers the code.
uint32_t FpgaFail(uint32_t code, const char* format, ...);

// Closes the file and frees the buffer.  A reader already closed (by itself at the end of its
// file, or by an earlier close) is left as it is: a second close never reaches a descriptor or
// a stream that may by then be someone else's.
void FpgaImageClose(FpgaImageReader* reader);
