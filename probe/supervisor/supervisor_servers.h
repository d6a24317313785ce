// The supervisor's three request servers, started by step 8 of its start-up in this order.  Each
// server's own file defines its entry; bound weakly so a supervisor built without one skips it.
#pragma once

#include <stdint.h>

int32_t sys_config_server_start(void) __attribute__((weak));
int32_t sys_super_server_start(void) __attribute__((weak));
int32_t targetserv_manager_start(void) __attribute__((weak));
