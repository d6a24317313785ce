#include "bsp/fpga/fpga_image_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "bsp/fpga/fpga_program.h"
#include "probe/lib/pb_error.h"

namespace {
constexpr err_code kOpenFailed = 66;
char last_failure[200];
}  // namespace

uint32_t FpgaFail(uint32_t code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(last_failure, sizeof last_failure, format, arguments);
  va_end(arguments);
  return err_set(code, "%s", last_failure);
}

const char* FpgaLastFailure() { return last_failure; }

uint32_t FpgaImageOpen(FpgaImageReader* reader, const char* path, uint32_t buffer_size) {
  reader->Stream = nullptr;
  reader->File = -1;
  reader->Buffer = nullptr;
  reader->BufferSize = 0;
  // zlib's reader takes an uncompressed file as it is; the plain open is for an image that
  // has no zlib.
  if (GZIP_STREAM_LINKED(gzopen)) reader->Stream = gzopen(path, "rb");
  if (!reader->Stream && GZIP_STREAM_LINKED(open)) reader->File = open(path, O_RDONLY);
  if (!reader->Stream && reader->File < 0)
    return FpgaFail(kOpenFailed, "Failed to open %s: %d", path, errno);
  reader->Buffer = static_cast<uint8_t*>(malloc(buffer_size));
  if (!reader->Buffer) {
    FpgaImageClose(reader);
    return FpgaFail(ERR_NO_MEMORY, "No memory for the FPGA image buffer.");
  }
  reader->BufferSize = buffer_size;
  return 0;
}

const uint8_t* FpgaImageRead(FpgaImageReader* reader, uint32_t* count) {
  *count = 0;
  int32_t got = -1;
  if (reader->Stream) got = gzread(reader->Stream, reader->Buffer, reader->BufferSize);
  else if (reader->File >= 0) got = int32_t(read(reader->File, reader->Buffer, reader->BufferSize));
  if (got <= 0) {
    FpgaImageClose(reader);
    return nullptr;
  }
  *count = uint32_t(got);
  return reader->Buffer;
}

void FpgaImageClose(FpgaImageReader* reader) {
  if (reader->Stream) gzclose(reader->Stream);
  if (reader->File >= 0) close(reader->File);
  free(reader->Buffer);
  reader->Stream = nullptr;
  reader->File = -1;
  reader->Buffer = nullptr;
  reader->BufferSize = 0;
}
