#include "tests/unit/trfs/trfs_model.h"

#include <algorithm>

std::vector<std::string> ModelRun::dirs() const {
  std::vector<std::string> v{""};
  for (auto& [p, n] : model)
    if (n.dir)
      v.push_back(p);
  return v;
}

std::vector<std::string> ModelRun::files() const {
  std::vector<std::string> v;
  for (auto& [p, n] : model)
    if (!n.dir)
      v.push_back(p);
  return v;
}

std::string ModelRun::bytes(size_t n) {
  std::string s(n, 0);
  uint32_t x = rng();
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

namespace {
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}
bool has_children(const TrfsTree& m, const std::string& dir) {
  auto it = m.upper_bound(dir + "/");
  return it != m.end() && it->first.compare(0, dir.size() + 1, dir + "/") == 0;
}
}  // namespace

std::string ModelRun::step(TrfsHostFs* fs, std::string* failure,
                           const std::function<void(const TrfsTree&)>& beforeChange) {
  static const char* names[] = {"a", "b", "c", "data.bin", "x1", "long_name_of_thirty_one_chars_"};
  static const size_t sizes[] = {1, 100, 1967, 1968, 1969, 2048, 2049, 5000, 8192, 12000};
  auto expect = [&](const std::string& what, int rc, bool ok) {
    if ((rc == 0) != ok)
      *failure = what + " answered " + std::to_string(rc);
    return what;
  };
  uint32_t op = rng() % 100;
  auto fl = files();
  if (op < 15) {
    std::string p = join(pick(dirs()), names[rng() % 6]);
    bool ok = !model.count(p);
    int rc = fs->create(p);
    if (ok && rc == 0)
      model[p] = {};
    return expect("create " + p, rc, ok);
  }
  if (op < 22) {
    auto d = dirs();
    if (d.size() > 6)
      return "skip";
    std::string p = join(pick(d), std::string("d") + names[rng() % 3]);
    bool ok = !model.count(p);
    int rc = fs->mkdir(p);
    if (ok && rc == 0)
      model[p] = {true, ""};
    return expect("mkdir " + p, rc, ok);
  }
  if (fl.empty())
    return "skip";
  std::string f = pick(fl);
  TrfsNode& n = model[f];
  if (op < 50) {
    size_t len = sizes[rng() % 10];
    uint64_t off = rng() % 3 == 0 ? n.data.size() : rng() % (n.data.size() + 1);
    std::string b = bytes(len);
    int rc = fs->write(f, off, b);
    if (rc == 0) {
      if (n.data.size() < off + len)
        n.data.resize(off + len, 0);
      n.data.replace(off, len, b);
    }
    return expect("write " + f + " @" + std::to_string(off) + " +" + std::to_string(len), rc, true);
  }
  if (op < 60) {
    std::string got;
    int rc = fs->read(f, &got);
    if (rc == 0 && got != n.data)
      *failure = "read " + f + " differs";
    return expect("read " + f, rc, true);
  }
  if (op < 70) {
    uint64_t len = rng() % 4 == 0 ? 0 : rng() % (n.data.size() + 9000);
    if (allowBig && rng() % 12 == 0)
      len = 1100000;  // into the single-indirect level
    // Each step of a truncate may be committed on its own.
    if (beforeChange) {
      std::string cur = n.data;
      int64_t size = static_cast<int64_t>(cur.size());
      while (static_cast<uint64_t>(size) != len) {
        int64_t stepBy = static_cast<int64_t>(len) - size;
        stepBy = std::max<int64_t>(-8192, std::min<int64_t>(8192, stepBy));
        TrfsTree m = model;
        m[f].data = n.data.substr(0, std::min<size_t>(n.data.size(), size));
        m[f].data.resize(size, 0);
        beforeChange(m);
        size += stepBy;
      }
    }
    int rc = fs->truncate(f, len);
    if (rc == 0)
      n.data.resize(len, 0);
    return expect("truncate " + f + " " + std::to_string(len), rc, true);
  }
  if (op < 78) {
    int rc = fs->unlink(f);
    if (rc == 0)
      model.erase(f);
    return expect("unlink " + f, rc, true);
  }
  if (op < 83) {
    auto d = dirs();
    std::string p = pick(d);
    if (p.empty())
      return "skip";
    bool ok = !has_children(model, p);
    int rc = fs->rmdir(p);
    if (ok && rc == 0)
      model.erase(p);
    return expect("rmdir " + p, rc, ok);
  }
  if (op < 92) {
    std::string to = join(pick(dirs()), names[rng() % 6]);
    bool ok = !(model.count(to) && model[to].dir);
    if (to == f)
      return "skip";
    int rc = fs->rename(f, to);
    if (ok && rc == 0) {
      TrfsNode moved = model[f];
      model.erase(f);
      model[to] = moved;
    }
    return expect("rename " + f + " " + to, rc, ok);
  }
  int rc = fs->sync();
  return expect("sync", rc, true);
}
