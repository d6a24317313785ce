// A firmware source that calls a host function the prelude cannot poison (its name is also a
// common field name): the check of the built host library must stop it.
#include <time.h>
long bad_host_unpoisoned() { return long(time(nullptr)); }
