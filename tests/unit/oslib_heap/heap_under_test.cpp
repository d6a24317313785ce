// The image's heap, built for the host under the names of heap_names.h.
#include "tests/unit/oslib_heap/heap_names.h"

#include "oslib/locks/heap.cpp"
