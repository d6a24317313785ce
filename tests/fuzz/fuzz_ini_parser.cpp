// Fuzz target: the INI parser and writer on arbitrary text.
//
// The first byte picks the separator.  Besides memory safety it checks that what the writer
// wrote reads back as itself: once a text has been through the parser and the writer, another
// pass changes nothing.  The writer may refuse a tree whose lines would no longer fit the
// parser's line length (the parser keeps a line of 254 characters that the writer's " = "
// makes longer); it must never write one that reads back differently.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_os_port.h"

namespace {

// The text through the parser and the writer; nothing when the writer refuses the tree.
std::optional<std::string> rewrite(const std::string& text, char separator) {
  ini_file* file = ini_file_create(separator, nullptr, nullptr);
  if (!file)
    abort();
  FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (in) {
    ini_file_parse(file, in, nullptr);
    fclose(in);
  }
  // The lookups and conversions of every section and attribute.
  for (int i = 0; i < ini_file_section_count(file); i++) {
    ini_section* s = ini_file_section_at(file, i);
    char* path = ini_section_path_dup(s);
    if (path && ini_file_find_section(file, path, 0) == nullptr && separator == 0)
      abort();
    pb_port_free(path);
    for (int k = 0; ini_section_attribute_at(s, k); k++) {
      ini_attribute* a = ini_section_attribute_at(s, k);
      if (ini_find_attribute(s, a->name) != a)
        abort();
      ini_attribute_bool(a, 0);
      ini_attribute_int(a, 0);
      pb_port_free(ini_attribute_split(a, nullptr));
    }
  }
  char* out = nullptr;
  size_t out_size = 0;
  FILE* w = open_memstream(&out, &out_size);
  if (!w)
    abort();
  int code = ini_file_write(file, w);
  fclose(w);
  if (code != 0 && code != INI_WRITE_REFUSED)
    abort();
  if (code == INI_WRITE_REFUSED && out_size != 0) {
    fprintf(stderr, "fuzz_ini_parser: a refused write wrote something\n");
    abort();
  }
  std::optional<std::string> result;
  if (code == 0)
    result = std::string(out, out_size);
  free(out);
  ini_file_free(file);
  return result;
}

}  // namespace

extern bool pb_host_port_quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb_host_port_quiet = true;
  if (size == 0 || size > 1 << 16)
    return 0;
  static const char separators[] = {'/', '.', '\0'};
  char separator = separators[data[0] % 3];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> once = rewrite(text, separator);
  if (!once)
    return 0;
  std::optional<std::string> twice = rewrite(*once, separator);
  if (twice != once) {
    fprintf(stderr, "fuzz_ini_parser: the writer's output does not read back as itself\n");
    abort();
  }
  return 0;
}
