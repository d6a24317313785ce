// The POSIX layer's differential script, run by a program through its own copy of the layer.
#pragma once

#include <stdint.h>

constexpr uint32_t kPosixScriptBytes = 8192;
// The longest script line the runner takes: a longer one is a check of its own that fails.
constexpr uint32_t kPosixScriptLineBytes = 512;

// Runs the script's lines, one call each, and gives each call's line (number, call, answer,
// errno and what it read) to print; a check of the runner's own that fails goes to fail.
// getcwd's answers are shown as "/" and the path below work (the directory the script runs
// in, as the Linux side shows its own); one outside work is shown as it is.  The script is
// left as it was, so a program may run it again.  Whatever the script leaves open is closed at
// the end.  Answers the number of lines run.
uint32_t RunPosixScript(const char* script, void (*print)(const char*), void (*fail)(const char*),
                        const char* work = "");
