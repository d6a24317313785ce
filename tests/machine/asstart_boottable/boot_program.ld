/* Layout of the start-up's fixture programs in the image's boot table: text from IMAGE_BASE
   and the writable part at DATA_BASE, where the table maps the AddressSpace's data segment
   (the build takes both from the description). */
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
