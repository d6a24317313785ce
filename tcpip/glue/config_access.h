// The server's network settings: from the configuration device ("ConfigurationIODevice") when
// the board publishes one, else from the Ethernet IODevices registered as providers, each of
// which serves the kernel's settings record of its unit.  Every getter and setter whose last
// argument is `zero` answers Failure when that argument is not 0.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

constexpr uint32_t kConfigProviders = 7;

Error tfConfigOpen();
Error tfConfigAddProvider(Object device);
Error tfConfigReadBytes(Object device, uint32_t offset, void* buffer, uint32_t length);
Error tfConfigGetHostName(char* buffer, uint32_t length);
Error tfConfigGetGateway(int32_t* unit, uint32_t* gateway, uint32_t zero);
Error tfConfigGetNameServer(uint32_t* address, uint32_t zero);
Error tfConfigGetAddress(int32_t unit, uint32_t* address, uint32_t zero);
Error tfConfigGetNetmask(int32_t unit, uint32_t* mask, uint32_t zero);
Error tfConfigGetFlags(int32_t unit, uint32_t* flags);
Error tfConfigSetGateway(int32_t unit, const uint32_t* gateway, uint32_t zero);
Error tfConfigSetAddress(int32_t unit, const uint32_t* address, uint32_t zero);
Error tfConfigSetNetmask(int32_t unit, const uint32_t* mask, uint32_t zero);
Error tfConfigSetNameServer(const uint32_t* address, uint32_t zero);
Error tfConfigReadRegister(uint32_t number, uint32_t* value);
Error tfConfigReadString(uint32_t item, uint32_t* length, char* buffer);

// The state behind them, for tests.
struct ConfigAccessState {
  Object configDevice;
  Object providers[kConfigProviders];
  uint32_t providerCount;
  uint32_t firstProvider;  // kConfigProviders while none is registered
};
extern ConfigAccessState tfConfigState;
void tfConfigReset();
