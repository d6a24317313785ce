// The image description: the text that says which AddressSpaces, segments, objects and tasks a
// system image's boot table holds (its format is in README.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mkimage {

struct Segment {
  std::string label;
  uint16_t flags = 0;
  uint32_t attributes = 0;
  uint32_t address = 0, length = 0;
  uint32_t physical = 0xFFFFFFFFu;
  std::string physical_ref;  // a KernelSpace segment named by its name, resolved at the end
  int line = 0;
};

struct ObjectRecord {
  uint32_t kind = 0, a = 0, b = 0, c = 0;
  std::string name;  // clock and device records: the string ArgA points at
  bool has_name = false;
  std::string space_ref;  // ArgA names a space by name or number, resolved at the end
  int line = 0;
};

struct Space {
  std::string name;
  uint32_t flags = 0;
  uint32_t table_size = 0;
  std::string program;  // the program whose contents fill this space's backed segments
  std::vector<Segment> segments;
  std::vector<ObjectRecord> objects;  // record i is object index i+1
  std::vector<bool> given;            // which records a line set
  int line = 0;
};

struct Task {
  std::string space_ref;
  uint32_t space = 0, entry = 0, stack = 0, priority = 0, weight = 255;
  uint32_t slice_seconds = 0, slice_fraction = 1, start = 1;
  std::string name, executable;
  bool has_executable = false;
  uint32_t secondary = 0, maximum_priority = 0, maximum_weight = 0, argument = 0;
  bool has_maximum_priority = false, has_maximum_weight = false;
  int line = 0;
};

struct Library {
  std::string name, space_ref, physical_ref;
  uint32_t version = 0, physical = 0xFFFFFFFFu, space = 0, segment = 0;
  int line = 0;
};

// A word of the laid-out table replaced after the layout (damaged tables for tests).
struct Patch {
  uint32_t offset, value;
  int line;
};

struct Description {
  std::vector<Space> spaces;
  std::vector<Patch> patches;
  std::vector<Task> tasks;
  std::vector<Library> libraries;
  uint32_t version = 0, priority_base = 0;
  bool has_image = false;
  uint32_t image_start = 0, image_size = 0;
};

// Reads a description.  On a fault: false and one line "<file>:<line>: <what>".  With
// check_references, every space, segment, task and object a record names must exist and
// connections must pair up; fixtures of damaged tables turn that off.
bool ParseDescription(const std::string& text, const std::string& file, bool check_references,
                      Description* out, std::string* error);

}  // namespace mkimage
