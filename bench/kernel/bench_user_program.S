/* The AddressSpace program of the user request/reply benchmark, linked at 0x10000.  The kernel
 * writes its parameters at the bottom of the stack page (0x20000) before it runs the task, and
 * reads the counts the program leaves there:
 *   +0  role: 1 client, 2 server
 *   +4  the request Connection end (client: sends on it; server: receives on it)
 *   +8  the mark Connection end on which the kernel's measurer receives (the server's is a
 *       Link to the client's end: it sends only to report a failed call)
 *   +12 client: timed round trips          +16 client: warm-up round trips
 *   +20 server: its receiving Activity     +24 server: a Link to its own Task
 *   +28 wrong replies and failed calls     +32 server: requests served
 *   +36 the last unexpected result
 *
 * The client sends the warm-up round trips, a mark, the timed round trips and a second mark:
 * the measurer times the round trips between the two marks.  Each round trip is one
 * synchronous send (trap mode 0 on the Connection) of a request {value, last input} followed
 * by the reply entry {value, last}; the reply is the request's value plus one.
 *
 * The server serves as the kernel's request/reply services do: an asynchronous receive on its
 * Activity that completes with 81 WaitingForAReply, collected with WaitForActivity; the reply
 * written behind the request entry, the Activity resumed, and the completed reply collected. */
#include "machine/abi/user_trap.h"
#define TRAP USER_SYSCALL

#define PARAMS 0x00020000
#define P_ROLE (PARAMS + 0)
#define P_CONNECTION (PARAMS + 4)
#define P_MARK (PARAMS + 8)
#define P_COUNT (PARAMS + 12)
#define P_WARMUP (PARAMS + 16)
#define P_ACTIVITY (PARAMS + 20)
#define P_TASK (PARAMS + 24)
#define P_WRONG (PARAMS + 28)
#define P_SERVED (PARAMS + 32)
#define P_RESULT (PARAMS + 36)

#define LIST 0x00020100           /* the message list: request and reply entries */
#define RECEIVE 0x00020200        /* CallBlock of AsynchronousReceive */
#define WAIT 0x00020300           /* CallBlock of WaitForActivity */
#define RESUME 0x00020400         /* CallBlock of ResumeActivity */

#define WAITING_FOR_A_REPLY 81

        .section .text.entry, "ax"
        .globl ResetEntry
ResetEntry:
        cmpl $2, P_ROLE
        je server

/* ---- the client ---------------------------------------------------------------------------- */
        xorl %esi, %esi                 /* the request value, running across both phases */
        movl P_WARMUP, %ebx
        call round_trips
        call mark
        movl P_COUNT, %ebx
        call round_trips
        call mark
        /* Done: a receive on the mark end, which nobody answers. */
1:      movl P_MARK, %eax
        xorl %edx, %edx
        movl $1, %ecx
        TRAP
        jmp 1b

/* ebx round trips; esi is the value of the next request. */
round_trips:
        testl %ebx, %ebx
        jz 9f
1:      movl $0x40, LIST                /* {value, last input}: the request */
        movl %esi, LIST + 4
        movl $0, LIST + 8
        movl $0, LIST + 12
        movl $0x80, LIST + 16           /* {value, last}: where the reply goes */
        movl $0, LIST + 20
        movl $0, LIST + 24
        movl $0, LIST + 28
        movl P_CONNECTION, %eax
        movl $LIST, %edx
        xorl %ecx, %ecx                 /* mode 0: synchronous send */
        TRAP
        testl %eax, %eax
        jnz 3f
        leal 1(%esi), %eax
        cmpl %eax, LIST + 20
        je 2f
        movl LIST + 20, %eax
3:      movl %eax, P_RESULT
        incl P_WRONG
2:      incl %esi
        decl %ebx
        jnz 1b
9:      ret

/* One message {value, last} to the measurer, carrying the count of wrong replies so far. */
mark:   movl $0x80, LIST
        movl P_WRONG, %eax
        movl %eax, LIST + 4
        movl $0, LIST + 8
        movl $0, LIST + 12
        movl P_MARK, %eax
        movl $LIST, %edx
        xorl %ecx, %ecx
        TRAP
        testl %eax, %eax
        jz 1f
        movl %eax, P_RESULT
        incl P_WRONG
1:      ret

/* ---- the server ---------------------------------------------------------------------------- */
server:
        /* AsynchronousReceive (0x3b): {0, 0x3b} O {3, Activity} o {3, Connection}
         * v {0x40, list} Error {0x80}. */
        movl $0x3b, RECEIVE + 4
        movl $3, RECEIVE + 16
        movl P_ACTIVITY, %eax
        movl %eax, RECEIVE + 16 + 4
        movl $3, RECEIVE + 32
        movl P_CONNECTION, %eax
        movl %eax, RECEIVE + 32 + 4
        movl $0x40, RECEIVE + 48
        movl $LIST, RECEIVE + 48 + 4
        movl $0x80, RECEIVE + 64
        /* WaitForActivity (0x38): {0, 0x38} {3, 0} {0, 1} {0, &user word} {0x40, &status}
         * >v user word >v status, Error {0x80}; the kernel writes the two outputs at the
         * addresses given when the wait ends. */
        movl $0x38, WAIT + 4
        movl $3, WAIT + 16
        movl $1, WAIT + 32 + 4
        movl $WAIT + 80 + 4, WAIT + 48 + 4
        movl $0x40, WAIT + 64
        movl $WAIT + 96 + 4, WAIT + 64 + 4
        movl $0x80, WAIT + 112
        /* ResumeActivity (0x42): {0, 0x42} O {0x43, Activity} Error {0x80}. */
        movl $0x42, RESUME + 4
        movl $0x43, RESUME + 16
        movl P_ACTIVITY, %eax
        movl %eax, RESUME + 16 + 4
        movl $0x80, RESUME + 32

        movl P_ACTIVITY, %ebx
        movl P_TASK, %ebp
serve:  movl $0x40, LIST                /* the request entry: {value, last input} */
        movl $0, LIST + 4
        movl $0, LIST + 8
        movl $0, LIST + 12
        movl %ebx, %eax
        movl $RECEIVE, %edx
        xorl %ecx, %ecx
        TRAP
        orl RECEIVE + 64 + 4, %eax      /* the trap result or the call's Error */
        jnz failed
        call wait
        cmpl $WAITING_FOR_A_REPLY, WAIT + 96 + 4
        jne failed_status
        /* The reply, behind the request entry where the Activity's list now points. */
        movl LIST + 4, %eax
        incl %eax
        movl $0x80, LIST + 16
        movl %eax, LIST + 20
        movl $0, LIST + 24
        movl $0, LIST + 28
        movl %ebx, %eax
        movl $RESUME, %edx
        xorl %ecx, %ecx
        TRAP
        orl RESUME + 32 + 4, %eax
        jnz failed
        call wait                       /* the reply has gone out */
        cmpl $0, WAIT + 96 + 4
        jne failed_status
        incl P_SERVED
        jmp serve

/* WaitForActivity on the server's own Task; eax is 0 when a completed Activity was taken. */
wait:   movl $0, WAIT + 96 + 4
        movl $0, WAIT + 112 + 4
        movl %ebp, %eax
        movl $WAIT, %edx
        xorl %ecx, %ecx
        TRAP
        orl WAIT + 112 + 4, %eax
        jnz 1f
        ret
1:      addl $4, %esp
        jmp failed

failed_status:
        movl WAIT + 96 + 4, %eax
failed: movl %eax, P_RESULT
        incl P_WRONG
        /* Nothing more to serve.  The measurer hears of it through a mark of its own, with the
         * top bit set on the result; then the server stops on an unmapped read. */
        orl $0x80000000, %eax
        movl %eax, LIST + 4
        movl $0x80, LIST
        movl $0, LIST + 8
        movl $0, LIST + 12
        movl P_MARK, %eax
        movl $LIST, %edx
        xorl %ecx, %ecx
        TRAP
1:      movl 0x00400000, %eax
        jmp 1b

        .section .note.GNU-stack,"",@progbits
