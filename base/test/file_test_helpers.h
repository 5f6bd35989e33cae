// A fixture for tests that work on real files: a fresh scratch directory per test, removed
// afterwards, and helpers that read and write files in it by relative name.

#pragma once

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"

namespace base {

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/base_file_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        dir_ = FilePath(dir_template);
    }

    void TearDown() override { EXPECT_TRUE(DeleteFile(dir_, true)); }

    FilePath Path(const std::string& relative) const { return dir_.Append(relative); }

    void Write(const std::string& relative, const std::string& contents) {
        ASSERT_EQ(static_cast<int>(contents.size()),
                  WriteFile(Path(relative), contents.data(), static_cast<int>(contents.size())))
            << relative;
    }

    std::string Read(const std::string& relative) {
        std::string contents;
        EXPECT_TRUE(ReadFileToString(Path(relative), &contents)) << relative;
        return contents;
    }

    void MakeDirectory(const std::string& relative) {
        ASSERT_TRUE(CreateDirectory(Path(relative))) << relative;
    }

    FilePath dir_;
};

}  // namespace base
