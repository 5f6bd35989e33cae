// A model check of the path-based layer through the real kernel: random creates, writes,
// truncates, renames, links, unlinks and reads, some through descriptors held open across steps,
// run on the in-memory file system's mount and on a tmpfs directory side by side. Every step must
// give both the same result, and after every step both trees must hold the same names, kinds,
// sizes, contents and hard links. A small count by default, a large one with TOVRA_STRESS=1; both
// bounded in time. TOVRA_MODEL_SEED replays the run of a seed that a failure printed. Needs root
// and /dev/fuse, and skips elsewhere.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/test/memory_mount.h"
#include "fuselib/test/process_util.h"

namespace {

using fuselib_test::WaitFor;

const size_t kChunk = 1 << 20;
const char* const kPaths[] = {"f0", "f1", "f2", "a/f0", "a/f1", "b/f0", "b/f1", "a"};
const int kHeldSlots = 3;
const int kSettleMs = 5000;

bool IsHidden(const std::string& name) {
    return name.compare(0, 12, ".fuse_hidden") == 0;
}

// A tmpfs mounted on a temporary directory for as long as the object lives.
class Tmpfs {
public:
    Tmpfs() {
        char dir[] = "/tmp/fuselib-model-XXXXXX";
        if (!mkdtemp(dir)) {
            why_not_ = std::string("mkdtemp: ") + strerror(errno);
            return;
        }
        dir_ = dir;
        if (mount("fuselib-model", dir, "tmpfs", 0, "size=256m") != 0) {
            why_not_ = std::string("tmpfs: ") + strerror(errno);
        }
    }
    ~Tmpfs() {
        if (dir_.empty()) return;
        if (why_not_.empty()) umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::string dir_;
    std::string why_not_;
};

// One side of the model: a root directory and the descriptors held open on it.
struct Side {
    ~Side() {
        for (int fd : held) {
            if (fd != -1) close(fd);
        }
    }
    std::string root;
    int held[kHeldSlots] = {-1, -1, -1};
    std::string Path(const std::string& name) const { return root + "/" + name; }
};

// The outcome of one step on one side: its result, errno when it failed, and the data it read.
struct Outcome {
    long result = 0;
    int error = 0;
    std::string data;
    bool operator==(const Outcome& other) const {
        return result == other.result && error == other.error && data == other.data;
    }
};

std::string Describe(const Outcome& o) {
    return "result " + std::to_string(o.result) + " errno " + std::to_string(o.error) + " data " +
           std::to_string(o.data.size()) + " bytes";
}

// What a tree holds, by path: kind, size, link count (or -1 where it cannot be compared), content.
struct Entry {
    mode_t type;
    off_t size;
    long nlink;
    std::string content;
    bool operator==(const Entry& other) const {
        return type == other.type && size == other.size && nlink == other.nlink && content == other.content;
    }
};

struct Snapshot {
    std::map<std::string, Entry> entries;
    std::set<std::set<std::string>> links;  // names grouped by inode
};

bool ReadAll(const std::string& path, off_t size, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    content->assign(size, '\0');
    ssize_t n = size ? pread(fd, &(*content)[0], size, 0) : 0;
    close(fd);
    return n == size;
}

// Walks root. Names of files that the library hid because they were removed while open are left
// out; so is the link count of any inode that such a name still holds.
Snapshot Take(const std::string& root, std::string* error) {
    Snapshot snapshot;
    std::map<ino_t, std::set<std::string>> by_inode;
    std::set<ino_t> hidden;
    std::vector<std::string> dirs = {""};
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        DIR* d = opendir((root + "/" + dir).c_str());
        if (!d) {
            *error = "opendir " + dir + ": " + strerror(errno);
            return snapshot;
        }
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
        for (auto& name : names) {
            std::string rel = dir.empty() ? name : dir + "/" + name;
            struct stat st;
            if (lstat((root + "/" + rel).c_str(), &st) != 0) {
                if (IsHidden(name)) continue;  // removed at its last release meanwhile
                *error = "lstat " + rel + ": " + strerror(errno);
                return snapshot;
            }
            if (IsHidden(name)) {
                hidden.insert(st.st_ino);
                continue;
            }
            Entry entry = {(mode_t)(st.st_mode & S_IFMT), S_ISDIR(st.st_mode) ? 0 : st.st_size, (long)st.st_nlink, ""};
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back(rel);
            } else {
                if (!ReadAll(root + "/" + rel, st.st_size, &entry.content)) {
                    *error = "read " + rel + ": " + strerror(errno);
                    return snapshot;
                }
                by_inode[st.st_ino].insert(rel);
            }
            snapshot.entries[rel] = entry;
        }
    }
    for (auto& group : by_inode) {
        if (hidden.count(group.first)) {
            for (auto& name : group.second) snapshot.entries[name].nlink = -1;
        }
        snapshot.links.insert(group.second);
    }
    return snapshot;
}

std::string Difference(const Snapshot& fuse, const Snapshot& tmpfs) {
    std::set<std::string> names;
    for (auto& e : fuse.entries) names.insert(e.first);
    for (auto& e : tmpfs.entries) names.insert(e.first);
    for (auto& name : names) {
        auto f = fuse.entries.find(name);
        auto t = tmpfs.entries.find(name);
        if (f == fuse.entries.end()) return name + " is missing on the mount";
        if (t == tmpfs.entries.end()) return name + " is on the mount only";
        if (f->second.nlink == -1) continue;
        if (!(f->second == t->second)) {
            return name + ": mount has type " + std::to_string(f->second.type) + " size " +
                   std::to_string(f->second.size) + " links " + std::to_string(f->second.nlink) +
                   (f->second.content == t->second.content ? "" : " other content") + "; tmpfs has type " +
                   std::to_string(t->second.type) + " size " + std::to_string(t->second.size) + " links " +
                   std::to_string(t->second.nlink);
        }
    }
    if (fuse.links != tmpfs.links) return "the names are grouped into other inodes";
    return "";
}

class ModelCheckTest : public fuselib_test::MemoryMountTest {
protected:
    // One random step, the same on both sides.
    struct Step {
        int kind;
        std::string path;
        std::string other;
        int slot;
        off_t offset;
        size_t length;
        int flags;
        unsigned char fill;
        std::string Text() const {
            static const char* const kNames[] = {"create", "write", "truncate", "rename", "link", "unlink",
                                                 "read", "open", "fd write", "fd read", "fd truncate", "close"};
            return std::string(kNames[kind]) + " " + path + " " + other + " slot " + std::to_string(slot) + " at " +
                   std::to_string(offset) + " len " + std::to_string(length) + " flags " + std::to_string(flags);
        }
    };
    enum { kCreate, kWrite, kTruncate, kRename, kLink, kUnlink, kRead, kOpen, kFdWrite, kFdRead, kFdTruncate, kClose,
           kKinds };

    Step Draw(std::mt19937_64& random) {
        auto pick = [&](size_t n) { return (size_t)(random() % n); };
        Step step;
        step.kind = (int)pick(kKinds);
        step.path = kPaths[pick(sizeof(kPaths) / sizeof(kPaths[0]))];
        step.other = kPaths[pick(sizeof(kPaths) / sizeof(kPaths[0]))];
        step.slot = (int)pick(kHeldSlots);
        // Mostly small offsets, sometimes across the file system's 1 MiB chunks.
        step.offset = pick(4) == 0 ? kChunk - 65536 + pick(131072) : pick(200000);
        step.length = 1 + pick(pick(3) == 0 ? 300000 : 9000);
        static const int kCreateFlags[] = {0, O_TRUNC, O_EXCL};
        step.flags = kCreateFlags[pick(3)];
        step.fill = (unsigned char)random();
        return step;
    }

    static Outcome Run(const Step& step, Side* side) {
        Outcome o;
        std::string path = side->Path(step.path);
        std::string data(step.length, (char)step.fill);
        for (size_t i = 0; i < data.size(); i += 4099) data[i] = (char)(i / 4099);
        auto done = [&](long result) {
            o.result = result == -1 ? -1 : result;
            o.error = result == -1 ? errno : 0;
        };
        int& held = side->held[step.slot];
        switch (step.kind) {
            case kCreate: {
                int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | step.flags, 0644);
                done(fd == -1 ? -1 : 0);
                if (fd != -1) close(fd);
                break;
            }
            case kWrite: {
                int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                done(fd == -1 ? -1 : pwrite(fd, data.data(), data.size(), step.offset));
                if (fd != -1) close(fd);
                break;
            }
            case kTruncate:
                done(truncate(path.c_str(), step.offset + step.length));
                break;
            case kRename:
                done(rename(path.c_str(), side->Path(step.other).c_str()));
                break;
            case kLink:
                done(link(path.c_str(), side->Path(step.other).c_str()));
                break;
            case kUnlink:
                done(unlink(path.c_str()));
                break;
            case kRead:
            case kFdRead: {
                int fd = step.kind == kRead ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : held;
                if (fd == -1) {
                    done(step.kind == kRead ? -1 : -2);
                    break;
                }
                std::string buf(step.length, '\0');
                ssize_t n = pread(fd, &buf[0], buf.size(), step.offset);
                done(n);
                if (n > 0) o.data = buf.substr(0, n);
                if (step.kind == kRead) close(fd);
                break;
            }
            case kOpen:
                if (held != -1) close(held);
                held = open(path.c_str(), O_RDWR | O_CLOEXEC);
                done(held == -1 ? -1 : 0);
                break;
            case kFdWrite:
                done(held == -1 ? -2 : pwrite(held, data.data(), data.size(), step.offset));
                break;
            case kFdTruncate:
                done(held == -1 ? -2 : ftruncate(held, step.offset));
                break;
            case kClose:
                done(held == -1 ? -2 : close(held));
                held = -1;
                break;
        }
        // What an open descriptor sees of its file, removed or not.
        if (held != -1 && step.kind >= kOpen) {
            struct stat st;
            o.data += fstat(held, &st) == 0 ? "size " + std::to_string(st.st_size)
                                            : "fstat errno " + std::to_string(errno);
        }
        return o;
    }

    // Lets the kernel's asynchronous releases of closed files reach the file system.
    void Settle(const Side& side) {
        int held = 0;
        for (int fd : side.held) held += fd != -1;
        EXPECT_TRUE(WaitFor([&] { return fs_->open_files() == held; }, kSettleMs)) << fs_->open_files() << " open";
    }
};

TEST_F(ModelCheckTest, RandomStepsMatchTmpfs) {
    const bool stress = getenv("TOVRA_STRESS") != nullptr;
    const int steps = stress ? 10000 : 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stress ? 240 : 60);
    Tmpfs tmpfs;
    if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
    // Each name of a file is an inode of its own to the kernel, whose cached attributes would lag
    // behind a change made through another name: attributes are read anew every time.
    ASSERT_NE(nullptr, Mount({"-o", "attr_timeout=0"}));

    Side sides[2];
    sides[0].root = mounted_->mountpoint();
    sides[1].root = tmpfs.dir();
    for (auto& side : sides) {
        ASSERT_EQ(0, mkdir(side.Path("a").c_str(), 0755));
        ASSERT_EQ(0, mkdir(side.Path("b").c_str(), 0755));
    }
    // TOVRA_MODEL_SEED replays the run of a seed a failure printed.
    const char* replay = getenv("TOVRA_MODEL_SEED");
    const uint64_t seed =
        replay ? strtoull(replay, nullptr, 10) : std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937_64 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> history;
    int done = 0;
    for (; done < steps && std::chrono::steady_clock::now() < deadline; done++) {
        Step step = Draw(random);
        history.push_back(step.Text());
        Outcome on_mount = Run(step, &sides[0]);
        Outcome on_tmpfs = Run(step, &sides[1]);
        auto recent = [&] {
            std::string text;
            for (size_t i = history.size() > 20 ? history.size() - 20 : 0; i < history.size(); i++) {
                text += "\n  " + history[i];
            }
            return text;
        };
        ASSERT_TRUE(on_mount == on_tmpfs) << "step " << done << " " << step.Text() << ": mount " << Describe(on_mount)
                                          << ", tmpfs " << Describe(on_tmpfs) << "; last steps:" << recent();
        Settle(sides[0]);
        std::string error;
        Snapshot fuse = Take(sides[0].root, &error);
        ASSERT_EQ("", error) << "step " << done << "; last steps:" << recent();
        Snapshot model = Take(sides[1].root, &error);
        ASSERT_EQ("", error) << "step " << done << "; last steps:" << recent();
        ASSERT_EQ("", Difference(fuse, model)) << "after step " << done << "; last steps:" << recent();
    }
    // The deadline only keeps a slow machine (a sanitizer build under load) from hanging the suite;
    // how many steps fit in it is not a property of the file system.
    printf("%d of %d steps%s\n", done, steps, done < steps ? ", cut short by the deadline" : "");
}

}  // namespace
