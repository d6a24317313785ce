/* A 16-bit absolute reference to the module's own code: it fits at the link address but not
   where the kernel heap puts the module. */
        .text
        .globl module_main
module_main:
        xorl %eax, %eax
        ret
        .section .rodata
        .word module_main
