#pragma once
// The health client: how an AddressSpace's dtraps reach the health server's log.
#include <stdint.h>

#include "kernel/objects/types.h"

// Connects to the health server on `connection` and logs under `name` (kept by pointer, not
// copied); the server's replies to this client take 256 bytes, or 1024 when large is 1.
Error health_client_connect(Object connection, const char* name);
Error health_client_connect_ex(Object connection, const char* name, uint32_t large);
// One log request: the call's Error, or the server's status.  Program name, file and message
// go cut to 31, 63 and 127 characters, the most the log keeps and what the request buffer the
// client asked for holds.  Before the connect there is nothing to log to: it fails.
int32_t health_client_log(const char* program, const char* file, int line, const char* message,
                          Object task);
// The name the client logs under ("??" before the connect).
const char* health_client_name(void);
// The client's connection to the server, null before the connect.
struct ServiceConnection;
ServiceConnection* health_client_service(void);
