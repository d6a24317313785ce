// pkgcheck: verifies a firmware package with the firmware's own reader, the way the supervisor
// checks a package before it installs anything.
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "probe/lib/mem_stream.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pkg_reader.h"

namespace {

const char kUsage[] =
    "usage: pkgcheck [--walk] [--list] PACKAGE\n"
    "Verifies a firmware package: \"SINI\" once with a right CRC, every file with a safe name,\n"
    "data and a right CRC.  Prints the reader's texts, then one verdict line.\n"
    "Exit status: 0 sound, 1 refused, 2 usage or I/O error.\n"
    "  --walk      check as the installing walk does (a missing CRC is only a warning)\n"
    "  --list      list the files (length, CRC-32, name) of a sound package\n"
    "  -h, --help  this text\n";

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "pkgcheck: %s\n", message.c_str());
  exit(2);
}

int error_texts;  // error texts the reader gave

void print_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  error_texts++;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// The walk's INI sink: the text is taken and dropped, so that the walk computes the INI's CRC
// and checks it as the installer's walk does.
int ini_sink;
void* open_ini() { return &ini_sink; }
int32_t drop(void*, const void*, uint32_t count) { return static_cast<int32_t>(count); }

int32_t list_file(pkg_file* f) {
  printf("%10u %08x %s\n", static_cast<unsigned>(f->data_length),
         static_cast<unsigned>(f->computed_crc), f->name);
  return 0;
}

const char* code_text(int32_t code) {
  switch (code) {
    case IFF_STREAM_ERROR: return "stream read failure or incomplete copy";
    case IFF_NOT_IFF: return "not a Probe Package";
    case IFF_NO_STREAM: return "no stream";
    case IFF_NEGATIVE_LENGTH: return "negative length";
    case IFF_BEYOND_CHUNK: return "read beyond the chunk";
    case IFF_MALFORMED: return "malformed package or walk aborted";
    default: return "unknown code";
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option options[] = {{"walk", no_argument, nullptr, 'w'},
                                   {"list", no_argument, nullptr, 'l'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  bool walk = false, list = false;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
    switch (c) {
      case 'w': walk = true; break;
      case 'l': list = true; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default: usage_error(std::string("unknown option: ") + argv[optind - 1] + " (see --help)");
    }
  }
  if (argc - optind != 1)
    usage_error("expected one PACKAGE (see --help)");
  const char* path = argv[optind];

  FILE* f = fopen(path, "rb");
  if (!f)
    usage_error(std::string(path) + ": " + strerror(errno));
  std::string data;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
    data.append(buf, n);
    if (data.size() > 0x7FFFFFFFu)
      usage_error(std::string(path) + ": larger than a package can be");
  }
  bool read_error = ferror(f);
  fclose(f);
  if (read_error)
    usage_error(std::string(path) + ": read failed");

  static const pkg_ops texts = {print_error, print_text, nullptr, nullptr,
                                nullptr,     nullptr,    nullptr, nullptr};
  static const pkg_ops walk_texts = {print_error, print_text, open_ini, nullptr,
                                     nullptr,     drop,       nullptr,  nullptr};
  mem_stream stream;
  mem_stream_init(&stream, data.data(), static_cast<int32_t>(data.size()));
  int32_t result = walk ? pkg_read(&stream, &walk_texts) : pkg_verify(&stream, &texts);
  uint32_t crc = pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size()));
  if (result < 0) {
    printf("pkgcheck: %s: refused: reader code %d (%s)\n", path, static_cast<int>(result),
           code_text(result));
    return 1;
  }
  // The walk reads a stream that is not a package as no files after its error text; the
  // installer takes the text as the verdict, and so does the checker.
  if (result == 0 && error_texts > 0) {
    printf("pkgcheck: %s: refused: reader result 0 after %d error text%s\n", path, error_texts,
           error_texts == 1 ? "" : "s");
    return 1;
  }
  if (result > 0) {
    printf("pkgcheck: %s: refused: %d bad file%s\n", path, static_cast<int>(result),
           result == 1 ? "" : "s");
    return 1;
  }
  if (list) {
    static const pkg_ops lister = {nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, list_file};
    mem_stream again;
    mem_stream_init(&again, data.data(), static_cast<int32_t>(data.size()));
    pkg_read(&again, &lister);
  }
  printf("pkgcheck: %s: ok (package CRC-32 %08x)\n", path, static_cast<unsigned>(crc));
  return 0;
}
