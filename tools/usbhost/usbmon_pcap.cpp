#include "tools/usbhost/usbmon_pcap.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace usbhost {

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

bool UsbmonPcap::open(const std::string& path, std::string* error) {
  close();
  file_ = fopen(path.c_str(), "wb");
  if (!file_) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> h;
  put32(h, 0xA1B2C3D4u);  // microsecond timestamps
  put16(h, 2);
  put16(h, 4);
  put32(h, 0);
  put32(h, 0);
  put32(h, 65535);
  put32(h, kLinkType);
  if (fwrite(h.data(), 1, h.size(), file_) != h.size()) {
    *error = path + ": " + strerror(errno);
    close();
    return false;
  }
  return true;
}

void UsbmonPcap::close() {
  if (file_) fclose(file_);
  file_ = nullptr;
}

uint64_t UsbmonPcap::submit(TransferType type, uint8_t device, uint8_t endpoint,
                            const uint8_t* setup, const std::vector<uint8_t>& out_data,
                            uint32_t length) {
  uint64_t id = next_id_++;
  record(id, 'S', type, device, endpoint, setup, -115 /* -EINPROGRESS */, length,
         (endpoint & 0x80) ? std::vector<uint8_t>() : out_data);
  return id;
}

void UsbmonPcap::complete(uint64_t id, TransferType type, uint8_t device, uint8_t endpoint,
                          int32_t status, const std::vector<uint8_t>& in_data,
                          uint32_t actual) {
  record(id, 'C', type, device, endpoint, nullptr, status, actual,
         (endpoint & 0x80) ? in_data : std::vector<uint8_t>());
}

void UsbmonPcap::record(uint64_t id, char kind, TransferType type, uint8_t device,
                        uint8_t endpoint, const uint8_t* setup, int32_t status, uint32_t length,
                        const std::vector<uint8_t>& data) {
  if (!file_) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  std::vector<uint8_t> r;
  put64(r, id);
  r.push_back(uint8_t(kind));
  r.push_back(type);
  r.push_back(endpoint);
  r.push_back(device);
  put16(r, 1);                              // bus number
  r.push_back(setup ? 0 : '-');             // flag_setup: 0 when the setup bytes are there
  r.push_back(data.empty() ? ((endpoint & 0x80) ? '<' : '>') : 0);  // flag_data
  put64(r, uint64_t(now.tv_sec));
  put32(r, uint32_t(now.tv_usec));
  put32(r, uint32_t(status));
  put32(r, length);
  put32(r, uint32_t(data.size()));
  for (int i = 0; i < 8; i++) r.push_back(setup ? setup[i] : 0);
  put32(r, 0);  // interval
  put32(r, 0);  // start frame
  put32(r, 0);  // transfer flags
  put32(r, 0);  // isochronous descriptors
  r.insert(r.end(), data.begin(), data.end());
  std::vector<uint8_t> h;
  put32(h, uint32_t(now.tv_sec));
  put32(h, uint32_t(now.tv_usec));
  put32(h, uint32_t(r.size()));
  put32(h, uint32_t(r.size()));
  fwrite(h.data(), 1, h.size(), file_);
  fwrite(r.data(), 1, r.size(), file_);
  fflush(file_);
}

}  // namespace usbhost
