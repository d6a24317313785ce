// Smallest kernel-flavour image: proves musl's pure functions link without process state.
#include <errno.h>
#include <string.h>

#include "tests/unit/toolchain/sample_format.h"

static char line[64];

extern "C" __attribute__((section(".text.entry"), noreturn)) void ResetEntry() {
  sample_format(line, sizeof line, strerror(ENOENT), sample_parse("12"));
  errno = 0;
  for (;;) {
  }
}
