/* A module whose work needs a 16-byte-aligned stack: an SSE local the compiler keeps with
   aligned moves. */
void _Z12KernelPrintfPKcz(const char* format, ...);

typedef float v4 __attribute__((vector_size(16)));

__attribute__((noinline)) static void square(volatile v4* v) { *v = *v * *v; }

int module_main(void) {
  volatile v4 local = {1, 2, 3, 4};
  square(&local);
  _Z12KernelPrintfPKcz("module sse: %d %d %d %d\n", (int)local[0], (int)local[1],
                       (int)local[2], (int)local[3]);
  return 0;
}
