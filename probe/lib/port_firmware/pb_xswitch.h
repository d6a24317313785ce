#pragma once
// The xswitch client (the supervisor's switches, read straight from its mapping of
// XSwitchRegion) and the event client (trace texts and button events on the event connection
// a target server hands the supervisor).
#include <stdint.h>

#include "kernel/objects/types.h"

struct xswitch_desc {
  volatile const uint8_t* value;  // the default byte until registered, then the switch's byte
  const char* name;
  uint8_t requested;
  uint32_t flags;
};

Error xswitch_server_connect_static(Object connection);
Error setup_static_region(Object region);
uint32_t xswitch_send_owner_name(const char* name, uint32_t word);
uint32_t xswitch_open_request(const char* name, uint8_t requested, uint32_t flags,
                              uint32_t* value_index, uint32_t* open_result,
                              uint32_t* import_status);
uint32_t xswitch_register_list(xswitch_desc* const* list);
// Connects, names the owner, takes the region and registers the list: 0 when done.
uint32_t pb_xswitch_init(Object connection, Object region, const char* owner,
                         xswitch_desc* const* list);

// The static connection to the manager (null before the connect) and the region base.
struct ServiceConnection;
ServiceConnection* xswitch_client_service(void);
uint32_t xswitch_client_region_base(void);

// The event connection of this AddressSpace: 0 (the null object) until the supervisor sets it.
extern Object pb_event_connection;
Error event_client_text(Object connection, uint32_t word1, uint32_t word2, const char* text,
                        uint32_t word3, uint32_t* out);
Error event_client_button(Object connection, uint32_t state);
