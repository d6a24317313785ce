// Five minutes of the board's time: the file-system server gives up on its device a minute
// after its first look, long before KLFS2 has published it, however late the server starts.
#include "oslib/time/waiting.h"

extern const Time HoldBackTime = {300, 0};
