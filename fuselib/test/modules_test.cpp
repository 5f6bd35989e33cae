// The built-in modules subdir and iconv on the stack, and the loading of modules from shared
// objects, which only ever come from a root-owned directory.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/lib/fuse_highlevel_i.h"
#include "fuselib/test/highlevel_fixture.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::LogCapture;
using fuselib_test::Message;
using fuselib_test::NewFuse;

class ModulesTest : public fuselib_test::HighLevelTest {};

TEST_F(ModulesTest, SubdirPrefixesEveryPath) {
    Make({"-o", "modules=subdir,subdir=/data"});
    ASSERT_EQ(0, fs_->MakeDirectory("/data"));
    ASSERT_EQ(0, fs_->WriteFile("/data/x", "inside"));
    fs_->ClearCalls();
    ASSERT_EQ(0, Getattr(FUSE_ROOT_ID).error());
    uint64_t x = LookupId(FUSE_ROOT_ID, "x");
    EXPECT_EQ((std::vector<std::string>{"getattr /data/", "getattr /data/x"}), fs_->calls());
    EXPECT_EQ("inside", Read(x, Open(x), 0, 100).body);
    uint64_t dh = OpenDir(FUSE_ROOT_ID);
    EXPECT_EQ((std::vector<std::string>{".", "..", "x"}), Names(Readdir(FUSE_ROOT_ID, dh, 0, 4096)));
}

TEST_F(ModulesTest, AnEmptySubdirNamesTheRootOfTheLayerBelow) {
    Make({"-o", "modules=subdir,subdir="});
    fs_->ClearCalls();
    ASSERT_EQ(0, Getattr(FUSE_ROOT_ID).error());
    EXPECT_EQ(std::vector<std::string>{"getattr ."}, fs_->calls());
}

TEST_F(ModulesTest, SubdirReadsAbsoluteLinksInsideItsDirectoryAsRelativeOnes) {
    Make({"-o", "modules=subdir,subdir=/data,rellinks"});
    ASSERT_EQ(0, fs_->MakeDirectory("/data"));
    ASSERT_EQ(0, fs_->MakeDirectory("/data/a"));
    ASSERT_EQ(0, fs_->MakeDirectory("/data/a/b"));
    struct Case {
        std::string target;
        std::string read;
    } cases[] = {
        {"/data/a/c/f", "../c/f"},
        {"/data/a/b", "."},
        {"/etc/passwd", "/etc/passwd"},
        {"relative/x", "relative/x"},
    };
    uint64_t b = LookupId(LookupId(FUSE_ROOT_ID, "a"), "b");
    for (auto& c : cases) {
        ASSERT_EQ(0, fs_->MakeSymlink(c.target, "/data/a/b/l"));
        Message reply = kernel_->Call(FUSE_READLINK, LookupId(b, "l"));
        ASSERT_EQ(0, reply.error());
        EXPECT_EQ(c.read, reply.body) << c.target;
    }
}

TEST_F(ModulesTest, IconvConvertsNamesBetweenTheTwoEncodings) {
    Make({"-o", "modules=iconv,from_code=ISO-8859-1,to_code=UTF-8"});
    ASSERT_EQ(0, fs_->WriteFile("/\xE9", "latin"));
    uint64_t dh = OpenDir(FUSE_ROOT_ID);
    EXPECT_EQ((std::vector<std::string>{".", "..", "\xC3\xA9"}), Names(Readdir(FUSE_ROOT_ID, dh, 0, 4096)));
    fs_->ClearCalls();
    uint64_t ino = LookupId(FUSE_ROOT_ID, "\xC3\xA9");
    EXPECT_EQ(std::vector<std::string>{"getattr /\xE9"}, fs_->calls());
    EXPECT_EQ("latin", Read(ino, Open(ino), 0, 100).body);
}

TEST_F(ModulesTest, IconvLeavesNamesThatCannotBeConvertedOutOfListings) {
    Make({"-o", "modules=iconv,from_code=UTF-8,to_code=ISO-8859-1"});
    ASSERT_EQ(0, fs_->WriteFile("/ok", ""));
    ASSERT_EQ(0, fs_->WriteFile("/bad\xFF", ""));            // not UTF-8 at all
    ASSERT_EQ(0, fs_->WriteFile("/euro\xE2\x82\xAC", ""));  // no such character in ISO-8859-1
    uint64_t dh = OpenDir(FUSE_ROOT_ID);
    EXPECT_EQ((std::vector<std::string>{".", "..", "ok"}), Names(Readdir(FUSE_ROOT_ID, dh, 0, 4096)));
}

TEST_F(ModulesTest, ModulesAreStackedLeftToRight) {
    Make({"-o", "modules=iconv:subdir,subdir=/data,from_code=ISO-8859-1,to_code=UTF-8"});
    ASSERT_NE(nullptr, f_->fs->m);
    EXPECT_STREQ("subdir", f_->fs->m->name) << "the last named is the top layer";
    ASSERT_EQ(0, fs_->MakeDirectory("/data"));
    ASSERT_EQ(0, fs_->WriteFile("/data/\xE9", ""));
    fs_->ClearCalls();
    LookupId(FUSE_ROOT_ID, "\xC3\xA9");
    EXPECT_EQ(std::vector<std::string>{"getattr /data/\xE9"}, fs_->calls());
}

TEST(ModuleFactoryTest, HelpMakesTheFactoryFail) {
    for (fuse_module_factory_t factory : {fuse_module_subdir_factory, fuse_module_iconv_factory}) {
        char empty[] = "";
        char help[] = "-h";
        char* argv[] = {empty, help, nullptr};
        struct fuse_args args = FUSE_ARGS_INIT(2, argv);
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, factory(&args, nullptr));
        std::string text = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(text.find("subdir=DIR") != std::string::npos || text.find("from_code=CHARSET") != std::string::npos)
            << text;
        fuse_opt_free_args(&args);
    }
    LogCapture log;
    fuselib_test::MemoryFilesystem fs;
    EXPECT_EQ(nullptr, NewFuse(fs.operations(), &fs, {"-o", "modules=subdir"}));
    EXPECT_TRUE(log.contains("fuse-subdir: missing 'subdir' option\n"));
    EXPECT_EQ(nullptr, NewFuse(fs.operations(), &fs, {"-o", "modules=iconv,from_code=NO-SUCH-CODE"}));
    EXPECT_TRUE(log.contains("fuse-iconv: cannot convert from")) << log.text();
}

class ModuleLoadingTest : public fuselib_test::HighLevelTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to own the module directory";
        char dir[] = "/tmp/fuselib-modules-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        file_ = dir_ + "/libfusemod_testmod.so";
        std::ifstream in(FUSELIB_TEST_MODULE, std::ios::binary);
        std::ofstream out(file_, std::ios::binary);
        out << in.rdbuf();
        out.close();
        ASSERT_EQ(0, chmod(file_.c_str(), 0644));
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        fuse_set_module_directory(dir_.c_str());
    }
    void TearDown() override {
        HighLevelTest::TearDown();
        fuse_set_module_directory(nullptr);
        if (!dir_.empty()) {
            unlink(file_.c_str());
            rmdir(dir_.c_str());
        }
    }

    std::string dir_;
    std::string file_;
};

TEST_F(ModuleLoadingTest, AModuleInARootOwnedDirectoryIsLoaded) {
    Make({"-o", "modules=testmod"});
    fuse_attr_out attr = Getattr(FUSE_ROOT_ID).as<fuse_attr_out>();
    EXPECT_EQ(4321u, attr.attr.uid) << "the module's layer answered";
}

TEST_F(ModuleLoadingTest, AModuleOthersCouldChangeIsRefused) {
    fuselib_test::MemoryFilesystem fs;
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> repair;
    } cases[] = {
        {"directory writable by others", [&] { chmod(dir_.c_str(), 0777); }, [&] { chmod(dir_.c_str(), 0755); }},
        {"file writable by its group", [&] { chmod(file_.c_str(), 0664); }, [&] { chmod(file_.c_str(), 0644); }},
        {"file of another user", [&] { (void)!chown(file_.c_str(), 1, 1); },
         [&] { (void)!chown(file_.c_str(), 0, 0); }},
        {"relative directory", [] { fuse_set_module_directory("tmp"); },
         [&] { fuse_set_module_directory(dir_.c_str()); }},
    };
    for (auto& c : cases) {
        c.spoil();
        LogCapture log;
        struct fuse* f = NewFuse(fs.operations(), &fs, {"-o", "modules=testmod"});
        EXPECT_EQ(nullptr, f) << c.what;
        if (f) fuse_destroy(f);
        EXPECT_TRUE(log.contains("that only root can change")) << c.what << ": " << log.text();
        c.repair();
    }
    struct fuse* f = NewFuse(fs.operations(), &fs, {"-o", "modules=testmod"});
    EXPECT_NE(nullptr, f) << "loads again once repaired";
    if (f) fuse_destroy(f);
}

}  // namespace
