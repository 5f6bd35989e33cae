#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "fuse/fuse_op.h"

namespace tovrafs {
namespace {

// One parse of a mount command line ("rozoduduru" first), with what it left for the library.
struct Parsed {
    int result = 0;
    FuseMountOption options = {};
    std::vector<std::string> library_args;

    explicit Parsed(std::vector<std::string> words) {
        FuseOp::cmd_line_gflags_map().clear();
        words.insert(words.begin(), "rozoduduru");
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        result = FuseOp::parse_mount_command_line(&args, &options);
        for (int i = 0; i < args.argc; ++i) library_args.push_back(args.argv[i]);
        if (args.allocated) fuse_opt_free_args(&args);
    }
    ~Parsed() {
        free(options.local_mountpoint);
        free(options.remote_mountpoint);
        free(options.namespace_name);
        free(options.pipe_name);
        free(options.conf);
    }
    bool passes(const std::string& word) const {
        for (const std::string& arg : library_args) {
            if (arg == word) return true;
        }
        return false;
    }
};

TEST(MountCommandLineTest, MountPointsOptionsAndFlagSettings) {
    Parsed parsed({"--conf=a.conf", "/tmp/", "master:8000", "--conf=b.conf", "--namespace_name=ns1", "-f",
                   "--tovrafs_fuse_cto=true", "--tovrafs_fuse_cto=false", "--no_such_flag=1", "-o", "ro"});
    ASSERT_EQ(0, parsed.result);
    EXPECT_STREQ("/tmp", parsed.options.local_mountpoint);
    EXPECT_STREQ("master:8000", parsed.options.remote_mountpoint);
    EXPECT_STREQ("b.conf", parsed.options.conf);
    EXPECT_STREQ("ns1", parsed.options.namespace_name);
    EXPECT_TRUE(parsed.options.foreground);
    EXPECT_TRUE(parsed.passes("/tmp"));
    EXPECT_TRUE(parsed.passes("-f"));
    EXPECT_FALSE(parsed.passes("master:8000"));
    EXPECT_FALSE(parsed.passes("--tovrafs_fuse_cto=true"));
    const auto& settings = FuseOp::cmd_line_gflags_map();
    EXPECT_EQ("true", settings.at("tovrafs_fuse_cto"));  // the first setting of a name stays
    EXPECT_EQ("1", settings.at("no_such_flag"));
}

TEST(MountCommandLineTest, ReadOnlyReachesTheLibraryAsMountOptionAndSwitch) {
    Parsed parsed({"-r", "/tmp", "master:8000"});
    ASSERT_EQ(0, parsed.result);
    EXPECT_TRUE(parsed.options.readonly);
    EXPECT_TRUE(parsed.passes("ro"));
    EXPECT_TRUE(parsed.passes("-r"));
}

TEST(MountCommandLineTest, RefusedCommandLines) {
    const std::vector<std::vector<std::string>> refused = {
        {"/tmp", "master:8000", "--tovrafs_fuse_cto"},    // no "="
        {"/tmp", "master:8000", "--=true"},               // empty name
        {"/tmp", "master:8000", "--tovrafs_fuse_cto="},   // empty value
        {"/no/such/directory", "master:8000"},            // bad local mount point
    };
    for (const auto& words : refused) {
        Parsed parsed(words);
        EXPECT_EQ(-1, parsed.result) << words.back();
    }
}

TEST(MountCommandLineTest, AThirdArgumentIsLeftForTheLibraryToRefuse) {
    Parsed parsed({"/tmp", "master:8000", "extra"});
    EXPECT_EQ(0, parsed.result);
    EXPECT_TRUE(parsed.passes("extra"));
}

TEST(MountCommandLineTest, VersionAsksForTheHelpToo) {
    Parsed parsed({"-v"});
    EXPECT_EQ(0, parsed.result);
    EXPECT_EQ(1, parsed.options.show_help);
    EXPECT_EQ(nullptr, parsed.options.remote_mountpoint);
}

// The "-o" list update_fuse_lib_args appends to the given arguments, or "" when none.
std::string added_options(std::vector<std::string> words) {
    words.insert(words.begin(), "rozoduduru");
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (const std::string& word : words) fuse_opt_add_arg(&args, word.c_str());
    EXPECT_EQ(0, FuseOp::update_fuse_lib_args(&args));
    std::string list;
    if (args.argc == static_cast<int>(words.size()) + 2) list = args.argv[args.argc - 1];
    fuse_opt_free_args(&args);
    return list;
}

TEST(FuseLibArgsTest, TheClientAddsWhatTheUserDidNotGive) {
    const std::string other = getuid() == 0 ? "allow_other," : "";
    EXPECT_EQ("clone_fd,max_idle_threads=64,entry_timeout=3,negative_timeout=0,attr_timeout=3,kernel_cache," +
                  other + "default_permissions",
              added_options({"/mnt"}));
    EXPECT_EQ("max_idle_threads=64,entry_timeout=3,negative_timeout=0,attr_timeout=3,kernel_cache," + other +
                  "default_permissions",
              added_options({"-s", "/mnt"}));
    EXPECT_EQ("clone_fd,max_idle_threads=64,entry_timeout=3,negative_timeout=0,attr_timeout=3,default_permissions",
              added_options({"-o", "kernel_cache,allow_root", "/mnt"}));
    EXPECT_EQ("entry_timeout=3,negative_timeout=0,attr_timeout=3,kernel_cache," + other + "default_permissions",
              added_options({"-o", "clone_fd", "-o", "max_idle_threads=5", "/mnt"}));

    google::FlagSaver saver;
    FLAGS_tovrafs_fuse_extra_options = "";
    FLAGS_tovrafs_fuse_cto = true;
    FLAGS_tovrafs_fuse_concurrency = 8;
    EXPECT_EQ("clone_fd,max_idle_threads=8,entry_timeout=3,negative_timeout=0,attr_timeout=3,auto_cache" +
                  (other.empty() ? "" : "," + other.substr(0, other.size() - 1)),
              added_options({"/mnt"}));
}

}  // namespace
}  // namespace tovrafs
