#pragma once
// Controls of the host's switch-file port.
namespace host_file {
// When set, every save stops once the new file is written, before it replaces the old one, as
// a board that is switched off there would.
extern bool stop_before_replace;
// How many files were opened for writing.
extern int opens_for_writing;
}  // namespace host_file
