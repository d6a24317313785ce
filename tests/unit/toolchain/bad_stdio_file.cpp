/*
 * Entry that prints through the C library's stdout, then spins.
 */
#include <stdio.h>
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() { puts("hello"); for (;;) {} }
