#include "machine/devices/eeprom24/eeprom24.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/bootrom/board_files.h"

namespace machine {

Eeprom24::Eeprom24(const Eeprom24Geometry& geometry)
    : geometry_(geometry),
      memory_(geometry.size, 0xFF),
      page_buffer_(geometry.page, 0xFF),
      page_loaded_(geometry.page, false) {}

Eeprom24::~Eeprom24() {
  if (fd_ >= 0) close(fd_);
}

bool Eeprom24::open_file(const std::string& path, std::string* error) {
  // A part made here and left unfinished (a full disk) is removed again, so that the next
  // start makes it afresh instead of refusing a file of the wrong size.
  bool made = false;
  int fd = board_files::open_regular(path, O_RDWR, "an EEPROM", error);
  if (fd < 0 && error->empty()) {
    fd = board_files::open_regular(path, O_RDWR | O_CREAT | O_EXCL, "an EEPROM", error);
    made = fd >= 0;
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (st.st_size == 0) {
    if (!board_files::reserve(fd, path, off_t(memory_.size()), "an EEPROM", error) ||
        pwrite(fd, memory_.data(), memory_.size(), 0) != ssize_t(memory_.size())) {
      if (error->empty()) *error = path + ": cannot write the blank contents";
      if (made) unlink(path.c_str());
      else if (ftruncate(fd, 0) != 0) {}
      close(fd);
      return false;
    }
  } else if (uint64_t(st.st_size) != memory_.size()) {
    *error = path + ": holds " + std::to_string(st.st_size) + " bytes, the part has " +
             std::to_string(memory_.size());
    close(fd);
    return false;
  } else if (pread(fd, memory_.data(), memory_.size(), 0) != ssize_t(memory_.size())) {
    *error = path + ": cannot read the contents";
    close(fd);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

void Eeprom24::persist(uint32_t address, uint32_t length) {
  if (fd_ < 0 || length == 0) return;
  // A failed write-through leaves the file behind the part.  The board keeps running, as the
  // part would, but says so once, and every later commit writes the whole array until one gets
  // through: waiting for the same range to be written again would lose the others for good
  // when the board stops first.
  if (file_behind_) {
    address = 0;
    length = uint32_t(memory_.size());
  }
  ssize_t r = pwrite(fd_, memory_.data() + address, length, address);
  if (r == ssize_t(length)) {
    if (file_behind_) fprintf(stderr, "%s: written through again; the file holds the part's contents\n", path_.c_str());
    file_behind_ = false;
    return;
  }
  if (!file_behind_)
    fprintf(stderr, "%s: the write-through failed (%s); the file is behind the part until a later write gets through\n",
            path_.c_str(), r < 0 ? strerror(errno) : "short write");
  file_behind_ = true;
}

void Eeprom24::load(uint32_t address, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) memory_[(address + i) % geometry_.size] = data[i];
  persist(0, geometry_.size);
}

bool Eeprom24::start(bool read, uint64_t now) {
  if (!powered_ || busy(now)) return false;
  if (faults_.nack != 0) {
    if (faults_.nack > 0) faults_.nack--;
    return false;
  }
  if (read) {
    phase_ = Phase::Read;
    first_read_byte_ = true;
    return true;
  }
  phase_ = Phase::Address;
  address_bytes_seen_ = 0;
  new_address_ = 0;
  loaded_ = 0;
  std::fill(page_loaded_.begin(), page_loaded_.end(), false);
  return true;
}

bool Eeprom24::write_byte(uint8_t byte, uint64_t now) {
  (void)now;
  if (!powered_) return false;
  switch (phase_) {
    case Phase::Address:
      new_address_ = (new_address_ << 8) | byte;
      if (++address_bytes_seen_ == geometry_.address_bytes) {
        address_ = new_address_ & (geometry_.size - 1);
        page_base_ = address_ & ~(geometry_.page - 1);
        phase_ = Phase::Data;
      }
      return true;
    case Phase::Data: {
      uint32_t in_page = address_ & (geometry_.page - 1);
      if (loaded_ == 0) first_loaded_ = address_;
      page_buffer_[in_page] = byte;
      page_loaded_[in_page] = true;
      loaded_++;
      // The counter wraps inside the page.
      address_ = page_base_ | ((in_page + 1) & (geometry_.page - 1));
      return true;
    }
    default:
      return false;
  }
}

uint8_t Eeprom24::read_byte(uint64_t now) {
  (void)now;
  if (!powered_ || phase_ != Phase::Read) return 0xFF;
  uint8_t b = memory_[address_];
  if (first_read_byte_ && faults_.flip_reads != 0) {
    if (faults_.flip_reads > 0) faults_.flip_reads--;
    b ^= 0x01;
  }
  first_read_byte_ = false;
  address_ = (address_ + 1) & (geometry_.size - 1);
  return b;
}

void Eeprom24::stop(uint64_t now) {
  if (phase_ == Phase::Data && loaded_ > 0) commit(now);
  phase_ = Phase::Idle;
}

void Eeprom24::commit(uint64_t now) {
  commit_number_++;
  bool cut = false;
  uint32_t keep = geometry_.page;
  if (faults_.cut_commit != 0) {
    if (--faults_.cut_commit == 0) {
      cut = true;
      keep = faults_.cut_keep;
    }
  }
  // The loaded bytes go in in page order from the first one loaded; a cut keeps only the first
  // `keep` of them.
  uint32_t first_in_page = first_loaded_ & (geometry_.page - 1);
  uint32_t written = 0;
  for (uint32_t i = 0; i < geometry_.page; i++) {
    uint32_t in_page = (first_in_page + i) & (geometry_.page - 1);
    if (!page_loaded_[in_page]) continue;
    if (written == keep) break;
    memory_[page_base_ + in_page] = page_buffer_[in_page];
    written++;
  }
  persist(page_base_, geometry_.page);
  commits_.push_back({first_loaded_, loaded_, cut});
  if (cut) {
    powered_ = false;
    return;
  }
  uint32_t ms = faults_.busy_ms ? faults_.busy_ms : kWriteCycleMs;
  busy_until_ = now + uint64_t(ms) * kTicksPerMs;
}

}  // namespace machine
