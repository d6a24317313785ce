// The part of zlib's stream interface the kernel uses to read files that may be gzip compressed
// (zlib passes a file without a gzip header through unchanged): the kernel service's whole
// files and the FPGA loader's bitstreams.  zlib itself is the distribution's static library,
// running over the image's POSIX layer (libc_zlib).  In an image it and the POSIX calls are
// bound weakly, so that an image without a file system links: there every file is missing.  (A
// weak reference pulls nothing out of an archive: an image that has them links them in on
// purpose.)
//
// gzopen opens by path with zlib's own idea of the open flags, which are another C library's:
// read-only is 0 in both, and the large-file bit it adds means nothing to our file systems.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#if FIRMWARE_KERNEL
#define GZIP_STREAM_WEAK __attribute__((weak))
#define GZIP_STREAM_LINKED(function) ((function) != nullptr)
#else
#define GZIP_STREAM_WEAK
#define GZIP_STREAM_LINKED(function) true
#endif

extern "C" {
typedef struct gzFile_s* gzFile;
gzFile gzopen(const char* path, const char* mode) GZIP_STREAM_WEAK;
gzFile gzdopen(int fd, const char* mode) GZIP_STREAM_WEAK;
int gzread(gzFile file, void* buffer, unsigned length) GZIP_STREAM_WEAK;
int gzclose(gzFile file) GZIP_STREAM_WEAK;
int open(const char* path, int flags, ...) GZIP_STREAM_WEAK;
int dup(int fd) GZIP_STREAM_WEAK;
ssize_t read(int fd, void* buffer, size_t length) GZIP_STREAM_WEAK;
int close(int fd) GZIP_STREAM_WEAK;
}

constexpr int kGzipOk = 0;  // zlib's Z_OK
