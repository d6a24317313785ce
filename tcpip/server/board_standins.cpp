// What the server asks of the board's interfaces, of PPP and of the configuration device, as a
// board without any of them answers: no Ethernet interface is set up (the loopback interface
// "lo0" is the stack's own), no serial line carries PPP, and no configuration device holds a
// host name, addresses or registers.  The Ethernet glue, PPP and the configuration items
// replace these with the real calls.
#include "tcpip/server/server.h"

Error SetupInterfaces() { return Success; }

void etherGluePollLinks() {}

uint32_t etherGlueRefillAll() { return 0; }

Error pppGlueStart() { return Success; }

void* etherGlueFindRecord(NetInterface*) { return nullptr; }

int32_t etherGlueSetFlags(NetInterface*, uint32_t) { return -1; }

int32_t etherGlueGetSettings(NetInterface*, uint32_t* flags, uint32_t*, uint32_t* buffers) {
  if (flags) *flags = 0;
  if (buffers) *buffers = 1;
  return -1;
}

int32_t etherGlueInterfaceNumber(NetInterface*) { return -1; }

void etherGlueApplyDefaultRoute() {}

Error tfConfigGetHostName(char* buffer, uint32_t length) {
  if (buffer && length) buffer[0] = 0;
  return Failure;
}

Error tfConfigReadRegister(uint32_t, uint32_t* value) {
  if (value) *value = 0;
  return Failure;
}

Error tfConfigSetAddress(int32_t, const uint32_t*, uint32_t) { return Failure; }

Error tfConfigSetNetmask(int32_t, const uint32_t*, uint32_t) { return Failure; }
