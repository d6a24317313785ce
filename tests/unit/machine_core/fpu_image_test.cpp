// The call gate's floating-point image against the host's own: for the same state, the image
// made from FXSAVE is the one the host puts in a 32-bit signal frame (the x87 environment with
// its full tag word, the registers, the FXSR area), and the area made back from it holds the
// same state.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ucontext.h>

#include "machine/executor/fpu_image.h"

namespace machine {
namespace {

alignas(16) uint8_t host_image[kFpuLegacySize + kFpuFxsrPart];
volatile bool seen;

void on_usr2(int, siginfo_t*, void* context) {
  mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
  memcpy(host_image, m.fpregs, sizeof host_image);
  seen = true;
}

// Loads a stack whose registers have every tag (valid, zero, special, empty), saves it with
// FXSAVE and has the host save it into a signal frame at the same point.
void capture(int depth, uint8_t* fx) {
  static const double values[] = {1.5, 0.0, __builtin_inf(), -2.25, 3.0};
  asm volatile("fninit" ::: "memory");
  for (int i = 0; i < depth; i++) asm volatile("fldl %0" ::"m"(values[i % 5]));
  asm volatile("fxsave %0" : "=m"(*reinterpret_cast<uint8_t(*)[kFxsaveSize]>(fx)));
  seen = false;
  raise(SIGUSR2);
  asm volatile("fninit" ::: "memory");
}

class FpuImage : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa = {};
    sa.sa_sigaction = on_usr2;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR2, &sa, &saved_);
  }
  void TearDown() override { sigaction(SIGUSR2, &saved_, nullptr); }
  struct sigaction saved_ {};
};

TEST_F(FpuImage, MatchesTheHostsSignalFrame) {
  for (int depth : {0, 1, 2, 3, 5, 8}) {
    alignas(16) uint8_t fx[kFxsaveSize];
    capture(depth, fx);
    ASSERT_TRUE(seen);
    uint8_t ours[kFpuLegacySize + kFpuFxsrPart];
    image_from_fxsave(fx, ours);
    // Control, status and tag words, the registers, the status copy and the FXSR marker.  The
    // instruction and operand pointers are the host's to fill in (a 64-bit host reports its own
    // selectors there) and are left out.
    EXPECT_EQ(0, memcmp(ours, host_image, 12)) << "depth " << depth;
    EXPECT_EQ(0, memcmp(ours + 28, host_image + 28, 84)) << "depth " << depth;
    EXPECT_TRUE(same_fpu_state(ours + kFpuLegacySize, host_image + kFpuLegacySize))
        << "depth " << depth;
  }
}

TEST_F(FpuImage, LoadsBackToTheSameState) {
  // All declared here: nothing may run between the load and the save below (a sanitizer's
  // set-up of a stack variable uses the SSE registers).
  alignas(16) uint8_t fx[kFxsaveSize], back[kFxsaveSize] = {}, again[kFxsaveSize];
  capture(3, fx);
  uint8_t image[kFpuLegacySize + kFpuFxsrPart];
  image_from_fxsave(fx, image);
  // A control and status register with reserved bits set, as a corrupted image might carry:
  // the mask clears them, so that loading it cannot fault.
  uint32_t mxcsr = 0xffff1f80u;
  memcpy(image + kFpuLegacySize + 24, &mxcsr, 4);
  fxsave_from_image(image, 0xffff, back);
  uint32_t loaded;
  memcpy(&loaded, back + 24, 4);
  EXPECT_EQ(loaded, 0x1f80u);
  memcpy(back + 24, fx + 24, 4);
  EXPECT_TRUE(same_fpu_state(fx, back));
  asm volatile("fxrstor %0" ::"m"(*reinterpret_cast<uint8_t(*)[kFxsaveSize]>(back)));
  asm volatile("fxsave %0" : "=m"(*reinterpret_cast<uint8_t(*)[kFxsaveSize]>(again)));
  asm volatile("fninit" ::: "memory");
  EXPECT_TRUE(same_fpu_state(back, again));
}

}  // namespace
}  // namespace machine
