// The concrete back-ends behind make_char_backend().  Each takes the option text it was
// made from, so that its open() errors name what the user wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "machine/backends/char_backend.h"

namespace machine {

std::unique_ptr<CharBackend> make_null_backend();
std::unique_ptr<CharBackend> make_stdio_backend();
// link empty: no symlink.
std::unique_ptr<CharBackend> make_pty_backend(const std::string& spec, const std::string& link);
// port 0: the system picks a free one.
std::unique_ptr<CharBackend> make_tcp_backend(const std::string& spec, uint16_t port);
std::unique_ptr<CharBackend> make_file_backend(const std::string& spec, const std::string& path);

}  // namespace machine
