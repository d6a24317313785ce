#include "machine/devices/norflash/norflash_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/bootrom/board_files.h"

namespace machine::norflash {

std::unique_ptr<NorImage> NorImage::in_memory(size_t size) {
  std::unique_ptr<NorImage> image(new NorImage());
  image->memory_.assign(size, 0xFF);
  image->data_ = image->memory_.data();
  image->size_ = size;
  return image;
}

std::unique_ptr<NorImage> NorImage::open_file(const std::string& path, size_t size,
                                              std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<NorImage> {
    if (error) *error = "flash image " + path + ": " + what + ": " + std::strerror(errno);
    return nullptr;
  };
  // An image made here and left unfinished (a full disk, a file-size limit) is removed
  // again, so that the next start makes it afresh instead of refusing it as the wrong size.
  bool made = false;
  std::string e;
  int fd = board_files::open_regular(path, O_RDWR, "the flash image", &e);
  if (fd < 0 && e.empty()) {
    fd = board_files::open_regular(path, O_RDWR | O_CREAT | O_EXCL, "the flash image", &e);
    made = fd >= 0;
  }
  if (fd < 0) {
    if (error) *error = e;
    return nullptr;
  }
  // An empty image found here is left empty again, so that it stays a new one.
  auto unmake = [&] {
    if (made) ::unlink(path.c_str());
    else if (ftruncate(fd, 0) != 0) {}
    ::close(fd);
  };
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("cannot stat");
  }
  if (st.st_size == 0) {
    // A new image: the part comes from the factory erased.
    if (!board_files::reserve(fd, path, off_t(size), "the flash image", error)) {
      unmake();
      return nullptr;
    }
    std::vector<uint8_t> ones(1 << 16, 0xFF);
    for (size_t done = 0; done < size;) {
      size_t n = std::min(ones.size(), size - done);
      ssize_t w = ::pwrite(fd, ones.data(), n, off_t(done));
      if (w <= 0) {
        int saved = errno;
        unmake();
        errno = saved;
        return fail("cannot initialise");
      }
      done += size_t(w);
    }
  } else if (uint64_t(st.st_size) == size) {
    // Every store goes through the shared mapping: a hole in a sparse image met on a full disk
    // would be a SIGBUS at that store, so its blocks are claimed now.
    if (!board_files::reserve(fd, path, off_t(size), "the flash image", error)) {
      ::close(fd);
      return nullptr;
    }
  } else {
    ::close(fd);
    errno = EINVAL;
    if (error)
      *error = "flash image " + path + " holds " + std::to_string(st.st_size) +
               " bytes, the part needs " + std::to_string(size);
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return fail("cannot map");
  }
  std::unique_ptr<NorImage> image(new NorImage());
  image->data_ = static_cast<uint8_t*>(map);
  image->size_ = size;
  image->fd_ = fd;
  image->path_ = path;
  return image;
}

NorImage::~NorImage() {
  if (fd_ >= 0) {
    msync(data_, size_, MS_SYNC);
    munmap(data_, size_);
    ::close(fd_);
  }
}

void NorImage::sync() {
  if (fd_ >= 0) msync(data_, size_, MS_SYNC);
}

}  // namespace machine::norflash
