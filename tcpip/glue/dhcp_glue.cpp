// The Ethernet glue's side of DHCP and of self-assigned addresses: the link callback that
// starts the client again when the link comes up, the configuration callback that keeps the
// stored settings in step with the lease or turns to a link-local address when no server
// answers, and the result routine of the link-local candidates' probes.
#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/glue/config_access.h"
#include "tcpip/glue/ether_glue.h"
#include "tcpip/glue/glue_port.h"

namespace {

constexpr uint32_t kLinkLocalNetmask = 0xFFFF0000u;  // 169.254.0.0/16
constexpr int32_t kLinkUp = 1;

// Registers the next free link-local candidate and starts its probe; a candidate that the ARP
// table already knows is in use, and the next one is tried.  Any other refusal, or no
// candidate left, ends the attempt.
void probeNextLinkLocal(NetInterface* ifp) {
  for (;;) {
    uint32_t candidate = tfLinkLocalNext();
    if (candidate == 0) return;
    int32_t r = tfProbeRegister(candidate, etherGlueAutoIpResult, 0);
    if (r == TF_PROBE_CONFLICT) continue;
    if (r == 0) tfProbeStartOn(ifp, candidate, 0, 0, 0);
    return;
  }
}

}  // namespace

void dhcpLinkEvent(NetInterface* ifp, int32_t state) {
  if (state != kLinkUp) return;
  // The lease's router may not be the next one's: its static default route goes first.
  if (TfDhcpLease* lease = tfDhcpGetAnyLease(ifp, 0)) tfRouteDeleteDefault(lease->router);
  uint32_t flags = 0, buffers = 0;
  if (etherGlueGetSettings(ifp, &flags, nullptr, &buffers) != 0) {
    gluePrintf(kGlueDiagnostic, "TCP/IP: Failed to get interface settings\n");
    return;
  }
  tfNetIfUnconfigure(ifp, 0);
  int32_t r = tfNetIfConfigure(ifp, 0, 0, uint16_t(flags), int32_t(buffers), 0);
  if (r != 0 && r != TF_EINPROGRESS && r != TF_EALREADY)
    gluePrintf(kGlueDiagnostic, "TCP/IP: Failed to restart DHCP: %d\n", int(r));
}

void etherGlueDhcpEvent(NetInterface* ifp, int32_t error, int32_t) {
  if (error == 0) {
    int32_t unit = etherGlueInterfaceNumber(ifp);
    TfDhcpLease* lease = tfDhcpGetAnyLease(ifp, 0);
    if (unit < 0 || !lease) return;
    // The stored settings follow the lease; one that cannot be written changes nothing else.
    tfConfigSetGateway(unit, &lease->router, 0);
    tfConfigSetAddress(unit, &lease->yourAddress, 0);
    tfConfigSetNetmask(unit, &lease->netmask, 0);
    tfConfigSetNameServer(&lease->dns[0], 0);
  } else if (error == TF_DHCP_GAVE_UP) {
    // The slot holds an address without routes while a link-local one is looked for.
    tfNetIfConfigure(ifp, 0, 0, TF_ADDR_KEEP, 1, 0);
    probeNextLinkLocal(ifp);
  } else if (error == TF_EPERM) {
    // The server refused the address: ask again from the start.
    dhcpLinkEvent(ifp, kLinkUp);
  }
}

int32_t etherGlueAutoIpResult(NetInterface* ifp, uint32_t address, int32_t result,
                              uint32_t* argument) {
  tfProbeUnregister(address);
  if (result != TF_PROBE_CLEAR) {
    probeNextLinkLocal(ifp);
    return 0;
  }
  if (argument && *argument != 0) return 0;
  tfNetIfSetAddress(ifp, address, kLinkLocalNetmask);
  int32_t unit = etherGlueInterfaceNumber(ifp);
  if (unit >= 0) {
    uint32_t netmask = kLinkLocalNetmask;
    tfConfigSetAddress(unit, &address, 0);
    tfConfigSetNetmask(unit, &netmask, 0);
  }
  return 0;
}
