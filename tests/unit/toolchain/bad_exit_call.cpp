/*
 * Entry point that calls exit, which expects a hosted process.
 */
#include <stdlib.h>
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() { exit(3); }
