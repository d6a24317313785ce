#include "machine/devices/testdev/frame_channel.h"

namespace machine {

bool FrameChannel::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4 && !(offset == RX_DATA && size == 1)) return false;
  switch (offset) {
    case ID: value = kId; return true;
    case STATUS:
      value = (to_firmware_.empty() ? 0 : RX_READY) |
              (to_host_.size() >= kQueueLimit ? TX_FULL : 0) | (refused_ ? TX_REFUSED : 0);
      return true;
    case CONTROL: value = control_; return true;
    case RX_LENGTH:
      value = to_firmware_.empty() ? 0 : uint32_t(to_firmware_.front().size());
      return true;
    case RX_DATA:
      value = 0;
      if (!to_firmware_.empty() && read_at_ < to_firmware_.front().size())
        value = to_firmware_.front()[read_at_++];
      return true;
    case TX_LENGTH: value = uint32_t(building_.size()); return true;
    case RX_DONE:
    case TX_DATA:
    case TX_SEND: value = 0; return true;
  }
  return false;
}

bool FrameChannel::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 && !(offset == TX_DATA && size == 1)) return false;
  switch (offset) {
    case CONTROL:
      control_ = value & RX_INTERRUPT;
      update_line();
      return true;
    case RX_DONE:
      if (!to_firmware_.empty()) to_firmware_.pop_front();
      read_at_ = 0;
      update_line();
      return true;
    case TX_DATA:
      // The bytes past the limit are not kept; the frame is refused whole at its send.
      if (building_.size() < kFrameLimit) building_.push_back(uint8_t(value));
      else overlong_ = true;
      return true;
    case TX_SEND: {
      refused_ = building_.empty() || overlong_ || to_host_.size() >= kQueueLimit;
      if (!refused_) to_host_.push_back(std::move(building_));
      building_.clear();
      overlong_ = false;
      if (!refused_ && frame_for_host_) frame_for_host_();
      return true;
    }
    case TX_LENGTH:
      building_.clear();
      overlong_ = false;
      return true;
    case ID:
    case STATUS:
    case RX_LENGTH:
    case RX_DATA: return true;  // read-only: the write is ignored
  }
  return false;
}

void FrameChannel::reset() {
  control_ = 0;
  building_.clear();
  overlong_ = false;
  refused_ = false;
  read_at_ = 0;
  update_line();
}

void FrameChannel::update_line() { irq_.set((control_ & RX_INTERRUPT) && !to_firmware_.empty()); }

bool FrameChannel::offer(std::vector<uint8_t> frame, std::string* error) {
  if (frame.empty() || frame.size() > kFrameLimit) {
    *error = "a frame is 1 to " + std::to_string(kFrameLimit) + " bytes (this one " +
             std::to_string(frame.size()) + ")";
    return false;
  }
  if (to_firmware_.size() >= kQueueLimit) {
    *error = "the firmware has " + std::to_string(kQueueLimit) + " frames waiting already";
    return false;
  }
  to_firmware_.push_back(std::move(frame));
  update_line();
  return true;
}

bool FrameChannel::take(std::vector<uint8_t>* frame) {
  if (to_host_.empty()) return false;
  *frame = std::move(to_host_.front());
  to_host_.pop_front();
  return true;
}

void FrameChannel::add_controls(ControlRegistry& registry) {
  registry.add_command("frame", "frame HEX", [this](const std::string& arguments,
                                                    const ControlContext&) {
    std::vector<uint8_t> bytes;
    if (arguments.empty() || arguments.find(' ') != std::string::npos ||
        !from_hex(arguments, &bytes))
      return ControlResult::error("frame takes one word of hex digits, two a byte");
    std::string error;
    if (!offer(std::move(bytes), &error)) return ControlResult::error(error);
    return ControlResult::ok();
  });
  registry.add_command("recv", "recv", [this](const std::string& arguments,
                                              const ControlContext&) {
    if (!arguments.empty()) return ControlResult::error("recv takes no arguments");
    // Asked only while its client is there: one that has gone leaves the frame for the next.
    return ControlResult::later([this](std::string* line) {
      std::vector<uint8_t> frame;
      if (!take(&frame)) return false;
      *line = "ok " + to_hex(frame);
      return true;
    });
  });
  registry.add_status([this](std::vector<std::string>* items) {
    items->push_back("channel.to_firmware=" + std::to_string(to_firmware_.size()));
    items->push_back("channel.to_host=" + std::to_string(to_host_.size()));
  });
}

}  // namespace machine
