// The frame channel: a test device that carries whole frames between a program in the image and
// a client of the board's control socket, so that a test can talk to the test program it runs
// ("frame HEX" hands the firmware a frame, "recv" waits for the firmware's next one).
//
// Registers, at offsets from kBase (32-bit accesses, the two data registers 8-bit as well):
//   0x00 ID         read: "FRAM"
//   0x04 STATUS     read: bit 0 a frame from the host waits; bit 1 the host's queue is full (a
//                   send is refused); bit 2 the last send was refused
//   0x08 CONTROL    read/write: bit 0 raises the line while a frame from the host waits
//   0x0C RX_LENGTH  read: bytes of the waiting frame (0: none)
//   0x10 RX_DATA    read: the waiting frame's next byte (0 past its end)
//   0x14 RX_DONE    write: drops the waiting frame; the next one (if any) waits in its place
//   0x18 TX_DATA    write: appends a byte to the frame being built
//   0x1C TX_SEND    write: sends the frame built to the host and starts an empty one.  An empty
//                   frame, one longer than kFrameLimit, or one the full queue cannot take is
//                   refused (STATUS bit 2) and dropped; a sent one clears bit 2
//   0x20 TX_LENGTH  read: bytes of the frame being built; write: drops it (a driver's reset)
// The line is a level: it stays up while CONTROL bit 0 is set and a frame waits, so a driver
// clears bit 0 in its interrupt handler and sets it again once it has taken the frame.
//
// Frames are 1 to kFrameLimit bytes, and each direction queues up to kQueueLimit of them.  A
// reset (the processor's) clears CONTROL and the frame being built; the queued frames survive
// it, as the host's side of the channel does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/control/control_registry.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class FrameChannel : public BusDevice {
 public:
  static constexpr uint32_t kBase = 0xD0000100;  // effective, in the board's test window
  static constexpr uint32_t kSize = 0x100;
  static constexpr uint32_t kId = 0x4652414D;  // "FRAM"
  static constexpr size_t kFrameLimit = 4096;
  static constexpr size_t kQueueLimit = 32;
  enum Reg : uint32_t {
    ID = 0x00,
    STATUS = 0x04,
    CONTROL = 0x08,
    RX_LENGTH = 0x0C,
    RX_DATA = 0x10,
    RX_DONE = 0x14,
    TX_DATA = 0x18,
    TX_SEND = 0x1C,
    TX_LENGTH = 0x20,
  };
  static constexpr uint32_t RX_READY = 1, TX_FULL = 2, TX_REFUSED = 4;  // STATUS
  static constexpr uint32_t RX_INTERRUPT = 1;                          // CONTROL

  // frame_for_host: the firmware sent a frame (board lock held, processor thread).
  explicit FrameChannel(std::function<void()> frame_for_host)
      : frame_for_host_(std::move(frame_for_host)) {}

  const char* name() const override { return "frame channel"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;
  IrqLine& irq() { return irq_; }

  // The host's side (processor thread, board lock held).  offer: false with a message when the
  // frame is empty, too long, or the firmware's queue is full.
  bool offer(std::vector<uint8_t> frame, std::string* error);
  bool take(std::vector<uint8_t>* frame);

  // "frame HEX", "recv", and the queue lengths as status items.
  void add_controls(ControlRegistry& registry);

 private:
  void update_line();
  std::function<void()> frame_for_host_;
  std::deque<std::vector<uint8_t>> to_firmware_, to_host_;
  size_t read_at_ = 0;
  std::vector<uint8_t> building_;
  bool overlong_ = false;
  bool refused_ = false;
  uint32_t control_ = 0;
  IrqLine irq_;
};

}  // namespace machine
