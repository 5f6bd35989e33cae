// The mount client through the kernel: rozoduduru mounts a zobs namespace over the fake object
// store, and real programs (cp, mkdir, ls, mv, rm, stat, chmod, touch) work on it. Needs root and
// /dev/fuse, else the tests skip. Every test unmounts and stops what it started, also on failure.
// Sizes are small by default; TOVRA_STRESS=1 uses the large ones.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "raft/test/support/free_port.h"
#include "testing/cpp/cluster_server_fake.h"
#include "testing/cpp/metaserver_process.h"
#include "testing/cpp/zobs_store_fake.h"

namespace {

using tovra::testing::ClusterServerFake;
using tovra::testing::MetaServerProcess;
using tovra::testing::ZobsStoreFake;

bool is_stress() {
    const char* value = getenv("TOVRA_STRESS");
    return value != nullptr && strcmp(value, "1") == 0;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Aborts the kernel connections of this test's mounts: every request still waiting on a client
// that stopped answering then fails at once. Some waits (a flush at close) cannot be killed, so
// only this frees a command stuck in one. Reads the mount table only: nothing here waits on a
// mount.
void abort_test_mounts() {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint;
        fields >> id >> parent >> device >> root >> mountpoint;
        if (mountpoint.rfind("/tmp/rozoduduru_mount_test.", 0) != 0 ||
            line.find(" - fuse.rozoduduru ") == std::string::npos) {
            continue;
        }
        const std::string minor = device.substr(device.find(':') + 1);
        std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
        std::cerr << "aborted the stuck mount " << mountpoint << "\n";
    }
}

// While it lives, a command that outlasts its limit by ten seconds has its mounts aborted.
class Watchdog {
public:
    explicit Watchdog(int timeout_s)
        : _thread([this, timeout_s] {
              std::unique_lock<std::mutex> lock(_mutex);
              if (!_cv.wait_for(lock, std::chrono::seconds(timeout_s + 10), [this] { return _done; })) {
                  abort_test_mounts();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _thread;
};

// Runs a shell command line with a time limit; its exit status, or -1.
int run(const std::string& command, int timeout_s = 120) {
    // A program stuck on the mount is killed, so a client that stops answering fails the test
    // instead of hanging it; one stuck where a kill does not reach is freed by the watchdog.
    Watchdog watchdog(timeout_s);
    const std::string line = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + command + "'";
    const int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& command) {
    std::string text;
    Watchdog watchdog(120);
    FILE* pipe = popen(("timeout -k 5 120 sh -c '" + command + "'").c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    return text;
}

std::string md5_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), buffer.size());
        EVP_DigestUpdate(context.get(), buffer.data(), in.gcount());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

void write_random_file(const std::string& path, size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> chunk(1 << 17);
    size_t left = size;
    while (left > 0) {
        for (uint64_t& word : chunk) word = random();
        const size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), n);
        left -= n;
    }
}

// Whether path is a mount point of the client in this mount namespace.
bool is_client_mount(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint;
        fields >> id >> parent >> device >> root >> mountpoint;
        if (mountpoint == path && line.find(" - fuse.rozoduduru ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether a process other than this one has text among its arguments.
bool is_process_with_argument(const std::string& text) {
    std::unique_ptr<FILE, int (*)(FILE*)> list(popen("ls /proc", "r"), pclose);
    char name[64];
    while (list && fscanf(list.get(), "%63s", name) == 1) {
        if (strspn(name, "0123456789") != strlen(name) || atoi(name) == getpid()) {
            continue;
        }
        std::ifstream in(std::string("/proc/") + name + "/cmdline", std::ios::binary);
        std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (command_line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One run of the program; its output goes to a file.
class Program {
public:
    // Runs executable (the client by default) with args after its name.
    Program(const std::vector<std::string>& args, const std::string& output_path,
            const std::string& executable = ROZODUDURU_PATH) {
        _pid = fork();
        if (_pid == 0) {
            const int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            std::vector<std::string> words = args;
            words.insert(words.begin(), executable.substr(executable.rfind('/') + 1));
            for (std::string& word : words) argv.push_back(&word[0]);
            argv.push_back(nullptr);
            execv(executable.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Program() { stop(SIGKILL, 1000); }

    pid_t pid() const { return _pid; }
    bool is_running() {
        reap(false);
        return _pid > 0;
    }
    // Waits up to timeout_ms for the exit; its status, or -1 when still running.
    int wait_exit(int timeout_ms) {
        wait_until([this] { return !is_running(); }, timeout_ms);
        return _pid > 0 ? -1 : _exit_status;
    }
    // Sends the signal and waits; a process still running after the wait is killed.
    int stop(int signal_number, int timeout_ms) {
        if (_pid <= 0) {
            return _exit_status;
        }
        kill(_pid, signal_number);
        const int status = wait_exit(timeout_ms);
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            reap(true);
            return -1;
        }
        return status;
    }

private:
    void reap(bool is_blocking) {
        if (_pid <= 0) {
            return;
        }
        int status = 0;
        if (waitpid(_pid, &status, is_blocking ? 0 : WNOHANG) == _pid) {
            _exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            _pid = -1;
        }
    }

    pid_t _pid = -1;
    int _exit_status = -1;
};

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "mounting needs root";
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is not usable: " << strerror(errno);
        }
        std::string error;
        _store = ZobsStoreFake::Start({}, &error);
        ASSERT_TRUE(_store) << error;
        char pattern[] = "/tmp/rozoduduru_mount_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _mountpoint = _dir + "/mnt";
        ASSERT_EQ(0, ::mkdir(_mountpoint.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((_dir + "/cache").c_str(), 0700));
        // The store's keys stay out of the process list: they go in a flags file only root reads.
        const std::string conf = _dir + "/client.conf";
        std::ofstream(conf) << backend_flags() << "--tovrafs_client_data_cache_path=" << _dir << "/cache/\n"
                            << "--vexlog_path=" << _dir << "/log\n"
                            << "--tovrafs_enable_metric_report=false\n"
                            // Shared test machines run with fuller disks than a cache device should.
                            << "--tovrafs_client_data_low_safe_threshold=98\n"
                            << "--tovrafs_client_data_high_safe_threshold=99\n";
        chmod(conf.c_str(), 0600);
    }

    void TearDown() override {
        unmount();
        _program.reset();
        if (!_dir.empty()) {
            if (HasFailure()) {
                std::cerr << "program output:\n" << output_of("tail -n 20 " + _dir + "/output") << "\n"
                          << "errors logged:\n"
                          << output_of("grep -h \"^ERROR\\|^FATAL\" " + _dir + "/log/*.wf | tail -n 20 | cut -c1-300")
                          << "\n"
                          << output_of("cat " + _dir + "/log/core.stack.* 2>/dev/null | head -n 60") << "\n";
            }
            if (!is_client_mount(_mountpoint)) {
                run("rm -rf " + _dir);
            }
        }
    }

    // The flags file's lines that choose the backend.
    virtual std::string backend_flags() const {
        return "--tovrafs_client_backend_mode=zobs\n"
               "--zobs_endpoint=http://" +
               _store->endpoint() +
               "\n"
               "--zobs_bucket_name=bucket\n"
               "--zobs_access_key_id=test-ak\n"
               "--zobs_access_key_secret=test-sk\n";
    }

    std::vector<std::string> mount_args(bool is_foreground) const {
        std::vector<std::string> args = {_mountpoint, _remote, "--conf=" + _dir + "/client.conf",
                                         "--namespace_name=" + _namespace_name};
        if (is_foreground) {
            args.push_back("-f");
        }
        return args;
    }

    // Mounts in the foreground as a child of the test; false when no mount stood within 30 s.
    bool mount() {
        _program.reset(new Program(mount_args(true), _dir + "/output"));
        return wait_until([this] { return is_client_mount(_mountpoint) || !_program->is_running(); }, 30000) &&
               is_client_mount(_mountpoint);
    }

    // Takes the mount down and waits for the program to end: it ends by itself, with 0, when its
    // file system goes. One that does not is stopped.
    void unmount() {
        if (is_client_mount(_mountpoint)) {
            umount2(_mountpoint.c_str(), MNT_DETACH);
        }
        if (_program) {
            EXPECT_EQ(0, _program->wait_exit(60000)) << "the program ends with its mount";
            _program->stop(SIGKILL, 5000);
            _program.reset();
        }
    }

    std::string path(const std::string& relative) const { return _mountpoint + "/" + relative; }

    // Stores empty objects under keys straight into the bucket. A zobs namespace's new file needs
    // its object in the bucket before the client can record its attributes, and the client does
    // not make that object yet (see NewFilesAreCreated): the tests that write make it first.
    void put_objects(const std::vector<std::string>& keys) {
        std::string list;
        for (const std::string& key : keys) {
            list += (list.empty() ? "" : ", ") + ZobsStoreFake::Quote(key);
        }
        std::string reply;
        ASSERT_TRUE(_store->Command("{\"cmd\": \"put\", \"bucket\": \"bucket\", \"keys\": [" + list + "]}", &reply))
            << reply;
    }
    static std::vector<std::string> numbered(const std::string& prefix, int first, int count) {
        std::vector<std::string> keys;
        for (int i = first; i < first + count; ++i) keys.push_back(prefix + std::to_string(i));
        return keys;
    }

    std::string stored_md5(const std::string& key) {
        std::string reply;
        if (!_store->Command("{\"cmd\": \"digest\", \"bucket\": \"bucket\", \"key\": " + ZobsStoreFake::Quote(key) +
                                 "}",
                             &reply)) {
            return "";
        }
        const size_t at = reply.find("\"md5\": \"");
        return at == std::string::npos ? reply : reply.substr(at + 8, 32);
    }

    // Whether the bucket holds an object under key.
    bool has_object(const std::string& key) {
        std::string reply;
        return _store->Command("{\"cmd\": \"digest\", \"bucket\": \"bucket\", \"key\": " + ZobsStoreFake::Quote(key) +
                                   "}",
                               &reply) &&
               reply.find("\"md5\"") != std::string::npos;
    }

    std::unique_ptr<ZobsStoreFake> _store;
    // The second argument (the master's address; zobs mode needs none that answers) and the
    // namespace.
    std::string _remote = "127.0.0.1:1";
    std::string _namespace_name = "zobs_test";
    std::unique_ptr<Program> _program;
    std::string _dir;
    std::string _mountpoint;
};

TEST_F(MountTest, FilesCopiedInReadBackIdenticalThroughTheMountAndFromTheStore) {
    ASSERT_TRUE(mount());
    const std::vector<size_t> sizes = is_stress() ? std::vector<size_t>{100u << 20, 300u << 20}
                                                  : std::vector<size_t>{0, 1, 4097, 5u << 20};
    ASSERT_EQ(0, run("mkdir -p " + path("data/in")));
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string source = _dir + "/source" + std::to_string(i);
        write_random_file(source, sizes[i], static_cast<unsigned>(i + 1));
        const std::string name = "data/in/file" + std::to_string(i);
        put_objects({name});
        ASSERT_EQ(0, run("cp " + source + " " + path(name))) << sizes[i];
        ASSERT_EQ(0, run("cmp " + source + " " + path(name))) << sizes[i];
        ASSERT_EQ(0, run("cp " + path(name) + " " + _dir + "/back")) << sizes[i];
        EXPECT_EQ(0, run("cmp " + source + " " + _dir + "/back")) << sizes[i];
        EXPECT_EQ(md5_of_file(source), stored_md5(name)) << sizes[i];
    }

    unmount();
    run("rm -rf " + _dir + "/cache/*");
    ASSERT_TRUE(mount());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(0, run("cmp " + _dir + "/source" + std::to_string(i) + " " + path("data/in/file" + std::to_string(i))))
            << sizes[i] << " bytes after a remount with an empty cache";
    }
}

TEST_F(MountTest, DirectoriesAndAttributesWithRealPrograms) {
    ASSERT_TRUE(mount());
    const int listed = is_stress() ? 2500 : 60;
    const int removed = is_stress() ? 3000 : 40;

    ASSERT_EQ(0, run("mkdir -p " + path("a/b/c")));
    put_objects(numbered("a/b/entry", 1, listed));
    EXPECT_EQ(std::to_string(listed + 1) + "\n", output_of("ls " + path("a/b") + " | wc -l"));

    ASSERT_EQ(0, run("mv " + path("a") + " " + path("moved")));
    EXPECT_NE(0, access(path("a").c_str(), F_OK));
    EXPECT_EQ(0, access(path("moved/b/c").c_str(), F_OK));
    EXPECT_EQ(std::to_string(listed + 1) + "\n", output_of("ls " + path("moved/b") + " | wc -l"));

    ASSERT_EQ(0, run("mkdir -p " + path("gone/x")));
    put_objects(numbered("gone/x/f", 1, removed));
    EXPECT_EQ(std::to_string(removed) + "\n", output_of("ls " + path("gone/x") + " | wc -l"));
    ASSERT_EQ(0, run("rm -r " + path("gone"), 600));
    EXPECT_NE(0, access(path("gone").c_str(), F_OK));
    EXPECT_EQ("", output_of("ls " + path("") + " | grep gone"));

    put_objects({"attr", "data"});
    ASSERT_EQ(0, run("chmod 640 " + path("attr")));
    ASSERT_EQ(0, run("touch " + path("attr")));
    EXPECT_EQ("640 0 regular empty file\n", output_of("stat -c \"%a %s %F\" " + path("attr")));
    ASSERT_EQ(0, run("echo hello > " + path("data")));
    EXPECT_EQ("hello\n", output_of("cat " + path("data")));
    EXPECT_EQ("6\n", output_of("stat -c %s " + path("data")));
    EXPECT_EQ("directory\n", output_of("stat -c %F " + path("moved")));
}

// fio writes new files sequentially and at random offsets, then reads each back and checks every
// block's crc32c, through the mount.
TEST_F(MountTest, FioVerifiesSequentialAndRandomWrites) {
    if (run("command -v fio >/dev/null") != 0) {
        GTEST_SKIP() << "fio is not installed (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(mount());
    const std::string size = is_stress() ? "256M" : "16M";
    struct FioCase {
        const char* pattern;
        const char* block_size;
    };
    for (const FioCase& c : {FioCase{"write", "1M"}, FioCase{"randwrite", "4k"}, FioCase{"randwrite", "64k"}}) {
        const std::string name = std::string("fio_") + c.pattern + "_" + c.block_size;
        EXPECT_EQ(0, run("fio --name=" + name + " --filename=" + path(name) + " --rw=" + c.pattern + " --bs=" +
                             c.block_size + " --size=" + size +
                             " --ioengine=psync --fallocate=none --verify=crc32c --do_verify=1"
                             " --verify_fatal=1 --randrepeat=0 --output=" + _dir + "/" + name + ".out",
                         600))
            << c.pattern << " " << c.block_size << "\n"
            << output_of("tail -n 30 " + _dir + "/" + name + ".out");
    }
}

// Names listed from an open directory stream, without "." and "..": -1 with errno on a failure.
int count_entries(DIR* stream) {
    int count = 0;
    errno = 0;
    while (const struct dirent* entry = ::readdir(stream)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    return errno == 0 ? count : -1;
}

// A directory renamed while it is open still lists under its new name; one whose old name now
// belongs to another directory cannot tell which it is and answers EIO.
TEST_F(MountTest, AnOpenDirectoryListsAfterItIsRenamed) {
    ASSERT_TRUE(mount());
    ASSERT_EQ(0, run("mkdir -p " + path("open/sub")));
    put_objects(numbered("open/entry", 1, 30));
    std::unique_ptr<DIR, int (*)(DIR*)> renamed(::opendir(path("open").c_str()), ::closedir);
    ASSERT_TRUE(renamed);
    ASSERT_EQ(0, ::rename(path("open").c_str(), path("renamed").c_str())) << strerror(errno);
    EXPECT_EQ(31, count_entries(renamed.get())) << strerror(errno);

    ASSERT_EQ(0, run("mkdir -p " + path("first")));
    std::unique_ptr<DIR, int (*)(DIR*)> replaced(::opendir(path("first").c_str()), ::closedir);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(0, ::rename(path("first").c_str(), path("second").c_str())) << strerror(errno);
    ASSERT_EQ(0, run("mkdir -p " + path("first")));
    EXPECT_EQ(-1, count_entries(replaced.get()));
    EXPECT_EQ(EIO, errno);
}

TEST_F(MountTest, TermStopsCleanlyAndKeepsEveryFile) {
    ASSERT_TRUE(mount());
    const int files = is_stress() ? 200 : 3;
    const size_t size = is_stress() ? (8u << 20) : (256u << 10);
    for (int i = 0; i < files; ++i) {
        write_random_file(_dir + "/term" + std::to_string(i), size, 100 + i);
    }
    put_objects(numbered("term", 0, files));
    put_objects({"open"});
    ASSERT_EQ(0, run("for i in $(seq 0 " + std::to_string(files - 1) + "); do cp " + _dir + "/term$i " +
                     path("term$i") + "; done", 600));
    // One file is still open for writing when the signal comes.
    const int open_fd = ::open(path("open").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(open_fd, 0);
    ASSERT_EQ(5, ::write(open_fd, "open\n", 5));

    EXPECT_EQ(0, _program->stop(SIGTERM, 120000)) << "a clean stop exits with 0";
    _program.reset();
    ::close(open_fd);
    umount2(_mountpoint.c_str(), MNT_DETACH);
    for (int i = 0; i < files; ++i) {
        EXPECT_EQ(md5_of_file(_dir + "/term" + std::to_string(i)), stored_md5("term" + std::to_string(i))) << i;
    }
    std::ofstream(_dir + "/open_expected") << "open\n";
    EXPECT_EQ(md5_of_file(_dir + "/open_expected"), stored_md5("open")) << "the file still open is stored";

    run("rm -rf " + _dir + "/cache/*");
    ASSERT_TRUE(mount());
    for (int i = 0; i < files; ++i) {
        EXPECT_EQ(0, run("cmp " + _dir + "/term" + std::to_string(i) + " " + path("term" + std::to_string(i)))) << i;
    }
}

// New files are copied in one after another while the client is stopped by a signal. Every copy
// whose close returned 0 (cp exited 0) reads back whole through a new mount; a clean stop (TERM)
// exits 0, and it also stores the copy it cut short as far as it was written.
TEST_F(MountTest, FilesClosedBeforeTheClientStopsAreIntactAfterANewMount) {
    const int files = is_stress() ? 120 : 12;
    const size_t size = is_stress() ? (4u << 20) : (512u << 10);
    for (int i = 0; i < files; ++i) {
        write_random_file(_dir + "/source" + std::to_string(i), size, 200 + i);
    }
    for (const int signal_number : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        ASSERT_TRUE(mount());
        // Into a directory of the mount: once it is gone, a copy must fail rather than land in
        // the bare mount point.
        const std::string prefix = "signal" + std::to_string(signal_number) + "/";
        ASSERT_EQ(0, run("mkdir " + path(prefix)));
        const std::string closed = _dir + "/signal" + std::to_string(signal_number) + "_closed";
        Program writer({"-c", "for i in $(seq 0 " + std::to_string(files - 1) + "); do cp " + _dir + "/source$i " +
                                  path(prefix) + "$i || exit 1; echo $i >> " + closed + "; done"},
                       closed + ".output", "/bin/sh");
        const auto closed_count = [&closed] {
            std::ifstream in(closed);
            return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        };
        ASSERT_TRUE(wait_until([&] { return closed_count() >= files / 3; }, 300000));
        const int status = _program->stop(signal_number, 120000);
        if (signal_number == SIGTERM) {
            EXPECT_EQ(0, status) << "a clean stop exits with 0";
        }
        _program.reset();
        EXPECT_GE(writer.wait_exit(60000), 0) << "the writer ends once the client is gone";
        umount2(_mountpoint.c_str(), MNT_DETACH);
        const int closed_files = closed_count();
        ASSERT_GE(closed_files, files / 3);

        ASSERT_TRUE(mount());
        for (int i = 0; i < closed_files; ++i) {
            EXPECT_EQ(0, run("cmp " + _dir + "/source" + std::to_string(i) + " " + path(prefix + std::to_string(i))))
                << "copy " << i << " of " << closed_files << " closed";
        }
        if (signal_number == SIGTERM && closed_files < files) {
            const std::string cut = std::to_string(closed_files);
            EXPECT_EQ(0, run("test ! -e " + path(prefix + cut) + " || cmp -n $(stat -c %s " + path(prefix + cut) +
                             ") " + _dir + "/source" + cut + " " + path(prefix + cut)))
                << "the copy cut short holds a beginning of its source";
        }
        unmount();
    }
}

TEST_F(MountTest, BackgroundStartReportsMountedAndFailure) {
    {
        Program starter(mount_args(false), _dir + "/output");
        EXPECT_EQ(0, starter.wait_exit(60000)) << "the waiting parent exits 0 once the mount stands";
    }
    EXPECT_TRUE(is_client_mount(_mountpoint));
    put_objects({"file"});
    ASSERT_EQ(0, run("echo background > " + path("file") + " && cat " + path("file")));
    // The background process ends when its file system is taken away.
    umount2(_mountpoint.c_str(), MNT_DETACH);
    EXPECT_TRUE(wait_until([this] { return !is_process_with_argument(_mountpoint); }, 30000));

    std::vector<std::string> args = mount_args(false);
    args.push_back("--tovrafs_client_backend_mode=nonsense");
    Program failing(args, _dir + "/failure");
    EXPECT_EQ(32, failing.wait_exit(60000));
    EXPECT_NE(std::string::npos, output_of("cat " + _dir + "/failure").find("ERROR: fail to start tovramount in background mode"));
    EXPECT_FALSE(is_client_mount(_mountpoint));
}

// A file whose object is not in the bucket yet is created, written and read back.
TEST_F(MountTest, NewFilesAreCreated) {
    ASSERT_TRUE(mount());
    ASSERT_EQ(0, run("echo new > " + path("new")));
    EXPECT_EQ("new\n", output_of("cat " + path("new")));
}

TEST_F(MountTest, TermStoresTheFileStillOpen) {
    ASSERT_TRUE(mount());
    put_objects({"open"});
    const int open_fd = ::open(path("open").c_str(), O_WRONLY);
    ASSERT_GE(open_fd, 0);
    ASSERT_EQ(10, ::write(open_fd, "open-data\n", 10));

    EXPECT_EQ(0, _program->stop(SIGTERM, 120000)) << "a clean stop exits with 0";
    _program.reset();
    ::close(open_fd);
    umount2(_mountpoint.c_str(), MNT_DETACH);
    std::ofstream(_dir + "/open_expected") << "open-data\n";
    EXPECT_EQ(md5_of_file(_dir + "/open_expected"), stored_md5("open"));
}

// A modification time set by touch reads back, also after the file is closed.
TEST_F(MountTest, TouchSetsTheModificationTime) {
    ASSERT_TRUE(mount());
    put_objects({"old"});
    ASSERT_EQ(0, run("touch -m -d @1000000000 " + path("old")));
    EXPECT_EQ("1000000000\n", output_of("stat -c %Y " + path("old")));
}

// The client in tovra mode: the fake master, which hands out a pool of four block groups (the
// client does not start without them) all on the fake data server. Subclasses add the metadata
// servers and the namespace.
class ClusterMountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string error;
        _master = ClusterServerFake::Start("master", &error);
        ASSERT_TRUE(_master) << error;
        _data = ClusterServerFake::Start("data", &error);
        ASSERT_TRUE(_data) << error;
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 4})"));
        for (int bg = 1; bg <= 4; ++bg) {
            ASSERT_TRUE(_master->Ok("{\"cmd\": \"set_bg\", \"id\": " + std::to_string(bg) + ", \"node\": \"" +
                                    _data->address() + "\", \"node_status\": 2}"));
        }
        _remote = _master->address();
    }

    std::string backend_flags() const override {
        // The namespace's own configuration from the master names the store. The fake data server
        // does not read through to the store, so reads go to the store.
        return "--tovrafs_client_backend_mode=tovra\n"
               "--tovrafs_client_read_zobs_fraction=1\n";
    }

    std::unique_ptr<ClusterServerFake> _master;
    std::unique_ptr<ClusterServerFake> _data;
};

// The same programs in tovra mode: the namespace's tree on the fake metadata servers (a group of
// two, the first the leader), its block groups on the fake data server, its bytes in the fake
// store's bucket, all found through the fake master.
class TovraMountTest : public ClusterMountTest {
protected:
    void SetUp() override {
        ClusterMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string error;
        for (auto& member : _metadata) {
            member = ClusterServerFake::Start("metadata", &error);
            ASSERT_TRUE(member) << error;
        }
        ASSERT_TRUE(_metadata[1]->SetFollower(_metadata[0]->address()));
        ASSERT_TRUE(_master->Ok(
            R"({"cmd": "set_namespace", "name": "tovra_test", "nsid": 7,)"
            R"( "fields": {"ns_status": "NAMESPACE_STATUS_IN_SERVICE", "ns_type": "NAMESPACE_TYPE_ZOBS",)"
            // 127.0.0.1 as the master's replies carry it, and a group that lets loopback write.
            R"( "client_ip": 16777343, "authgroup": {"authgroup_id": "g1", "authgroup_name": "loopback",)"
            R"( "description": "", "authgroup_type": "AUTHGROUP_TYPE_CUSTOM", "ns_names": ["tovra_test"],)"
            R"( "auth_infos": [{"cidr": "127.0.0.0/8", "mode": "AUTH_MODE_READ_WRITE"}]}},)"
            R"( "config": {"type": 1, "version": 1, "source_endpoint": "http://)" +
            _store->endpoint() + R"(", "namespace_endpoint": ")" + _metadata[0]->address() + "," +
            _metadata[1]->address() +
            R"(", "group": 7, "inode_range": 0, "status": "NAMESPACE_STATUS_IN_SERVICE", "replica_size": 0,)"
            R"( "zobs_config": {"bucket_name": "bucket", "access_key_id": "test-ak",)"
            R"( "access_key_secret": "test-sk"}}})"));
        _namespace_name = "tovra_test";
    }

    // The follower takes over the leader's tree and leases, as a newly elected member holds what
    // the group replicated, and the old leader steps down hinting at it.
    void change_leader() {
        const std::string tree = _metadata[0]->Command(R"({"cmd": "tree"})");
        const std::string leases = _metadata[0]->Command(R"({"cmd": "leases"})");
        ASSERT_TRUE(_metadata[1]->Ok(taken_over(tree, "set_tree"))) << tree;
        ASSERT_TRUE(_metadata[1]->Ok(taken_over(leases, "set_leases"))) << leases;
        ASSERT_TRUE(_metadata[1]->SetLeader());
        ASSERT_TRUE(_metadata[0]->SetFollower(_metadata[1]->address()));
    }

    // A reply of one member made into the command that hands its state to another.
    static std::string taken_over(const std::string& reply, const std::string& command) {
        const std::string ok = "\"ok\": true";
        const size_t at = reply.find(ok);
        return at == std::string::npos ? reply
                                        : reply.substr(0, at) + "\"cmd\": \"" + command + "\"" + reply.substr(at + ok.size());
    }

    std::unique_ptr<ClusterServerFake> _metadata[2];
};

TEST_F(TovraMountTest, ProgramsWorkAndALeaderChangeIsSurvived) {
    ASSERT_TRUE(mount());
    const int listed = is_stress() ? 2500 : 40;
    const std::vector<size_t> sizes = is_stress() ? std::vector<size_t>{100u << 20, 300u << 20}
                                                  : std::vector<size_t>{4097, 5u << 20};
    ASSERT_EQ(0, run("mkdir -p " + path("a/b/c") + " " + path("data")));
    ASSERT_EQ(0, run("for i in $(seq 1 " + std::to_string(listed) + "); do echo $i > " + path("a/b/entry") +
                         "$i || exit 1; done",
                     600));
    EXPECT_EQ(std::to_string(listed + 1) + "\n", output_of("ls " + path("a/b") + " | wc -l"));
    const auto copy_and_compare = [&](size_t i) {
        const std::string source = _dir + "/source" + std::to_string(i);
        write_random_file(source, sizes[i], static_cast<unsigned>(i + 1));
        ASSERT_EQ(0, run("cp " + source + " " + path("data/file" + std::to_string(i)), 600)) << sizes[i];
        EXPECT_EQ(0, run("cmp " + source + " " + path("data/file" + std::to_string(i)), 600)) << sizes[i];
    };
    copy_and_compare(0);
    ASSERT_EQ(0, run("chmod 600 " + path("a/b/entry2")));
    EXPECT_EQ("600 regular file\n", output_of("stat -c \"%a %F\" " + path("a/b/entry2")));

    change_leader();
    copy_and_compare(1);
    EXPECT_EQ("7\n", output_of("cat " + path("a/b/entry7")));
    ASSERT_EQ(0, run("mv " + path("a") + " " + path("moved")));
    EXPECT_NE(0, access(path("a").c_str(), F_OK));
    EXPECT_EQ(std::to_string(listed + 1) + "\n", output_of("ls " + path("moved/b") + " | wc -l"));
    ASSERT_EQ(0, run("chmod 640 " + path("moved/b/entry1") + " && touch -m -d @1000000000 " + path("moved/b/entry1")));
    EXPECT_EQ("640 2 1000000000\n", output_of("stat -c \"%a %s %Y\" " + path("moved/b/entry1")));
    ASSERT_EQ(0, run("rm -r " + path("moved/b"), 600));
    EXPECT_NE(0, access(path("moved/b").c_str(), F_OK));
    EXPECT_GT(_metadata[1]->SeenCount("create"), 0) << "the new leader served the client";

    // The fake metadata servers keep names only: the bytes of a renamed file stay under its old
    // key in the store, so these files were never moved.
    unmount();
    run("rm -rf " + _dir + "/cache/*");
    ASSERT_TRUE(mount());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(0, run("cmp " + _dir + "/source" + std::to_string(i) + " " + path("data/file" + std::to_string(i)),
                         600))
            << sizes[i] << " bytes after a remount with an empty cache";
    }
}

// tovra mode against the real metadata servers: three processes of the program form the
// namespace group, the master fake creates the namespace through them (as an operator would), the
// client keeps the tree there and the bytes, one object per file under its path, in the fake
// store's bucket, which the servers import at creation and change on deletes and renames.
class GroupMountTest : public ClusterMountTest {
protected:
    void SetUp() override {
        ClusterMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string addresses;
        for (int i = 0; i < 3; ++i) {
            const std::string address = "127.0.0.1:" + std::to_string(raft::testing::pick_free_port());
            _members.emplace_back(new MetaServerProcess(TOVRA_METASERVER, address,
                                                        _dir + "/member" + std::to_string(i)));
            _peers += (i == 0 ? "" : ",") + address + ":0";
            addresses += std::string(i == 0 ? "" : ", ") + "\"" + address + "\"";
        }
        for (auto& member : _members) {
            ASSERT_TRUE(member->start(MetaServerProcess::namespace_group_flags(_peers, _master->address())));
        }
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_group", "name": "g1", "id": 1, "inode_range": 5, "addrs": [)" +
                                addresses + "]}"));
        fill_bucket();
        // Until the group has elected a leader the master answers that no member took it.
        const std::string create =
            R"({"req_id": {"node": {"ip": 0, "port": 0}, "log_id": 1}, "name": "group_test", "group": "g1",)"
            R"( "endpoint": "http://)" + _store->endpoint() +
            R"(", "block_mode": false, "zobs_config": {"bucket_name": "bucket", "access_key_id": "test-ak",)"
            R"( "access_key_secret": "test-sk"}})";
        std::string reply;
        ASSERT_TRUE(wait_until(
            [&] {
                reply = post(_master->address(), "tovrafs.NamespaceManagerService/create_namespace", create);
                // The master answers 0 once the group took the creation.
                const size_t at = reply.find("\"errcode\"");
                return at != std::string::npos &&
                       std::strtol(reply.c_str() + reply.find(':', at) + 1, nullptr, 10) == 0;
            },
            60000))
            << reply;
        // The namespace's access group, as an operator gives one: loopback may write.
        ASSERT_TRUE(_master->Ok(
            R"({"cmd": "set_namespace", "name": "group_test", "nsid": 1000, "fields": {"ns_status": 2,)"
            R"( "ns_type": 1, "block_mode": false, "client_ip": 16777343, "authgroup": {"authgroup_id": "g1",)"
            R"( "authgroup_name": "loopback", "description": "", "authgroup_type": "AUTHGROUP_TYPE_CUSTOM",)"
            R"( "ns_names": ["group_test"], "auth_infos": [{"cidr": "127.0.0.0/8", "mode": "AUTH_MODE_READ_WRITE"}]}}})"));
        for (auto& member : _members) {
            ASSERT_TRUE(wait_until([&] { return namespace_errcode(member->address()) == 0; }, 60000))
                << member->address() << " serves the namespace";
        }
        _namespace_name = "group_test";
    }

    // One HTTP/JSON call; the reply's body, or "" when the call failed.
    static std::string post(const std::string& address, const std::string& method, const std::string& body) {
        return output_of("curl -s -m 10 -H \"Content-Type: application/json\" -d \x27\"\x27\"\x27" + body +
                         "\x27\"\x27\"\x27 http://" + address + "/" + method);
    }

    // The keys of the bucket's objects that are not directory markers, sorted, one a line.
    std::string bucket_files() {
        std::string reply;
        if (!_store->Command(R"({"cmd": "state"})", &reply)) {
            return "";
        }
        std::ofstream(_dir + "/state.json") << reply;
        std::ofstream(_dir + "/keys.py")
            << "import json, sys\n"
               "objects = json.load(open(sys.argv[1]))[\"state\"][\"buckets\"][\"bucket\"]\n"
               "for key in sorted(key for key in objects if not key.endswith(\"/\")):\n"
               "    print(key)\n";
        return output_of("LC_ALL=C /usr/bin/python3 " + _dir + "/keys.py " + _dir + "/state.json");
    }

    // The files of the mounted tree, by path, sorted as bucket_files sorts.
    std::string tree_files() const {
        return output_of("cd " + _mountpoint + " && find . -type f | cut -c3- | LC_ALL=C sort");
    }

    // What the bucket holds before the namespace is created over it (and imported).
    virtual void fill_bucket() {}

    // The index of the last change the member applied, from its Raft status page; -1 without one.
    static int64_t applied_index(const std::string& address) {
        const std::string page = output_of("curl -s -m 5 http://" + address + "/raft_stat");
        const size_t at = page.find("known_applied_index: ");
        return at == std::string::npos ? -1 : atoll(page.c_str() + at + strlen("known_applied_index: "));
    }

    // Every column family of a stopped member's store, dumped by ldb.
    static std::string dump_store(const std::string& member_dir) {
        // The store's folder is named in kv/current, on a line of its own.
        const std::string db = member_dir + "/kv/" + output_of("head -n 1 " + member_dir + "/kv/current | tr -d \"\\n\"");
        std::string families = output_of(std::string(TOVRA_LDB) + " --db=" + db + " list_column_families");
        families = families.substr(std::min(families.find('{'), families.size()));
        std::string dump;
        for (char& c : families) {
            if (c == '{' || c == '}' || c == ',') c = ' ';
        }
        std::istringstream names(families);
        std::string family;
        while (names >> family) {
            dump += "[" + family + "]\n" +
                    output_of(std::string(TOVRA_LDB) + " --db=" + db + " --column_family=" + family + " dump --hex 2>&1");
        }
        return dump;
    }

    // The status code of a reply, or -1 when there was none.
    static int errcode_of(const std::string& reply) {
        if (reply.find("\"status\"") == std::string::npos) {
            return -1;
        }
        const size_t at = reply.find("\"errcode\"");
        return at == std::string::npos ? 0 : atoi(reply.c_str() + reply.find(':', at) + 1);
    }

    // The status of query_ns of the namespace at a member, or -1 when it did not answer.
    int namespace_errcode(const std::string& address) {
        return errcode_of(post(address, "tovrafs.NamespaceControlService/query_ns",
                               R"({"req_id": {"node": {"ip": 0, "port": 0}, "log_id": 1}, "nsid": 1000})"));
    }

    // The member that leads the namespace's group, or -1: create_ns of a namespace it already
    // serves succeeds at the leader only.
    int leader() {
        for (size_t i = 0; i < _members.size(); ++i) {
            if (_members[i]->is_running() &&
                errcode_of(post(_members[i]->address(), "tovrafs.NamespaceControlService/create_ns",
                                R"({"req_id": {"node": {"ip": 0, "port": 0}, "log_id": 2}, "nsid": 1000})")) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<std::unique_ptr<MetaServerProcess>> _members;
    std::string _peers;
};

TEST_F(GroupMountTest, ProgramsWorkOnANamespaceOfThreeMetadataServers) {
    ASSERT_TRUE(mount());
    const int listed = is_stress() ? 3000 : 300;
    const size_t size = is_stress() ? (100u << 20) : (8u << 20);
    ASSERT_EQ(0, run("mkdir -p " + path("a/b/c") + " " + path("data")));
    const std::string source = _dir + "/source";
    write_random_file(source, size, 1);
    ASSERT_EQ(0, run("cp " + source + " " + path("data/file"), 600));
    EXPECT_EQ(0, run("cmp " + source + " " + path("data/file"), 600));
    ASSERT_EQ(0, run("for i in $(seq 1 " + std::to_string(listed) + "); do echo $i > " + path("a/b/entry") +
                         "$i || exit 1; done",
                     600));
    EXPECT_EQ(std::to_string(listed + 1) + "\n", output_of("ls " + path("a/b") + " | wc -l"));

    // kill -9 of the group's leader while files are being created: another member takes the
    // lead, the client follows it, and every creation succeeds.
    const int first_leader = leader();
    ASSERT_GE(first_leader, 0);
    const int created = is_stress() ? 1000 : 200;
    Program writer({"-c", "for i in $(seq 1 " + std::to_string(created) + "); do echo $i > " + path("a/b/c/during") +
                              "$i || exit 1; done"},
                   _dir + "/writer.output", "/bin/sh");
    ASSERT_TRUE(wait_until([&] { return access(path("a/b/c/during20").c_str(), F_OK) == 0; }, 60000));
    _members[first_leader]->kill_now();
    EXPECT_EQ(0, writer.wait_exit(120000)) << output_of("cat " + _dir + "/writer.output");
    int next_leader = -1;
    EXPECT_TRUE(wait_until([&] { return (next_leader = leader()) >= 0; }, 60000));
    EXPECT_NE(first_leader, next_leader);
    EXPECT_EQ(std::to_string(created) + "\n", output_of("ls " + path("a/b/c") + " | wc -l"));
    EXPECT_EQ("20\n", output_of("cat " + path("a/b/c/during20")));
    EXPECT_EQ(0, run("cmp " + source + " " + path("data/file"), 600)) << "after the change of leader";

    // The killed member comes back from its own store and log and serves the namespace again.
    ASSERT_TRUE(_members[first_leader]->start(MetaServerProcess::namespace_group_flags(_peers, _master->address())));
    EXPECT_TRUE(wait_until([&] { return namespace_errcode(_members[first_leader]->address()) == 0; }, 60000));
    // It catches up on what was created while it was down.
    const std::string last = "/a/b/c/during" + std::to_string(created);
    EXPECT_TRUE(wait_until(
        [&] {
            return errcode_of(post(_members[first_leader]->address(), "tovrafs.NamespaceService/getattr",
                                   R"({"req_id": {"node": {"ip": 0, "port": 0}, "log_id": 3}, "nsid": 1000, "path": ")" +
                                       last + "\"}")) == 0;
        },
        60000))
        << last << " at the restarted member";

    ASSERT_EQ(0, run("mv " + path("a") + " " + path("moved")));
    EXPECT_NE(0, access(path("a").c_str(), F_OK));
    EXPECT_EQ("7\n", output_of("cat " + path("moved/b/entry7")));
    // The servers moved the objects in the bucket with the directory.
    EXPECT_TRUE(has_object("moved/b/entry7"));
    EXPECT_TRUE(has_object("moved/b/c/during20"));
    EXPECT_FALSE(has_object("a/b/entry7"));
    EXPECT_EQ(bucket_files(), tree_files());
    ASSERT_EQ(0, run("chmod 640 " + path("moved/b/entry1") + " && touch -m -d @1000000000 " + path("moved/b/entry1")));
    EXPECT_EQ("640 2 1000000000\n", output_of("stat -c \"%a %s %Y\" " + path("moved/b/entry1")));
    ASSERT_EQ(0, run("rm -r " + path("moved/b"), 600));
    EXPECT_NE(0, access(path("moved/b").c_str(), F_OK));
    EXPECT_EQ("", output_of("ls -A " + path("moved")));
    EXPECT_FALSE(has_object("moved/b/entry7"));
    EXPECT_FALSE(has_object("moved/b/c/during20"));
    EXPECT_EQ(md5_of_file(source), stored_md5("data/file"));
    EXPECT_EQ(bucket_files(), tree_files())
        << "the bucket holds the files of the tree, under their paths";

    // Stopped once every member has applied the same changes, the three stores hold the same.
    unmount();
    if (access(TOVRA_LDB, X_OK) != 0) {
        return;  // ldb (rocksdb-tools) is missing
    }
    EXPECT_TRUE(wait_until(
        [&] {
            const int64_t first = applied_index(_members[0]->address());
            return first > 0 && first == applied_index(_members[1]->address()) &&
                   first == applied_index(_members[2]->address());
        },
        60000));
    std::vector<std::string> dumps;
    for (size_t i = 0; i < _members.size(); ++i) {
        _members[i]->kill_now();
        dumps.push_back(dump_store(_dir + "/member" + std::to_string(i)));
    }
    EXPECT_NE(std::string::npos, dumps[0].find("[file_entry]")) << dumps[0].substr(0, 1000);
    EXPECT_EQ(dumps[0], dumps[1]);
    EXPECT_EQ(dumps[0], dumps[2]);
}

// A bucket filled before its namespace is created is imported by the servers: the mount shows
// its objects as files and the prefixes of their keys as directories.
class GroupImportMountTest : public GroupMountTest {
protected:
    void fill_bucket() override {
        put_objects({"top", "import/d1/f1", "import/d1/f2", "import/d2/sub/f3"});
    }
};

TEST_F(GroupImportMountTest, AFilledBucketIsImported) {
    ASSERT_TRUE(mount());
    EXPECT_EQ(".\n./import\n./import/d1\n./import/d1/f1\n./import/d1/f2\n./import/d2\n./import/d2/sub\n"
              "./import/d2/sub/f3\n./top\n",
              output_of("cd " + _mountpoint + " && find . | LC_ALL=C sort"));
    EXPECT_EQ(bucket_files(), tree_files());
    EXPECT_EQ("directory\nregular empty file\n",
              output_of("stat -c %F " + path("import/d2") + " " + path("import/d2/sub/f3")));
}

// The command line needs no mount: these run for any user.
struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string output;  // a text the output must hold
};

TEST(CommandLineTest, HelpVersionAndRefusedCommandLines) {
    const CommandLineCase cases[] = {
        {{"-h"}, 255, "Usage: rozoduduru [OPTIONS...] local_mountpoint remote_mountpoint"},
        {{"-v"}, 255, "Version: "},
        {{"/no/such/dir", "m:1"}, 255, "tovrafs: bad local mountpoint `/no/such/dir'"},
        {{"/tmp", "m:1", "--tovrafs_fuse_cto"}, 255, "tovrafs: invaild argument `--tovrafs_fuse_cto'"},
        {{"/tmp", "m:1", "--tovra_pipe=1"}, 255, "parse args error"},
        {{"/tmp"}, 255, ""},
    };
    char pattern[] = "/tmp/rozoduduru_cmdline_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string output = std::string(pattern) + "/output";
    for (const CommandLineCase& c : cases) {
        unlink(output.c_str());
        Program program(c.args, output);
        EXPECT_EQ(c.status, program.wait_exit(30000)) << c.args[0];
        EXPECT_NE(std::string::npos, output_of("cat " + output).find(c.output)) << c.args[0];
    }
    run(std::string("rm -rf ") + pattern);
}

}  // namespace
