#include "zulib/zu_conf.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zulib/zu_error.h"

namespace {

class ConfTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zu_conf_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        conf_ = zu_initconf(0);
        ASSERT_NE(nullptr, conf_);
    }
    void TearDown() override {
        zu_freeconf(conf_);
        std::filesystem::remove_all(dir_);
    }

    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    int Read(const std::string& text) {
        WriteFile("test.conf", text);
        return zu_readconf(dir_.c_str(), "test.conf", conf_);
    }
    // The value of name, or "<missing>".
    std::string Value(const char* name) {
        char value[ZU_CONF_TEXT_SIZE];
        return zu_getconfnstr(conf_, name, value, sizeof(value)) == 1 ? value : "<missing>";
    }

    std::string dir_;
    zu_confdata_t* conf_ = nullptr;
};

TEST_F(ConfTest, ItemLinesParseByTheFormat) {
    ASSERT_EQ(1, Read("a:b\n"
                      "c : b c  \n"
                      "d : : b\n"
                      "\t e\t:\tvalue\twith tab\r\n"
                      "empty :\n"
                      "# a comment : x\n"
                      "   \t \n"
                      "  # not a comment\n"
                      "only_name\n"
                      "name value\n"
                      ": starts with colon\n"
                      "last:"));
    EXPECT_EQ("b", Value("a"));
    EXPECT_EQ("b c", Value("c"));
    EXPECT_EQ(": b", Value("d"));
    EXPECT_EQ("value\twith tab", Value("e"));
    EXPECT_EQ("", Value("empty"));
    EXPECT_EQ("<missing>", Value("#"));
    EXPECT_EQ("<missing>", Value("only_name"));
    EXPECT_EQ("<missing>", Value("name"));
    EXPECT_EQ("<missing>", Value("last"));  // no line end after the separator: a bad line
    EXPECT_EQ(5, conf_->num);
}

TEST_F(ConfTest, LastLineWithoutLineEndKeepsItsValue) {
    ASSERT_EQ(1, Read("a : 1\nb : 2"));
    EXPECT_EQ("2", Value("b"));
}

TEST_F(ConfTest, DuplicatesAreKeptAndLookupsTakeTheFirst) {
    ASSERT_EQ(1, Read("a : 1\na : 2\n"));
    EXPECT_EQ(2, conf_->num);
    int value = 0;
    EXPECT_EQ(1, zu_getconfint(conf_, "a", &value));
    EXPECT_EQ(1, value);
}

TEST_F(ConfTest, NumberForms) {
    ASSERT_EQ(1, Read("hex : 0x1F\noct : 010\nzero : 0\nneg : -5\nupper_hex : 0X1F\nbad_oct : 09\nword : abc\n"
                      "big : 0x7fffffffff\n"));
    struct Case {
        const char* name;
        int result;
        int value;
    } cases[] = {{"hex", 1, 31}, {"oct", 1, 8},       {"zero", 1, 0},  {"neg", 1, -5},
                 {"upper_hex", 0, 77}, {"bad_oct", 0, 77}, {"word", 0, 77}, {"absent", 0, 77}};
    for (const Case& c : cases) {
        int value = 77;
        EXPECT_EQ(c.result, zu_getconfint(conf_, c.name, &value)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
    }
    long long wide = 0;
    EXPECT_EQ(1, zu_getconfint64(conf_, "big", &wide));
    EXPECT_EQ(0x7fffffffffLL, wide);
    unsigned int unsigned_value = 0;
    EXPECT_EQ(1, zu_getconfuint(conf_, "oct", &unsigned_value));
    EXPECT_EQ(8u, unsigned_value);
    float real = 0;
    EXPECT_EQ(1, zu_getconffloat(conf_, "neg", &real));
    EXPECT_EQ(-5.0f, real);
}

TEST_F(ConfTest, TooManyLinesFailAndKeepTheCount) {
    std::string text;
    for (int i = 0; i < LIMIT_CONF_ITEM_NUM + 1; ++i) text += "k" + std::to_string(i) + " : v\n";
    conf_->num = 3;
    EXPECT_EQ(-1, Read(text));
    EXPECT_EQ(3, conf_->num);
}

TEST_F(ConfTest, NameOfMaximumLengthEndsTheRead) {
    EXPECT_EQ(-1, Read(std::string(ZU_CONF_TEXT_SIZE, 'n') + " : v\n"));
    EXPECT_EQ(0, conf_->num);
}

TEST_F(ConfTest, MissingOrIrregularFileFails) {
    EXPECT_EQ(-1, zu_readconf(dir_.c_str(), "absent.conf", conf_));
    EXPECT_EQ(-1, zu_readconf("/", "tmp", conf_));
    EXPECT_EQ(-1, zu_readconf(nullptr, "x", conf_));
    EXPECT_EQ(ZU_ERR_PARAM, zu_geterrno());
}

TEST_F(ConfTest, GetStringCutsToTheBuffer) {
    ASSERT_EQ(1, Read("a : abcdef\n"));
    char value[4];
    EXPECT_EQ(1, zu_getconfnstr(conf_, "a", value, sizeof(value)));
    EXPECT_STREQ("abc", value);
    EXPECT_EQ(0, zu_getconfnstr(conf_, "b", value, sizeof(value)));
    EXPECT_STREQ("", value);
}

TEST_F(ConfTest, AddAndModify) {
    EXPECT_EQ(1, zu_addconfint(conf_, "n", 5));
    EXPECT_EQ(0, zu_addconfint(conf_, "n", 6));
    EXPECT_EQ("5", Value("n"));
    EXPECT_EQ(1, zu_modifyconfint(conf_, "n", 7));
    EXPECT_EQ("7", Value("n"));
    EXPECT_EQ(0, zu_modifyconfstr(conf_, "absent", "x"));
    EXPECT_EQ(-3, zu_modifyconfstr(conf_, "n", std::string(ZU_CONF_TEXT_SIZE, 'v').c_str()));
    EXPECT_EQ(-3, zu_addconfstr(conf_, "s", std::string(ZU_CONF_TEXT_SIZE, 'v').c_str()));
    EXPECT_EQ(-1, zu_addconfstr(conf_, std::string(ZU_CONF_TEXT_SIZE, 'n').c_str(), "v"));
    EXPECT_EQ(-4, zu_addconfstr(conf_, nullptr, "v"));
    EXPECT_EQ(ZU_ERR_PARAM, zu_geterrno());

    conf_->num = conf_->size;
    EXPECT_EQ(-2, zu_addconfint(conf_, "full", 1));
    EXPECT_EQ(ZU_ERR_SEE_TEXT, zu_geterrno());
    EXPECT_STREQ("can't add any more", zu_geterrstr(zu_geterrno()));
}

TEST_F(ConfTest, WrittenTableReadsBack) {
    zu_addconfstr(conf_, "text", "two words");
    zu_addconfuint64(conf_, "big", 18446744073709551615ULL);
    zu_addconfstr(conf_, "bad name", "left out");
    ASSERT_EQ(1, zu_writeconf(dir_.c_str(), "out.conf", conf_));
    zu_confdata_t* back = zu_initconf(0);
    ASSERT_EQ(1, zu_readconf(dir_.c_str(), "out.conf", back));
    EXPECT_EQ(2, back->num);
    char value[64];
    EXPECT_EQ(1, zu_getconfnstr(back, "text", value, sizeof(value)));
    EXPECT_STREQ("two words", value);
    unsigned long long big = 0;
    EXPECT_EQ(1, zu_getconfuint64(back, "big", &big));
    EXPECT_EQ(18446744073709551615ULL, big);
    zu_freeconf(back);

    zu_confdata_t* empty = zu_initconf(0);
    EXPECT_EQ(-1, zu_writeconf(dir_.c_str(), "empty.conf", empty));
    zu_freeconf(empty);
}

TEST_F(ConfTest, IncludesAreReadOnceAndDoNotNest) {
    WriteFile("inner.conf", "inner : 1\n$include : \"deeper.conf\"\n");
    WriteFile("deeper.conf", "deeper : 1\n");
    WriteFile("test.conf", "outer : 1\n$INCLUDE : \" inner.conf\"\n$include : no_quotes.conf\n"
                           "$include : \"absent.conf\"\n");
    ASSERT_EQ(1, zu_readconf_ex(dir_.c_str(), "test.conf", conf_));
    EXPECT_EQ("1", Value("outer"));
    EXPECT_EQ("1", Value("inner"));
    EXPECT_EQ("<missing>", Value("deeper"));
}

TEST_F(ConfTest, NumberFiles) {
    ASSERT_EQ(1, zu_writenum_init(dir_.c_str(), "counters"));
    EXPECT_EQ(1, zu_writenum_oneint(dir_.c_str(), "counters", "hits", 42));
    EXPECT_EQ(1, zu_writenum_onefloat(dir_.c_str(), "counters", "ratio", 0.5f));
    EXPECT_EQ(-2, zu_writenum_oneint(dir_.c_str(), "counters", "two words", 1));
    EXPECT_EQ(-3, zu_writenum_oneint(nullptr, "counters", "hits", 1));
    EXPECT_EQ(-1, zu_writenum_oneint("/nonexistent/dir", "counters", "hits", 1));
    EXPECT_EQ(ZU_ERR_OPEN_FILE, zu_geterrno());
    int hits = 0;
    EXPECT_EQ(1, zu_kreadnum_oneint(dir_.c_str(), "counters", "hits", &hits));
    EXPECT_EQ(42, hits);
    float ratio = 0;
    EXPECT_EQ(1, zu_kreadnum_onefloat(dir_.c_str(), "counters", "ratio", &ratio));
    EXPECT_EQ(0.5f, ratio);
    EXPECT_EQ(-1, zu_kreadnum_oneint(dir_.c_str(), "counters", "absent", &hits));
}

}  // namespace
