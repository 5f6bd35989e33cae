#include "base/debug/stack_trace.h"

#include <stdlib.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/debug/debugger.h"
#include "base/debug/proc_maps.h"

namespace {

using base::debug::MappedMemoryRegion;
using base::debug::StackTrace;

TEST(ItoaTest, Formats) {
    struct Case {
        long value;
        size_t size;
        int base;
        size_t padding;
        const char* expected;  // null: the call fails with an empty string
    };
    const Case cases[] = {
        {255, 17, 16, 12, "0000000000ff"},
        {-5, 30, 10, 0, "-5"},
        {0, 30, 10, 0, "0"},
        {-15, 4, 10, 0, "-15"},
        {-15, 3, 10, 0, nullptr},
        {5, 1, 10, 0, nullptr},
        {10, 30, 16, 4, "000a"},
        {-1, 30, 16, 0, "ffffffffffffffff"},  // other bases write the bits unsigned
        {5, 30, 2, 0, "101"},
        {5, 30, 17, 0, nullptr},
        {5, 30, 1, 0, nullptr},
        {1234, 5, 10, 0, "1234"},
        {1234, 4, 10, 0, nullptr},
        {7, 5, 10, 4, "0007"},
        {7, 4, 10, 4, nullptr},
    };
    for (const Case& c : cases) {
        char buf[32];
        memset(buf, 'z', sizeof(buf));
        char* result = base::debug::internal::itoa_r(c.value, buf, c.size, c.base, c.padding);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, result) << c.value << " base " << c.base;
            EXPECT_EQ('\0', buf[0]) << c.value << " base " << c.base;
        } else {
            EXPECT_EQ(buf, result) << c.value;
            EXPECT_STREQ(c.expected, buf);
        }
    }
    char untouched = 'z';
    EXPECT_EQ(nullptr, base::debug::internal::itoa_r(5, &untouched, 0, 10, 0));
    EXPECT_EQ('z', untouched);
}

__attribute__((noinline)) StackTrace CaptureInNamedFunction() {
    StackTrace trace;
    __asm__ __volatile__("" ::: "memory");  // keeps the call from becoming a tail call
    return trace;
}

TEST(StackTraceTest, TextNamesTheCapturingFunction) {
    const StackTrace trace = CaptureInNamedFunction();
    const std::string text = trace.ToString();
    // The capture comes first, then its callers, innermost first.
    EXPECT_TRUE(std::regex_search(text, std::regex("CaptureInNamedFunction\\(\\)\n"
                                                   "#[0-9]+ 0x[0-9a-f]{12,} [^\n]*TestBody\\(\\)\n")))
        << text;
    EXPECT_TRUE(std::regex_match(text, std::regex("(#[0-9]+ 0x[0-9a-f]{12,} [^\n]+\n)+")))
        << text;

    std::string printed;
    trace.OutputToCustomPrinter(
        [](void* out, const char* piece) { static_cast<std::string*>(out)->append(piece); },
        &printed);
    EXPECT_EQ(text, printed);
}

TEST(StackTraceTest, Addresses) {
    const void* addresses[100];
    for (size_t i = 0; i < 100; ++i) {
        addresses[i] = reinterpret_cast<const void*>(0x1000 + i);
    }
    size_t count = 0;
    const StackTrace full(addresses, 100);
    const void* const* kept = full.Addresses(&count);
    ASSERT_EQ(StackTrace::kMaxTraces, count);
    EXPECT_EQ(addresses[61], kept[61]);

    const StackTrace empty(addresses, 0);
    EXPECT_EQ(nullptr, empty.Addresses(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ("", empty.ToString());

    // An address in no mapping still prints, with an unknown name.
    const void* unmapped[1] = {reinterpret_cast<const void*>(0x10)};
    EXPECT_EQ("#0 0x000000000010 <unknown>\n", StackTrace(unmapped, 1).ToString());
}

// A real fault at address 0. The pointer is read from a volatile so that the compiler cannot
// see the null and turn the store into a trap or drop it; the undefined-behaviour checker would
// stop the process at the store, before any signal is raised, so it is kept out of this function.
__attribute__((noinline, no_sanitize("undefined"))) void StoreThroughNullPointer() {
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

TEST(StackTraceTest, CrashHandlerPrintsSignalStackAndRegisters) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            base::debug::EnableInProcessStackDumping();
            StoreThroughNullPointer();
        },
        testing::ExitedWithCode(1),
        "Received signal 11 SEGV_MAPERR 000000000000\n#0 0x[0-9a-f]{12,} [^\n]*\n(.|\n)*"
        "  r8: [0-9a-f]{16}  r9: [0-9a-f]{16} r10: [0-9a-f]{16} r11: [0-9a-f]{16}\n"
        "(.|\n)* cr2: 0000000000000000\n");
}

TEST(StackTraceTest, SandboxedSymbolsUseTheCachedMap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cached map opens no file, so a frame names its object file and offset.
    EXPECT_EXIT(
        {
            base::debug::EnableInProcessStackDumpingForSandbox();
            StackTrace().Print();
            exit(0);
        },
        testing::ExitedWithCode(0), "#0 0x[0-9a-f]{12,} \\(/[^\n]*\\+0x[0-9a-f]+\\)\n");
}

TEST(DebuggerTest, NoTracerWhileTesting) {
    EXPECT_FALSE(base::debug::BeingDebugged());
}

TEST(ProcMapsTest, ParsesLines) {
    std::vector<MappedMemoryRegion> regions;
    ASSERT_TRUE(base::debug::ParseProcMaps(
        "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/prog\n"
        "7f00-8f00 rw-S 0001a000 00:05 7 /dev/shm/with space\n"
        "7ffd0000-7ffd1000 ---p 00000000 00:00 0 \n"
        "7ffe0000-7ffe1000 rw-p 00000000 00:00 0\n",
        &regions));
    ASSERT_EQ(4u, regions.size());
    EXPECT_EQ(0x400000u, regions[0].start);
    EXPECT_EQ(0x452000u, regions[0].end);
    EXPECT_EQ(0u, regions[0].offset);
    EXPECT_EQ(MappedMemoryRegion::READ | MappedMemoryRegion::EXECUTE |
                  MappedMemoryRegion::PRIVATE,
              regions[0].permissions);
    EXPECT_EQ("/usr/bin/prog", regions[0].path);
    EXPECT_EQ(0x1a000u, regions[1].offset);
    EXPECT_EQ(MappedMemoryRegion::READ | MappedMemoryRegion::WRITE, regions[1].permissions);
    EXPECT_EQ("/dev/shm/with space", regions[1].path);
    EXPECT_EQ(MappedMemoryRegion::PRIVATE, regions[2].permissions);
    EXPECT_EQ("", regions[2].path);
    EXPECT_EQ("", regions[3].path);
}

TEST(ProcMapsTest, RejectsMalformedText) {
    const char* const bad[] = {
        "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/prog",  // no final newline
        "00400000-00452000 rw-q 00000000 08:02 173521 /usr/bin/prog\n",
        "00400000-00452000 xr-p 00000000 08:02 173521 /usr/bin/prog\n",
        "00400000-00452000 r-xp 00000000 08:02\n",
        "garbage\n",
        "",
    };
    for (const char* text : bad) {
        std::vector<MappedMemoryRegion> regions(1);
        regions[0].path = "kept";
        EXPECT_FALSE(base::debug::ParseProcMaps(text, &regions)) << text;
        ASSERT_EQ(1u, regions.size());
        EXPECT_EQ("kept", regions[0].path);
    }
}

TEST(ProcMapsTest, OwnMapHoldsCodeAndStack) {
    std::string maps;
    ASSERT_TRUE(base::debug::ReadProcMaps(&maps));
    std::vector<MappedMemoryRegion> regions;
    ASSERT_TRUE(base::debug::ParseProcMaps(maps, &regions));
    const uintptr_t code = reinterpret_cast<uintptr_t>(&CaptureInNamedFunction);
    int local = 0;
    const uintptr_t stack = reinterpret_cast<uintptr_t>(&local);
    bool found_code = false;
    bool found_stack = false;
    for (const MappedMemoryRegion& region : regions) {
        if (region.start <= code && code < region.end) {
            found_code = true;
            EXPECT_NE(0, region.permissions & MappedMemoryRegion::EXECUTE);
            EXPECT_NE(std::string::npos, region.path.find("base_test"));
        }
        if (region.start <= stack && stack < region.end) {
            found_stack = true;
            EXPECT_NE(0, region.permissions & MappedMemoryRegion::WRITE);
        }
    }
    EXPECT_TRUE(found_code);
    EXPECT_TRUE(found_stack);
}

}  // namespace
