/* The scenario's three AddressSpace programs, as the kernel copies them into a space: the one
 * with the supervisor's start-up settings, the one with the TCP/IP server's, and the
 * supervisor's over the POSIX layer and the C library. */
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
        .p2align 4
        .globl PosixProgramImage, PosixProgramImageEnd
PosixProgramImage:
        .incbin POSIX_PROGRAM_BIN
PosixProgramImageEnd:

        .section .note.GNU-stack,"",@progbits
