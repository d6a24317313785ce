// mkflashdisk: formats and populates TRFS disks with the firmware's own file-system core, and
// reads them back.  Works on raw disk files (512-byte device blocks).
#include <dirent.h>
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

namespace {

const char* kUsage =
    "usage: mkflashdisk <command> [options]\n"
    "\n"
    "commands:\n"
    "  format --raw IMAGE [--size BYTES] [--spares N] [--volume NAME]\n"
    "        write a fresh disk \"f\" (label \"FlashDisk1\", 2048-byte blocks) with one volume\n"
    "        (default \"sys\") filling the disk; default size 4 MiB, 64 spares\n"
    "  put IMAGE LOCAL-FILE PATH   copy a host file to PATH (e.g. sys/system.ini), then commit\n"
    "  mkdir IMAGE PATH            make a directory, then commit\n"
    "  tree IMAGE LOCAL-DIR PATH   copy a host directory tree below PATH (\"sys\" for the root)\n"
    "  ls IMAGE [PATH]             list the whole volume, or below PATH\n"
    "  cat IMAGE PATH              write a file's bytes to standard output\n"
    "\n"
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
  const std::string cmd = a[0];
  if (cmd == "format") {
    std::string image, volume = "sys";
    uint64_t size = 4u << 20;
    uint32_t spares = 64;
    bool raw = false;
    for (size_t i = 1; i < a.size(); i++) {
      if (a[i] == "--raw" && i + 1 < a.size()) {
        raw = true;
        image = a[++i];
      } else if (a[i] == "--size" && i + 1 < a.size()) {
        size = strtoull(a[++i].c_str(), nullptr, 0);
      } else if (a[i] == "--spares" && i + 1 < a.size()) {
        spares = static_cast<uint32_t>(strtoul(a[++i].c_str(), nullptr, 0));
      } else if (a[i] == "--volume" && i + 1 < a.size()) {
        volume = a[++i];
      } else {
        std::cerr << "mkflashdisk: unknown option " << a[i] << "\n" << kUsage;
        return 2;
      }
    }
    if (!raw) {
      std::cerr << "mkflashdisk: board flash images need the flash store, which this build does "
                   "not have; use --raw IMAGE for a raw disk file\n";
      return 2;
    }
    if (size % 2048 || size < 64 * 2048) {
      std::cerr << "mkflashdisk: --size must be a multiple of 2048 and at least 128 KiB\n";
      return 2;
    }
    TrfsFileDisk disk;
    if (!disk.format(static_cast<uint32_t>(size / 512), spares, 64, 1, image.c_str(),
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
  TrfsFileDisk disk;
  int rc = disk.open(a[1].c_str());
  if (rc) {
    std::cerr << trfs_host_take_log();
    return fail(a[1], rc);
  }
  TrfsHostFs fs(&disk.rig);
  std::string rest;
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
    std::string path = a.size() == 3 ? a[2] : std::string(disk.rig.volume()->entry.name);
    if (!aim(&fs, path, &rest))
      return fail(path, TRFS_EINVAL);
    TrfsTree tree;
    if ((rc = fs.walk(&tree)))
      return fail(path, rc);
    for (auto& [p, n] : tree)
      if (rest.empty() || p == rest || p.compare(0, rest.size() + 1, rest + "/") == 0)
        std::cout << (n.dir ? "d " : "- ") << p << (n.dir ? "" : "  " + std::to_string(n.data.size()))
                  << "\n";
    return 0;
  } else if (cmd == "cat" && a.size() == 3) {
    if (!aim(&fs, a[2], &rest))
      return fail(a[2], TRFS_EINVAL);
    std::string data;
    if ((rc = fs.read(rest, &data)))
      return fail(a[2], rc);
    fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  } else {
    std::cerr << kUsage;
    return 2;
  }
  if ((rc = fs.sync()))
    return fail("commit", rc);
  return 0;
}
