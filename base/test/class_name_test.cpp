#include "base/class_name.h"

#include <typeinfo>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Widget {};

TEST(DemangleTest, TypeNames) {
    EXPECT_EQ("base::(anonymous namespace)::Widget", demangle(typeid(Widget).name()));
    EXPECT_EQ("int", demangle(typeid(int).name()));
    EXPECT_EQ("not a mangled name!", demangle("not a mangled name!"));
    EXPECT_EQ("", demangle(""));
}

}  // namespace
}  // namespace base
