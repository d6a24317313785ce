/* The reference program of the loader benchmark: a static i386 program that exits at once,
   padded to about the size of the one-space application image (32 KB), so that the host
   reads and maps a file of the same size. */
#define PAD_BYTES (23 * 1024) /* with the ELF headers and page alignment: about 32 KB */

__attribute__((used)) static const char padding[PAD_BYTES] = {1};

__attribute__((noreturn)) void _start(void) {
  __asm__ volatile("movl $1, %%eax\n\txorl %%ebx, %%ebx\n\tint $0x80" ::: "eax", "ebx");
  __builtin_unreachable();
}
