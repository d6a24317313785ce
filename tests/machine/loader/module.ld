/* Layout of the loader's relocatable modules: the read-only sections from TEXT_BASE, the
   writable ones from DATA_BASE (the loader wants them in that order), relocations kept by the
   link (-q). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(module_main)

SECTIONS
{
  . = TEXT_BASE;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = DATA_BASE;
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
