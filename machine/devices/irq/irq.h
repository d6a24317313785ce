// Interrupt lines between device models and the interrupt controllers.  A line carries an
// electrical level; the controller input it is wired to decides, by its polarity and trigger
// registers, what the level means.  Device outputs assert high unless wired otherwise.
// Called with the board lock held.
#pragma once

namespace machine {

class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_input_level(int input, bool high) = 0;
};

class IrqLine {
 public:
  void connect(IrqSink* sink, int input, bool active_high = true) {
    sink_ = sink;
    input_ = input;
    active_high_ = active_high;
    if (sink_) sink_->set_input_level(input_, asserted_ == active_high_);
  }
  // Asserts or deasserts the device's output.
  void set(bool asserted) {
    if (asserted == asserted_) return;
    asserted_ = asserted;
    if (sink_) sink_->set_input_level(input_, asserted_ == active_high_);
  }
  bool asserted() const { return asserted_; }

 private:
  IrqSink* sink_ = nullptr;
  int input_ = 0;
  bool active_high_ = true;
  bool asserted_ = false;
};

}  // namespace machine
