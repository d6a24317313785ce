// mkflashdisk: formats and populates TRFS disks with the firmware's own file-system core, and
// reads them back.  Works on raw disk files (512-byte device blocks).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/trfs/trfs_mkfs.h"
#include "tools/common/number.h"
#include "tools/common/output_file.h"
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
    "        the same disk in a raw disk file; --size a multiple of 2048 from 128 KiB to\n"
    "        2 GiB, default 4 MiB; default spares 64, fewer on a small disk\n"
    "  put IMAGE LOCAL-FILE PATH   copy a regular host file (up to 2 GiB, read in pieces) to\n"
    "                              PATH (e.g. sys/system.ini), then commit; the old file at\n"
    "                              PATH is replaced only once the whole copy is written\n"
    "  mkdir IMAGE PATH            make a directory, then commit\n"
    "  tree IMAGE LOCAL-DIR PATH   copy a host directory tree below PATH (\"sys\" for the root);\n"
    "                              symbolic links are followed only inside the tree and never\n"
    "                              back up it, and a tree with anything else is refused whole\n"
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

// The largest disk (and so the largest file a put or a tree may copy): the TRFS device size a
// raw disk file may have.
constexpr uint64_t kMaxDisk = uint64_t(1) << 31;

// Opens a host file to copy onto the disk: a regular file only, opened without blocking so that
// a FIFO named in its place is refused instead of waited on.
int open_local(const std::string& local, uint64_t* size) {
  int fd = open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  const char* why = nullptr;
  if (fd < 0)
    why = strerror(errno);
  else if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "a directory (use tree to copy a directory)";
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (uint64_t(st.st_size) > kMaxDisk)
    why = "larger than the 2 GiB a disk may hold";
  if (why) {
    if (fd >= 0)
      close(fd);
    std::cerr << "mkflashdisk: " << local << ": " << why << "\n";
    return -1;
  }
  *size = uint64_t(st.st_size);
  return fd;
}

// The directory part of a path below the volume ("" for the volume's root).
std::string dir_of(const std::string& rest) {
  size_t slash = rest.rfind('/');
  return slash == std::string::npos ? "" : rest.substr(0, slash);
}

// Copies a host file to rest.  The copy goes to a temporary name in the same directory and is
// renamed over rest only when whole, so a put that fails (a full disk, a read error) leaves the
// file that was there, or none, and never a truncated copy.
int put_file(TrfsHostFs* fs, const std::string& local, const std::string& rest) {
  uint64_t size = 0;
  int fd = open_local(local, &size);
  if (fd < 0)
    return 1;
  std::string dir = dir_of(rest), temporary;
  int rc = TRFS_EEXIST;
  for (int n = 0; rc == TRFS_EEXIST && n < 100; n++) {
    temporary = (dir.empty() ? "" : dir + "/") + ".put~" + std::to_string(n);
    rc = fs->create(temporary);
  }
  if (rc) {
    close(fd);
    return fail(rest, rc);
  }
  // In pieces: a large file need not fit in the tool's memory.
  std::vector<char> piece(1 << 20);
  uint64_t done = 0;
  std::string read_error;
  while (rc == 0) {
    ssize_t n = read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      read_error = strerror(errno);
    if (n <= 0)
      break;
    rc = fs->write(temporary, done, std::string(piece.data(), size_t(n)));
    done += uint64_t(n);
    if (done > kMaxDisk)
      read_error = "larger than the 2 GiB a disk may hold";
    if (!read_error.empty())
      break;
  }
  close(fd);
  if (rc == 0 && read_error.empty())
    rc = fs->rename(temporary, rest);
  if (rc || !read_error.empty()) {
    // What the failed copy already committed goes again, and that removal is committed too.
    fs->unlink(temporary);
    fs->sync();
    if (!read_error.empty()) {
      std::cerr << "mkflashdisk: " << local << ": " << read_error << "\n";
      return 1;
    }
    return fail(rest, rc);
  }
  std::cerr << "  " << rest << " (" << done << " bytes)\n";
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

struct TreeEntry {
  std::string from, to;
  bool dir;
};

std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Lists a host tree before anything is copied, refusing what a copy could not finish: a
// symbolic link that leads out of the tree, or back to the tree's root or a directory on its
// own way down (which would copy forever), and special files.  `open` holds the real paths of
// the directories being listed, the root first.
bool list_tree(const std::string& local, const std::string& rest, std::vector<std::string>* open,
               std::vector<TreeEntry>* out) {
  DIR* d = opendir(local.c_str());
  if (!d) {
    std::cerr << "mkflashdisk: " << local << ": " << strerror(errno) << "\n";
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
      names.push_back(e->d_name);
  closedir(d);
  const std::string root = open->front();  // a copy: open grows below
  for (const std::string& n : names) {
    std::string from = local + "/" + n;
    std::string to = rest.empty() ? n : rest + "/" + n;
    struct stat st;
    const char* why = nullptr;
    std::string real = real_path(from);
    if (lstat(from.c_str(), &st) != 0 || real.empty()) {
      why = S_ISLNK(st.st_mode) ? "a symbolic link to nothing" : strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
      if (real != root && real.compare(0, root.size() + 1, root + "/") != 0)
        why = "a symbolic link that leads out of the tree; not followed";
      else if (stat(from.c_str(), &st) != 0)
        why = strerror(errno);
    }
    if (!why && S_ISDIR(st.st_mode) &&
        std::find(open->begin(), open->end(), real) != open->end())
      why = "a symbolic link back to a directory above it; not followed";
    if (!why && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
      why = "not a regular file or directory";
    if (why) {
      std::cerr << "mkflashdisk: " << from << ": " << why << "\n";
      return false;
    }
    out->push_back({from, to, S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode)) {
      open->push_back(real);
      bool ok = list_tree(from, to, open, out);
      open->pop_back();
      if (!ok)
        return false;
    }
  }
  return true;
}

// The whole host tree below local, checked, or false with a message.
bool list_local_tree(const std::string& local, const std::string& rest,
                     std::vector<TreeEntry>* entries) {
  std::vector<std::string> open{real_path(local)};
  struct stat st;
  if (open[0].empty() || stat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "mkflashdisk: " << local << ": not a directory\n";
    return false;
  }
  return list_tree(local, rest, &open, entries);
}

int put_tree(TrfsHostFs* fs, const std::vector<TreeEntry>& entries) {
  for (const TreeEntry& e : entries) {
    int rc = 0;
    if (e.dir) {
      rc = fs->mkdir(e.to);
      if (rc && rc != TRFS_EEXIST)
        return fail(e.to, rc);
    } else if ((rc = put_file(fs, e.from, e.to))) {
      return rc;
    }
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

// A number from 0 to hi, strictly (decimal unless "0x"); false with the limits said.
bool parse_number(const std::string& option, const std::string& text, uint64_t hi, uint64_t* out) {
  int64_t v;
  std::string why;
  if (!tools::ParseNumber(text, 0, int64_t(hi), &v, &why)) {
    std::cerr << "mkflashdisk: " << option << ": " << why << "\n";
    return false;
  }
  *out = uint64_t(v);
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
      // Bus addresses (END may be 2^32, the top of the bus) or sector numbers.
      uint64_t top = o == "--range" ? uint64_t(1) << 32 : 0xFFFFFFFFu;
      if (!parse_number(o, (*a)[i + 1], top, &x) || !parse_number(o, (*a)[i + 2], top, &y))
        return false;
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
    // Refused before any directory on the way is made.
    uint64_t size;
    int fd = open_local(a[2], &size);
    if (fd < 0)
      return 1;
    close(fd);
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
    std::vector<TreeEntry> entries;
    if (!list_local_tree(a[2], rest, &entries))
      return 1;
    if (!rest.empty() && (rc = make_dirs(&fs, rest, true)))
      return rc;
    if ((rc = put_tree(&fs, entries)))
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
  tools::CheckStandardOutputAtExit("mkflashdisk");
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
    bool raw = false, flash = false, spares_given = false;
    for (size_t i = 1; i < a.size(); i++) {
      bool more = i + 1 < a.size();
      if ((a[i] == "--raw" || a[i] == "--flash") && more) {
        raw = a[i] == "--raw";
        flash = !raw;
        image = a[++i];
      } else if (a[i] == "--size" && more) {
        if (!parse_number("--size", a[++i], uint64_t(1) << 31, &size))
          return 2;
      } else if (a[i] == "--spares" && more) {
        spares_given = true;
        if (!parse_number("--spares", a[++i], TRFS_MAX_SPARES, &spares))
          return 2;
        if (spares == 0) {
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
    // The volume fills the disk after the disk's three header blocks; a small disk gets fewer
    // spares by default (a quarter of its items, at least 8), so that the smallest one works.
    TrfsMkfsLayout layout;
    if (trfs_mkfs_layout(2048, uint32_t(size / 2048) - 3, &layout) != 0) {
      std::cerr << "mkflashdisk: no disk layout fits " << size << " bytes\n";
      return 2;
    }
    uint64_t most = std::min<uint64_t>(TRFS_MAX_SPARES, layout.items - 2);
    if (!spares_given)
      spares = std::max<uint64_t>(8, std::min<uint64_t>(spares, layout.items / 4));
    if (spares < 8 || spares > most) {
      std::cerr << "mkflashdisk: --spares takes a number from 8 to " << most << " on a disk of "
                << size << " bytes\n";
      return 2;
    }
    struct stat before;
    bool existed = lstat(image.c_str(), &before) == 0;
    if (existed && !S_ISREG(before.st_mode)) {
      std::cerr << "mkflashdisk: " << image << ": not a regular file; refusing to format it\n";
      return 1;
    }
    TrfsFileDisk disk;
    if (!disk.format(static_cast<uint32_t>(size / 512), uint32_t(spares), 64, 1, image.c_str(),
                     volume.c_str())) {
      // A disk file this run made and could not finish would pass for a disk later.
      if (!existed)
        unlink(image.c_str());
      std::cerr << "mkflashdisk: cannot format " << image << ": " << strerror(errno) << "\n";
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
  // Only a regular file is a disk image: a FIFO would hang the first read, a device or a file
  // past the largest disk would be misread.
  struct stat st;
  int image_fd = open(a[1].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const char* why = nullptr;
  if (image_fd < 0 || fstat(image_fd, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (uint64_t(st.st_size) > kMaxDisk)
    why = "larger than the 2 GiB a disk may have";
  if (image_fd >= 0)
    close(image_fd);
  if (why) {
    std::cerr << "mkflashdisk: " << a[1] << ": " << why << "\n";
    return 1;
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
