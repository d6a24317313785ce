// What the POSIX layer stands on, for its host tests: one task's block (errno), a TaskMutex
// that counts, the host's heap, and the builtin host calls served by the board's host-file
// server from a temporary sandbox (with a console and switchable failures beside it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "machine/devices/hostfile/host_file_server.h"

namespace fakes {

struct Host {
  std::string sandbox;                 // a fresh temporary directory per test
  machine::HostFileServer server;
  std::string console;                 // what builtin writes to the console handle carried
  uint32_t calls = 0;                  // builtin calls seen
  // Run before a call is served: answer true to fail it with *error instead.
  std::function<bool(uint32_t code, int32_t* error)> refuse;
};

// A fresh library: errno 0, the descriptor table made, no file systems, a new sandbox.
Host& Reset();
Host& Current();
uint32_t LiveAllocations();

// Files of the sandbox, for setting up and checking.
void PutFile(const std::string& name, const std::string& contents);
std::string FileContents(const std::string& name);
bool Exists(const std::string& name);

}  // namespace fakes
