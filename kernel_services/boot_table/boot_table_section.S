/* The kernel's room for its boot table.  The image builder writes the table into this section
   of the system image; the kernel finds it at BootTableSection.  It is writable: installing the
   table fills in the objects each record made. */
        .section .boottable,"aw",@progbits
        .balign 16
        .globl BootTableSection
BootTableSection:
        .space 0x4000
        .globl BootTableSectionEnd
BootTableSectionEnd:
        .section .note.GNU-stack,"",@progbits
