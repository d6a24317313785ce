// The part of zlib's stream interface the kernel uses to read whole files that may be gzip
// compressed (zlib passes a file without a gzip header through unchanged).  zlib itself is the
// distribution's static library, running over the image's POSIX layer.
#pragma once

extern "C" {
typedef struct gzFile_s* gzFile;
gzFile gzdopen(int fd, const char* mode);
gzFile gzopen(const char* path, const char* mode);
int gzread(gzFile file, void* buffer, unsigned length);
int gzclose(gzFile file);
}

constexpr int kGzipOk = 0;  // zlib's Z_OK
