#include "base/third_party/symbolize/demangle.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The readable name, or "<refused>".
std::string Demangle(const char* mangled, int out_size = 256) {
    char out[256];
    if (!google::Demangle(mangled, out, out_size)) {
        return "<refused>";
    }
    return out;
}

struct Case {
    const char* mangled;
    const char* expected;
};

TEST(DemangleTest, ReadableNames) {
    const Case cases[] = {
        {"_ZN3foo3barEv", "foo::bar()"},
        {"_ZN3FooC1Ev", "Foo::Foo()"},
        {"_ZN3FooD0Ev", "Foo::~Foo()"},
        {"_ZN3FooD2Ev", "Foo::~Foo()"},
        {"_ZN3FoocvbEv", "Foo::operator bool()"},
        {"_ZN3FoonwEm", "Foo::operator new()"},
        {"_ZN3FooplERKS_", "Foo::operator+()"},
        {"_ZN3FooixEi", "Foo::operator[]()"},
        {"_ZN3FooclEv", "Foo::operator()()"},
        {"_ZN3FooaSERKS_", "Foo::operator=()"},
        {"_ZN12_GLOBAL__N_13fooEv", "(anonymous namespace)::foo()"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<>::push_back()"},
        {"_ZNSt6vectorIiSaIiEEC2Ev", "std::vector<>::vector()"},
        {"_ZNSsC1Ev", "std::string::string()"},
        {"_ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_", "std::endl<>()"},
        {"_Z3fooIiEvT_", "foo<>()"},
        {"_Z3fooILi1EEvv", "foo<>()"},
        {"_Z3fooIXadL_Z3barvEEEvv", "foo<>()"},
        {"_ZN3Foo3BarIiE3bazEv", "Foo::Bar<>::baz()"},
        {"_ZN3FooC1IiEET_", "Foo::Foo<>()"},
        {"_ZltI3FooEbRKT_S3_", "operator< <>()"},
        {"_ZNK3Foo3barEv", "Foo::bar()"},
        {"_ZNKR3Foo3barEv", "Foo::bar()"},
        {"_Z3fooB5cxx11v", "foo()"},
        {"_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv", "__gnu_cxx::new_allocator<>::allocate()"},
        {"_Z1fPFviEM3FooFivEA10_c", "f()"},
        {"_ZN3fooE", "foo"},
        // Local names, string literals and discriminators.
        {"_ZZ3foovE3bar", "foo()::bar"},
        {"_ZZ3foovE3bar_0", "foo()::bar"},
        {"_ZZN3Foo3barEvE3baz", "Foo::bar()::baz"},
        {"_ZZ3foovEs", "foo()"},
        // Special names print only their entity.
        {"_ZTV3Foo", "Foo"},
        {"_ZTI3Foo", "Foo"},
        {"_ZTS3Foo", "Foo"},
        {"_ZThn8_N3Foo3barEv", "Foo::bar()"},
        {"_ZGVZ3foovE1x", "foo()::x"},
        // Suffixes.
        {"_Z3foov.isra.0", "foo()"},
        {"_Z3foov.constprop.1.part.0", "foo()"},
        {"_Z3foov@@VERS_1", "foo()@@VERS_1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Demangle(c.mangled)) << c.mangled;
    }
}

TEST(DemangleTest, RefusedNames) {
    const char* cases[] = {
        "foo",
        "_Y3foo",
        "_Z",
        "_Z3fo",            // the length runs past the end
        "_Zn3foov",         // negative length
        "_Z3foov.cold",     // a clone suffix needs its number
        "_Z3foov.isra",
        "_Z3foovjunk",      // unconsumed text
        "_Z99999999999foo", // a length beyond any int
    };
    for (const char* mangled : cases) {
        EXPECT_EQ("<refused>", Demangle(mangled)) << mangled;
    }
}

TEST(DemangleTest, ResultMustFitWithItsNul) {
    // "foobar()" needs 9 bytes.
    EXPECT_EQ("<refused>", Demangle("_Z6foobarv", 6));
    EXPECT_EQ("<refused>", Demangle("_Z6foobarv", 8));
    EXPECT_EQ("foobar()", Demangle("_Z6foobarv", 9));
    char out[1];
    EXPECT_FALSE(google::Demangle("_Z6foobarv", out, 0));
}

// Every prefix of real names, into every small buffer size: the parser must neither crash nor
// write past the buffer, whatever it answers.
TEST(DemangleTest, TruncatedNamesStayWithinTheBuffer) {
    const char* names[] = {
        "_ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_",
        "_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv",
        "_ZZN3Foo3barEvE3baz_0",
        "_Z3fooIXadL_Z3barvEEEvv",
        "_ZThn8_N3Foo3barEv",
    };
    const int kGuard = 16;
    for (const char* name : names) {
        std::string full(name);
        for (size_t length = 0; length <= full.size(); ++length) {
            std::string prefix = full.substr(0, length);
            for (int out_size = 1; out_size <= 48; ++out_size) {
                char buffer[48 + kGuard];
                memset(buffer, 'G', sizeof(buffer));
                bool ok = google::Demangle(prefix.c_str(), buffer, out_size);
                for (int i = out_size; i < out_size + kGuard; ++i) {
                    ASSERT_EQ('G', buffer[i]) << prefix << " into " << out_size;
                }
                if (ok) {
                    ASSERT_NE(nullptr, memchr(buffer, '\0', out_size));
                }
            }
        }
    }
}

TEST(DemangleTest, DeeplyNestedNameIsRefusedWithoutExhaustingTheStack) {
    std::string mangled = "_Z1fv" + std::string(200000, 'P') + "v";
    EXPECT_EQ("<refused>", Demangle(mangled.c_str()));
    mangled = "_Z1f" + std::string(200000, 'P') + "v";
    EXPECT_EQ("<refused>", Demangle(mangled.c_str()));
}

}  // namespace
