/*
 * Entry that allocates and frees heap memory before spinning forever.
 */
#include <stdlib.h>
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() { free(malloc(16)); for (;;) {} }
