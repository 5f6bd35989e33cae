#include "base/third_party/symbolize/symbolize.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/third_party/symbolize/demangle.h"

namespace google {
namespace {

// A programming error: write the message with the raw system call and abort, since nothing else
// is safe where this runs.
#define SYMBOLIZE_SAFE_ASSERT(expr)                                                      \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            static const char kMessage[] = __FILE__ ": check failed: " #expr "\n";       \
            ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);      \
            (void)ignored;                                                               \
            abort();                                                                     \
        }                                                                                \
    } while (0)

SymbolizeCallback g_symbolize_callback = nullptr;
SymbolizeOpenObjectFileCallback g_symbolize_open_object_file_callback = nullptr;

int OpenRetryingOnInterrupt(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Owns one descriptor and closes it once. Linux releases the descriptor even when close() reports
// EINTR, so a retry could close a descriptor that another thread has just been given.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    const int fd_;

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Reads until `count` bytes or the end of the file, retrying interrupted reads. Returns the number
// of bytes read, or -1 on another error.
ssize_t ReadPersistent(int fd, void* buf, size_t count) {
    SYMBOLIZE_SAFE_ASSERT(fd >= 0);
    SYMBOLIZE_SAFE_ASSERT(count <= static_cast<size_t>(SSIZE_MAX));
    char* buf0 = static_cast<char*>(buf);
    size_t num_bytes = 0;
    while (num_bytes < count) {
        ssize_t len = read(fd, buf0 + num_bytes, count - num_bytes);
        if (len < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (len == 0) {
            break;
        }
        num_bytes += static_cast<size_t>(len);
    }
    return static_cast<ssize_t>(num_bytes);
}

ssize_t ReadFromOffset(int fd, void* buf, size_t count, uint64_t offset) {
    if (offset > static_cast<uint64_t>(LLONG_MAX) ||
        lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        return -1;
    }
    return ReadPersistent(fd, buf, count);
}

// True only when all `count` bytes were read.
bool ReadFromOffsetExact(int fd, void* buf, size_t count, uint64_t offset) {
    ssize_t len = ReadFromOffset(fd, buf, count, offset);
    return len >= 0 && static_cast<size_t>(len) == count;
}

// Reads a descriptor line by line into a caller-supplied buffer. A partial line at the end of the
// buffer is moved to the front and the buffer refilled; a line with no newline within the buffer
// (too long, or the last line of the file without one) ends the reading.
class LineReader {
public:
    LineReader(int fd, char* buf, int buf_len)
        : fd_(fd), buf_(buf), buf_len_(buf_len), bol_(buf), eol_(buf), eod_(buf) {}

    // On true, [*bol, *eol) is the next line and *eol is its NUL (the newline replaced).
    bool ReadLine(const char** bol, const char** eol) {
        if (eod_ == buf_) {
            ssize_t num_bytes = ReadPersistent(fd_, buf_, static_cast<size_t>(buf_len_));
            if (num_bytes <= 0) {
                return false;
            }
            eod_ = buf_ + num_bytes;
            bol_ = buf_;
        } else {
            bol_ = eol_ + 1;
            if (!HasCompleteLine()) {
                int incomplete_line_length = static_cast<int>(eod_ - bol_);
                memmove(buf_, bol_, static_cast<size_t>(incomplete_line_length));
                char* append_pos = buf_ + incomplete_line_length;
                int capacity_left = buf_len_ - incomplete_line_length;
                ssize_t num_bytes =
                    ReadPersistent(fd_, append_pos, static_cast<size_t>(capacity_left));
                if (num_bytes <= 0) {
                    return false;
                }
                eod_ = append_pos + num_bytes;
                bol_ = buf_;
            }
        }
        eol_ = FindLineFeed();
        if (eol_ == nullptr) {
            return false;
        }
        *eol_ = '\0';
        *bol = bol_;
        *eol = eol_;
        return true;
    }

private:
    char* FindLineFeed() const {
        return static_cast<char*>(memchr(bol_, '\n', static_cast<size_t>(eod_ - bol_)));
    }

    bool HasCompleteLine() const { return bol_ < eod_ && FindLineFeed() != nullptr; }

    const int fd_;
    char* const buf_;
    const int buf_len_;
    char* bol_;
    char* eol_;
    const char* eod_;  // end of the valid data
};

// Accumulates hexadecimal digits (either case) from start into *hex and returns the first
// position that is not one.
const char* GetHex(const char* start, const char* end, uint64_t* hex) {
    *hex = 0;
    const char* p;
    for (p = start; p < end; ++p) {
        int ch = *p;
        if (ch >= '0' && ch <= '9') {
            *hex = (*hex << 4) | static_cast<uint64_t>(ch - '0');
        } else if (ch >= 'a' && ch <= 'f') {
            *hex = (*hex << 4) | static_cast<uint64_t>(ch - 'a' + 10);
        } else if (ch >= 'A' && ch <= 'F') {
            *hex = (*hex << 4) | static_cast<uint64_t>(ch - 'A' + 10);
        } else {
            break;
        }
    }
    return p;
}

// The built-in search of /proc/self/maps for the readable, executable, private mapping that
// contains pc. Contract as SymbolizeOpenObjectFileCallback.
int OpenObjectFileContainingPcAndGetStartAddress(uint64_t pc, uint64_t& start_address,
                                                 uint64_t& base_address, char* out_file_name,
                                                 int out_file_name_size) {
    FileDescriptor maps_fd(OpenRetryingOnInterrupt("/proc/self/maps"));
    if (maps_fd.get() < 0) {
        return -1;
    }
    char buf[1024];
    LineReader reader(maps_fd.get(), buf, static_cast<int>(sizeof(buf)));
    int num_maps = 0;
    while (true) {
        ++num_maps;
        const char* cursor;
        const char* eol;
        if (!reader.ReadLine(&cursor, &eol)) {
            return -1;
        }
        // Start and end address: "08048000-0804c000 ".
        cursor = GetHex(cursor, eol, &start_address);
        if (cursor == eol || *cursor != '-') {
            return -1;
        }
        ++cursor;
        uint64_t end_address;
        cursor = GetHex(cursor, eol, &end_address);
        if (cursor == eol || *cursor != ' ') {
            return -1;
        }
        ++cursor;
        if (!(start_address <= pc && pc < end_address)) {
            continue;
        }
        // Flags: "r-xp ".
        const char* const flags_start = cursor;
        while (cursor < eol && *cursor != ' ') {
            ++cursor;
        }
        if (cursor == eol || cursor < flags_start + 4) {
            return -1;
        }
        if (flags_start[0] != 'r' || flags_start[1] != '-' || flags_start[2] != 'x') {
            continue;
        }
        ++cursor;
        uint64_t file_offset;
        cursor = GetHex(cursor, eol, &file_offset);
        if (cursor == eol || *cursor != ' ') {
            return -1;
        }
        base_address = (num_maps == 1 ? 0u : start_address) - file_offset;
        ++cursor;
        // Past the device and inode fields to the path.
        int num_spaces = 0;
        while (cursor < eol) {
            if (*cursor == ' ') {
                ++num_spaces;
            } else if (num_spaces >= 2) {
                break;
            }
            ++cursor;
        }
        if (cursor == eol) {
            return -1;
        }
        int object_fd = OpenRetryingOnInterrupt(cursor);
        if (object_fd < 0 && out_file_name_size > 0) {
            strncpy(out_file_name, cursor, static_cast<size_t>(out_file_name_size));
            out_file_name[out_file_name_size - 1] = '\0';
        }
        return object_fd;
    }
}

// The first section header of the given type, reading up to 16 headers at a time. A read that
// fails or returns a partial header (a truncated file) ends the search.
bool GetSectionHeaderByType(int fd, ElfW(Half) sh_num, uint64_t sh_offset, ElfW(Word) type,
                            ElfW(Shdr)* out) {
    ElfW(Shdr) buf[16];
    for (int i = 0; i < sh_num;) {
        size_t num_bytes_left = static_cast<size_t>(sh_num - i) * sizeof(buf[0]);
        size_t num_bytes_to_read = num_bytes_left < sizeof(buf) ? num_bytes_left : sizeof(buf);
        ssize_t len =
            ReadFromOffset(fd, buf, num_bytes_to_read, sh_offset + i * sizeof(buf[0]));
        if (len <= 0 || static_cast<size_t>(len) % sizeof(buf[0]) != 0) {
            return false;
        }
        int num_headers_in_buf = static_cast<int>(static_cast<size_t>(len) / sizeof(buf[0]));
        for (int j = 0; j < num_headers_in_buf; ++j) {
            if (buf[j].sh_type == type) {
                *out = buf[j];
                return true;
            }
        }
        i += num_headers_in_buf;
    }
    return false;
}

// Searches the symbol table for a defined symbol with a value whose range, moved by
// symbol_offset, contains pc; the first one wins and its name goes to out. False when none
// matches, when the name does not fit, or when a read fails or comes back partial.
bool FindSymbol(uint64_t pc, int fd, char* out, int out_size, uint64_t symbol_offset,
                const ElfW(Shdr)* strtab, const ElfW(Shdr)* symtab) {
    if (symtab->sh_entsize != sizeof(ElfW(Sym)) || out_size <= 0) {
        return false;
    }
    const uint64_t num_symbols = symtab->sh_size / symtab->sh_entsize;
    ElfW(Sym) buf[32];
    for (uint64_t i = 0; i < num_symbols;) {
        uint64_t offset = symtab->sh_offset + i * symtab->sh_entsize;
        uint64_t num_remaining = num_symbols - i;
        uint64_t entries_in_chunk = num_remaining < 32 ? num_remaining : 32;
        ssize_t len = ReadFromOffset(fd, buf, entries_in_chunk * sizeof(buf[0]), offset);
        if (len <= 0 || static_cast<size_t>(len) % sizeof(buf[0]) != 0) {
            return false;
        }
        size_t num_symbols_in_buf = static_cast<size_t>(len) / sizeof(buf[0]);
        for (size_t j = 0; j < num_symbols_in_buf; ++j) {
            const ElfW(Sym)& symbol = buf[j];
            uint64_t start_address = symbol.st_value + symbol_offset;
            uint64_t end_address = start_address + symbol.st_size;
            if (symbol.st_value != 0 && symbol.st_shndx != 0 && start_address <= pc &&
                pc < end_address) {
                ssize_t name_len = ReadFromOffset(fd, out, static_cast<size_t>(out_size),
                                                  strtab->sh_offset + symbol.st_name);
                return name_len > 0 && memchr(out, '\0', static_cast<size_t>(name_len)) != nullptr;
            }
        }
        i += num_symbols_in_buf;
    }
    return false;
}

// Looks pc up in the symbol table, then in the dynamic symbol table, of the ELF file open as fd.
bool GetSymbolFromObjectFile(int fd, uint64_t pc, char* out, int out_size,
                             uint64_t symbol_offset) {
    ElfW(Ehdr) elf_header;
    if (!ReadFromOffsetExact(fd, &elf_header, sizeof(elf_header), 0) ||
        elf_header.e_shentsize != sizeof(ElfW(Shdr))) {
        return false;
    }
    const ElfW(Word) kTableTypes[] = {SHT_SYMTAB, SHT_DYNSYM};
    for (ElfW(Word) type : kTableTypes) {
        ElfW(Shdr) symtab;
        if (!GetSectionHeaderByType(fd, elf_header.e_shnum, elf_header.e_shoff, type, &symtab)) {
            continue;
        }
        ElfW(Shdr) strtab;
        if (!ReadFromOffsetExact(fd, &strtab, sizeof(strtab),
                                 elf_header.e_shoff + symtab.sh_link * sizeof(strtab))) {
            return false;
        }
        if (FindSymbol(pc, fd, out, out_size, symbol_offset, &strtab, &symtab)) {
            return true;
        }
    }
    return false;
}

// The load bias of a shared object (ET_DYN): what was added to its virtual addresses. The mapping
// that contains pc starts at the page holding the start of one executable segment; since linkers
// now put code at a non-zero file offset and virtual address (a separate code segment), the
// mapping's start alone is not the bias. Falls back to the mapping's start when no executable
// segment fits.
uint64_t LoadBias(int fd, const ElfW(Ehdr)& elf_header, uint64_t pc, uint64_t start_address) {
    if (elf_header.e_phentsize != sizeof(ElfW(Phdr))) {
        return start_address;
    }
    const uint64_t page_mask = ~(static_cast<uint64_t>(getpagesize()) - 1);
    ElfW(Phdr) buf[16];
    for (int i = 0; i < elf_header.e_phnum;) {
        size_t num_bytes_left = static_cast<size_t>(elf_header.e_phnum - i) * sizeof(buf[0]);
        size_t num_bytes_to_read = num_bytes_left < sizeof(buf) ? num_bytes_left : sizeof(buf);
        ssize_t len = ReadFromOffset(fd, buf, num_bytes_to_read,
                                     elf_header.e_phoff + i * sizeof(buf[0]));
        if (len <= 0 || static_cast<size_t>(len) % sizeof(buf[0]) != 0) {
            break;
        }
        int num_headers_in_buf = static_cast<int>(static_cast<size_t>(len) / sizeof(buf[0]));
        for (int j = 0; j < num_headers_in_buf; ++j) {
            const ElfW(Phdr)& segment = buf[j];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) {
                continue;
            }
            uint64_t bias = start_address - (segment.p_vaddr & page_mask);
            if (pc >= bias + segment.p_vaddr && pc < bias + segment.p_vaddr + segment.p_memsz) {
                return bias;
            }
        }
        i += num_headers_in_buf;
    }
    return start_address;
}

// Replaces the mangled name in out with its demangled form when that fits.
void DemangleInplace(char* out, int out_size) {
    char demangled[256];
    if (Demangle(out, demangled, static_cast<int>(sizeof(demangled)))) {
        size_t len = strlen(demangled);
        if (len + 1 <= static_cast<size_t>(out_size)) {
            memmove(out, demangled, len + 1);
        }
    }
}

bool SymbolizeAndDemangle(void* pc, char* out, int out_size) {
    const uint64_t pc0 = reinterpret_cast<uintptr_t>(pc);
    uint64_t start_address = 0;
    uint64_t base_address = 0;

    out[0] = '\0';
    SafeAppendString("(", out, out_size);
    char* const file_name = out + 1;
    const int file_name_size = out_size - 1;
    if (file_name_size > 0) {
        file_name[0] = '\0';
    }

    int object_fd;
    if (g_symbolize_open_object_file_callback != nullptr) {
        object_fd = g_symbolize_open_object_file_callback(pc0, start_address, base_address,
                                                          file_name, file_name_size);
    } else {
        object_fd = OpenObjectFileContainingPcAndGetStartAddress(
            pc0, start_address, base_address, file_name, file_name_size);
    }

    if (object_fd < 0) {
        if (file_name_size > 0 && file_name[0] != '\0') {
            out[out_size - 1] = '\0';
            SafeAppendString("+0x", out, out_size);
            SafeAppendHexNumber(pc0 - base_address, out, out_size);
            SafeAppendString(")", out, out_size);
            return true;
        }
        return false;
    }
    FileDescriptor object(object_fd);

    ElfW(Ehdr) elf_header;
    if (!ReadFromOffsetExact(object.get(), &elf_header, sizeof(elf_header), 0) ||
        memcmp(elf_header.e_ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    const uint64_t symbol_offset =
        elf_header.e_type == ET_DYN ? LoadBias(object.get(), elf_header, pc0, start_address) : 0;

    if (g_symbolize_callback != nullptr) {
        int num_bytes_written = g_symbolize_callback(object.get(), pc, out,
                                                     static_cast<size_t>(out_size), symbol_offset);
        if (num_bytes_written > 0 && num_bytes_written < out_size) {
            out += num_bytes_written;
            out_size -= num_bytes_written;
        }
    }

    if (!GetSymbolFromObjectFile(object.get(), pc0, out, out_size, symbol_offset)) {
        return false;
    }
    DemangleInplace(out, out_size);
    return true;
}

}  // namespace

void InstallSymbolizeCallback(SymbolizeCallback callback) { g_symbolize_callback = callback; }

void InstallSymbolizeOpenObjectFileCallback(SymbolizeOpenObjectFileCallback callback) {
    g_symbolize_open_object_file_callback = callback;
}

bool Symbolize(void* pc, char* out, int out_size) {
    SYMBOLIZE_SAFE_ASSERT(out_size >= 0);
    if (out_size == 0) {
        return false;
    }
    return SymbolizeAndDemangle(pc, out, out_size);
}

bool GetSectionHeaderByName(int fd, const char* name, size_t name_len, ElfW(Shdr)* out) {
    char header_name[64];
    if (name_len > sizeof(header_name)) {
        return false;
    }
    ElfW(Ehdr) elf_header;
    if (!ReadFromOffsetExact(fd, &elf_header, sizeof(elf_header), 0)) {
        return false;
    }
    ElfW(Shdr) shstrtab;
    uint64_t shstrtab_offset =
        elf_header.e_shoff + static_cast<uint64_t>(elf_header.e_shentsize) * elf_header.e_shstrndx;
    if (!ReadFromOffsetExact(fd, &shstrtab, sizeof(shstrtab), shstrtab_offset)) {
        return false;
    }
    for (int i = 0; i < elf_header.e_shnum; ++i) {
        uint64_t section_header_offset =
            elf_header.e_shoff + static_cast<uint64_t>(elf_header.e_shentsize) * i;
        if (!ReadFromOffsetExact(fd, out, sizeof(*out), section_header_offset)) {
            return false;
        }
        if (!ReadFromOffsetExact(fd, header_name, name_len, shstrtab.sh_offset + out->sh_name)) {
            return false;
        }
        if (memcmp(header_name, name, name_len) == 0) {
            return true;
        }
    }
    return false;
}

char* itoa_r(intptr_t i, char* buf, size_t sz, int base, size_t padding) {
    // Room for the terminating NUL.
    size_t n = 1;
    if (n > sz) {
        return nullptr;
    }
    if (base < 2 || base > 16) {
        buf[0] = '\0';
        return nullptr;
    }
    char* start = buf;
    uintptr_t j = static_cast<uintptr_t>(i);
    if (i < 0 && base == 10) {
        // Negating as unsigned also handles the most negative value.
        j = 0 - static_cast<uintptr_t>(i);
        if (++n > sz) {
            buf[0] = '\0';
            return nullptr;
        }
        *start++ = '-';
    }
    char* ptr = start;
    do {
        if (++n > sz) {
            buf[0] = '\0';
            return nullptr;
        }
        *ptr++ = "0123456789abcdef"[j % static_cast<uintptr_t>(base)];
        j /= static_cast<uintptr_t>(base);
        if (padding > 0) {
            --padding;
        }
    } while (j > 0 || padding > 0);
    *ptr = '\0';
    // The digits came out least significant first.
    while (--ptr > start) {
        char ch = *ptr;
        *ptr = *start;
        *start++ = ch;
    }
    return buf;
}

void SafeAppendString(const char* source, char* dest, int dest_size) {
    size_t dest_string_length = strlen(dest);
    SYMBOLIZE_SAFE_ASSERT(dest_string_length < static_cast<size_t>(dest_size));
    dest += dest_string_length;
    dest_size -= static_cast<int>(dest_string_length);
    strncpy(dest, source, static_cast<size_t>(dest_size));
    dest[dest_size - 1] = '\0';
}

void SafeAppendHexNumber(uint64_t value, char* dest, int dest_size) {
    char buf[17] = {'\0'};
    SafeAppendString(itoa_r(static_cast<intptr_t>(value), buf, sizeof(buf), 16, 0), dest,
                     dest_size);
}

}  // namespace google
