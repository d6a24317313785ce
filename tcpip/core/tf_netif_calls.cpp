// Interface, route and buffer calls of the stack, for the server glue and the DHCP client.
#include <string.h>

#include "tcpip/core/tf_socket.h"

int32_t tfNetIfSetMtu(NetInterface* ifp, uint32_t mtu) {
  if (!ifp || tfNetIfIsValid(ifp) != 0 || mtu < 68) return TF_EINVAL;
  // The link layer bounds what one frame can carry; a larger MTU would only make IPv4 build
  // datagrams that the driver must drop.
  if (ifp->linkLayer && ifp->linkLayer->mtu && mtu > ifp->linkLayer->mtu) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  ifp->mtu = static_cast<uint16_t>(mtu);
  tfUnlock(&ifp->interfaceLock);
  tfRouteSetInterfaceMtu(ifp, static_cast<uint16_t>(mtu), 2);
  return 0;
}

int32_t tfNetIfGetMtu(NetInterface* ifp, uint32_t* mtu) {
  if (!ifp || !mtu) return TF_EINVAL;
  *mtu = ifp->mtu;
  return 0;
}

int32_t tfNetIfSetContext(NetInterface* ifp, void* context) {
  if (!ifp) return TF_EINVAL;
  if (ifp->userContext) return TF_EALREADY;
  ifp->userContext = context;
  return 0;
}
void* tfNetIfGetContext(NetInterface* ifp) { return ifp->userContext; }

int32_t tfRouteAddPrefix(NetInterface* ifp, const uint8_t* destination, uint32_t prefix,
                         const uint8_t* gateway, uint32_t hops, uint8_t source, uint16_t extra) {
  if (!destination || !gateway || destination[1] != gateway[1]) return TF_EINVAL;
  if (destination[1] != 2) return TF_EAFNOSUPPORT;
  if (prefix > 32) return TF_EINVAL;
  return tfRouteAddStatic(ifp, tfGet32(destination + 4), tfNetmaskOfPrefix(prefix),
                          tfGet32(gateway + 4), hops, source, extra);
}

int32_t tfRouteSetDefault(NetInterface* ifp, uint32_t gateway, uint8_t source) {
  uint16_t selector = 0x01;
  if (!ifp || tfNetIfFindFlags(ifp, &selector) != 0 || ifp == tfLoopbackInterface()) return TF_EINVAL;
  if (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) gateway = tfNetIfPeerAddress(ifp);
  if (!gateway) return TF_EINVAL;
  return tfRouteAdd(ifp, 0, 0, gateway, 0, 1, 0x7FFFFFFF, RouteStatic | RouteGateway, 1, source);
}

int32_t tfRouteDeleteDefault(uint32_t gateway) {
  if (!gateway) return TF_EINVAL;
  return tfRouteDelete(gateway, 0, RouteStatic);
}

int32_t tfRouteAddMulticast(NetInterface* ifp, uint32_t group, uint32_t netmask, uint16_t slot) {
  if ((group >> 28) != 0xE) return TF_EADDRNOTAVAIL;
  if (netmask == 0xFFFFFFFFu) {
    uint8_t link[8];
    tfIpLinkClass(group, ifp, slot, link);
    return tfRouteAddLinkEntry(ifp, group, link, 6, slot, 0x7FFFFFFF,
                               RouteMulticast | RouteLinkEntry | RouteStatic | RouteLinkValid);
  }
  return tfRouteAdd(ifp, group & netmask, netmask, group & netmask, slot, 0, 0x7FFFFFFF,
                    RouteMulticast | RouteCloning | RouteStatic, 1, 7);
}

int32_t tfRouteAddMulticastDefault(NetInterface* ifp, uint16_t slot) {
  return tfRouteAddMulticast(ifp, 0xE0000000u, 0xF0000000u, slot);
}

uint8_t* tfGetDriverBuffer(NetPacket** packet, uint32_t size, uint32_t alignment) {
  NetPacket* p = tfPacketAlloc(alignment + 16, size, 0x0400);
  *packet = p;
  if (!p) return nullptr;
  if (alignment && (alignment & (alignment - 1)) == 0) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p->data) & ~static_cast<uintptr_t>(alignment - 1);
    p->data = reinterpret_cast<uint8_t*>(a);
  }
  return p->data;
}

void* tfGetSmallBuffer(uint32_t size) { return tfRawAlloc(size); }
