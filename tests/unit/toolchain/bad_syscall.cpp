/*
 * Entry that makes a plain system call, getpid, then spins.
 */
#include <unistd.h>
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() { (void)getpid(); for (;;) {} }
