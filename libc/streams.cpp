// Standard I/O streams over the POSIX layer's descriptors.  Each stream has its own buffer and
// its own lock (the library's stream lock of the same number), so that one task's line is not
// cut into another's.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libc/c_library.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"

constexpr uint32_t kStreams = kStreamLockSlots;
constexpr uint32_t kBufferBytes = 512;

enum : uint8_t { kUnbuffered, kLineBuffered, kFullyBuffered };
enum : uint8_t { kIdle, kReading, kWriting };

// musl's FILE is an opaque one-byte record; the library's streams extend it.
struct Stream : _IO_FILE {
  int32_t Descriptor;  // -1: the stream is free
  bool Readable, Writable;
  uint8_t Buffering;
  uint8_t Direction;
  bool Error, End;
  uint32_t Position;   // reading: next byte; writing: bytes pending
  uint32_t Valid;      // reading: bytes in the buffer
  uint8_t Buffer[kBufferBytes];
};

namespace {

Stream Streams[kStreams];

#if FIRMWARE_USER
// The first exit handler, so the last to run: what the other handlers printed goes out too.
void FlushAtExit() { FlushAllStreams(); }
ExitHandler FlushHandler = {FlushAtExit, nullptr};
#endif

uint32_t Index(Stream* f) { return uint32_t(f - Streams); }
bool IsStream(Stream* f) { return f >= Streams && f < Streams + kStreams && f->Descriptor >= 0; }

struct StreamLock {
  explicit StreamLock(Stream* f) : mutex(StreamLockSlots[Index(f)]) { if (mutex) LockFile(mutex); }
  ~StreamLock() { if (mutex) UnlockFile(mutex); }
  TaskMutex* mutex;
};

bool WriteOut(Stream* f, const uint8_t* bytes, uint32_t count) {
  while (count) {
    int32_t put = write(f->Descriptor, bytes, count);
    if (put <= 0) {
      f->Error = true;
      return false;
    }
    bytes += put;
    count -= uint32_t(put);
  }
  return true;
}

bool FlushLocked(Stream* f) {
  if (f->Direction == kWriting) {
    uint32_t pending = f->Position;
    f->Position = 0;
    f->Direction = kIdle;
    return WriteOut(f, f->Buffer, pending);
  }
  if (f->Direction == kReading) {
    // What was read ahead goes back, so that the descriptor is where the reader is.
    int32_t ahead = int32_t(f->Valid - f->Position);
    if (ahead) lseek(f->Descriptor, -ahead, SEEK_CUR);
    f->Position = f->Valid = 0;
    f->Direction = kIdle;
  }
  return true;
}

size_t WriteLocked(Stream* f, const uint8_t* bytes, size_t count) {
  if (!f->Writable) {
    f->Error = true;
    SetErrno(kEBADF);
    return 0;
  }
  if (f->Direction == kReading) FlushLocked(f);
  f->Direction = kWriting;
  if (f->Buffering == kUnbuffered) return WriteOut(f, bytes, uint32_t(count)) ? count : 0;
  size_t done = 0;
  while (done < count) {
    uint32_t room = kBufferBytes - f->Position;
    uint32_t piece = count - done < room ? uint32_t(count - done) : room;
    memcpy(f->Buffer + f->Position, bytes + done, piece);
    f->Position += piece;
    done += piece;
    if (f->Position == kBufferBytes && !FlushLocked(f)) return done - f->Position;
    f->Direction = kWriting;
  }
  if (f->Buffering == kLineBuffered && memchr(bytes, '\n', count)) {
    if (!FlushLocked(f)) return 0;
  }
  return done;
}

// Fills the buffer; false at the end or on an error.
bool FillLocked(Stream* f) {
  if (!f->Readable) {
    f->Error = true;
    SetErrno(kEBADF);
    return false;
  }
  if (f->Direction == kWriting && !FlushLocked(f)) return false;
  // Reading a line-buffered input pushes out what the standard output holds (a prompt).
  if (f == &Streams[0] && Streams[1].Direction == kWriting) FlushLocked(&Streams[1]);
  int32_t got = read(f->Descriptor, f->Buffer, kBufferBytes);
  f->Direction = kReading;
  f->Position = 0;
  f->Valid = got > 0 ? uint32_t(got) : 0;
  if (got < 0) f->Error = true;
  if (got == 0) f->End = true;
  return got > 0;
}

int ReadByteLocked(Stream* f) {
  if (f->Direction != kReading || f->Position == f->Valid)
    if (!FillLocked(f)) return EOF;
  return f->Buffer[f->Position++];
}

struct Mode {
  uint32_t Flags;
  bool Readable, Writable;
};

bool ParseMode(const char* mode, Mode* m) {
  if (!mode) return false;
  bool plus = strchr(mode, '+') != nullptr, exclusive = strchr(mode, 'x') != nullptr;
  switch (mode[0]) {
    case 'r': *m = {plus ? kOpenReadWrite : kOpenReadOnly, true, plus}; break;
    case 'w': *m = {(plus ? kOpenReadWrite : kOpenWriteOnly) | kOpenCreate | kOpenTruncate, plus, true}; break;
    case 'a': *m = {(plus ? kOpenReadWrite : kOpenWriteOnly) | kOpenCreate | kOpenAppend, plus, true}; break;
    default: return false;
  }
  if (exclusive) m->Flags |= kOpenExclusive;
  return true;
}

Stream* Attach(uint32_t i, int32_t d, const Mode& m) {
  Stream* f = &Streams[i];
  memset(f, 0, sizeof *f);
  f->Descriptor = d;
  f->Readable = m.Readable;
  f->Writable = m.Writable;
  f->Buffering = IsRegisteredKindDescriptor(d) ? kUnbuffered : d <= 4 ? kLineBuffered : kFullyBuffered;
  return f;
}

Stream* NewStream(int32_t d, const Mode& m) {
  LockCLibrary();
  Stream* f = nullptr;
  for (uint32_t i = 5; i < kStreams && !f; i++)
    if (Streams[i].Descriptor < 0) f = Attach(i, d, m);
  UnlockCLibrary();
  if (!f) SetErrno(kEMFILE);
  return f;
}

}  // namespace

extern "C" {

FILE* const stdin = &Streams[0];
FILE* const stdout = &Streams[1];
FILE* const stderr = &Streams[2];

int32_t InitializeCLibrary() {
  int32_t e = InitializeDescriptorTable();
  if (e) return e;
  for (uint32_t i = 0; i < kStreams; i++) {
    CreateFileLock(&StreamLockSlots[i]);
    Streams[i].Descriptor = -1;
  }
  Attach(0, 0, Mode{kOpenReadOnly, true, false});
  Attach(1, 1, Mode{kOpenWriteOnly, false, true});
  Attach(2, 2, Mode{kOpenWriteOnly, false, true})->Buffering = kUnbuffered;
  Attach(3, 3, Mode{kOpenReadWrite, true, true});
  Attach(4, 4, Mode{kOpenReadWrite, true, true});
#if FIRMWARE_USER
  RegisterExitHandler(&FlushHandler);
#endif
  return 0;
}

void FlushAllStreams() {
  for (uint32_t i = 0; i < kStreams; i++)
    if (Streams[i].Descriptor >= 0) fflush(&Streams[i]);
}

FILE* fdopen(int d, const char* mode) {
  Mode m;
  if (!ParseMode(mode, &m)) {
    SetErrno(kEINVAL);
    return nullptr;
  }
  if (!IsDescriptorOpen(d)) {
    SetErrno(kEBADF);
    return nullptr;
  }
  return NewStream(d, m);
}

FILE* fopen(const char* path, const char* mode) {
  Mode m;
  if (!ParseMode(mode, &m)) {
    SetErrno(kEINVAL);
    return nullptr;
  }
  int32_t d = open(path, int32_t(m.Flags), 0666);
  if (d < 0) return nullptr;
  FILE* f = NewStream(d, m);
  if (!f) close(d);
  return f;
}

int fflush(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!f) {
    FlushAllStreams();
    return 0;
  }
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return EOF;
  }
  StreamLock lock(f);
  return FlushLocked(f) ? 0 : EOF;
}

int fclose(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return EOF;
  }
  bool flushed, closed;
  {
    StreamLock lock(f);
    flushed = FlushLocked(f);
    closed = close(f->Descriptor) == 0;
    f->Descriptor = -1;
  }
  return flushed && closed ? 0 : EOF;
}

// fwrite shares its musl member with the writer that musl's formatting core uses for string
// streams, so every reference to it is bound to this one at link time instead.
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return 0;
  }
  if (size == 0 || count == 0) return 0;
  if (count > size_t(-1) / size) {
    SetErrno(kEINVAL);
    return 0;
  }
  StreamLock lock(f);
  return WriteLocked(f, static_cast<const uint8_t*>(data), size * count) / size;
}

size_t fread(void* data, size_t size, size_t count, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return 0;
  }
  if (size == 0 || count == 0) return 0;
  if (count > size_t(-1) / size) {
    SetErrno(kEINVAL);
    return 0;
  }
  StreamLock lock(f);
  auto* out = static_cast<uint8_t*>(data);
  size_t want = size * count, done = 0;
  while (done < want) {
    if (f->Direction != kReading || f->Position == f->Valid)
      if (!FillLocked(f)) break;
    uint32_t piece = f->Valid - f->Position;
    if (piece > want - done) piece = uint32_t(want - done);
    memcpy(out + done, f->Buffer + f->Position, piece);
    f->Position += piece;
    done += piece;
  }
  return done / size;
}

char* fgets(char* s, int size, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f) || !s || size <= 0) {
    SetErrno(!IsStream(f) ? kEBADF : kEINVAL);
    return nullptr;
  }
  StreamLock lock(f);
  int n = 0;
  while (n < size - 1) {
    int c = ReadByteLocked(f);
    if (c == EOF) break;
    s[n++] = char(c);
    if (c == '\n') break;
  }
  if (n == 0) return nullptr;
  s[n] = 0;
  return s;
}

int fgetc(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) return EOF;
  StreamLock lock(f);
  return ReadByteLocked(f);
}
int getc(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  return fgetc(f);
}
int getchar() { return fgetc(stdin); }

int fputc(int c, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  uint8_t byte = uint8_t(c);
  return __wrap_fwrite(&byte, 1, 1, f) == 1 ? byte : EOF;
}
int putc(int c, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  return fputc(c, f);
}
int putchar(int c) { return fputc(c, stdout); }

int fputs(const char* s, FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  size_t n = strlen(s);
  return __wrap_fwrite(s, 1, n, f) == n ? 0 : EOF;
}

int puts(const char* s) {
  Stream* out = &Streams[1];
  if (!IsStream(out)) return EOF;
  StreamLock lock(out);
  size_t n = strlen(s);
  if (WriteLocked(out, reinterpret_cast<const uint8_t*>(s), n) != n) return EOF;
  return WriteLocked(out, reinterpret_cast<const uint8_t*>("\n"), 1) == 1 ? 0 : EOF;
}

int fseek(FILE* file, long offset, int whence) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return -1;
  }
  StreamLock lock(f);
  if (!FlushLocked(f)) return -1;
  if (lseek(f->Descriptor, offset, whence) < 0) return -1;
  f->End = false;
  return 0;
}

long ftell(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return -1;
  }
  StreamLock lock(f);
  int64_t at = lseek(f->Descriptor, 0, SEEK_CUR);
  if (at < 0) return -1;
  if (f->Direction == kReading) at -= int64_t(f->Valid - f->Position);
  else if (f->Direction == kWriting) at += f->Position;
  return long(at);
}

void rewind(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (fseek(f, 0, SEEK_SET) == 0) f->Error = false;
}

int feof(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  return IsStream(f) && f->End;
}
int ferror(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  return IsStream(f) && f->Error;
}
void clearerr(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (IsStream(f)) f->Error = f->End = false;
}
int fileno(FILE* file) {
  Stream* f = static_cast<Stream*>(file);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return -1;
  }
  return f->Descriptor;
}

// Formatting: every reference to vfprintf is bound to __wrap_vfprintf at link time (musl's
// snprintf family calls vfprintf with string streams of its own, which go on to musl's
// formatting core); a stream of this library gets the text that musl's core wrote into a
// buffer (one from the heap for a long text), in one piece under the stream's lock.
int __real_vfprintf(FILE* f, const char* format, va_list arguments);
int __wrap_vfprintf(FILE* file, const char* format, va_list arguments) {
  Stream* f = static_cast<Stream*>(file);
  if (!(f >= Streams && f < Streams + kStreams)) return __real_vfprintf(file, format, arguments);
  if (!IsStream(f)) {
    SetErrno(kEBADF);
    return -1;
  }
  char local[256];
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(local, sizeof local, format, arguments);
  char* text = local;
  if (length >= int(sizeof local)) {
    text = static_cast<char*>(PosixAllocate(size_t(length) + 1));
    if (!text) {
      va_end(again);
      SetErrno(kENOMEM);
      return -1;
    }
    vsnprintf(text, size_t(length) + 1, format, again);
  }
  va_end(again);
  int result = length;
  if (length > 0) {
    StreamLock lock(f);
    if (WriteLocked(f, reinterpret_cast<const uint8_t*>(text), size_t(length)) != size_t(length))
      result = -1;
  }
  if (text != local) PosixRelease(text);
  return result;
}

int fprintf(FILE* file, const char* format, ...) {
  Stream* f = static_cast<Stream*>(file);
  va_list arguments;
  va_start(arguments, format);
  int n = __wrap_vfprintf(f, format, arguments);
  va_end(arguments);
  return n;
}

int vprintf(const char* format, va_list arguments) {
  return __wrap_vfprintf(stdout, format, arguments);
}

int printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = __wrap_vfprintf(stdout, format, arguments);
  va_end(arguments);
  return n;
}

}  // extern "C"
