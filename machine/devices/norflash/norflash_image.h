// The storage behind a simulated flash device: an image file mapped into the board process (the
// board directory's flash image), or plain memory for tests.  The image holds the flash as the
// processor reads it in read-array mode: byte n of the image is the byte at the device's base
// address plus n.  A new image file is created erased (all ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace machine::norflash {

class NorImage {
 public:
  // Erased memory of the given size.
  static std::unique_ptr<NorImage> in_memory(size_t size);
  // The file at path, created erased when it does not exist; a file of another size is refused.
  static std::unique_ptr<NorImage> open_file(const std::string& path, size_t size,
                                             std::string* error);
  ~NorImage();
  NorImage(const NorImage&) = delete;
  NorImage& operator=(const NorImage&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // Writes the mapped pages back to the file (no-op for memory images).
  void sync();

 private:
  NorImage() = default;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> memory_;
};

}  // namespace machine::norflash
