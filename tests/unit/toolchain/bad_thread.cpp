/*
 * Entry that takes a pthread mutex, then spins holding it.
 */
#include <pthread.h>
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
extern "C" __attribute__((section(".text.entry"))) void ResetEntry() {
  pthread_mutex_lock(&lock);
  for (;;) {}
}
