#pragma once
// A registry over a value area of the test's own, owners made on demand, and a temporary
// directory for the switch file.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/lib/pb_memory.h"
#include "probe/xswitch_manager/xswitch_registry.h"
#include "tests/unit/probe_lib/fake_port.h"
#include "tests/unit/xswitch_registry/host_file_port.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    host_file::stop_before_replace = false;
    host_file::opens_for_writing = 0;
    char pattern[] = "/tmp/xswitch_registry.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/xswitches.ini";
    xswitch_ini_path = path.c_str();
    Start(0x4000);
  }

  void TearDown() override {
    Stop();
    unlink(path.c_str());
    unlink((path + ".new").c_str());
    rmdir(dir.c_str());
    fake::reset();
  }

  // A fresh registry over `size` bytes, as after a restart of the manager (the file stays).
  void Start(uint32_t size) {
    region.assign(size, 0xAA);
    xswitch_registry_init(region.data(), size);
  }

  void Stop() {
    for (xswitch_owner& o : owners) {
      xswitch_release_owner(&o);
      dynamic_array_free(&o.instances);
      global_free(o.name);
    }
    owners.clear();
    xswitch_registry_free();
  }

  void Restart() {
    Stop();
    Start(uint32_t(region.size()));
  }

  xswitch_owner* Owner(const char* name) {
    owners.emplace_back();
    xswitch_owner& o = owners.back();
    o.client = uint32_t(owners.size());
    o.name = name ? pb_strdup(name) : nullptr;
    dynamic_array_init(&o.instances);
    return &o;
  }

  // An own open that must succeed; its value index.
  uint32_t Open(xswitch_owner* owner, const char* name, uint8_t requested, uint32_t flags = 0) {
    uint32_t index = 0, import = 99;
    EXPECT_EQ(xswitch_open(name, owner, requested, flags, &index, &import), XSWITCH_OK) << name;
    return index;
  }

  struct reading {
    uint32_t status;
    uint8_t value;
    uint32_t at_default;
  };
  reading Get(const char* name) {
    reading r{0, 0xEE, 0xEE};
    r.status = xswitch_get(name, &r.value, &r.at_default);
    return r;
  }

  std::vector<std::string> List(bool changed_only, bool collapse) {
    std::vector<std::string> names;
    char buffer[128];
    std::string previous;
    for (int guard = 0; guard < 1000; guard++) {
      uint32_t r = xswitch_enumerate(previous.empty() ? nullptr : previous.c_str(), buffer,
                                     sizeof buffer, changed_only, collapse);
      if (r != XSWITCH_OK) {
        EXPECT_EQ(r, XSWITCH_NOT_FOUND);
        EXPECT_STREQ(buffer, "");
        return names;
      }
      names.push_back(buffer);
      previous = buffer;
    }
    ADD_FAILURE() << "the listing does not end";
    return names;
  }

  std::string FileText(const std::string& which) const {
    std::ifstream in(which);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void WriteFile(const std::string& text) {
    std::ofstream out(path);
    out << text;
  }

  std::vector<uint8_t> region;
  std::deque<xswitch_owner> owners;
  std::string dir, path;
};
