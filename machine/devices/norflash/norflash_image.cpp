#include "machine/devices/norflash/norflash_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("cannot stat");
  }
  if (st.st_size == 0) {
    // A new image: the part comes from the factory erased.
    std::vector<uint8_t> ones(1 << 16, 0xFF);
    for (size_t done = 0; done < size;) {
      size_t n = std::min(ones.size(), size - done);
      ssize_t w = ::pwrite(fd, ones.data(), n, off_t(done));
      if (w <= 0) {
        ::close(fd);
        return fail("cannot initialise");
      }
      done += size_t(w);
    }
  } else if (uint64_t(st.st_size) != size) {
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
