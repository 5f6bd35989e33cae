#include "fuse/fuse_readahead.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// A stand-in for the kernel's files: a mount table, /sys/class/bdi/ with two devices and two
// directories to mount on, one of them with a blank in its name.
class ReadaheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fuse_readahead_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _root = pattern;
        mkdir((_root + "/bdi").c_str(), 0700);
        for (const char* device : {"0:51", "0:52"}) {
            mkdir((_root + "/bdi/" + device).c_str(), 0700);
            set_device_readahead(device, "128\n");
        }
        mkdir(mountpoint().c_str(), 0700);
        mkdir((_root + "/other").c_str(), 0700);
        mkdir((_root + "/with blank").c_str(), 0700);
    }
    void TearDown() override { system(("rm -rf '" + _root + "'").c_str()); }

    std::string mountpoint() const { return _root + "/mnt"; }
    void set_device_readahead(const std::string& device, const std::string& text) {
        std::ofstream(_root + "/bdi/" + device + "/read_ahead_kb") << text;
    }
    std::string device_readahead(const std::string& device) {
        std::ifstream in(_root + "/bdi/" + device + "/read_ahead_kb");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // One mountinfo line of a file system of type fuse.<sub_type> on path.
    static std::string line(const std::string& device, const std::string& path, const std::string& type) {
        return "60 23 " + device + " / " + path + " rw,nosuid shared:1 - " + type + " rozo rw\n";
    }
    void tune(const std::string& table, const std::string& mountpoint, unsigned long wanted_kb) {
        std::ofstream(_root + "/mountinfo") << table;
        fuse_apply_readahead_config_from(_root + "/mountinfo", _root + "/bdi/", "rozoduduru", mountpoint,
                                         wanted_kb);
    }

    std::string _root;
};

TEST_F(ReadaheadTest, RaisesASmallerValueAndNeverLowersALargerOne) {
    tune(line("0:51", mountpoint(), "fuse.rozoduduru"), mountpoint(), 4096);
    EXPECT_EQ("4096", device_readahead("0:51"));

    set_device_readahead("0:51", "8192\n");
    tune(line("0:51", mountpoint(), "fuse.rozoduduru"), mountpoint(), 4096);
    EXPECT_EQ("8192\n", device_readahead("0:51"));
}

TEST_F(ReadaheadTest, OnlyTheLineOfThisMountIsUsed) {
    const std::string table = line("0:52", _root + "/other", "fuse.rozoduduru") +  // another mount
                              line("0:52", mountpoint(), "fuse.memfs") +           // another program
                              "garbage line\n" +
                              line("0:51", _root + "/./mnt", "fuse.rozoduduru");   // resolves to ours
    tune(table, mountpoint(), 1024);
    EXPECT_EQ("1024", device_readahead("0:51"));
    EXPECT_EQ("128\n", device_readahead("0:52"));
}

TEST_F(ReadaheadTest, AnEscapedBlankNeverMatchesAndNothingChanges) {
    const std::string path = _root + "/with blank";
    tune(line("0:51", _root + "/with\\040blank", "fuse.rozoduduru"), path, 4096);
    EXPECT_EQ("128\n", device_readahead("0:51"));
}

TEST_F(ReadaheadTest, AMissingMountPointOrTableChangesNothing) {
    tune(line("0:51", mountpoint(), "fuse.rozoduduru"), _root + "/missing", 4096);
    fuse_apply_readahead_config_from(_root + "/no_table", _root + "/bdi/", "rozoduduru", mountpoint(), 4096);
    EXPECT_EQ("128\n", device_readahead("0:51"));
}

}  // namespace
}  // namespace tovrafs
