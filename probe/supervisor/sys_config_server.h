#pragma once
// The system-configuration server: program modules and host tools read and change the
// network and console settings by option id (net_settings.h) and save them to the EEPROM.
// It runs on the supervisor's task "SysConfigServerMgr" and publishes its connection as
// "sys_config_server_connection".
//
// Requests (w value words, d data items; reply parts after the status word):
//   0 read    w0 id, w1 size             -> the value (w1 bytes), result (4)
//   1 change  w0 id, w1 length; d0 value -> result (4)
//   2 size    w0 id                      -> size (4), result (4)
//   3 known   w0 id                      -> known flag (4), 0 (4)
//   4 save                               -> result (4)
//   5 nothing w0 ignored                 -> 0 (4)
#include <stdint.h>

#include "probe/supervisor/super_server_frame.h"

// The password of the server's name: a setting of the image (a weak default that an image
// replaces by defining the symbol).
extern "C" const char SysConfigServerConnectionPassword[];

int32_t sys_config_server_start(void);

// The reply to one request (the server's handler; plain code, host-tested).
uint32_t sys_config_request(const pb_request& request, server_reply& reply);
