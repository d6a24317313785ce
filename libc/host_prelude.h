/* Forced include of every firmware source compiled into a host unit test.
 *
 * Firmware never calls the host C library except for pure functions (strings, conversion,
 * formatting into buffers, sorting, ctype, maths).  The host headers are included first, so
 * that their declarations stay legal; then every function that owns process state is poisoned,
 * and a firmware source that calls one fails to compile.  Names that are also common field names
 * (free, exit, time, clock, signal, system, sleep, raise, abort) are not poisoned; the host
 * library's undefined symbols are checked for them after it is built. */
#pragma once
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cstdarg>
#include <new>
#include <type_traits>
#include <utility>
#include <limits>
#include <algorithm>
#endif
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <signal.h>
#include <pthread.h>

#pragma GCC poison malloc calloc realloc aligned_alloc posix_memalign memalign valloc
#pragma GCC poison printf vprintf fprintf vfprintf puts fputs fputc putc putchar
#pragma GCC poison getchar getc fgetc fgets scanf fscanf vscanf
#pragma GCC poison fopen fdopen freopen fclose fflush fread fwrite fseek ftell rewind perror tmpfile
#undef stdin
#undef stdout
#undef stderr
#pragma GCC poison stdin stdout stderr
#pragma GCC poison _exit _Exit atexit at_quick_exit quick_exit
#pragma GCC poison popen pclose getenv setenv unsetenv putenv
#pragma GCC poison clock_gettime gettimeofday usleep nanosleep
#pragma GCC poison pthread_create pthread_join pthread_mutex_lock pthread_mutex_unlock
#pragma GCC poison sigaction fork vfork execve execvp
#pragma GCC poison rand srand
