// Five seconds of the board's time: longer than the client's start-up mount looks for the
// server's connection (17 looks an eighth of a second apart), far shorter than the server waits
// for its device (a minute).
#include "oslib/time/waiting.h"

extern const Time HoldBackTime = {5, 0};
