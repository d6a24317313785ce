// The library's own send paths, as linked into the images until the health client and the event
// client exist: a dtrap is logged under "??" by a send that succeeds without sending, so only its
// line is printed, and a trace text goes nowhere.
#include <string>

#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_os_vantorius.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using PbLibrarySends = ProbeLibTest;

TEST_F(PbLibrarySends, DtrapIsPrintedUnderTheDefaultNameAndGoesOn) {
  EXPECT_STREQ(pb_dtrap_client_name(), "??");
  EXPECT_EQ(pb_dtrap_send("??", "f.c", 3, "message", 7), 0);
  static const err_location where = {"pb_memory.c", 125,
                                     "Assertion failed: size < malloc_max_alloc_size"};
  fake::port.task = 12;
  dtrap(&where);
  dtrap_printf("pb_eep.c", 40, "read of %d bytes failed", 16);
  EXPECT_EQ(fake::take_output(),
            "??:Task12 pb_memory.c#125 Assertion failed: size < malloc_max_alloc_size\n"
            "??:Task12 pb_eep.c#40 read of 16 bytes failed\n");
  EXPECT_EQ(fake::port.halts, 0);
}

TEST_F(PbLibrarySends, TraceTextsAreDroppedWithoutAConnection) {
  uint32_t mask = 0x1;
  pb_ind_debug_mask = &mask;
  pb_ind_debug_print(0x1, "step %d", 1);
  EXPECT_EQ(fake::take_output(), "");
  EXPECT_TRUE(fake::port.traces.empty());
  EXPECT_EQ(mask, 0x1u);
}

}  // namespace
