/* The update program's embedded forms, as the scenario's file calls serve them. */
        .section .rodata
        .p2align 4
        .globl UpdateGood, UpdateGoodEnd, UpdateOversized, UpdateOversizedEnd
UpdateGood:
        .incbin UPDATE_GOOD_FILE
UpdateGoodEnd:
        .p2align 4
UpdateOversized:
        .incbin UPDATE_OVERSIZED_FILE
UpdateOversizedEnd:

        .section .note.GNU-stack,"",@progbits
