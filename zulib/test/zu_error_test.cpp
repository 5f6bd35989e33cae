#include <errno.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zulib/zu_error.h"
#include "zulib/zu_string.h"
#include "zulib/zu_syscall.h"

namespace {

TEST(ZuErrorTest, TextsAndPerThreadValues) {
    EXPECT_STREQ("CALL SUCCESS", zu_geterrstr(0));
    EXPECT_STREQ("OPEN FILE ERR", zu_geterrstr(9));
    EXPECT_STREQ("INVALID ERRNO", zu_geterrstr(10));
    EXPECT_STREQ("INVALID ERRNO", zu_geterrstr(-1));
    EXPECT_EQ(0, zu_seterrno(ZU_ERR_PARAM));
    EXPECT_EQ(0, zu_seterrbuf("can't add %s", "any more"));
    EXPECT_STREQ("can't add any more", zu_geterrstr(1));
    std::thread([] {
        EXPECT_EQ(0, zu_geterrno());
        EXPECT_STREQ("", zu_geterrbuf());
    }).join();
    EXPECT_EQ(ZU_ERR_PARAM, zu_geterrno());
    EXPECT_EQ(0, zu_seterrbuf("%s", std::string(5000, 'x').c_str()));
    EXPECT_EQ(1023u, std::string(zu_geterrbuf()).size());
}

TEST(ZuStringTest, BoundedCopyAndAppend) {
    char buf[4];
    EXPECT_EQ(10u, zu_strlcpy(buf, "0123456789", sizeof(buf)));
    EXPECT_STREQ("012", buf);
    char untouched[2] = {'x', 'y'};
    EXPECT_EQ(3u, zu_strlcpy(untouched, "abc", 0));
    EXPECT_EQ('x', untouched[0]);

    char text[8] = "ab";
    EXPECT_EQ(7u, zu_strlcat(text, "cdefg", sizeof(text)));
    EXPECT_STREQ("abcdefg", text);
    EXPECT_EQ(9u, zu_strlcat(text, "xy", sizeof(text)));
    EXPECT_STREQ("abcdefg", text);
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(4u, zu_strlcat(unterminated, "d", sizeof(unterminated)));
    EXPECT_EQ('c', unterminated[2]);
}

TEST(ZuStringTest, CaseFolding) {
    EXPECT_EQ('a', zu_tolower('A'));
    EXPECT_EQ(0xC4, zu_tolower(0xC4));
    unsigned char src[] = "MiXeD 1";
    unsigned char dst[sizeof(src)];
    EXPECT_EQ(1, zu_tolowerstr(dst, src));
    EXPECT_STREQ("mixed 1", reinterpret_cast<char*>(dst));
    EXPECT_EQ(0, zu_tolowerstr(nullptr, src));
    EXPECT_EQ(1, zu_tolowerstr_singlebuf(src));
    EXPECT_STREQ("mixed 1", reinterpret_cast<char*>(src));

    EXPECT_EQ(0, zu_strncasecmp("Hello", "hELLO", 10));
    EXPECT_EQ(10, zu_strncasecmp("abc", "xbc", 10));
    EXPECT_EQ(8, zu_strncasecmp("abc", "abx", 10));
    EXPECT_EQ(0, zu_strncasecmp("abc", "abx", 2));
    EXPECT_EQ(7, zu_strncasecmp("abc", "abcd", 10));
}

TEST(ZuStringTest, WordExtraction) {
    char letters[256] = {};
    for (int c = 'a'; c <= 'z'; ++c) letters[c] = 1;
    char text[] = "  first   second";
    char word[32];
    char* next = zu_sgetw(text, word, letters);
    EXPECT_STREQ("first", word);
    EXPECT_STREQ("second", next);
    next = zu_sgetw(next, word, letters);
    EXPECT_STREQ("second", word);
    EXPECT_EQ('\0', *next);

    char mixed[] = "ab\xB0\xA1\xC0\xA2 cd";
    next = zu_sgetw_ana(mixed, word, letters);
    EXPECT_STREQ("ab", word);
    next = zu_sgetw_ana(next, word, letters);
    EXPECT_STREQ("\xB0\xA1", word);
    next = zu_sgetw_ana(next, word, letters);
    EXPECT_STREQ("\xC0\xA2", word);
    next = zu_sgetw_ana(next, word, letters);
    EXPECT_STREQ("cd", word);
    EXPECT_EQ('\0', *next);
}

TEST(ZuSyscallTest, FailureValuesPassThroughWithErrno) {
    EXPECT_EQ(-1, zu_open("/nonexistent/zu_file", 0, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, zu_fopen("/nonexistent/zu_file", "r"));
    EXPECT_EQ(-1, zu_fclose(nullptr));
    EXPECT_EQ(nullptr, zu_popen("", "r"));
    EXPECT_EQ(-1, zu_pclose(nullptr));
    EXPECT_EQ(-1, zu_fputs(nullptr, stdout));
    EXPECT_EQ(-1, zu_closedir(nullptr));
    EXPECT_EQ(-1, zu_kill(-12345678, 0));
    EXPECT_EQ(ESRCH, errno);

    void* memory = zu_malloc(16);
    ASSERT_NE(nullptr, memory);
    EXPECT_EQ(0, static_cast<unsigned char*>(memory)[15]);
    zu_free(memory);
    zu_free(nullptr);
}

TEST(ZuSyscallTest, NoLimitAndEndOfDirectoryAreNotFailures) {
    EXPECT_EQ(-100, zu_pathconf(const_cast<char*>("/"), _PC_SYMLINK_MAX));
    errno = 0;
    long limit = pathconf("/", _PC_NAME_MAX);
    EXPECT_EQ(limit, zu_pathconf(const_cast<char*>("/"), _PC_NAME_MAX));
    EXPECT_EQ(-1, zu_pathconf(const_cast<char*>("/nonexistent/zu"), _PC_NAME_MAX));

    DIR* dir = zu_opendir("/");
    ASSERT_NE(nullptr, dir);
    errno = 0;
    while (zu_readdir(dir) != nullptr) {
    }
    EXPECT_EQ(0, errno);
    EXPECT_EQ(0, zu_closedir(dir));
}

}  // namespace
