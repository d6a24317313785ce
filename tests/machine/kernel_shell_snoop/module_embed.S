/* The module the scenario's client serves over the device's TFTP path, as the build made it. */
        .section .rodata
        .p2align 4
        .globl SnoopModuleImage, SnoopModuleImageEnd
SnoopModuleImage:
        .incbin SNOOP_MODULE_FILE
SnoopModuleImageEnd:

        .section .note.GNU-stack,"",@progbits
