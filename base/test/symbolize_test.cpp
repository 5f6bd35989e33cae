#include "base/third_party/symbolize/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace symbolize_test {

volatile int g_sink = 0;

// Kept out of line and uncloned so that its symbol is exactly this function.
__attribute__((noinline, noclone)) int TargetFunction(int x) {
    g_sink = g_sink + x;
    return g_sink * 3;
}

}  // namespace symbolize_test

namespace {

int g_writable_data = 1;

__attribute__((noinline, noclone)) int Target(int x) {
    symbolize_test::g_sink = symbolize_test::g_sink ^ x;
    return symbolize_test::g_sink;
}

void* AddressOf(int (*function)(int)) {
    // Through a volatile pointer so the compiler cannot fold the address into something else.
    int (*volatile pointer)(int) = function;
    return reinterpret_cast<void*>(pointer);
}

// "<false>" when Symbolize answers false.
std::string Symbolize(void* pc, int out_size = 512) {
    char out[512];
    if (!google::Symbolize(pc, out, out_size)) {
        return "<false>";
    }
    return out;
}

class SymbolizeTest : public testing::Test {
protected:
    void TearDown() override {
        google::InstallSymbolizeCallback(nullptr);
        google::InstallSymbolizeOpenObjectFileCallback(nullptr);
    }
};

TEST_F(SymbolizeTest, FunctionInTestBinaryGivesItsName) {
    void* start = AddressOf(symbolize_test::TargetFunction);
    EXPECT_EQ("symbolize_test::TargetFunction()", Symbolize(start));
    EXPECT_EQ("symbolize_test::TargetFunction()", Symbolize(static_cast<char*>(start) + 1));
}

TEST_F(SymbolizeTest, ExportedLibraryFunctionResolvesThroughDynamicSymbols) {
    // The C library is installed without its full symbol table.
    std::string name = Symbolize(reinterpret_cast<void*>(&getpid));
    EXPECT_NE(std::string::npos, name.find("getpid")) << name;
}

TEST_F(SymbolizeTest, AddressOutsideExecutableMappingsGivesFalse) {
    EXPECT_EQ("<false>", Symbolize(reinterpret_cast<void*>(16)));
    EXPECT_EQ("<false>", Symbolize(&g_writable_data));
    char out[8] = "x";
    EXPECT_FALSE(google::Symbolize(AddressOf(Target), out, 0));
    EXPECT_STREQ("x", out);
}

TEST_F(SymbolizeTest, NamesThatDoNotFit) {
    const std::string mangled = "_ZN12_GLOBAL__N_16TargetEi";
    const std::string demangled = "(anonymous namespace)::Target()";
    void* pc = AddressOf(Target);
    EXPECT_EQ(demangled, Symbolize(pc));
    EXPECT_EQ(demangled, Symbolize(pc, static_cast<int>(demangled.size()) + 1));
    // The mangled name fits but its readable form does not: the mangled name stays.
    EXPECT_EQ(mangled, Symbolize(pc, static_cast<int>(mangled.size()) + 1));
    EXPECT_EQ(mangled, Symbolize(pc, static_cast<int>(demangled.size())));
    EXPECT_EQ("<false>", Symbolize(pc, static_cast<int>(mangled.size())));
    EXPECT_EQ("<false>", Symbolize(pc, 1));
}

TEST_F(SymbolizeTest, WorksInsideSignalHandler) {
    static char result[256];
    static bool found;
    struct sigaction action = {};
    struct sigaction old_action;
    action.sa_handler = [](int) {
        found = google::Symbolize(AddressOf(symbolize_test::TargetFunction), result,
                                  sizeof(result));
    };
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_action));
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old_action, nullptr);
    ASSERT_TRUE(found);
    EXPECT_STREQ("symbolize_test::TargetFunction()", result);
}

// A copy of a shared library, loaded and then deleted: its file can no longer be opened.
TEST_F(SymbolizeTest, DeletedLibraryGivesPathAndOffset) {
    void* original = dlopen("libz.so.1", RTLD_LAZY);
    if (original == nullptr) {
        GTEST_SKIP() << "libz.so.1 is not installed: " << dlerror();
    }
    struct link_map* map = nullptr;
    ASSERT_EQ(0, dlinfo(original, RTLD_DI_LINKMAP, &map));
    char directory[] = "/tmp/symbolize_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    std::string copy_path = std::string(directory) + "/libcopy.so";
    {
        int in = open(map->l_name, O_RDONLY);
        int out = open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        char buffer[65536];
        ssize_t n;
        while ((n = read(in, buffer, sizeof(buffer))) > 0) {
            ASSERT_EQ(n, write(out, buffer, static_cast<size_t>(n)));
        }
        close(in);
        close(out);
    }
    void* copy = dlopen(copy_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(copy_path.c_str());
    rmdir(directory);
    ASSERT_NE(nullptr, copy) << dlerror();
    void* pc = dlsym(copy, "zlibVersion");
    ASSERT_NE(nullptr, pc);
    Dl_info info;
    ASSERT_NE(0, dladdr(pc, &info));

    std::string name = Symbolize(pc);
    char offset[32];
    snprintf(offset, sizeof(offset), "%lx",
             static_cast<unsigned long>(static_cast<char*>(pc) -
                                        static_cast<char*>(info.dli_fbase)));
    EXPECT_EQ("(" + copy_path + " (deleted)+0x" + offset + ")", name);
    dlclose(copy);
    dlclose(original);
}

// Writes a tag in front of the name.
int TagCallback(int fd, void* pc, char* out, size_t out_size, uint64_t relocation) {
    memcpy(out, "[tag]", 5);
    return 5;
}

TEST_F(SymbolizeTest, SymbolizeCallbackWritesBeforeTheName) {
    google::InstallSymbolizeCallback(TagCallback);
    EXPECT_EQ("[tag]symbolize_test::TargetFunction()",
              Symbolize(AddressOf(symbolize_test::TargetFunction)));
}

int g_open_calls = 0;

int OpenNothingButName(uint64_t pc, uint64_t& start_address, uint64_t& base_address,
                       char* out_file_name, int out_file_name_size) {
    ++g_open_calls;
    start_address = 0x1000;
    base_address = 0x1000;
    strncpy(out_file_name, "/sandboxed/libfoo.so", static_cast<size_t>(out_file_name_size));
    out_file_name[out_file_name_size - 1] = '\0';
    return -1;
}

int OpenNothing(uint64_t pc, uint64_t& start_address, uint64_t& base_address,
                char* out_file_name, int out_file_name_size) {
    return -1;
}

TEST_F(SymbolizeTest, OpenObjectFileCallbackReplacesTheSearch) {
    google::InstallSymbolizeOpenObjectFileCallback(OpenNothingButName);
    EXPECT_EQ("(/sandboxed/libfoo.so+0x234)", Symbolize(reinterpret_cast<void*>(0x1234)));
    EXPECT_EQ(1, g_open_calls);
    // A path that fills the buffer leaves no room for the offset; the text stays terminated.
    EXPECT_EQ("(/sandboxed/libfoo.s", Symbolize(reinterpret_cast<void*>(0x1234), 21));
    google::InstallSymbolizeOpenObjectFileCallback(OpenNothing);
    EXPECT_EQ("<false>", Symbolize(AddressOf(symbolize_test::TargetFunction)));
}

TEST(SymbolizeElfTest, SectionHeaderByName) {
    int fd = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(fd, 0);
    ElfW(Shdr) header;
    EXPECT_TRUE(google::GetSectionHeaderByName(fd, ".text", 6, &header));
    EXPECT_EQ(static_cast<ElfW(Word)>(SHT_PROGBITS), header.sh_type);
    EXPECT_TRUE(google::GetSectionHeaderByName(fd, ".symtab", 8, &header));
    EXPECT_EQ(static_cast<ElfW(Word)>(SHT_SYMTAB), header.sh_type);
    EXPECT_FALSE(google::GetSectionHeaderByName(fd, ".no_such_section", 17, &header));
    EXPECT_FALSE(google::GetSectionHeaderByName(fd, std::string(65, 'x').c_str(), 65, &header));
    close(fd);
}

TEST(SignalSafeFormattingTest, ItoaR) {
    struct Case {
        intptr_t value;
        size_t size;
        int base;
        size_t padding;
        const char* expected;  // null when itoa_r must fail
    } cases[] = {
        {-15, 4, 10, 0, "-15"},
        {-15, 3, 10, 0, nullptr},
        {10, 5, 16, 4, "000a"},
        {10, 4, 16, 4, nullptr},
        {0, 2, 10, 0, "0"},
        {255, 9, 2, 0, "11111111"},
        {-1, 17, 16, 0, "ffffffffffffffff"},
        {INTPTR_MIN, 21, 10, 0, "-9223372036854775808"},
        {5, 8, 1, 0, nullptr},
        {5, 8, 17, 0, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[32];
        memset(buffer, 'x', sizeof(buffer));
        char* result = google::itoa_r(c.value, buffer, c.size, c.base, c.padding);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, result) << c.value << " base " << c.base;
            EXPECT_EQ('\0', buffer[0]);
        } else {
            ASSERT_EQ(buffer, result) << c.value << " base " << c.base;
            EXPECT_STREQ(c.expected, buffer);
        }
    }
    char untouched = 'x';
    EXPECT_EQ(nullptr, google::itoa_r(1, &untouched, 0, 10, 0));
    EXPECT_EQ('x', untouched);
}

TEST(SignalSafeFormattingTest, SafeAppendTruncatesAndTerminates) {
    char buffer[8] = "ab";
    google::SafeAppendString("cd", buffer, sizeof(buffer));
    EXPECT_STREQ("abcd", buffer);
    google::SafeAppendHexNumber(0xdeadbeef, buffer, sizeof(buffer));
    EXPECT_STREQ("abcddea", buffer);
    char hex[20] = "";
    google::SafeAppendHexNumber(0xffffffffffffffffull, hex, sizeof(hex));
    EXPECT_STREQ("ffffffffffffffff", hex);
}

TEST(SignalSafeFormattingDeathTest, AppendToFullStringAborts) {
    char buffer[8] = "abc";
    EXPECT_DEATH(google::SafeAppendString("x", buffer, 3), "check failed");
}

}  // namespace
