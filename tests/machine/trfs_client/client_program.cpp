// A program at the supervisor's place of a test build, on the image's start-up, POSIX layer and
// C library with the TRFS client as its file system: the client's rows on "//f", one line each
// ("trfs client <name>: <answer>"), then "trfs client done".
#include <stdio.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_ops.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "storage/fsclient/fsclient_slots.h"
#include "storage/fsclient/hostio_client.h"
#include "storage/fsclient/trfs_client.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

namespace {

void Row(const char* name, long answer) {
  char line[160];
  snprintf(line, sizeof line, "trfs client %s: %ld\n", name, answer);
  WriteConsoleString(line);
}

void RowErrno(const char* name, long answer) {
  char line[160];
  snprintf(line, sizeof line, "trfs client %s: %ld errno %d\n", name, answer, int(GetErrno()));
  WriteConsoleString(line);
}

// errno is only written on failure: each row starts from 0.
#define ROW(name, expr)       \
  do {                        \
    SetErrno(0);              \
    long value_ = (expr);     \
    RowErrno(name, value_);   \
  } while (0)

char big[10000];
char back[10000];

// The client's own slots, as the image's code reaches them through its table.
const FileSystemOps& Trfs() { return *FindFileSystemByName("trfs")->Ops; }

// A FileOps slot of an open descriptor, in the FileOps form (0 or -errno).
template <typename Op, typename... Args>
int32_t FileSlot(int32_t d, uint32_t slot, Args... args) {
  uint32_t handle = 0;
  FileOps* ops = nullptr;
  GetDescriptorEntry(d, &handle, &ops);
  return ops->Slot<Op>(slot)(ops->Context(), handle, args...);
}

void VolumeRow(const char* name, long answer, const FsVolumeRecord& r) {
  char line[260];
  snprintf(line, sizeof line, "trfs client %s: %ld %x %u %u %s %s %s free %s\n", name, answer,
           r.Magic, unsigned(r.BlockSize), unsigned(r.MaxData), r.Type, r.MountPath, r.Label,
           r.Free[0] == r.Free[3] && r.Free[0] > 0 && r.Total > r.Free[0] ? "ok" : "wrong");
  WriteConsoleString(line);
}

void Fill(const char* path, uint32_t bytes) {
  int32_t d = open(path, int32_t(kOpenWriteOnly | kOpenCreate | kOpenTruncate), 0666);
  if (d >= 0) {
    write(d, big, bytes);
    close(d);
  }
}

long SizeOf(const char* path) {
  StatRecord st;
  return stat(path, &st) == 0 ? long(st.Size) : -1;
}

// The calls the POSIX layer does not make: volume status, truncate by path, permissions and
// times, path limits, device control, fchdir, and a slot the client does not fill.
void ClientSlotRows() {
  FsVolumeRecord record[2];
  memset(record, 0xEE, sizeof record);
  SetErrno(0);
  int32_t answer = Trfs().Slot<FsVolumeStatusOp>(kFsVolumeStatus)("//f/sys", &record[0]);
  VolumeRow("statfs //f/sys", answer, record[0]);
  ROW("statfs missing", Trfs().Slot<FsVolumeStatusOp>(kFsVolumeStatus)("//f/sys/none/x", record));
  // The room of one record: the server's record lies in its second half, which the expansion
  // overwrites.
  memset(record, 0xEE, sizeof record);
  answer = Trfs().Slot<FsAllVolumesOp>(kFsAllVolumes)(record, sizeof record[0]);
  VolumeRow("all volumes in one record", answer, record[0]);
  ROW("all volumes counted", Trfs().Slot<FsAllVolumesOp>(kFsAllVolumes)(nullptr, 0));

  FsTruncateOp truncate_path = Trfs().Slot<FsTruncateOp>(kFsTruncate);
  Fill("//f/sys/t", 100);
  ROW("truncate to 10", truncate_path("//f/sys/t", 10) == 0 ? SizeOf("//f/sys/t") : -1);
  ROW("truncate to 20", truncate_path("//f/sys/t", 20) == 0 ? SizeOf("//f/sys/t") : -1);
  int32_t d = open("//f/sys/t", int32_t(kOpenReadOnly), 0);
  char tail[10] = {1};
  long zeros = read(d, back, 10) == 10 && read(d, tail, 10) == 10 ? 0 : -1;
  for (char c : tail) zeros += c != 0;
  close(d);
  Row("truncate fills with zero bytes", zeros);
  ROW("truncate a directory", truncate_path("//f/sys", 0));

  // Permissions: the owner-write bit is the file's writable flag.
  FsPathModeOp set_permissions = Trfs().Slot<FsPathModeOp>(kFsSetPermissions);
  StatRecord st;
  ROW("chmod 0444", set_permissions("//f/sys/t", 0444));
  ROW("mode after 0444", stat("//f/sys/t", &st) == 0 ? long(st.Mode) : -1);
  ROW("open read-only file for writing", open("//f/sys/t", int32_t(kOpenWriteOnly), 0));
  ROW("truncate read-only file", truncate_path("//f/sys/t", 0));
  ROW("chmod 0644", set_permissions("//f/sys/t", 0644));
  ROW("mode after 0644", stat("//f/sys/t", &st) == 0 ? long(st.Mode) : -1);
  // Times: the second value's seconds; none: the server's clock.
  FsSetTimesOp set_times = Trfs().Slot<FsSetTimesOp>(kFsSetTimes);
  FsTimeValue times[2] = {{5, 0}, {1234567, 0}};
  ROW("utimes", set_times("//f/sys/t", times));
  ROW("mtime after utimes", stat("//f/sys/t", &st) == 0 ? long(st.ModificationTime) : -1);
  ROW("utimes now", set_times("//f/sys/t", nullptr));
  ROW("mtime moved", stat("//f/sys/t", &st) == 0 ? long(st.ModificationTime != 1234567) : -1);

  // Path limits, by path and by an open file.
  static const int32_t kNames[] = {1, 4, 5, 7, 8, 14, 99};
  for (int32_t name : kNames) {
    char label[32];
    snprintf(label, sizeof label, "pathconf %d", int(name));
    ROW(label, Trfs().Slot<FsPathConfOp>(kFsPathConf)("//f/sys", name));
  }
  d = open("//f/sys/t", int32_t(kOpenReadOnly), 0);
  int32_t value = 0;
  ROW("fpathconf 4", FileSlot<FilePathConfOp>(d, kFilePathConf, int32_t(4), &value) ?: value);
  ROW("fpathconf 99", FileSlot<FilePathConfOp>(d, kFilePathConf, int32_t(99), &value));
  // By a read-only handle the attributes cannot change; the volume is the path's.
  ROW("fchmod read-only handle", FileSlot<FileSetPermissionsOp>(d, kFileSetPermissions, 0644u));
  memset(record, 0xEE, sizeof record);
  VolumeRow("fstatfs", FileSlot<FileVolumeStatusOp>(d, kFileVolumeStatus, &record[0]), record[0]);
  // Device control: only group 0x70 reaches the server, which supports none.
  uint8_t argument[16] = {};
  ROW("ioctl group 0x71", FileSlot<FileDeviceControlOp>(d, kFileDeviceControl, 0x7101u,
                                                        static_cast<void*>(argument)));
  ROW("ioctl group 0x70", FileSlot<FileDeviceControlOp>(d, kFileDeviceControl, 0x00107005u,
                                                        static_cast<void*>(argument)));
  ROW("ioctl group 0x70 in", FileSlot<FileDeviceControlOp>(d, kFileDeviceControl, 0x40107005u,
                                                           static_cast<void*>(argument)));
  ROW("fchdir a file", FileSlot<FileChangeDirectoryOp>(d, kFileChangeDirectory));
  close(d);
  d = open("//f/sys/t", int32_t(kOpenWriteOnly), 0);
  ROW("fchmod 0444", FileSlot<FileSetPermissionsOp>(d, kFileSetPermissions, 0444u));
  ROW("futimes", FileSlot<FileSetTimesOp>(d, kFileSetTimes, static_cast<const FsTimeValue*>(times)));
  close(d);
  ROW("mode after fchmod", stat("//f/sys/t", &st) == 0 ? long(st.Mode) : -1);
  ROW("mtime after futimes", stat("//f/sys/t", &st) == 0 ? long(st.ModificationTime) : -1);
  set_permissions("//f/sys/t", 0644);
  unlink("//f/sys/t");

  // fchdir: the open directory becomes the current one, and trfs the current file system.
  ROW("mkdir dd", mkdir("//f/sys/dd", 0777));
  SetCurrentFileSystem(FindFileSystemByName("hostiomount")->Ops);
  d = open("//f/sys/dd", int32_t(kOpenReadOnly), 0);
  ROW("fchdir", FileSlot<FileChangeDirectoryOp>(d, kFileChangeDirectory));
  close(d);
  char cwd[64] = {};
  Row(getcwd(cwd, sizeof cwd) && strcmp(cwd, "//f/sys/dd") == 0 ? "getcwd //f/sys/dd" : "getcwd", 0);
  Fill("here", 3);
  ROW("relative after fchdir", SizeOf("//f/sys/dd/here"));
  unlink("here");
  chdir("//f/sys");
  ROW("rmdir dd", rmdir("//f/sys/dd"));
  ROW("slot 4", Trfs().Slot<FsMountOp>(4)());
  // A room below one record asks the server nothing.
  d = open("//f/sys", int32_t(kOpenReadOnly), 0);
  uint32_t room = 63;
  ROW("getdirents 63", FileSlot<FileEntriesOp>(d, kFileDirectoryEntries, static_cast<void*>(big),
                                               &room) ?: long(room));
  close(d);
}

}  // namespace

extern "C" int main(int, char**, char**) {
  // A file written and read back through the C library's streams.
  FILE* f = fopen("//f/sys/system.ini", "w");
  Row("fopen for writing", f != nullptr);
  if (f) {
    fputs("[system]\nname=probe\n", f);
    Row("fclose", fclose(f));
  }
  char line[64] = {};
  f = fopen("//f/sys/../sys/./system.ini", "r");
  Row("fopen through . and ..", f != nullptr);
  if (f) {
    if (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = 0;
      char text[96];
      snprintf(text, sizeof text, "trfs client first line: %s\n", line);
      WriteConsoleString(text);
    }
    fclose(f);
  }
  // A relative path with a backslash, joined to the current directory.
  ROW("mkdir a", mkdir("//f/sys/a", 0777));
  ROW("chdir", chdir("//f/sys"));
  char cwd[64] = {};
  Row(getcwd(cwd, sizeof cwd) && strcmp(cwd, "//f/sys") == 0 ? "getcwd //f/sys" : "getcwd", 0);
  Row("getcwd too small", getcwd(cwd, 7) == nullptr && GetErrno() == 34);
  int32_t d = open("a\\b", int32_t(kOpenWriteOnly | kOpenCreate), 0666);
  ROW("open a\\b", d >= 0);
  if (d >= 0) close(d);
  StatRecord st;
  ROW("stat //f/sys/a/b", stat("//f/sys/a/b", &st));
  // 10000 bytes in and out in pieces of the server's data size.
  for (uint32_t i = 0; i < sizeof big; i++) big[i] = char('A' + i % 23);
  d = open("//f/sys/big", int32_t(kOpenReadWrite | kOpenCreate | kOpenTruncate), 0666);
  ROW("write 10000", write(d, big, sizeof big));
  ROW("lseek 0", lseek(d, 0, 0));
  long got = read(d, back, sizeof back);
  Row(got == 10000 && memcmp(big, back, sizeof big) == 0 ? "read 10000 same" : "read 10000", got);
  ROW("fstat size", fstat(d, &st) == 0 ? long(st.Size) : -1);
  close(d);
  ROW("open access 3", open("//f/sys/big", 3, 0));
  ROW("unlink a directory", unlink("//f/sys/a"));
  ROW("rmdir not empty", rmdir("//f/sys/a"));
  ROW("unlink b", unlink("//f/sys/a/b"));
  ROW("rmdir a", rmdir("//f/sys/a"));
  ROW("stat missing", stat("//f/sys/a", &st));
  ROW("rename", rename("//f/sys/big", "//f/sys/big2"));
  ROW("stat renamed", stat("//f/sys/big2", &st) == 0 ? long(st.Size) : -1);
  ROW("sync", sync());
  // The volume listed through opendir: names of 4 and 8 characters (whose NUL a record length
  // without it would put into the next record) come back whole.
  static const char* const kNames[] = {"//f/sys/abcd", "//f/sys/abcdefgh", "//f/sys/x"};
  for (const char* name : kNames) {
    int32_t n = open(name, int32_t(kOpenWriteOnly | kOpenCreate), 0666);
    if (n >= 0) close(n);
  }
  char listed[200] = {};
  DirectoryStream* dir = opendir("//f/sys");
  while (DirectoryEntry* e = dir ? readdir(dir) : nullptr) {
    strncat(listed, e->Name, sizeof listed - strlen(listed) - 2);
    strncat(listed, ",", sizeof listed - strlen(listed) - 1);
  }
  if (dir) closedir(dir);
  char text[260];
  snprintf(text, sizeof text, "trfs client listing: %s\n", listed);
  WriteConsoleString(text);
  ClientSlotRows();
  // The host's files: this image has no debugger, so every host call answers errno 89; the
  // file system's own refusals come first.
  ROW("open //_hostio/x", open("//_hostio/x", int32_t(kOpenReadOnly), 0));
  ROW("open //__hostio///tmp/x", open("//__hostio///tmp/x", int32_t(kOpenReadOnly), 0));
  ROW("mkdir //_hostio/d", mkdir("//_hostio/d", 0777));
  ROW("rmdir //_hostio/d", rmdir("//_hostio/d"));
  ROW("stat //_hostiox", stat("//_hostiox", &st));
  char longer[0x500];
  memset(longer, 'n', sizeof longer);
  memcpy(longer, "//_hostio/", 10);
  longer[sizeof longer - 1] = 0;
  ROW("open a host path over 0x3FF", open(longer, int32_t(kOpenReadOnly), 0));
  WriteConsoleString("trfs client done\n");
  return 0;
}
