// Seventy seconds of the board's time: the file-system server gives up on its device after a
// minute, before KLFS2 has published it.
#include "oslib/time/waiting.h"

extern const Time HoldBackTime = {70, 0};
