#pragma once
// Address conflict probes and link-local addresses.
//
// Before an address is taken into use on a link that resolves addresses, the stack asks the
// link whether anybody else holds it: a few ARP probes with sender address 0, while every ARP
// packet that arrives is watched (the ARP monitor) for another host that uses or probes the
// same address.  The DHCP client probes every address it is granted; the Ethernet glue probes
// the self-assigned link-local addresses (169.254/16) it picks with tfLinkLocalNext.
//
// Addresses are host-order numbers, as everywhere in the core.
#include <stdint.h>

#include "tcpip/core/tf_core.h"

// Results a probe's owner hears: no conflict, or another host holds or wants the address.
enum : int32_t { TF_PROBE_CLEAR = 0, TF_PROBE_CONFLICT = 248 };

// The owner's result routine: (interface, address, result, &argument); answers 0.  Called
// with no stack lock held and without the interface lock.  The probe stays registered after
// its result until its owner unregisters it.
typedef int32_t (*TfProbeCallback)(NetInterface* interface, uint32_t address, int32_t result,
                                   uint32_t* argument);

struct AddressProbe {
  AddressProbe* next;  // the global list, new entries at its head
  AddressProbe* prev;
  NetInterface* interface;  // 0 until started
  StackTimer* timer;        // 0 when none
  TfProbeCallback callback;
  uint32_t address;
  uint32_t argument;
  uint32_t lastWait;  // ms after the last probe before success is reported
  int32_t remaining;  // probes still to send
};

// Defaults of a start with zeros: four probes two seconds apart.
constexpr int32_t TF_PROBE_DEFAULT_COUNT = 4;
constexpr uint32_t TF_PROBE_DEFAULT_INTERVAL = 2000;

// 0; 222 for address 0; 248 when the ARP table already knows the address (it is in use);
// 237 when already registered; 255 without memory.
int32_t tfProbeRegister(uint32_t address, TfProbeCallback callback, uint32_t argument);
// 0, or 202 when the address is not registered.  Stops its timer and frees the entry.
int32_t tfProbeUnregister(uint32_t address);
// Checks the interface (222), that its link resolves addresses (201) and that it is opened
// (206), then starts the probe under the interface lock.
int32_t tfProbeStartOn(NetInterface* interface, uint32_t address, int32_t count, uint32_t interval,
                       uint32_t total);
// Expects the interface lock.  count 0 means 4, interval 0 means 2000 ms; a total (ms), when
// not 0, must cover count x interval and stretches the wait after the last probe.  222 for a
// bad count or total, 202 when not registered, 237 when running or bound to another
// interface, 255 without a timer.  The first probe goes out at once.
int32_t tfProbeStart(NetInterface* interface, uint32_t address, int32_t count, uint32_t interval,
                     uint32_t total);
// The ARP monitor (installed in tfArpMonitor by the first start).
void tfProbeArpMonitor(uint16_t operation, uint32_t sender, uint32_t target,
                       const uint8_t* sender_hardware);
// Probes started and not yet unregistered.
uint32_t tfProbeStartedCount(void);

// The next link-local candidate in 169.254.1.0-169.254.254.254, different from the last one
// returned (the stack setting linkLocalCandidate keeps it); 0 when none is found.
uint32_t tfLinkLocalNext(void);
