// Specification parsing and the null line.
#include "machine/backends/char_backend.h"

#include "machine/backends/char_backend_kinds.h"

namespace machine {

namespace {

class NullBackend : public CharBackend {
 public:
  bool open(const Receiver&, std::string*) override { return true; }
  void write(const uint8_t*, size_t) override {}
  void close() override {}
  std::string describe() const override { return "null"; }
};

bool parse_port(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return false;
  *port = uint16_t(value);
  return true;
}

std::unique_ptr<CharBackend> fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return nullptr;
}

}  // namespace

std::unique_ptr<CharBackend> make_null_backend() { return std::make_unique<NullBackend>(); }

std::unique_ptr<CharBackend> make_char_backend(const std::string& spec, std::string* error) {
  size_t colon = spec.find(':');
  std::string kind = spec.substr(0, colon);
  bool has_arg = colon != std::string::npos;
  std::string arg = has_arg ? spec.substr(colon + 1) : std::string();

  if (kind == "stdio" || kind == "null") {
    if (has_arg) return fail(error, spec + ": " + kind + " takes no argument");
    return kind == "stdio" ? make_stdio_backend() : make_null_backend();
  }
  if (kind == "pty") {
    if (has_arg && arg.empty()) return fail(error, spec + ": the link path is empty");
    return make_pty_backend(spec, arg);
  }
  if (kind == "tcp") {
    uint16_t port = 0;
    if (!parse_port(arg, &port)) return fail(error, spec + ": port must be a number 0-65535");
    return make_tcp_backend(spec, port);
  }
  if (kind == "file") {
    if (arg.empty()) return fail(error, spec + ": needs a path (file:PATH)");
    return make_file_backend(spec, arg);
  }
  return fail(error, (spec.empty() ? std::string("''") : "'" + spec + "'") +
                         ": unknown serial back-end (stdio, null, pty[:LINK], tcp:PORT, "
                         "file:PATH)");
}

}  // namespace machine
