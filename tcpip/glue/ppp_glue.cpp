// The PPP glue's start and the creation of its interface.
#include "tcpip/glue/ppp_glue.h"

#include <stdio.h>

#include "tcpip/glue/config_access.h"
#include "tcpip/glue/glue_port.h"

PppGlueRecord pppGlueRecord;
uint32_t pppGlueInterfaces;

void pppGlueReset() {
  pppGlueRecord = PppGlueRecord{};
  pppGlueInterfaces = 0;
}

namespace {

// Strings are read with a 32-byte limit; the returned length counts the terminating zero.
constexpr uint32_t kPppStringRoom = 32;

// Whether a string item holds any text.  A text too long for the limit still counts as
// non-empty: the device said it has that many bytes.
Error pppItemNonEmpty(uint32_t item, bool* nonEmpty) {
  char text[kPppStringRoom];
  uint32_t length = sizeof text;
  Error e = tfConfigReadString(item, &length, text);
  if (e == IllegalLength) e = Success;
  *nonEmpty = e == Success && length > 1;
  return e;
}

}  // namespace

Error pppGlueStart() {
  tfConfigOpen();
  if (!tfConfigState.configDevice) {
    gluePortWriteText(kGlueDiagnostic,
                      "TCP/IP: No configuration access provided by BSP.  PPP unsupported.\n");
    return Success;
  }
  uint32_t port = 0;
  Error e = tfConfigReadRegister(kPppItemPort, &port);
  if (e != Success) return e;
  if (int32_t(port) == -1) return Success;
  if (pppGlueInterfaces != 0) return MaximumNumberOfResourcesExceeded;
  ++pppGlueInterfaces;
  return pppGlueCreate(&pppGlueRecord, int32_t(port));
}

Error pppGlueCreate(PppGlueRecord* record, int32_t port) {
  char name[24];
  snprintf(name, sizeof name, "SerialDev%d", int(port));
  Error e = gluePortProcure(name, &record->device);
  if (e != Success) return e;
  // Either client credential makes this end the client; with none it answers a client.
  bool secret = false, client = false;
  e = pppItemNonEmpty(kPppItemClientSecret, &secret);
  if (e != Success) return e;
  e = pppItemNonEmpty(kPppItemClientName, &client);
  if (e != Success) return e;
  record->server = secret || client ? 0 : 1;
  // The interface on the chosen link layer, its driver and its device job come next; until
  // they are here a configured PPP line stops the start rather than passing for a running link.
  return NotSupported;
}
