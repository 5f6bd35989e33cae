// Heap-profiler probing in a process without tcmalloc and jemalloc (this test binary links
// neither).

#include "zelno-rpc/details/malloc_extension.h"

#include <glob.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zelno-rpc/details/tcmalloc_extension.h"

namespace zelno {
namespace rpc {
namespace {

TEST(MallocExtensionTest, NoProfilerWithoutTheAllocators) {
    if (GetTcmallocExtension() != nullptr) {
        GTEST_SKIP() << "tcmalloc is in this process";
    }
    EXPECT_FALSE(IsTCMallocHeapProfilerEnabled());
    EXPECT_FALSE(IsJEMallocHeapProfilerEnabled());
    EXPECT_FALSE(has_JEMalloc_MALLOC_CONF_with_perf_enabled());
    EXPECT_EQ(NOT_ENABLED, GetProfilingMallocType());
    EXPECT_STREQ("", GetProfilingMallocHintMessage());
}

// The variable is read once; each case runs in a fresh process with its value.
bool SampleParameterIsValid(const char* value) {
    if (value == nullptr) {
        unsetenv("TCMALLOC_SAMPLE_PARAMETER");
    } else {
        setenv("TCMALLOC_SAMPLE_PARAMETER", value, 1);
    }
    const bool valid = has_TCMALLOC_SAMPLE_PARAMETER();
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);  // a later change has no effect
    return valid == has_TCMALLOC_SAMPLE_PARAMETER() && valid;
}

TEST(MallocExtensionTest, SampleParameterMustBeAPositiveNumber) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(_exit(SampleParameterIsValid("524288") ? 0 : 1), ::testing::ExitedWithCode(0), "");
    for (const char* bad : {"0", "-1", "512k", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EXIT(_exit(SampleParameterIsValid(bad) ? 0 : 1), ::testing::ExitedWithCode(1), "")
            << (bad != nullptr ? bad : "unset");
    }
}

size_t CountJeheapFiles() {
    glob_t found;
    const int rc = glob("/tmp/jeheap-*", 0, nullptr, &found);
    const size_t count = rc == 0 ? found.gl_pathc : 0;
    globfree(&found);
    return count;
}

TEST(MallocExtensionTest, HeapSampleLeavesNoFileBehind) {
    const size_t before = CountJeheapFiles();
    std::string content = "old";
    EXPECT_TRUE(GetJEMallocHeapSample(&content));
    EXPECT_EQ("", content);
    EXPECT_EQ(before, CountJeheapFiles());
}

TEST(MallocExtensionTest, DumpCreatesTheDirectory) {
    char dir[] = "/tmp/zelno_rpc_heap_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string nested = std::string(dir) + "/a/b";
    EXPECT_TRUE(DumpJEMallocHeapSample((nested + "/heap").c_str()));
    EXPECT_EQ(0, access(nested.c_str(), F_OK));
    EXPECT_EQ(0, system(("rm -rf " + std::string(dir)).c_str()));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
