// Captures of the host's transfers in the Linux usbmon format (pcap link type 220,
// LINKTYPE_USB_LINUX_MMAPPED: the 64-byte usbmon header and the data), so that tshark and
// Wireshark dissect them as they would a capture of a real Linux host.  One submission ('S')
// and one completion ('C') record per transfer; the header is in the byte order of the
// capture file (little-endian here, as the magic says).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace usbhost {

class UsbmonPcap {
 public:
  static constexpr uint32_t kLinkType = 220;
  static constexpr size_t kHeaderBytes = 64;
  enum TransferType : uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

  ~UsbmonPcap() { close(); }
  bool open(const std::string& path, std::string* error);
  void close();
  bool is_open() const { return file_ != nullptr; }

  // A transfer's submission: endpoint with 0x80 for IN; setup the 8 bytes of a control
  // transfer (else null); data what goes out with it (OUT), length the buffer's size.
  uint64_t submit(TransferType type, uint8_t device, uint8_t endpoint, const uint8_t* setup,
                  const std::vector<uint8_t>& out_data, uint32_t length);
  // Its completion: status 0 or a negative errno (-32 a stall, -110 a time-out); data what
  // came in (IN), actual the bytes moved.
  void complete(uint64_t id, TransferType type, uint8_t device, uint8_t endpoint, int32_t status,
                const std::vector<uint8_t>& in_data, uint32_t actual);

 private:
  void record(uint64_t id, char kind, TransferType type, uint8_t device, uint8_t endpoint,
              const uint8_t* setup, int32_t status, uint32_t length,
              const std::vector<uint8_t>& data);
  FILE* file_ = nullptr;
  uint64_t next_id_ = 0x1000;
};

}  // namespace usbhost
