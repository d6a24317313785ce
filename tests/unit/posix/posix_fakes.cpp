/*
 * Stands in for the task, mutex, heap and host-call functions under the POSIX layer, so that it
 * runs inside an ordinary host process. Reset builds the shared Host with a new sandbox directory,
 * then sets up the layer's tables on top. BuiltinSystemCall counts a call, lets the refuse hook
 * fail it, keeps console writes in a string and hands the rest to the file server. Reset must run
 * first, because the other users of the Host dereference a pointer that is null until then.
 */
#include "tests/unit/posix/posix_fakes.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "kernel/objects/error.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/tasks/task_data_block.h"

TaskDataBlock* HostTaskDataBlock;

namespace {
TaskDataBlock block;
TaskMutex mutex;
// Never destroyed: the layer keeps replaced descriptor arrays for ever, and they stay reachable
// through this set when the leak checker looks at exit.
std::set<void*>& live = *new std::set<void*>;
fakes::Host* host;

void RemoveTree(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = path + "/" + name;
      struct stat st;
      // lstat does not follow links, so a link to a directory is unlinked and its target outside
      // the tree stays untouched.
      if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(full);
      else unlink(full.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}
}  // namespace

void* HostTestAllocate(size_t size) {
  void* p = ::operator new(size, std::nothrow);
  if (p) live.insert(p);
  return p;
}
void HostTestRelease(void* memory) {
  if (!memory) return;
  live.erase(memory);
  ::operator delete(memory);
}

Error CreateTaskMutex(TaskMutex** out) {
  *out = &mutex;
  return Success;
}
Error LockTaskMutex(TaskMutex* m) {
  m->Count++;
  return Success;
}
Error UnlockTaskMutex(TaskMutex* m) {
  m->Count--;
  return Success;
}
void PrintDebugMessage(const char*) {}

extern "C" int32_t BuiltinSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3,
                                     uint32_t* ok) {
  host->calls++;
  int32_t error = 0;
  // The hook runs after the count and before the console case, so refused calls are counted and
  // console writes can be refused too.
  if (host->refuse && host->refuse(code, &error)) {
    *ok = 0;
    return error;
  }
  if (code == 0x40001 && a1 == posix::kConsoleHandle) {
    // Addresses arrive as 32 bits, so buffers passed here must lie in the low 4 GiB of the
    // process.
    host->console.append(reinterpret_cast<const char*>(uintptr_t(a2)), a3);
    *ok = 1;
    return int32_t(a3);
  }
  machine::HostFileMemory memory{
      [](uint32_t address, void* out, uint32_t length) {
        memcpy(out, reinterpret_cast<const void*>(uintptr_t(address)), length);
        return true;
      },
      [](uint32_t address, const void* in, uint32_t length) {
        memcpy(reinterpret_cast<void*>(uintptr_t(address)), in, length);
        return true;
      }};
  machine::HostFileServer::Answer a = host->server.serve(code, a1, a2, a3, memory);
  *ok = a.error == 0;
  return a.error == 0 ? a.value : a.error;
}

namespace fakes {

Host& Reset() {
  if (host) {
    RemoveTree(host->sandbox);
    delete host;
  }
  host = new Host;
  // mkdtemp writes the chosen name over the X's, hence a writable array.
  char name[] = "/tmp/posix-test-XXXXXX";
  host->sandbox = mkdtemp(name);
  std::string error;
  host->server.open_root(host->sandbox, &error);
  block = TaskDataBlock{};
  HostTaskDataBlock = &block;
  mutex = TaskMutex{};
  posix::InstallFileSystems(nullptr);
  posix::SetCurrentFileSystem(nullptr);
  posix::InitializeDescriptorTable();
  return *host;
}

Host& Current() { return *host; }
// Reset does not empty the set, so a test should compare against an earlier count.
uint32_t LiveAllocations() { return uint32_t(live.size()); }

void PutFile(const std::string& name, const std::string& contents) {
  std::ofstream(host->sandbox + "/" + name, std::ios::binary) << contents;
}

std::string FileContents(const std::string& name) {
  std::ifstream in(host->sandbox + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& name) {
  struct stat st;
  return ::stat((host->sandbox + "/" + name).c_str(), &st) == 0;
}

}  // namespace fakes
