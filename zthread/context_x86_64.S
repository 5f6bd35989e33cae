// Context switching for x86-64 System V. A context record, from its lowest address:
//   word 0     SSE control/status word (4 bytes) and x87 control word (2 bytes)
//   words 1-6  r12, r13, r14, r15, rbx, rbp (the callee-saved registers)
//   word 7     resume address
//   word 8     (a new context only) the return address of entry: the finishing routine
#if defined(__x86_64__)

.text
.globl zthread_make_fcontext
.type zthread_make_fcontext,@function
.align 16
zthread_make_fcontext:
    // rdi: stack top, rsi: size (unused), rdx: entry
    movq  %rdi, %rax
    andq  $-16, %rax
    leaq  -0x48(%rax), %rax
    movq  %rdx, 0x38(%rax)
    stmxcsr (%rax)
    fnstcw  0x4(%rax)
    leaq  zthread_context_finish(%rip), %rcx
    movq  %rcx, 0x40(%rax)
    ret
.size zthread_make_fcontext,.-zthread_make_fcontext

// Reached when entry returns: rsp is 16-byte aligned here, as a call requires.
.type zthread_context_finish,@function
.align 16
zthread_context_finish:
    call  zthread_context_entry_returned@PLT
    hlt
.size zthread_context_finish,.-zthread_context_finish

.globl zthread_jump_fcontext
.type zthread_jump_fcontext,@function
.align 16
zthread_jump_fcontext:
    // rdi: &from, rsi: to, rdx: value, rcx: preserve_fpu
    pushq %rbp
    pushq %rbx
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    leaq  -0x8(%rsp), %rsp
    testl %ecx, %ecx
    je    1f
    stmxcsr (%rsp)
    fnstcw  0x4(%rsp)
1:
    movq  %rsp, (%rdi)
    movq  %rsi, %rsp
    testl %ecx, %ecx
    je    2f
    ldmxcsr (%rsp)
    fldcw   0x4(%rsp)
2:
    leaq  0x8(%rsp), %rsp
    popq  %r12
    popq  %r13
    popq  %r14
    popq  %r15
    popq  %rbx
    popq  %rbp
    popq  %r8
    movq  %rdx, %rax
    movq  %rdx, %rdi
    jmp   *%r8
.size zthread_jump_fcontext,.-zthread_jump_fcontext

#endif

.section .note.GNU-stack,"",%progbits
