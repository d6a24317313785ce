#pragma once
// A random workload run against the file system and a model of it side by side.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/trfs/trfs_host_fs.h"

struct ModelRun {
  TrfsTree model;
  std::mt19937 rng;
  bool allowBig = true;
  explicit ModelRun(uint32_t seed) : rng(seed) {}

  std::vector<std::string> dirs() const;
  std::vector<std::string> files() const;
  std::string pick(const std::vector<std::string>& v) { return v[rng() % v.size()]; }
  std::string bytes(size_t n);

  // One random operation; returns a description.  The core's answer must match the model's
  // (both succeed, or both fail); a mismatch is reported through *failure.  `step` receives
  // the model before every change the operation may make durable on its own (truncate steps).
  std::string step(TrfsHostFs* fs, std::string* failure,
                   const std::function<void(const TrfsTree&)>& beforeChange = nullptr);
};
