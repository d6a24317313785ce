// usbhost: drives the board's USB device port through its --usb socket as a host would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/usbhost/usb_host.h"

namespace {

const char kHelp[] =
    "usage: usbhost --socket PATH [options] COMMAND [ARGUMENTS]\n"
    "A USB host on the board's bus (probe-sim --usb unix:PATH).\n"
    "\n"
    "Commands:\n"
    "  vbus on|off          plug or unplug the cable's bus power\n"
    "  reset                reset the bus (high speed unless --full-speed)\n"
    "  suspend, resume      suspend the bus, resume it\n"
    "  state                the device as the bus sees it\n"
    "  enumerate            power, wait for the pull-up, reset, read the device and\n"
    "                       configuration descriptors and strings 1-5, set configuration 1;\n"
    "                       prints what it read\n"
    "  control BMREQUESTTYPE BREQUEST WVALUE WINDEX WLENGTH [HEXDATA]\n"
    "                       one control transfer on endpoint 0 (numbers decimal or 0x hex);\n"
    "                       prints the data an IN request read, in hex\n"
    "  bulk-loop SIZE...    enumerate, then for each size send that many bytes to the bulk OUT\n"
    "                       endpoint and read them back from the bulk IN endpoint; checks them\n"
    "\n"
    "Options:\n"
    "  --socket PATH        the board's USB socket (required)\n"
    "  --address N          the address enumerate gives the device, and that control and\n"
    "                       bulk-loop use (default 5)\n"
    "  --full-speed         reset at full speed (default high speed)\n"
    "  --nak-timeout-ms N   how long a NAKed packet is retried (default 5000)\n"
    "  --attach-timeout-ms N how long enumerate waits for the device's pull-up (default 60000)\n"
    "  --pcap FILE          write the transfers as a Linux usbmon capture (link type 220)\n"
    "  --no-configure       enumerate without SET_CONFIGURATION\n"
    "  --out-endpoint N, --in-endpoint N  bulk-loop's endpoints (default 0x02 and 0x82)\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 done, 1 a transfer failed or the data differed, 2 bad usage.\n";

int usage(const std::string& why) {
  fprintf(stderr, "usbhost: %s (see usbhost --help)\n", why.c_str());
  return 2;
}

bool number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (!*text || *end || errno || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (*end || !isxdigit(uint8_t(pair[0])) || !isxdigit(uint8_t(pair[1]))) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, pcap_path;
  unsigned long address = 5, nak_ms = 5000, attach_ms = 60000, out_ep = 0x02, in_ep = 0x82;
  bool high_speed = true, configure = true;
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 0;
    } else if (a == "--socket") {
      if (!value(&v)) return usage("--socket needs a path");
      socket_path = v;
    } else if (a == "--pcap") {
      if (!value(&v)) return usage("--pcap needs a file");
      pcap_path = v;
    } else if (a == "--address") {
      if (!value(&v) || !number(v, 127, &address) || address == 0)
        return usage("--address must be 1 to 127");
    } else if (a == "--nak-timeout-ms") {
      if (!value(&v) || !number(v, 3600000, &nak_ms)) return usage("--nak-timeout-ms needs a count");
    } else if (a == "--attach-timeout-ms") {
      if (!value(&v) || !number(v, 3600000, &attach_ms))
        return usage("--attach-timeout-ms needs a count");
    } else if (a == "--out-endpoint") {
      if (!value(&v) || !number(v, 15, &out_ep) || out_ep == 0)
        return usage("--out-endpoint must be 1 to 15");
    } else if (a == "--in-endpoint") {
      if (!value(&v) || !number(v, 0x8F, &in_ep) || (in_ep & 0x0F) == 0)
        return usage("--in-endpoint must be an IN endpoint address 0x81 to 0x8F");
    } else if (a == "--full-speed") {
      high_speed = false;
    } else if (a == "--high-speed") {
      high_speed = true;
    } else if (a == "--no-configure") {
      configure = false;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (socket_path.empty()) return usage("no --socket given");
  if (words.empty()) return usage("no command given");
  const std::string& command = words[0];

  usbhost::Link link;
  std::string error;
  if (!link.connect(socket_path, &error)) {
    fprintf(stderr, "usbhost: %s\n", error.c_str());
    return 1;
  }
  usbhost::UsbHost host(link);
  host.set_nak_timeout_ms(unsigned(nak_ms));
  usbhost::UsbmonPcap pcap;
  if (!pcap_path.empty()) {
    if (!pcap.open(pcap_path, &error)) {
      fprintf(stderr, "usbhost: %s\n", error.c_str());
      return 1;
    }
    host.set_capture(&pcap);
  }
  auto failed = [&](const char* what, usbhost::Result r) {
    fprintf(stderr, "usbhost: %s: %s%s%s\n", what, usbhost::result_name(r),
            host.last_error().empty() ? "" : ": ", host.last_error().c_str());
    return 1;
  };
  usbhost::Result r;

  if (command == "vbus") {
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off"))
      return usage("vbus takes on or off");
    r = host.vbus(words[1] == "on");
    return r == usbhost::Result::Ok ? 0 : failed("vbus", r);
  }
  if (command == "reset" || command == "suspend" || command == "resume" || command == "state") {
    if (words.size() != 1) return usage(command + " takes no arguments");
    if (command == "reset") r = host.reset(high_speed);
    else if (command == "suspend") r = host.suspend();
    else if (command == "resume") r = host.resume();
    else {
      usbhost::BusState s;
      r = host.state(&s);
      if (r == usbhost::Result::Ok)
        printf("attached %d vbus %d speed %s suspended %d\n", s.attached, s.vbus,
               s.high_speed ? "high" : "full", s.suspended);
    }
    return r == usbhost::Result::Ok ? 0 : failed(command.c_str(), r);
  }
  if (command == "control") {
    if (words.size() != 6 && words.size() != 7) return usage("control takes 5 numbers and data");
    unsigned long f[5];
    const unsigned long limits[5] = {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 5; i++)
      if (!number(words[1 + i].c_str(), limits[i], &f[i]))
        return usage("control: '" + words[1 + i] + "' is not a number in range");
    std::vector<uint8_t> out;
    if (words.size() == 7 && !from_hex(words[6], &out)) return usage("control: bad hex data");
    if (!(f[0] & 0x80) && out.size() != f[4])
      return usage("control: an OUT request's data must be WLENGTH bytes");
    std::vector<uint8_t> s = usbhost::standard::setup(uint8_t(f[0]), uint8_t(f[1]),
                                                      uint16_t(f[2]), uint16_t(f[3]),
                                                      uint16_t(f[4]));
    std::vector<uint8_t> in;
    r = host.control(uint8_t(address), s.data(), out, &in);
    if (r != usbhost::Result::Ok) return failed("control", r);
    if (f[0] & 0x80) printf("%s\n", hex(in).c_str());
    return 0;
  }
  if (command == "enumerate" || command == "bulk-loop") {
    std::vector<size_t> sizes;
    if (command == "bulk-loop") {
      if (words.size() < 2) return usage("bulk-loop needs at least one size");
      for (size_t i = 1; i < words.size(); i++) {
        unsigned long n;
        if (!number(words[i].c_str(), 16u << 20, &n)) return usage("bad size " + words[i]);
        sizes.push_back(n);
      }
    } else if (words.size() != 1) {
      return usage("enumerate takes no arguments");
    }
    r = host.vbus(true);
    if (r != usbhost::Result::Ok) return failed("vbus", r);
    r = host.wait_attached(unsigned(attach_ms));
    if (r != usbhost::Result::Ok) return failed("attach", r);
    usbhost::Enumeration e;
    r = usbhost::enumerate(host, high_speed, uint8_t(address), configure, &e);
    if (r != usbhost::Result::Ok) return failed("enumerate", r);
    if (command == "enumerate") {
      fputs(usbhost::describe(e).c_str(), stdout);
      return 0;
    }
    unsigned out_size = usbhost::endpoint_packet_size(e.configuration, uint8_t(out_ep));
    unsigned in_size = usbhost::endpoint_packet_size(e.configuration, uint8_t(in_ep));
    if (!out_size || !in_size) {
      fprintf(stderr, "usbhost: the configuration has no endpoints 0x%02lx and 0x%02lx\n", out_ep,
              in_ep);
      return 1;
    }
    int status = 0;
    for (size_t n : sizes) {
      std::vector<uint8_t> data(n), back;
      for (size_t i = 0; i < n; i++) data[i] = uint8_t(i * 7 + n);
      r = host.bulk_out(uint8_t(address), uint8_t(out_ep), data, out_size, true);
      if (r != usbhost::Result::Ok) return failed("bulk OUT", r);
      r = host.bulk_in(uint8_t(address), uint8_t(in_ep), in_size, n, &back);
      if (r != usbhost::Result::Ok) return failed("bulk IN", r);
      // A whole number of packets comes back with its zero-length packet; read it.
      if (n % in_size == 0 && n) {
        std::vector<uint8_t> zlp;
        r = host.bulk_in(uint8_t(address), uint8_t(in_ep), in_size, in_size, &zlp);
        if (r != usbhost::Result::Ok || !zlp.empty()) return failed("bulk IN (zero-length)", r);
      }
      bool same = back == data;
      printf("%zu bytes: %s\n", n, same ? "ok" : "differ");
      if (!same) status = 1;
    }
    return status;
  }
  return usage("unknown command " + command);
}
