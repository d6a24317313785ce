# The frame channel's driver for test images (tests/machine/frame_channel/frame_channel_driver.h);
# an image links it as the library frame_channel_driver.
include_guard(GLOBAL)
firmware_library(frame_channel_driver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_channel_driver.cpp
  FLAVOURS kernel)
