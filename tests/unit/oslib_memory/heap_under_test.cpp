// The image's heap, built for the host under the names of heap_names.h.
#include "tests/unit/oslib_memory/heap_names.h"

#include "oslib/memory/heap.cpp"
