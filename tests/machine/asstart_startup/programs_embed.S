/* The scenario's two AddressSpace programs, as the kernel copies them into a space: the one
 * with the supervisor's start-up settings and the one with the TCP/IP server's. */
        .section .rodata
        .p2align 4
        .globl SupervisorProgramImage, SupervisorProgramImageEnd
SupervisorProgramImage:
        .incbin SUPERVISOR_PROGRAM_BIN
SupervisorProgramImageEnd:
        .p2align 4
        .globl TcpipProgramImage, TcpipProgramImageEnd
TcpipProgramImage:
        .incbin TCPIP_PROGRAM_BIN
TcpipProgramImageEnd:

        .section .note.GNU-stack,"",@progbits
