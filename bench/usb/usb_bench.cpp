// Measures the USB link through tools/usbhost's engine: bulk loopback throughput (OUT 0x02,
// back on IN 0x82) and the round trip of a GET_DESCRIPTOR, against whatever device the socket
// leads to (the board with the controller test program, or usb_echo_device).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/usbhost/usb_host.h"

int main(int argc, char** argv) {
  if (argc < 3 || !strcmp(argv[1], "--help")) {
    fprintf(argc >= 2 ? stdout : stderr,
            "usage: usb_bench SOCKET PREFIX [BYTES [ROUNDS]]\nPrints PREFIX_bulk_loop_mb_s and "
            "PREFIX_get_descriptor_us for the device behind SOCKET.\n");
    return argc >= 2 && !strcmp(argv[1], "--help") ? 0 : 2;
  }
  std::string prefix = argv[2];
  size_t bytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1 << 20;
  int rounds = argc > 4 ? atoi(argv[4]) : 5;
  usbhost::Link link;
  std::string error;
  if (!link.connect(argv[1], &error)) {
    fprintf(stderr, "usb_bench: %s\n", error.c_str());
    return 1;
  }
  usbhost::UsbHost host(link);
  host.set_nak_timeout_ms(60000);
  usbhost::Enumeration e;
  if (host.vbus(true) != usbhost::Result::Ok || host.wait_attached(60000) != usbhost::Result::Ok ||
      usbhost::enumerate(host, true, 5, true, &e) != usbhost::Result::Ok) {
    fprintf(stderr, "usb_bench: enumeration failed: %s\n", host.last_error().c_str());
    return 1;
  }
  unsigned size = usbhost::endpoint_packet_size(e.configuration, 0x02);
  std::vector<uint8_t> data(bytes), back;
  for (size_t i = 0; i < bytes; i++) data[i] = uint8_t(i * 13);
  using clock = std::chrono::steady_clock;
  // The loopback's receive holds 100000 bytes: move the total in pieces of that size.
  const size_t piece = 65536;
  auto start = clock::now();
  for (int r = 0; r < rounds; r++)
    for (size_t at = 0; at < bytes; at += piece) {
      std::vector<uint8_t> part(data.begin() + long(at),
                                data.begin() + long(std::min(bytes, at + piece)));
      if (host.bulk_out(5, 0x02, part, size, true) != usbhost::Result::Ok ||
          host.bulk_in(5, 0x82, size, part.size() + 1, &back) != usbhost::Result::Ok ||
          back != part) {
        fprintf(stderr, "usb_bench: the loopback failed: %s\n", host.last_error().c_str());
        return 1;
      }
    }
  double seconds = std::chrono::duration<double>(clock::now() - start).count();
  printf("%s_bulk_loop_mb_s %.2f\n", prefix.c_str(), 2.0 * bytes * rounds / seconds / 1e6);
  std::vector<uint8_t> s = usbhost::standard::setup(0x80, 6, 0x0100, 0, 18), d;
  const int trips = 500;
  start = clock::now();
  for (int i = 0; i < trips; i++)
    if (host.control(5, s.data(), {}, &d) != usbhost::Result::Ok || d.size() != 18) {
      fprintf(stderr, "usb_bench: GET_DESCRIPTOR failed\n");
      return 1;
    }
  seconds = std::chrono::duration<double>(clock::now() - start).count();
  printf("%s_get_descriptor_us %.1f\n", prefix.c_str(), seconds / trips * 1e6);
  return 0;
}
