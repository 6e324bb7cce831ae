/* A module the module tests load, unload and replace (x86-64): built twice,
 * with frames of FRAMED_FRAME bytes that differ, in code of one length, so
 * that the call to the allocator returns to the same address in both. An
 * unwinder that kept the first build's rule for that address finds its
 * caller where the second build stores a word that is no return address
 * (FRAMED_STAMP_AT: the first build's return-address slot in the second
 * build, inside its own frame in the first). Written in assembly so that
 * no compiler, flag or sanitizer moves the call or the frame. */
#if defined(__x86_64__)
#define FRAMED_TEXT_(x) #x
#define FRAMED_TEXT(x) FRAMED_TEXT_(x)
/* Both frames over 127 bytes, so that `sub` and `movq` take 32-bit operands
 * in both builds, and 8 more than a multiple of 16, so that the call is
 * made with the stack aligned. */
#if FRAMED_FRAME <= 127 || FRAMED_FRAME % 16 != 8 || FRAMED_STAMP_AT <= 127
#error "FRAMED_FRAME, FRAMED_STAMP_AT: over 127 bytes, the frame 8 more than a multiple of 16"
#endif
__asm__(".text\n"
        ".globl framed_allocate\n"
        ".type framed_allocate, @function\n"
        "framed_allocate:\n"
        ".cfi_startproc\n"
        "sub $" FRAMED_TEXT(FRAMED_FRAME) ", %rsp\n"
        ".cfi_adjust_cfa_offset " FRAMED_TEXT(FRAMED_FRAME) "\n"
        "movq $0x0ffffff0, " FRAMED_TEXT(FRAMED_STAMP_AT) "(%rsp)\n"
        "mov %rdi, %rax\n"
        "mov %rsi, %rdi\n"
        "call *%rax\n"
        "add $" FRAMED_TEXT(FRAMED_FRAME) ", %rsp\n"
        ".cfi_adjust_cfa_offset -" FRAMED_TEXT(FRAMED_FRAME) "\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size framed_allocate, .-framed_allocate\n");
#endif
