/* A relocatable module for the Dynamic Loader: data, bss, a table of pointers into its
   read-only data (absolute relocations) and calls into the kernel (PC-relative ones). */
void _Z12KernelPrintfPKcz(const char* format, ...); /* the kernel console's printf */

#ifndef MODULE_TAG
#define MODULE_TAG "module"
#endif
#ifndef MODULE_ENTRY
#define MODULE_ENTRY
#endif

static const char* const texts[] = {"first", "second"};
static int counter = 5;
static char room[256];

MODULE_ENTRY int module_main(void) {
  counter += 1;
  for (unsigned i = 0; i < sizeof room; i++) room[i] = (char)i;
  _Z12KernelPrintfPKcz(MODULE_TAG ": running, %s %s %d %d\n", texts[0], texts[1], counter,
                       room[255] == (char)255);
  return 0;
}
