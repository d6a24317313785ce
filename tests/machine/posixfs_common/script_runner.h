// The POSIX layer's differential script, run by a program through its own copy of the layer.
#pragma once

#include <stdint.h>

constexpr uint32_t kPosixScriptBytes = 8192;

// Runs the script's lines, one call each, and gives each call's line (number, call, answer,
// errno and what it read) to print; a check of the runner's own that fails goes to fail.
// Whatever the script leaves open is closed at the end.  Answers the number of lines run.
uint32_t RunPosixScript(const char* script, void (*print)(const char*), void (*fail)(const char*));
