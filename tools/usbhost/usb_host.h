// The host engine of tools/usbhost: a USB host controller and its transfer layer over the
// board's USB link (machine/devices/net2272/usb_wire.h).  Packets are single requests on the
// link; transfers are built from them as a host controller does: control transfers with their
// data and status stages, bulk transfers split into packets with short packets and zero-length
// packets, NAKs retried until a time-out, stalls reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine/devices/net2272/usb_wire.h"
#include "tools/usbhost/usbmon_pcap.h"

namespace usbhost {

// One host's connection to a --usb socket.
class Link {
 public:
  ~Link() { close(); }
  bool connect(const std::string& path, std::string* error);
  void close();
  // One request, one reply.  False when the link fails (the reason in error).
  bool exchange(const usbwire::Header& request, const std::vector<uint8_t>& payload,
                usbwire::Header* reply, std::vector<uint8_t>* reply_payload, std::string* error);

 private:
  int fd_ = -1;
};

enum class Result { Ok, Stall, NakTimeout, NoAnswer, LinkError, Protocol };
const char* result_name(Result r);

struct BusState {
  bool attached = false, vbus = false, high_speed = false, suspended = false;
};

class UsbHost {
 public:
  explicit UsbHost(Link& link) : link_(link) {}

  // How long a packet may be NAKed before the transfer gives up.
  void set_nak_timeout_ms(unsigned ms) { nak_timeout_ms_ = ms; }
  void set_capture(UsbmonPcap* pcap) { pcap_ = pcap; }
  void set_control_packet_size(unsigned size) { ep0_size_ = size; }
  const std::string& last_error() const { return error_; }
  uint64_t naks() const { return naks_; }

  // Bus events.
  Result vbus(bool on);
  Result reset(bool high_speed);
  Result suspend();
  Result resume();
  Result start_of_frame(uint16_t frame);
  Result state(BusState* state);
  // Repeats a transfer while nothing answers it, up to the NAK time-out (a device that has
  // just been given an address).
  Result until_answered(const std::function<Result()>& transfer);
  // Waits (up to timeout_ms) until the device has its pull-up on.
  Result wait_attached(unsigned timeout_ms);

  // Single tokens: the reply kind (usbwire::Reply), or 0 when the link failed.
  uint8_t setup_token(uint8_t address, const uint8_t setup[8]);
  uint8_t in_token(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* data);
  uint8_t out_token(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data);

  // A control transfer on endpoint 0.  An IN request reads up to wLength bytes into *in; an
  // OUT request sends out (its size must be wLength).
  Result control(uint8_t address, const uint8_t setup[8], const std::vector<uint8_t>& out,
                 std::vector<uint8_t>* in);
  // Bulk OUT: data in packets of max_packet; with zlp, a zero-length packet ends a transfer
  // that is a whole number of packets (an empty one is a lone zero-length packet).
  Result bulk_out(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data,
                  unsigned max_packet, bool zlp);
  // Bulk IN: packets until a short one (a zero-length packet included) or limit bytes.
  Result bulk_in(uint8_t address, uint8_t endpoint, unsigned max_packet, size_t limit,
                 std::vector<uint8_t>* data);

 private:
  Result bus_event(uint8_t kind, uint8_t argument, const std::vector<uint8_t>& payload = {});
  // Repeats a token while it is NAKed, up to the time-out.
  Result read_packets(uint8_t address, uint8_t endpoint, unsigned max_packet, size_t limit,
                      std::vector<uint8_t>* data);
  Result write_packets(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data,
                       unsigned max_packet, size_t* done);
  Result retried(uint8_t wanted, const char* token, const std::function<uint8_t()>& send);
  Result in_packet(uint8_t address, uint8_t endpoint, std::vector<uint8_t>* data);
  Result out_packet(uint8_t address, uint8_t endpoint, const std::vector<uint8_t>& data);
  Result fail(Result r, const std::string& why);

  Link& link_;
  UsbmonPcap* pcap_ = nullptr;
  unsigned nak_timeout_ms_ = 5000;
  unsigned ep0_size_ = 64;
  uint64_t naks_ = 0;
  std::string error_;
};

// Standard requests and the descriptors a host reads while it enumerates.
namespace standard {
std::vector<uint8_t> setup(uint8_t request_type, uint8_t request, uint16_t value,
                           uint16_t index, uint16_t length);
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5,
                  kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9;
constexpr uint8_t kDeviceDescriptor = 1, kConfigurationDescriptor = 2, kStringDescriptor = 3;
}  // namespace standard

struct Enumeration {
  std::vector<uint8_t> device;         // the device descriptor
  std::vector<uint8_t> configuration;  // the whole configuration tree
  std::map<unsigned, std::string> strings;  // index -> text (UTF-16LE decoded to ASCII)
  uint16_t language = 0x0409;
  bool high_speed = false;
};

// Reset, address 0 descriptor read, SET_ADDRESS, descriptors, strings (the indexes the
// descriptors name and 1 to 5), then SET_CONFIGURATION 1 unless configure is false.
Result enumerate(UsbHost& host, bool high_speed, uint8_t address, bool configure,
                 Enumeration* out);
// The descriptors in readable lines.
std::string describe(const Enumeration& e);
// The maximum packet size of an endpoint address (0x82, 0x02) in the configuration tree; 0
// when it has none.
unsigned endpoint_packet_size(const std::vector<uint8_t>& configuration, uint8_t endpoint);

}  // namespace usbhost
