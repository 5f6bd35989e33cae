// Machine contexts: the saved state of code suspended on a stack, and the jump between two of
// them. Hand-written for x86-64 System V (context_x86_64.S).

#pragma once

#include <stddef.h>
#include <stdint.h>

// The stack pointer of code suspended by zthread_jump_fcontext, or of a context made by
// zthread_make_fcontext that has not run yet.
typedef void* zthread_fcontext_t;

extern "C" {

// Prepares a context at the top of a stack (stack_top is one past its highest byte; size is not
// used) that, when first jumped to, calls entry(value). entry must never return: if it does, the
// process logs the fault and aborts.
zthread_fcontext_t zthread_make_fcontext(void* stack_top, size_t size, void (*entry)(intptr_t));

// Saves the caller's context into *from and resumes to. A context saved here returns from its
// own zthread_jump_fcontext call with value; a context made by zthread_make_fcontext starts
// entry(value). preserve_fpu non-zero also carries the SSE and x87 control words across.
intptr_t zthread_jump_fcontext(zthread_fcontext_t* from, zthread_fcontext_t to, intptr_t value,
                               int preserve_fpu);

// Called when an entry given to zthread_make_fcontext returns: logs and aborts.
void zthread_context_entry_returned();
}
