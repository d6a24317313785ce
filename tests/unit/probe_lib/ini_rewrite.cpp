// ini_rewrite: reads an INI file with the firmware's parser, writes it back with the firmware's
// writer, and dumps the parsed tree as JSON ({"section path": {"attribute": "value"}}), so that
// another reader can be compared with what the firmware understood.
//
//   ini_rewrite SEPARATOR INPUT OUTPUT_INI OUTPUT_JSON      (SEPARATOR: a character or "none")
#include <stdio.h>
#include <string.h>

#include <string>

#include "probe/lib/inifile.h"
#include "probe/lib/pb_os_port.h"

namespace {

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ini_rewrite SEPARATOR INPUT OUTPUT_INI OUTPUT_JSON\n");
    return 2;
  }
  char separator = strcmp(argv[1], "none") == 0 ? '\0' : argv[1][0];
  FILE* in = fopen(argv[2], "r");
  FILE* ini_out = fopen(argv[3], "w");
  FILE* json_out = fopen(argv[4], "w");
  if (!in || !ini_out || !json_out) {
    fprintf(stderr, "ini_rewrite: cannot open the files\n");
    return 2;
  }
  ini_file* file = ini_file_create(separator, nullptr, nullptr);
  ini_file_parse(file, in, nullptr);
  int status = ini_file_write(file, ini_out) == 0 ? 0 : 1;
  std::string json = "{";
  for (int i = 0; i < ini_file_section_count(file); i++) {
    ini_section* s = ini_file_section_at(file, i);
    char* path = ini_section_path_dup(s);
    json += std::string(i ? ",\n " : "") + json_string(path) + ": {";
    pb_port_free(path);
    for (int k = 0; ini_section_attribute_at(s, k); k++) {
      ini_attribute* a = ini_section_attribute_at(s, k);
      json += std::string(k ? ", " : "") + json_string(a->name) + ": " + json_string(a->value);
    }
    json += "}";
  }
  json += "}\n";
  fputs(json.c_str(), json_out);
  ini_file_free(file);
  fclose(in);
  if (fclose(ini_out) != 0 || fclose(json_out) != 0)
    status = 1;
  return status;
}
