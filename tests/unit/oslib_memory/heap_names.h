// The names the heap under test is built with, in place of the C library's.
#pragma once

#define malloc HeapUnderTestMalloc
#define calloc HeapUnderTestCalloc
#define realloc HeapUnderTestRealloc
#define free HeapUnderTestFree
