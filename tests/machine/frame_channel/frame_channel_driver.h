// The driver of the board's frame channel, for test images: an IODevice named "FrameChannel"
// that carries whole frames between the test that runs the board (through its control socket)
// and a test program in the image.  The channel's line (UIC2 input 29, vector 125) is the
// device's interrupt: a task that waits on the device object wakes when a frame has come.
//
// The device's operations:
//   ReadRegister 0  bytes of the frame waiting (0: none); 1  the channel's status word
//   Read            the waiting frame into the buffers (IllegalLength when they are too short:
//                   the frame stays), ResourceNotAvailable with none waiting
//   Write           the buffers as one frame (IllegalLength past kFrameChannelFrameLimit,
//                   ResourceNotAvailable while the host's queue is full)
// Requires the board support's interrupt framework (BSP start-up done).
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

constexpr uint32_t kFrameChannelVector = 125;
constexpr uint32_t kFrameChannelFrameLimit = 4096;
constexpr uint32_t kFrameChannelWaiting = 0;  // register numbers
constexpr uint32_t kFrameChannelStatus = 1;

extern IODeviceRecord FrameChannelRecord;

// Registers the record and connects its line through the interrupt framework.
Error RegisterFrameChannel();

// For kernel tasks, on an open FrameChannel object, through the IODevice calls.  ReceiveFrame
// waits for the next frame and copies it to buffer (*length its bytes); SendFrame sends one.
Error ReceiveFrame(Object device, uint8_t* buffer, uint32_t size, uint32_t* length);
Error SendFrame(Object device, const uint8_t* data, uint32_t length);
