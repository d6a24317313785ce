#pragma once
// The common set-up of the library tests: a fresh board, a clean fake OS port, and helpers to
// read the error record and the bus trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/lib/pb_error.h"
#include "tools/eeprom-tool/host_board.h"
#include "tests/unit/probe_lib/fake_port.h"

class I2cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    board_ = &host_board::fresh();
  }
  void TearDown() override { fake::reset(); }

  host_board::Board& board() { return *board_; }
  machine::IicController& iic(int bus) { return board_->devices.iic(bus); }
  machine::Eeprom24& eeprom(int dev) { return *board_->devices.eeprom(dev); }

  // The calling task's recorded error: its text and expression.
  std::string error_text() {
    err_stack* s = err_stack_get();
    return s && s->entries && s->entries->string ? s->entries->string : "";
  }
  std::string error_expression() {
    err_stack* s = err_stack_get();
    return s && s->entries && s->entries->expression ? s->entries->expression : "";
  }
  std::string error_file() {
    err_stack* s = err_stack_get();
    return s && s->entries && s->entries->file ? s->entries->file : "";
  }
  std::vector<std::string> trace_texts(int bus) {
    std::vector<std::string> out;
    for (const auto& m : iic(bus).trace()) out.push_back(m.text());
    return out;
  }
  // The board as a new board process would find it: the same EEPROM files, nothing else.
  void reboot(const std::string& dir) { board_ = &host_board::fresh(dir); }

  host_board::Board* board_ = nullptr;
};
