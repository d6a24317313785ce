/* Layout of the TCP/IP server program: text from IMAGE_BASE and data from DATA_BASE, the
   addresses of AddressSpace 4's text and data segments in the boot table (the build takes them
   from the description).  Beside the initialised data lies the room its start-up keeps a copy
   of it in, so that a space started again over its last run's pages begins with the data the
   image held.  The .bss takes no room in the file: the segment's memory past the file's
   contents is zero. */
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
  .lists : {
    . = ALIGN(4);
    KEEP(*(SORT_BY_NAME(.list.*)))
  } :text
  . = DATA_BASE;
  .data : {
    __data_start = .;
    *(.data .data.*)
    __data_end = .;
  } :data
  .data_copy (NOLOAD) : {
    . = ALIGN(16);
    __data_copy_start = .;
    . += 16 + SIZEOF(.data);
    __data_copy_end = .;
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
