// mkflashdisk: formats and populates TRFS disks with the firmware's own file-system core, and
// reads them back.  Works on raw disk files (512-byte device blocks).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/trfs/trfs_host_fs.h"
#include "tools/trfs/trfs_klfs_device.h"

namespace {

const char* kUsage =
    "usage: mkflashdisk <command> [options]\n"
    "\n"
    "Disk images are either a board flash image (the 32 MiB boot flash, flash.bin in a board\n"
    "directory) whose flash block store carries the disk, or a raw disk file of 512-byte blocks.\n"
    "\n"
    "commands:\n"
    "  format --flash IMAGE [RANGE] [--spares N] [--volume NAME]\n"
    "        format the flash block store over RANGE of the board flash image (created erased\n"
    "        when missing; sectors outside RANGE are left as they are), then write a fresh\n"
    "        disk \"f\" (label \"FlashDisk1\", 2048-byte blocks) with one volume (default\n"
    "        \"sys\") filling the store; default 64 spares\n"
    "  format --raw IMAGE [--size BYTES] [--spares N] [--volume NAME]\n"
    "        the same disk in a raw disk file; default size 4 MiB\n"
    "  put IMAGE LOCAL-FILE PATH   copy a host file to PATH (e.g. sys/system.ini), then commit\n"
    "  mkdir IMAGE PATH            make a directory, then commit\n"
    "  tree IMAGE LOCAL-DIR PATH   copy a host directory tree below PATH (\"sys\" for the root)\n"
    "  ls IMAGE [PATH]             list the whole volume, or below PATH\n"
    "  cat IMAGE PATH              write a file's bytes to standard output\n"
    "  geometry [RANGE]            print the sector sizes of RANGE (for klfs2_dump.py --geometry)\n"
    "                              and its byte offset in the flash image\n"
    "\n"
    "RANGE (flash images; every command takes it, and it must be the one the image was formatted\n"
    "with): --range START END (bus addresses, END exclusive), --sectors FIRST LAST (included),\n"
    "or --otp FILE (the board directory's otp.bin, words 0x14 and 0x18).  The default is\n"
    "0xFFC00000-0xFFF00000, the range the board's OTP page names by default, which leaves the\n"
    "top boot sectors alone.\n"
    "PATH starts with the volume name: sys/dir/file.\n";

int fail(const std::string& what, int rc) {
  std::cerr << "mkflashdisk: " << what << ": " << (rc == TRFS_ENOENT ? "no such file or directory"
                                                : rc == TRFS_EEXIST ? "exists"
                                                : rc == TRFS_ENOSPC ? "no space"
                                                : rc == TRFS_EIO ? "I/O error"
                                                : rc == TRFS_ENODEV ? "no such volume or not a disk"
                                                : "error " + std::to_string(rc))
            << "\n";
  return 1;
}

// Splits "vol/rest" into the volume prefix of the fs and the rest.
bool aim(TrfsHostFs* fs, const std::string& path, std::string* rest) {
  size_t slash = path.find('/');
  std::string vol = path.substr(0, slash);
  if (vol.empty())
    return false;
  fs->prefix = "//f/" + vol;
  *rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  return true;
}

int put_file(TrfsHostFs* fs, const std::string& local, const std::string& rest) {
  std::ifstream in(local, std::ios::binary);
  if (!in)
    return fail(local, TRFS_ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  int rc = fs->create(rest);
  if (rc == TRFS_EEXIST)
    rc = fs->truncate(rest, 0);
  if (rc == 0)
    rc = fs->write(rest, 0, data);
  if (rc)
    return fail(rest, rc);
  std::cerr << "  " << rest << " (" << data.size() << " bytes)\n";
  return 0;
}

// Makes every directory on the way to rest (all of rest when full).
int make_dirs(TrfsHostFs* fs, const std::string& rest, bool full) {
  size_t at = 0;
  for (;;) {
    size_t slash = rest.find('/', at);
    if (slash == std::string::npos && !full)
      return 0;
    std::string dir = rest.substr(0, slash);
    if (!dir.empty()) {
      int rc = fs->mkdir(dir);
      if (rc && rc != TRFS_EEXIST)
        return fail(dir, rc);
    }
    if (slash == std::string::npos)
      return 0;
    at = slash + 1;
  }
}

int put_tree(TrfsHostFs* fs, const std::string& local, const std::string& rest) {
  DIR* d = opendir(local.c_str());
  if (!d)
    return fail(local, TRFS_ENOENT);
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    std::string from = local + "/" + n;
    std::string to = rest.empty() ? n : rest + "/" + n;
    struct stat st;
    if (stat(from.c_str(), &st) != 0)
      return fail(from, TRFS_ENOENT);
    int rc = 0;
    if (S_ISDIR(st.st_mode)) {
      rc = fs->mkdir(to);
      if (rc && rc != TRFS_EEXIST)
        return fail(to, rc);
      rc = put_tree(fs, from, to);
    } else {
      rc = put_file(fs, from, to);
    }
    if (rc)
      return rc;
  }
  return 0;
}

}  // namespace

namespace {

struct Range {
  uint64_t start = TRFS_FLASH_DEFAULT_START;
  uint64_t end = TRFS_FLASH_DEFAULT_END;
  bool bySectors = false;
  uint32_t first = 0, last = 0;
};

bool parse_number(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || errno)
    return false;
  *out = v;
  return true;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Takes the range options out of the argument list; false with a message.
bool take_range(std::vector<std::string>* a, Range* r) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < a->size(); i++) {
    const std::string& o = (*a)[i];
    if ((o == "--range" || o == "--sectors") && i + 2 < a->size()) {
      uint64_t x, y;
      if (!parse_number((*a)[i + 1], &x) || !parse_number((*a)[i + 2], &y)) {
        std::cerr << "mkflashdisk: " << o << " takes two numbers\n";
        return false;
      }
      if (o == "--range") {
        r->start = x;
        r->end = y;
        r->bySectors = false;
      } else {
        r->first = uint32_t(x);
        r->last = uint32_t(y);
        r->bySectors = true;
        if (x > 0xFFFFFFFFu || y > 0xFFFFFFFFu)
          r->first = r->last = 0xFFFFFFFFu;
      }
      i += 2;
    } else if (o == "--range" || o == "--sectors") {
      std::cerr << "mkflashdisk: " << o << " takes two numbers\n";
      return false;
    } else if (o == "--otp") {
      if (i + 1 >= a->size()) {
        std::cerr << "mkflashdisk: --otp takes a file\n";
        return false;
      }
      std::ifstream in((*a)[++i], std::ios::binary);
      uint8_t page[0x1C] = {};
      if (!in.read(reinterpret_cast<char*>(page), sizeof page)) {
        std::cerr << "mkflashdisk: " << (*a)[i] << ": cannot read the OTP page\n";
        return false;
      }
      uint32_t start = be32(page + 0x14), end = be32(page + 0x18);
      if (start == 0xFFFFFFFFu || end == 0xFFFFFFFFu) {
        std::cerr << "mkflashdisk: " << (*a)[i] << ": the OTP page names no flash range\n";
        return false;
      }
      r->start = start;
      r->end = end ? end : uint64_t(1) << 32;
      r->bySectors = false;
    } else {
      rest.push_back(o);
    }
  }
  *a = rest;
  if (r->bySectors) {
    if (r->first > r->last || r->last >= TrfsFlashBoard::sector_count()) {
      std::cerr << "mkflashdisk: --sectors must name sectors 0-" << TrfsFlashBoard::sector_count() - 1
                << ", first <= last\n";
      return false;
    }
    return true;
  }
  if (!TrfsFlashBoard::sectors_of(r->start, r->end, &r->first, &r->last)) {
    std::cerr << "mkflashdisk: the range 0x" << std::hex << r->start << "-0x" << r->end << std::dec
              << " does not begin and end on sector bounds of the board flash\n";
    return false;
  }
  return true;
}

// A board flash image: the flash's size and no raw disk header at its start.
bool is_flash_image(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  return uint64_t(st.st_size) == machine::norflash::board_flash_part().size() &&
         memcmp(magic, "trfs_v1", 7) != 0;
}

// The commands that read or change a disk, on either kind of image.
int on_disk(TrfsRig* rig, const std::vector<std::string>& a, bool* changed) {
  TrfsHostFs fs(rig);
  std::string rest;
  const std::string& cmd = a[0];
  int rc;
  *changed = true;
  if (cmd == "put" && a.size() == 4) {
    if (!aim(&fs, a[3], &rest) || rest.empty())
      return fail(a[3], TRFS_EINVAL);
    if ((rc = make_dirs(&fs, rest, false)) || (rc = put_file(&fs, a[2], rest)))
      return rc;
  } else if (cmd == "mkdir" && a.size() == 3) {
    if (!aim(&fs, a[2], &rest) || rest.empty())
      return fail(a[2], TRFS_EINVAL);
    if ((rc = make_dirs(&fs, rest, true)))
      return rc;
  } else if (cmd == "tree" && a.size() == 4) {
    if (!aim(&fs, a[3], &rest))
      return fail(a[3], TRFS_EINVAL);
    if (!rest.empty() && (rc = make_dirs(&fs, rest, true)))
      return rc;
    if ((rc = put_tree(&fs, a[2], rest)))
      return rc;
  } else if (cmd == "ls" && (a.size() == 2 || a.size() == 3)) {
    *changed = false;
    std::string path = a.size() == 3 ? a[2] : std::string(rig->volume()->entry.name);
    if (!aim(&fs, path, &rest))
      return fail(path, TRFS_EINVAL);
    TrfsTree tree;
    if ((rc = fs.walk(&tree)))
      return fail(path, rc);
    for (auto& [p, n] : tree)
      if (rest.empty() || p == rest || p.compare(0, rest.size() + 1, rest + "/") == 0)
        std::cout << (n.dir ? "d " : "- ") << p
                  << (n.dir ? "" : "  " + std::to_string(n.data.size())) << "\n";
    return 0;
  } else if (cmd == "cat" && a.size() == 3) {
    *changed = false;
    if (!aim(&fs, a[2], &rest))
      return fail(a[2], TRFS_EINVAL);
    std::string data;
    if ((rc = fs.read(rest, &data)))
      return fail(a[2], rc);
    fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  } else {
    *changed = false;
    std::cerr << kUsage;
    return 2;
  }
  if ((rc = fs.sync()))
    return fail("commit", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "--help" || a[0] == "-h") {
    std::cout << kUsage;
    return a.empty() ? 2 : 0;
  }
  for (auto& s : a)
    if (s == "--help") {
      std::cout << kUsage;
      return 0;
    }
  Range range;
  if (!take_range(&a, &range))
    return 2;
  if (a.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string cmd = a[0];
  if (cmd == "geometry" && a.size() == 1) {
    TrfsFlashBoard board;
    std::string error;
    if (!board.attach("", range.first, range.last, &error)) {
      std::cerr << "mkflashdisk: " << error << "\n";
      return 1;
    }
    std::cout << "sectors " << range.first << "-" << range.last << " geometry "
              << board.geometry() << " offset " << TrfsFlashBoard::sector_offset(range.first)
              << " bytes " << board.range_bytes().size() << "\n";
    return 0;
  }
  if (cmd == "format") {
    std::string image, volume = "sys";
    uint64_t size = 4u << 20, spares = 64;
    bool raw = false, flash = false;
    for (size_t i = 1; i < a.size(); i++) {
      bool more = i + 1 < a.size();
      if ((a[i] == "--raw" || a[i] == "--flash") && more) {
        raw = a[i] == "--raw";
        flash = !raw;
        image = a[++i];
      } else if (a[i] == "--size" && more) {
        if (!parse_number(a[++i], &size)) {
          std::cerr << "mkflashdisk: --size takes a number\n";
          return 2;
        }
      } else if (a[i] == "--spares" && more) {
        if (!parse_number(a[++i], &spares) || spares == 0 || spares > TRFS_MAX_SPARES) {
          std::cerr << "mkflashdisk: --spares takes a number from 1 to " << TRFS_MAX_SPARES << "\n";
          return 2;
        }
      } else if (a[i] == "--volume" && more) {
        volume = a[++i];
      } else {
        std::cerr << "mkflashdisk: unknown option " << a[i] << "\n" << kUsage;
        return 2;
      }
    }
    if (!raw && !flash) {
      std::cerr << "mkflashdisk: format needs --flash IMAGE or --raw IMAGE\n";
      return 2;
    }
    if (volume.empty() || volume.size() > 31 || volume.find('/') != std::string::npos) {
      std::cerr << "mkflashdisk: a volume name has 1 to 31 characters and no '/'\n";
      return 2;
    }
    if (flash) {
      TrfsFlashDisk disk;
      std::string error;
      std::cerr << "formatting the flash block store on sectors " << range.first << "-"
                << range.last << " of " << image << " ...\n";
      if (!disk.format(image, range.first, range.last, uint32_t(spares), &error, 64,
                       volume.c_str())) {
        std::cerr << "mkflashdisk: " << image << ": " << error << "\n";
        return 1;
      }
      std::cerr << "formatted " << image << ": sectors " << range.first << "-" << range.last
                << " (" << disk.board.range_bytes().size() << " bytes of flash, "
                << disk.rig.disk->device.size << " bytes of disk), volume " << volume << ", "
                << spares << " spares\n";
      return 0;
    }
    if (size % 2048 || size < 64 * 2048 || size > (uint64_t(1) << 31)) {
      std::cerr << "mkflashdisk: --size must be a multiple of 2048 from 128 KiB to 2 GiB\n";
      return 2;
    }
    TrfsFileDisk disk;
    if (!disk.format(static_cast<uint32_t>(size / 512), uint32_t(spares), 64, 1, image.c_str(),
                     volume.c_str())) {
      std::cerr << "mkflashdisk: cannot format " << image << "\n";
      return 1;
    }
    std::cerr << "formatted " << image << ": " << size << " bytes, volume " << volume << ", "
              << spares << " spares\n";
    return 0;
  }
  if (a.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  bool changed = false;
  if (is_flash_image(a[1])) {
    TrfsFlashDisk disk;
    std::string error;
    int rc = disk.open(a[1], range.first, range.last, &error);
    if (rc) {
      std::cerr << "mkflashdisk: " << a[1] << ": " << error << "\n";
      return fail(a[1], rc);
    }
    rc = on_disk(&disk.rig, a, &changed);
    disk.board.sync_image();
    return rc;
  }
  TrfsFileDisk disk;
  int rc = disk.open(a[1].c_str());
  if (rc) {
    std::cerr << trfs_host_take_log();
    return fail(a[1], rc);
  }
  return on_disk(&disk.rig, a, &changed);
}
