/* What musl's pure functions need of their surroundings, provided by the image itself.
 *
 * musl's own versions of these belong to its process model: errno lives in its thread block,
 * stream locks wait on futexes, error texts and multibyte conversion look up the thread's
 * locale.  An image has none of that, so the glue answers for them: errno is word 0 of the
 * calling task's TaskDataBlock (through the OS library, when the image links it), streams used
 * for formatting into buffers are never shared, and the locale is always "C" with UTF-8
 * multibyte characters. */
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <wchar.h>

/* The OS library's answer: the calling task's errno word, or 0 for code that runs without a
 * TaskDataBlock (or in an image without the library). */
int *TaskErrnoWord(void) __attribute__((weak));

/* Where errno goes for a caller without a block: written values are dropped, and every call
 * clears it again, so such a caller always reads 0. */
static int errno_sink;

int *__errno_location(void)
{
  int *word = TaskErrnoWord ? TaskErrnoWord() : 0;
  if (word)
    return word;
  errno_sink = 0;
  return &errno_sink;
}
int *___errno_location(void) { return __errno_location(); }

/* Formatting into a buffer uses a private FILE whose lock is never taken. */
int __lockfile(void *f) { (void)f; return 0; }
void __unlockfile(void *f) { (void)f; }

/* No standard streams exist, so nothing needs flushing at exit. */
void __stdio_exit_needed(void) {}

/* musl's objects are built with the stack protector; a smashed frame stops the image. */
void __stack_chk_fail(void) { __builtin_trap(); }
void __stack_chk_fail_local(void) __attribute__((alias("__stack_chk_fail")));

static const struct { int code; const char *text; } error_texts[] = {
  { 0, "No error information" },
  { EPERM, "Operation not permitted" },
  { ENOENT, "No such file or directory" },
  { EIO, "I/O error" },
  { EBADF, "Bad file descriptor" },
  { EAGAIN, "Resource temporarily unavailable" },
  { ENOMEM, "Out of memory" },
  { EACCES, "Permission denied" },
  { EFAULT, "Bad address" },
  { EBUSY, "Resource busy" },
  { EEXIST, "File exists" },
  { ENOTDIR, "Not a directory" },
  { EISDIR, "Is a directory" },
  { EINVAL, "Invalid argument" },
  { ENFILE, "Too many open files in system" },
  { EMFILE, "No file descriptors available" },
  { EFBIG, "File too large" },
  { ENOSPC, "No space left on device" },
  { ESPIPE, "Invalid seek" },
  { EROFS, "Read-only file system" },
  { EPIPE, "Broken pipe" },
  { ERANGE, "Result not representable" },
  /* This system's numbers where they differ from the Linux values in musl's headers. */
  { 78, "Filename too long" },
  { 89, "Not supported" },
  { 158, "Directory not empty" },
  { 238, "File system structures inconsistent" },
  { ETIMEDOUT, "Operation timed out" },
  { ECONNREFUSED, "Connection refused" },
  { ECONNRESET, "Connection reset by peer" },
};

char *strerror(int code)
{
  for (size_t i = 0; i < sizeof error_texts / sizeof error_texts[0]; i++)
    if (error_texts[i].code == code)
      return (char *)error_texts[i].text;
  return (char *)"Unknown error";
}

/* UTF-8 encoding of one wide character, as in the "C.UTF-8" locale. */
size_t wcrtomb(char *s, wchar_t wc, mbstate_t *st)
{
  (void)st;
  unsigned c = (unsigned)wc;
  if (!s)
    return 1;
  if (c < 0x80) { s[0] = (char)c; return 1; }
  if (c < 0x800) { s[0] = (char)(0xc0 | (c >> 6)); s[1] = (char)(0x80 | (c & 0x3f)); return 2; }
  if (c < 0xd800 || (c >= 0xe000 && c < 0x10000)) {
    s[0] = (char)(0xe0 | (c >> 12)); s[1] = (char)(0x80 | ((c >> 6) & 0x3f));
    s[2] = (char)(0x80 | (c & 0x3f)); return 3;
  }
  if (c >= 0x10000 && c < 0x110000) {
    s[0] = (char)(0xf0 | (c >> 18)); s[1] = (char)(0x80 | ((c >> 12) & 0x3f));
    s[2] = (char)(0x80 | ((c >> 6) & 0x3f)); s[3] = (char)(0x80 | (c & 0x3f)); return 4;
  }
  errno = EILSEQ;
  return (size_t)-1;
}

int wctomb(char *s, wchar_t wc)
{
  if (!s)
    return 0;
  return (int)wcrtomb(s, wc, 0);
}

/* UTF-8 decoding of one multibyte character (sscanf's %s and %c pass through here).  A
 * sequence cut short answers -2 and keeps its bytes in the state; a malformed one -1 (EILSEQ). */
size_t mbrtowc(wchar_t *wc, const char *src, size_t n, mbstate_t *st)
{
  static mbstate_t internal;
  unsigned *state = (unsigned *)(st ? st : &internal);
  const unsigned char *s = (const unsigned char *)src;
  if (!s) { *state = 0; return 0; }
  if (n == 0) return (size_t)-2;
  /* The state keeps the character so far (bits 0-20) and the bytes still wanted (24-26). */
  unsigned c = *state & 0x1fffff, wanted = *state >> 24;
  size_t used = 0;
  if (!wanted) {
    unsigned b = s[used++];
    if (b < 0x80) { if (wc) *wc = (wchar_t)b; *state = 0; return b ? 1 : 0; }
    if (b >= 0xc2 && b < 0xe0) { c = b & 0x1f; wanted = 1; }
    else if (b >= 0xe0 && b < 0xf0) { c = b & 0x0f; wanted = 2; }
    else if (b >= 0xf0 && b < 0xf5) { c = b & 0x07; wanted = 3; }
    else { *state = 0; errno = EILSEQ; return (size_t)-1; }
  }
  while (wanted && used < n) {
    unsigned b = s[used++];
    if ((b & 0xc0) != 0x80) { *state = 0; errno = EILSEQ; return (size_t)-1; }
    c = (c << 6) | (b & 0x3f);
    wanted--;
  }
  if (wanted) { *state = (wanted << 24) | c; return (size_t)-2; }
  *state = 0;
  if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) { errno = EILSEQ; return (size_t)-1; }
  if (wc) *wc = (wchar_t)c;
  return used;
}

int mbsinit(const mbstate_t *st) { return !st || !*(const unsigned *)st; }
