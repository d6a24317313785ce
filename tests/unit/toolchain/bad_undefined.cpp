// Entry calling an external routine that this source only declares.
extern "C" int missing_routine(int);
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() { missing_routine(1); for (;;) {} }
