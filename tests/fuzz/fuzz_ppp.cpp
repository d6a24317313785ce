// The PPP link's receive side: line bytes through de-framing into LCP, IPCP, PAP, CHAP and
// header compression, with clock ticks between them.  An input is
//   byte 0: the link's form: bit 0 server, bit 1 require PAP, bit 2 require CHAP, bit 3 ask
//           for and accept header compression, bit 4 offer PAP and CHAP to the peer;
//   then steps: 0x00..0x3F raw line bytes (their count in the next byte), 0x40..0x7D a packet
//           framed here (count in the next byte, then protocol and information; the FCS and
//           escapes are made right, so it reaches the protocol it names), 0x7E a Configure-Ack
//           of the link's own last LCP request, 0x7F the same for IPCP, 0x80..0xFF the clock
//           runs (byte & 0x7F) + 1 passes of 10 ms.
// Each form has an interface of its own for the whole run; an input begins by closing it and
// opening it again, so that what one input left does not decide the next.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "tcpip/core/link/tf_ppp.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/port_host/tf_upper_standin.h"
#include "tests/unit/tcpip_ppp/ppp_line.h"

namespace {

constexpr uint32_t kForms = 32;
NetInterface* g_links[kForms];
std::vector<uint8_t> g_line;
bool g_pending = false;

int32_t send(NetInterface* ifp, uint8_t*, uint32_t, int32_t last) {
  if (last) tfDeviceSendComplete(ifp, 1);
  return 0;
}

int32_t receive(NetInterface*, uint8_t** data, uint32_t* length, NetPacket** packet) {
  if (!g_pending) return TF_EWOULDBLOCK;
  g_pending = false;
  auto* b = new uint8_t[g_line.size() + 1];
  if (!g_line.empty()) std::memcpy(b, g_line.data(), g_line.size());
  *data = b;
  *length = uint32_t(g_line.size());
  *packet = nullptr;
  return 0;
}
void freeReceive(NetInterface*, void* b) { delete[] static_cast<uint8_t*>(b); }

int32_t owner(NetInterface*, int32_t) { return 0; }
int32_t papCheck(const char* user, const char* password) {
  return std::strcmp(user, "peer") == 0 && std::strcmp(password, "opensesame") == 0;
}
const char* chapSecret(const char* name) { return std::strcmp(name, "peer") == 0 ? "s3cret" : nullptr; }

void option(NetInterface* ifp, uint32_t protocol, int32_t side, int32_t which, const void* v,
            int32_t n) {
  tfPppConfigureOption(ifp, protocol, side, which, static_cast<const uint8_t*>(v), n);
}

NetInterface* linkFor(uint8_t form) {
  form %= kForms;
  if (g_links[form]) return g_links[form];
  bool server = form & 1;
  char name[16];
  std::snprintf(name, sizeof name, "ppp%u", unsigned(form));
  int32_t error = 0;
  NetInterface* ifp = tfNetIfAdd(name, tfPppLinkRegister(owner, server), nullptr, nullptr, send,
                                 receive, freeReceive, nullptr, nullptr, &error);
  if (!ifp) __builtin_trap();
  const uint8_t pap[2] = {0xC0, 0x23}, chap[2] = {0xC2, 0x23}, vj[2] = {0x00, 0x2D};
  const uint8_t slots = 15;
  if (form & 2) {
    option(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, pap, 2);
    tfPppInstallAuthCheck(ifp, tfPppAuthCallback(papCheck), TF_PPP_PROTOCOL_PAP);
  }
  if (form & 4) {
    option(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, chap, 2);
    option(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_REMOTE, TF_PPP_CHAP_NAME, "probe", 5);
    tfPppInstallAuthCheck(ifp, tfPppAuthCallback(chapSecret), TF_PPP_PROTOCOL_CHAP);
  }
  if (form & 8) {
    option(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_COMPRESSION, vj, 2);
    option(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_COMPRESSION, vj, 2);
    option(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, TF_PPP_IPCP_MAX_SLOT, &slots, 1);
    option(ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_REMOTE, TF_PPP_IPCP_MAX_SLOT, &slots, 1);
  }
  if (form & 16) {
    option(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, pap, 2);
    option(ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_REMOTE, TF_PPP_LCP_AUTH, chap, 2);
    option(ifp, TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_USER, "probe", 5);
    option(ifp, TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_PASSWORD, "pw", 2);
    option(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_NAME, "probe", 5);
    option(ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_SECRET, "s3cret", 6);
  }
  g_links[form] = ifp;
  return ifp;
}

void feed(NetInterface* ifp, std::vector<uint8_t> bytes) {
  g_line = std::move(bytes);
  g_pending = true;
  tfDeviceReceive(ifp);
  g_pending = false;
}

// A packet framed as the peer frames it (every control character escaped): protocol, then
// information.
std::vector<uint8_t> frame(const uint8_t* body, size_t n) {
  if (n < 2) return pppTestFrame(TF_PPP_PROTOCOL_LCP, Bytes(body, body + n));
  return pppTestFrame(uint16_t(body[0] << 8 | body[1]), Bytes(body + 2, body + n));
}

// A Configure-Ack of the link's last request of protocol index 0 (LCP) or 1 (IPCP).
std::vector<uint8_t> ackOwn(NetInterface* ifp, int index) {
  PppLink* link = tfPppLinkOf(ifp);
  if (!link) return {};
  uint16_t protocol = index == 0 ? TF_PPP_PROTOCOL_LCP : TF_PPP_PROTOCOL_IPCP;
  uint16_t n = link->sentOptionsLength[index];
  std::vector<uint8_t> p = {uint8_t(protocol >> 8), uint8_t(protocol), 2,
                            link->sentRequestId[index], uint8_t((n + 4) >> 8), uint8_t(n + 4)};
  p.insert(p.end(), link->sentOptions[index], link->sentOptions[index] + n);
  return frame(p.data(), p.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    if (tfStackStart() != 0) __builtin_trap();
    started = true;
  }
  if (size == 0) return 0;
  tfStandinReset();
  NetInterface* ifp = linkFor(data[0]);
  tfNetIfClose(ifp);
  for (int t = 0; t < 2; ++t) {
    tfTimerTick();
    tfTimerRunDue();
  }
  tfNetIfConfigure(ifp, 0xC6336401u, 0xFFFFFFFFu, 0x0300, 5, 0);
  size_t i = 1;
  for (int steps = 0; i < size && steps < 48; ++steps) {
    uint8_t op = data[i++];
    if (op & 0x80) {
      for (int t = 0; t <= (op & 0x7F); ++t) {
        tfTimerTick();
        tfTimerRunDue();
      }
      continue;
    }
    if (op == 0x7E || op == 0x7F) {
      feed(ifp, ackOwn(ifp, op - 0x7E));
      continue;
    }
    if (i >= size) break;
    size_t length = data[i++];
    if (length > size - i) length = size - i;
    if (op < 0x40)
      feed(ifp, std::vector<uint8_t>(data + i, data + i + length));
    else
      feed(ifp, frame(data + i, length));
    i += length;
  }
  return 0;
}
