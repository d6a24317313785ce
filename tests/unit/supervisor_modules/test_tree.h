#pragma once
// A temporary directory that stands for the flash image's root, made fresh for each test and
// removed after it, with the ports and the module manager reset.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "probe/supervisor/module_mgr.h"
#include "tests/unit/probe_lib/fake_port.h"
#include "tests/unit/probe_os/fake_os_port.h"
#include "tests/unit/supervisor_modules/host_image_port.h"

class ImageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/supervisor_image.XXXXXX";
    char* made = mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    root_ = std::string(made) + "/";
    // The OS fake keeps its mutexes: the module manager's lock outlives a reset.
    fake::reset();
    module_mgr_reset();
    host_image::reset(root_);
  }
  void TearDown() override {
    module_mgr_reset();
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes a file below the root, making its directories.
  void put(const std::string& relative, const std::string& text) {
    std::string path = root_ + relative;
    for (size_t at = path.find('/', root_.size()); at != std::string::npos;
         at = path.find('/', at + 1))
      mkdir(path.substr(0, at).c_str(), 0777);
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root_;
};
