// The file calls the kernel's update reader makes (through zlib and directly), served for one
// embedded file until the image has a file system: the update program in three forms (gzip,
// a gzip stream that inflates past the download region's room, and the gzip form cut short),
// chosen by the shared page's File word.  Every other path does not exist.
#include "tests/machine/ksvc_service/embedded_file.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "kernel_services/kernel_service/kernel_service.h"
#include "tests/machine/ksvc_service/program_layout.h"

extern "C" const uint8_t UpdateGood[], UpdateGoodEnd[], UpdateOversized[], UpdateOversizedEnd[];

namespace {

SharedPage** shared_page;

struct OpenFile {
  bool used;
  const uint8_t* data;
  uint32_t size;
  uint32_t offset;
};
constexpr int kFirstDescriptor = 3;
OpenFile files[8];

bool Contents(const char* path, const uint8_t** data, uint32_t* size) {
  if (!path || strcmp(path, kUpdateProgramPath) != 0 || !shared_page || !*shared_page)
    return false;
  uint32_t good = uint32_t(UpdateGoodEnd - UpdateGood);
  switch ((*shared_page)->File) {
    case kGoodFile:
      *data = UpdateGood;
      *size = good;
      return true;
    case kDamagedFile:
      *data = UpdateGood;
      *size = good / 2;
      return true;
    case kOversizedFile:
      *data = UpdateOversized;
      *size = uint32_t(UpdateOversizedEnd - UpdateOversized);
      return true;
    default:
      return false;
  }
}

OpenFile* FileOf(int fd) {
  int i = fd - kFirstDescriptor;
  if (i < 0 || i >= int(sizeof files / sizeof files[0]) || !files[i].used) return nullptr;
  return &files[i];
}

int NewDescriptor(const OpenFile& file) {
  for (uint32_t i = 0; i < sizeof files / sizeof files[0]; i++)
    if (!files[i].used) {
      files[i] = file;
      files[i].used = true;
      return kFirstDescriptor + int(i);
    }
  errno = EMFILE;
  return -1;
}

}  // namespace

void SetEmbeddedFiles(SharedPage** shared) { shared_page = shared; }

extern "C" {

int open(const char* path, int, ...) {
  OpenFile file{};
  if (!Contents(path, &file.data, &file.size)) {
    errno = ENOENT;
    return -1;
  }
  return NewDescriptor(file);
}

int close(int fd) {
  OpenFile* f = FileOf(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  f->used = false;
  return 0;
}

int dup(int fd) {
  OpenFile* f = FileOf(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  return NewDescriptor(*f);
}

ssize_t read(int fd, void* buffer, size_t length) {
  OpenFile* f = FileOf(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  uint32_t left = f->size - f->offset;
  uint32_t n = length < left ? uint32_t(length) : left;
  memcpy(buffer, f->data + f->offset, n);
  f->offset += n;
  return ssize_t(n);
}

ssize_t write(int, const void*, size_t) {
  errno = EBADF;
  return -1;
}

long long lseek64(int fd, long long offset, int whence) {
  OpenFile* f = FileOf(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->offset : f->size;
  long long to = base + offset;
  if (to < 0 || to > f->size) {
    errno = EINVAL;
    return -1;
  }
  f->offset = uint32_t(to);
  return to;
}

int stat(const char* path, struct stat* info) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!Contents(path, &data, &size)) {
    errno = ENOENT;
    return -1;
  }
  memset(info, 0, sizeof *info);
  info->st_size = size;
  info->st_mode = S_IFREG | 0444;
  return 0;
}

// The checked forms the distribution's zlib was built to call.
int __vsnprintf_chk(char* s, size_t n, int, size_t, const char* format, va_list arguments) {
  return vsnprintf(s, n, format, arguments);
}
int __snprintf_chk(char* s, size_t n, int, size_t, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int r = vsnprintf(s, n, format, arguments);
  va_end(arguments);
  return r;
}

}  // extern "C"
