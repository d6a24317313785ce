// The checks of the paged-stack and mapping program, in the order it makes them, and the words
// it leaves for the kernel side.
#pragma once

enum StackCheck : uint32_t {
  kPoolStarted,
  kMapAligned,
  kMapSeesPhysical,
  kUnmapGivesBack,
  kStackTwoPages,
  kStackThreePageRange,
  kGuardBelowStack,
  kEntryArgument,
  kStackPattern,
  kOverflowStopped,
  kSpaceGoesOn,
  kCloseGivesPoolBack,
  kSlotGivenBack,
  kNewTaskWorks,
  kFillPattern,
  kHeapStackClosedAsSuch,
  kFailedBuildsUndone,
  kEveryStepFailed,
  kCheckCount
};

enum StackWord : uint32_t {
  kWordOverflowTask,   // the recursing task's handle in the program's table
  kWordGuardFirst,
  kWordGuardLast,
  kWordBuildFailure,   // the step at which a failed build is paused (the kernel compares pages)
  kWordBuildSteps,     // how many steps a build makes
};

// Pauses of the program: after the pool is set up (the free pages are counted), after each
// failed build (they are compared), after the close; and while the overflowed task is stopped.
constexpr uint32_t kPauseBaseline = 1, kPauseAfterClose = 2, kPauseOverflow = 3,
                   kPauseFailedBuild = 100;
