#include "probe/lib/port_firmware/pb_service_passwords.h"

extern "C" __attribute__((weak)) const char HealthServerConnectionPassword[] = "cinnabar";
extern "C" __attribute__((weak)) const char XswitchManagerConnectionPassword[] = "wolframite";
