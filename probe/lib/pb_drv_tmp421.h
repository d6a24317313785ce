#pragma once
// The TMP421 temperature sensor on I2C device 31: set up once (software reset, the diode
// non-ideality setting of this board), then read local and remote temperatures in degrees.
#include "probe/lib/pb_error.h"

// Sends the reset and the non-ideality setting under the I2C lock, then pauses 0.25 s.  Returns
// the first failure (a lock or send error), so a caller can try again.
err_code tmp421_setup(void);
// Either result may be null: that channel is not read.
err_code tmp421_read(float* local, float* remote);
