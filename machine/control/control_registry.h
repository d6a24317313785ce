// The board's control commands: one table that every device or back-end adds its own commands,
// fault switches and status items to, and the one place where a control line is parsed and
// sent to its handler.
//
// A line is either a fault switch setting, "part.switch=value" (its first word holds '='), or
// a command word with its arguments.  Every line gets exactly one reply line: "ok[ text]" or
// "error text".  Handlers run on the processor thread with the board lock held (the control
// server's helper thread only queues lines), so they may touch device models directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace machine {

// What the handler of a line knows about the client that sent it.
struct ControlContext {
  // False once the client has gone: its line is still carried out (a client may send a
  // setting and hang up at once), but nothing may be handed to it that would be lost.
  bool client_present = true;
};

// A handler's answer: the reply line now, or a wait that the server asks again whenever the
// board has news, until it gives the line.  Lines of the same client wait behind it.
struct ControlResult {
  std::string line;
  std::function<bool(std::string* line)> wait;

  static ControlResult ok(const std::string& text = std::string());
  static ControlResult error(const std::string& text);
  static ControlResult later(std::function<bool(std::string* line)> wait);
};

class ControlRegistry {
 public:
  using Handler = std::function<ControlResult(const std::string& arguments,
                                              const ControlContext& context)>;
  // Sets one "part.switch=value"; false with a one-line message.
  using SwitchSetter = std::function<bool(const std::string& setting, std::string* error)>;
  // Appends "name=value" items to the list.
  using StatusReader = std::function<void(std::vector<std::string>* items)>;

  ControlRegistry();

  // A command word (lower case letters, digits, '-' and '_'), its usage as help shows it
  // ("frame HEX"), and its handler.  A second registration of a word is a board bug.
  void add_command(const std::string& name, const std::string& usage, Handler handler);
  // The fault switches of some parts (the word before the '.'), and their current values.
  void add_switches(const std::vector<std::string>& parts, SwitchSetter set, StatusReader read);
  // Items that status shows and nothing sets.
  void add_status(StatusReader read);

  // Carries out one line (without its newline).
  ControlResult run(const std::string& line, const ControlContext& context) const;
  // Every status item, in registration order.
  std::vector<std::string> status_items() const;

  // The longest line the server takes; longer ones are answered with an error.
  static constexpr size_t kLineLimit = 16384;

 private:
  struct Command {
    std::string name, usage;
    Handler handler;
  };
  struct Switches {
    std::vector<std::string> parts;
    SwitchSetter set;
  };
  ControlResult set_switch(const std::string& setting) const;
  ControlResult status(const std::string& arguments) const;
  ControlResult help() const;

  std::vector<Command> commands_;
  std::vector<Switches> switches_;
  std::vector<StatusReader> status_;
};

// A fault switch setting, "part.switch=value", taken apart for its handler, with the handler's
// two refusals (each answers false with its one-line message).
struct SwitchSetting {
  std::string part, name, value;
  explicit SwitchSetting(const std::string& setting);
  bool bad_value(const char* expected, std::string* error) const;
  bool unknown(std::string* error) const;
};

// Appends the status item "name=value".
inline void add_status_item(std::vector<std::string>* items, const std::string& name,
                            const std::string& value) {
  items->push_back(name + "=" + value);
}

// A count as every number on the control socket is written: plain decimal digits, at most 19
// of them; false for anything else.
bool parse_decimal(const std::string& text, uint64_t* out);

// Hex text of bytes (lower case) and back: an even number of hex digits, either case, nothing
// else; false for anything else.
std::string to_hex(const std::vector<uint8_t>& bytes);
bool from_hex(const std::string& text, std::vector<uint8_t>* bytes);

}  // namespace machine
