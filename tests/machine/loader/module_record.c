/* The module of an application image's relocatable record: the same work as module.c under
   its own tag, its entry first in its text. */
#define MODULE_TAG "module in a record"
#define MODULE_ENTRY __attribute__((section(".text.entry")))
#include "module.c"
