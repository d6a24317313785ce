/* A module laid out the wrong way round: its writable sections before its read-only ones. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(module_main)

SECTIONS
{
  . = DATA_BASE;
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  . = TEXT_BASE;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
