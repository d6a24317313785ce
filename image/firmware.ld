/* Layout of every freestanding firmware image: one contiguous block from IMAGE_BASE.
   The first input section is the image's entry code (.text.entry). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ResetEntry)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = IMAGE_BASE;
  __image_start = .;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text
  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  } :text
  /* Link-time registration lists: sections .list.<name>.<order>, collected in order of their
     names (the kernel's keys put its build checksum first). */
  .lists : {
    . = ALIGN(4);
    KEEP(*(SORT_BY_NAME(.list.*)))
  } :text
  . = ALIGN(4096);
  .data : {
    __data_start = .;
    *(.data .data.*)
    __data_end = .;
  } :data
  /* Room for an AddressSpace start-up's copy of its initialised data (a 16-byte header and
     the data), taken at its first start and put back when the space starts again over the
     pages of its last run.  Zero-filled at load; it takes no room in the file,
     and it lies in the data's own pages ahead of the aligned regions. */
  .data_copy (NOLOAD) : {
    . = ALIGN(16);
    __data_copy_start = .;
    . += 16 + SIZEOF(.data);
    __data_copy_end = .;
  } :data
  /* Memory regions an image declares by section name (.mr_<letters>_<name>); the board's
     memory map lists each, found through its registration list entry.  They take no room in
     the file (the firmware's download region alone is 24 MB): the boot ROM zero-fills them
     with the rest of the data segment's memory past its file contents. */
  .mr (NOLOAD) : {
    . = ALIGN(16384);
    KEEP(*(SORT_BY_NAME(.mr_*)))
  } :data
  /* What a kernel's reset entry writes before its start-up code clears .bss (the kernel
     stacks, the board's operation table, the start-up words): zero-filled by the boot ROM like
     .bss, but kept by a core reset, which enters the image again without the boot ROM. */
  .startup_state (NOLOAD) : {
    KEEP(*(.startup_state .startup_state.*))
  } :data
  .bss (NOLOAD) : {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  /* The kernel console's ring (64 KB in the kernel image), zero-filled like .bss. */
  .debugbuffer (NOLOAD) : {
    . = ALIGN(64);
    __debugbuffer_start = .;
    KEEP(*(.debugbuffer))
    __debugbuffer_end = .;
  } :data
  . = ALIGN(16384);
  __image_end = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array*) *(.dtors*) }
}
