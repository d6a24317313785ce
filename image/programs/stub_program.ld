/* Layout of the stub AddressSpace programs: text from IMAGE_BASE and data from DATA_BASE, the
   addresses of the text and data segments of the boot table's AddressSpaces (the build takes
   them from the description), so that text and data are mapped with their own rights.  The
   .bss takes no room in the file: the data segment's memory past the file's contents is zero.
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
  /* Link-time registration lists: sections .list.<name>.<order>, collected in order. */
  .lists : {
    . = ALIGN(4);
    KEEP(*(SORT_BY_NAME(.list.*)))
  } :text
  . = DATA_BASE;
  .data : {
    __data_start = .;
    *(.data .data.*)
  } :data
  /* Memory regions an image declares by section name (.mr_<letters>_<name>); the board's
     memory map lists each, found through its registration list entry. */
  .mr : {
    . = ALIGN(16384);
    KEEP(*(SORT_BY_NAME(.mr_*)))
  } :data
  .bss (NOLOAD) : {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  . = ALIGN(16384);
  __image_end = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array*) *(.dtors*) }
}
