// Names of code addresses in the running process, for stack traces.
//
// Symbolize() finds the object file mapped at an address through /proc/self/maps and searches its
// ELF symbol tables with plain reads into fixed stack buffers. Only open, read, lseek, close and
// simple memory and string routines are used: no allocation, no locks, no stdio, no locale. It is
// therefore safe in signal handlers and after heap corruption, and on several threads at once.
// The two hooks are plain pointers, to be installed once at start-up before any thread
// symbolizes.

#pragma once

#include <link.h>
#include <stddef.h>
#include <stdint.h>

namespace google {

// Called with the opened object file before its symbols are searched. It may write text at the
// start of `out` and returns the number of bytes written (0 for none). `relocation` is the load
// bias of a shared object (ELF type ET_DYN) and 0 for a fixed-address executable.
typedef int (*SymbolizeCallback)(int fd, void* pc, char* out, size_t out_size,
                                 uint64_t relocation);
// Installs the hook; null removes it.
void InstallSymbolizeCallback(SymbolizeCallback callback);

// Replaces the built-in search for the object file containing `pc`. Returns an open descriptor
// that Symbolize() closes, or -1. Either way it sets start_address to the start of the mapping
// and base_address to the address that file offset 0 corresponds to; on -1 it may copy the
// object's path into out_file_name (NUL-terminated within out_file_name_size) to get the
// "(path+0xoffset)" form.
typedef int (*SymbolizeOpenObjectFileCallback)(uint64_t pc, uint64_t& start_address,
                                               uint64_t& base_address, char* out_file_name,
                                               int out_file_name_size);
// Installs the hook; null restores the built-in search.
void InstallSymbolizeOpenObjectFileCallback(SymbolizeOpenObjectFileCallback callback);

// Writes the demangled name of the function containing `pc` into out[0, out_size) and returns
// true. When the object file cannot be opened but its path is known, writes "(" path "+0x" offset
// ")" instead and returns true. False when no name was found, for an address in no executable
// mapping and for out_size 0; a negative out_size aborts. A name that does not fit gives false; a
// demangled name that does not fit leaves the mangled one.
bool Symbolize(void* pc, char* out, int out_size);

// Finds the section named name[0, name_len) (pass the terminating NUL in name_len for an exact
// match; at most 64 bytes) in the ELF file open as fd. True and *out filled when found.
bool GetSectionHeaderByName(int fd, const char* name, size_t name_len, ElfW(Shdr)* out);

// Async-signal-safe formatting helpers, shared with the stack-trace code.

// Writes i in `base` (2 to 16, lower-case digits) with at least `padding` digits, zero-filled; a
// minus sign only for negative numbers in base 10. Returns buf, or null with buf[0] = '\0' (when
// sz > 0) for a bad base or when the text and its NUL do not fit in sz bytes.
char* itoa_r(intptr_t i, char* buf, size_t sz, int base, size_t padding);

// Appends source to the C string in dest, truncating so that dest stays NUL-terminated within
// dest_size. A dest whose length already reaches dest_size aborts.
void SafeAppendString(const char* source, char* dest, int dest_size);

// Appends value in lower-case hexadecimal (at most 16 digits, no prefix), as SafeAppendString.
void SafeAppendHexNumber(uint64_t value, char* dest, int dest_size);

}  // namespace google
