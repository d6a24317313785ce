// Address conflict probes over ARP and the choice of link-local addresses.
//
// Each registered address has one entry on a list kept under its own lock.  A started entry
// has a repeating timer that sends the probes and finally reports success; the ARP monitor,
// which ARP input calls for every packet it accepts, ends a probe at once when another host
// shows it holds or wants the address.  Result routines and probe sends always run outside
// the list lock: an owner commonly unregisters or starts another probe from its routine.
#include <string.h>

#include "tcpip/core/ipv4/tf_probe.h"

namespace {
AddressProbe* g_probes;
TfLock g_probe_lock;
uint32_t g_started;

AddressProbe* tfProbeFind(uint32_t address) {
  for (AddressProbe* p = g_probes; p; p = p->next) {
    if (p->address == address) return p;
  }
  return nullptr;
}

void tfProbeUnlink(AddressProbe* p) {
  if (p->prev) p->prev->next = p->next;
  else g_probes = p->next;
  if (p->next) p->next->prev = p->prev;
}

// Sends one probe; expects the interface lock and takes it again afterwards.  An address
// already configured on the interface is announced from its slot; otherwise the request goes
// out from "slot 4", which has no address, so that its sender address is 0.
void tfProbeSend(NetInterface* ifp, uint32_t address) {
  int32_t index = 4;
  if (tfNetIfFindAddress(ifp, address, &index) != 0) index = 4;
  if (ifp->linkLayer && ifp->linkLayer->announce) {
    ifp->linkLayer->announce(ifp, index, address, 0);  // releases the interface lock
    tfLock(&ifp->interfaceLock);
  }
}

// Every interval of a started probe.
void tfProbeTimer(StackTimer* timer, uint32_t* first, uint32_t*) {
  uint32_t address = *first;
  tfLock(&g_probe_lock);
  AddressProbe* p = tfProbeFind(address);
  if (!p || p->timer != timer || !p->interface) {
    // The entry went or was restarted with another timer: this one has nothing left to do.
    tfTimerCancel(timer);
    tfUnlock(&g_probe_lock);
    return;
  }
  NetInterface* ifp = p->interface;
  if (p->remaining == 0) {
    tfTimerCancel(timer);
    p->timer = nullptr;
    TfProbeCallback callback = p->callback;
    uint32_t argument = p->argument;
    tfUnlock(&g_probe_lock);
    if (callback) callback(ifp, address, TF_PROBE_CLEAR, &argument);
    return;
  }
  if (--p->remaining == 0) {
    // The last probe has gone: wait the rest of the total before reporting success.
    tfTimerRestart(timer, p->lastWait);
    tfUnlock(&g_probe_lock);
    return;
  }
  tfUnlock(&g_probe_lock);
  tfLock(&ifp->interfaceLock);
  tfProbeSend(ifp, address);
  tfUnlock(&ifp->interfaceLock);
}

bool tfProbeOwnHardware(const uint8_t* hardware) {
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
    if ((i->flags & TF_IFF_OPENED) && (i->linkFlags & TF_LINKF_RESOLVES) &&
        memcmp(i->physical, hardware, 6) == 0) {
      return true;
    }
  }
  return false;
}
}  // namespace

int32_t tfProbeRegister(uint32_t address, TfProbeCallback callback, uint32_t argument) {
  if (address == 0) return TF_EINVAL;
  // A host the ARP table already knows at this address is using it.
  tfRouteTreeLock();
  RouteEntry* known = tfRouteFindExact(address, 0xFFFFFFFFu);
  bool in_use = known && (known->flags & RouteLinkEntry) && (known->flags & RouteLinkValid) &&
                !(known->flags & (RouteMulticast | RouteBroadcast));
  tfRouteTreeUnlock();
  if (in_use) return TF_PROBE_CONFLICT;
  tfLock(&g_probe_lock);
  if (tfProbeFind(address)) {
    tfUnlock(&g_probe_lock);
    return TF_EALREADY;
  }
  auto* p = static_cast<AddressProbe*>(tfHeapAlloc(sizeof(AddressProbe)));
  if (!p) {
    tfUnlock(&g_probe_lock);
    return TF_ENOBUFS;
  }
  memset(p, 0, sizeof *p);
  p->address = address;
  p->callback = callback;
  p->argument = argument;
  p->next = g_probes;
  if (g_probes) g_probes->prev = p;
  g_probes = p;
  tfUnlock(&g_probe_lock);
  return 0;
}

int32_t tfProbeUnregister(uint32_t address) {
  tfLock(&g_probe_lock);
  AddressProbe* p = tfProbeFind(address);
  if (!p) {
    tfUnlock(&g_probe_lock);
    return TF_ENOENT;
  }
  if (p->timer) tfTimerCancel(p->timer);
  if (p->interface && g_started) g_started--;
  tfProbeUnlink(p);
  tfUnlock(&g_probe_lock);
  tfOsHeapFree(p);
  return 0;
}

int32_t tfProbeStartOn(NetInterface* ifp, uint32_t address, int32_t count, uint32_t interval,
                       uint32_t total) {
  if (tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  if (!(ifp->linkFlags & TF_LINKF_RESOLVES)) return TF_EPERM;
  if (!(ifp->flags & TF_IFF_OPENED)) return TF_ENXIO;
  tfLock(&ifp->interfaceLock);
  int32_t code = tfProbeStart(ifp, address, count, interval, total);
  tfUnlock(&ifp->interfaceLock);
  return code;
}

int32_t tfProbeStart(NetInterface* ifp, uint32_t address, int32_t count, uint32_t interval,
                     uint32_t total) {
  if (count < 0) return TF_EINVAL;
  if (count == 0) count = TF_PROBE_DEFAULT_COUNT;
  if (interval == 0) interval = TF_PROBE_DEFAULT_INTERVAL;
  uint64_t probes_span = static_cast<uint64_t>(count) * interval;
  uint32_t last_wait = interval;
  if (total != 0) {
    if (total < probes_span) return TF_EINVAL;
    last_wait = static_cast<uint32_t>(total - static_cast<uint64_t>(count - 1) * interval);
  }
  if (tfArpMonitor != tfProbeArpMonitor) tfArpMonitor = tfProbeArpMonitor;
  tfLock(&g_probe_lock);
  AddressProbe* p = tfProbeFind(address);
  if (!p) {
    tfUnlock(&g_probe_lock);
    return TF_ENOENT;
  }
  if ((p->interface && p->interface != ifp) || p->timer) {
    tfUnlock(&g_probe_lock);
    return TF_EALREADY;
  }
  p->timer = tfTimerStartSimple(tfProbeTimer, &address, nullptr, interval, TF_TIMER_PERIODIC);
  if (!p->timer) {
    tfUnlock(&g_probe_lock);
    return TF_ENOBUFS;
  }
  if (!p->interface) g_started++;
  p->interface = ifp;
  p->remaining = count;
  p->lastWait = last_wait;
  tfUnlock(&g_probe_lock);
  tfProbeSend(ifp, address);
  return 0;
}

void tfProbeArpMonitor(uint16_t operation, uint32_t sender, uint32_t target,
                       const uint8_t* sender_hardware) {
  // Another host's probe (a request from sender 0) names the address as its target; anything
  // else speaks for its sender address.
  bool foreign_probe = operation == 1 && sender == 0;
  uint32_t address = foreign_probe ? target : sender;
  if (address == 0) return;
  tfLock(&g_probe_lock);
  AddressProbe* p = tfProbeFind(address);
  if (!p || !p->interface || !p->timer) {
    tfUnlock(&g_probe_lock);
    return;
  }
  // Our own probe, looped back or seen on another of our interfaces, is no conflict.
  if (tfProbeOwnHardware(sender_hardware)) {
    tfUnlock(&g_probe_lock);
    return;
  }
  NetInterface* ifp = p->interface;
  if (foreign_probe && tfNetIfFindAddress(ifp, address, nullptr) == 0) {
    tfUnlock(&g_probe_lock);
    return;
  }
  tfTimerCancel(p->timer);
  p->timer = nullptr;
  TfProbeCallback callback = p->callback;
  uint32_t argument = p->argument;
  tfUnlock(&g_probe_lock);
  if (callback) callback(ifp, address, TF_PROBE_CONFLICT, &argument);
}

uint32_t tfProbeStartedCount(void) { return g_started; }

uint32_t tfLinkLocalNext(void) {
  uint32_t last = tfSettings.linkLocalCandidate;
  uint16_t step = static_cast<uint16_t>(tfRandom());
  if (step == 0) step = 256;
  uint16_t sum = static_cast<uint16_t>(last);
  for (int32_t i = 0; i < 1000; ++i) {
    sum = static_cast<uint16_t>(sum + step);
    step = static_cast<uint16_t>(step + 256);
    if (sum < 0x0100 || sum > 0xFEFE) continue;
    uint32_t candidate = 0xA9FE0000u | sum;
    if (candidate == last) continue;
    tfSettings.linkLocalCandidate = candidate;
    return candidate;
  }
  return 0;
}
