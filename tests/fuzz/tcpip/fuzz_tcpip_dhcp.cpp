// Replies to the DHCP client: every frame carries the input's bytes (after one control byte)
// as a BOOTP message from a server to 255.255.255.255 port 68.  Control bits put the client's
// own transaction identifier (1), hardware address (2) and magic cookie (4) into the message,
// so that most inputs reach the reply handler and the state machine behind it.  The client
// runs on address slot 1 of et0; one that has gone back to INIT is started again.
#define TFFUZZ_REAL_SOCKETS 1
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"
#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"

namespace {
bool g_enabled;
void heard(NetInterface*, int32_t, int32_t) {}
}  // namespace

void tffuzz::prepare() {
  if (!g_enabled) {
    if (tfDhcpEnable(g_ifp, heard) != 0) __builtin_trap();
    g_enabled = true;
  }
  DhcpClient* c = tfDhcpFindClient(g_ifp, 1, TF_DHCP_KIND_SLOT, TF_DHCP_TYPE_DHCP);
  if (!c || c->state == TF_DHCP_INIT) {
    tfNetIfUnconfigure(g_ifp, 1);
    tfNetIfConfigure(g_ifp, 0, 0, TF_ADDR_DHCP, 1, 1);
  }
}

void tffuzz::finish() {}

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  uint8_t control = n ? body[0] : 0;
  if (n) {
    ++body;
    --n;
  }
  std::vector<uint8_t> m(body, body + n);
  DhcpClient* c = tfDhcpFindClient(g_ifp, 1, TF_DHCP_KIND_SLOT, TF_DHCP_TYPE_DHCP);
  if ((control & 1) && c && m.size() >= 8) tfPut32(&m[4], c->xid);
  if ((control & 2) && m.size() >= 34) std::memcpy(&m[28], kNodeMac, 6);
  if ((control & 4) && m.size() >= 240) tfPut32(&m[236], 0x63825363);
  std::vector<uint8_t> d(28);
  d[0] = 0x45;
  d[8] = 64;
  d[9] = 17;
  tfPut32(&d[12], kPeer);
  tfPut32(&d[16], 0xFFFFFFFF);
  tfPut16(&d[20], 67);
  tfPut16(&d[22], 68);
  tfPut16(&d[24], static_cast<uint16_t>(8 + m.size()));
  d.insert(d.end(), m.begin(), m.end());
  tfPut16(&d[2], static_cast<uint16_t>(d.size()));
  tfPut16(&d[10], sum(d.data(), 20));
  std::vector<uint8_t> f = ether(0x0800, d.data(), d.size());
  std::memset(f.data(), 0xFF, 6);
  return f;
}
