// The part of zlib's stream interface the kernel uses to read whole files that may be gzip
// compressed (zlib passes a file without a gzip header through unchanged).  zlib itself is the
// distribution's static library, running over the image's POSIX layer.  It and the POSIX
// calls are bound weakly, so that an image without a file system links: there every file is
// missing.
#pragma once

#include <stddef.h>
#include <sys/types.h>

extern "C" {
typedef struct gzFile_s* gzFile;
gzFile gzdopen(int fd, const char* mode) __attribute__((weak));
gzFile gzopen(const char* path, const char* mode) __attribute__((weak));
int gzread(gzFile file, void* buffer, unsigned length) __attribute__((weak));
int gzclose(gzFile file) __attribute__((weak));
int dup(int fd) __attribute__((weak));
ssize_t read(int fd, void* buffer, size_t length) __attribute__((weak));
int close(int fd) __attribute__((weak));
}

constexpr int kGzipOk = 0;  // zlib's Z_OK
