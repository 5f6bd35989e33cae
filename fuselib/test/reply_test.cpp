#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::Message;

const uint64_t kOffsetMax = 0x7fffffffffffffffULL;

// Every request of these tests is a READ whose answer the test gives through `answer`.
struct Answerer {
    std::function<void(fuse_req_t)> answer;
    unsigned extra_want = 0;
    void* cookie_seen = nullptr;
    std::string retrieved;
};

void AnswerRead(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    static_cast<Answerer*>(fuse_req_userdata(req))->answer(req);
}

void WantMore(void* userdata, fuse_conn_info* conn) {
    conn->want |= static_cast<Answerer*>(userdata)->extra_want;
}

void RetrieveReply(fuse_req_t req, void* cookie, fuse_ino_t, off_t, fuse_bufvec* bufv) {
    Answerer* a = static_cast<Answerer*>(fuse_req_userdata(req));
    a->cookie_seen = cookie;
    std::string data(fuse_buf_size(bufv), '\0');
    fuse_bufvec dst = FUSE_BUFVEC_INIT(data.size());
    dst.buf[0].mem = &data[0];
    fuse_buf_copy(&dst, bufv, (fuse_buf_copy_flags)0);
    a->retrieved = data;
    fuse_reply_none(req);
}

class ReplyTest : public testing::Test {
protected:
    void Start(uint32_t minor = 31, const std::vector<std::string>& args = {}) {
        fuse_lowlevel_ops ops{};
        ops.read = AnswerRead;
        ops.init = WantMore;
        ops.retrieve_reply = RetrieveReply;
        kernel_.reset(new FakeKernel(ops, &answerer_, args));
        ASSERT_EQ(0, kernel_->Init(7, minor, 0).error());
    }

    // Sends a READ, lets answer reply to it and returns the message the library wrote.
    Message Reply(std::function<void(fuse_req_t)> answer) {
        answerer_.answer = std::move(answer);
        fuse_read_in in{};
        return kernel_->Call(FUSE_READ, 2, in);
    }

    Answerer answerer_;
    std::unique_ptr<FakeKernel> kernel_;
};

TEST_F(ReplyTest, ErrorValuesOutsideTheRangeBecomeErange) {
    Start();
    struct Case {
        int err;
        int sent;
        bool logged;
    } cases[] = {{0, 0, false}, {1, -1, false}, {999, -999, false}, {1000, -ERANGE, true}, {-1, -ERANGE, true}};
    for (const Case& c : cases) {
        LogCapture log;
        Message m = Reply([&](fuse_req_t req) { fuse_reply_err(req, c.err); });
        EXPECT_EQ(c.sent, m.error()) << c.err;
        EXPECT_EQ(16u, m.header.len) << c.err;
        EXPECT_EQ(c.logged, log.contains("fuse: bad error value: " + std::to_string(-c.err) + "\n")) << c.err;
    }
}

TEST_F(ReplyTest, TimeoutsSplitIntoSecondsAndNanoseconds) {
    Start();
    struct Case {
        double timeout;
        uint64_t sec;
        uint32_t nsec;
    } cases[] = {
        {1.5, 1, 500000000}, {-3.0, 0, 0}, {0.9999999995, 0, 999999999}, {0.0, 0, 0}, {1e30, UINT64_MAX, 999999999},
    };
    for (const Case& c : cases) {
        fuse_entry_param e{};
        e.ino = 5;
        e.generation = 9;
        e.entry_timeout = c.timeout;
        e.attr_timeout = c.timeout;
        e.attr.st_mode = S_IFREG | 0600;
        e.attr.st_size = 1234;
        e.attr.st_mtim.tv_sec = 77;
        e.attr.st_mtim.tv_nsec = 88;
        Message m = Reply([&](fuse_req_t req) { fuse_reply_entry(req, &e); });
        ASSERT_EQ(sizeof(fuse_entry_out), m.body.size());
        fuse_entry_out out = m.as<fuse_entry_out>();
        EXPECT_EQ(c.sec, out.entry_valid) << c.timeout;
        EXPECT_EQ(c.nsec, out.entry_valid_nsec) << c.timeout;
        EXPECT_EQ(c.sec, out.attr_valid) << c.timeout;
        EXPECT_EQ(c.nsec, out.attr_valid_nsec) << c.timeout;
        EXPECT_EQ(5u, out.nodeid);
        EXPECT_EQ(9u, out.generation);
        EXPECT_EQ(1234u, out.attr.size);
        EXPECT_EQ(77u, out.attr.mtime);
        EXPECT_EQ(88u, out.attr.mtimensec);

        struct stat st = e.attr;
        Message attr = Reply([&](fuse_req_t req) { fuse_reply_attr(req, &st, c.timeout); });
        ASSERT_EQ(sizeof(fuse_attr_out), attr.body.size());
        EXPECT_EQ(c.sec, attr.as<fuse_attr_out>().attr_valid) << c.timeout;
        EXPECT_EQ(c.nsec, attr.as<fuse_attr_out>().attr_valid_nsec) << c.timeout;
        EXPECT_EQ((uint32_t)(S_IFREG | 0600), attr.as<fuse_attr_out>().attr.mode);
    }
}

TEST_F(ReplyTest, RecordSizesFollowTheProtocolMinor) {
    struct Case {
        uint32_t minor;
        size_t entry, create, attr, statfs;
    } cases[] = {{31, 128, 144, 104, 80}, {8, 120, 136, 96, 80}, {3, 120, 136, 96, 48}};
    for (const Case& c : cases) {
        Start(c.minor);
        fuse_entry_param e{};
        e.ino = 3;
        fuse_file_info fi{};
        fi.fh = 42;
        struct stat st{};
        struct statvfs sv{};
        sv.f_bsize = 4096;
        EXPECT_EQ(c.entry, Reply([&](fuse_req_t req) { fuse_reply_entry(req, &e); }).body.size()) << c.minor;
        Message create = Reply([&](fuse_req_t req) { fuse_reply_create(req, &e, &fi); });
        ASSERT_EQ(c.create, create.body.size()) << c.minor;
        fuse_open_out open;
        memcpy(&open, create.body.data() + c.entry, sizeof(open));
        EXPECT_EQ(42u, open.fh) << c.minor;
        EXPECT_EQ(c.attr, Reply([&](fuse_req_t req) { fuse_reply_attr(req, &st, 1); }).body.size()) << c.minor;
        Message statfs = Reply([&](fuse_req_t req) { fuse_reply_statfs(req, &sv); });
        EXPECT_EQ(c.statfs, statfs.body.size()) << c.minor;
        EXPECT_EQ(4096u, statfs.as<fuse_kstatfs>().bsize);
    }
}

TEST_F(ReplyTest, NegativeEntryIsEnoentForKernelsBeforeItsTime) {
    Start(3);
    fuse_entry_param negative{};
    EXPECT_EQ(-ENOENT, Reply([&](fuse_req_t req) { fuse_reply_entry(req, &negative); }).error());
    Start(4);
    EXPECT_EQ(0, Reply([&](fuse_req_t req) { fuse_reply_entry(req, &negative); }).error());
}

TEST_F(ReplyTest, SmallRecords) {
    Start();
    fuse_file_info fi{};
    fi.fh = 7;
    fi.direct_io = fi.keep_cache = fi.nonseekable = fi.cache_readdir = 1;
    Message open = Reply([&](fuse_req_t req) { fuse_reply_open(req, &fi); });
    EXPECT_EQ(7u, open.as<fuse_open_out>().fh);
    EXPECT_EQ((uint32_t)(FOPEN_DIRECT_IO | FOPEN_KEEP_CACHE | FOPEN_NONSEEKABLE | FOPEN_CACHE_DIR),
              open.as<fuse_open_out>().open_flags);

    EXPECT_EQ("target", Reply([](fuse_req_t req) { fuse_reply_readlink(req, "target"); }).body);
    EXPECT_EQ("", Reply([](fuse_req_t req) { fuse_reply_readlink(req, ""); }).body);
    EXPECT_EQ("", Reply([](fuse_req_t req) { fuse_reply_buf(req, "x", 0); }).body);
    EXPECT_EQ(9u, Reply([](fuse_req_t req) { fuse_reply_write(req, 9); }).as<fuse_write_out>().size);
    EXPECT_EQ(10u, Reply([](fuse_req_t req) { fuse_reply_xattr(req, 10); }).as<fuse_getxattr_out>().size);
    EXPECT_EQ(11u, Reply([](fuse_req_t req) { fuse_reply_bmap(req, 11); }).as<fuse_bmap_out>().block);
    EXPECT_EQ(12u, Reply([](fuse_req_t req) { fuse_reply_poll(req, 12); }).as<fuse_poll_out>().revents);
    EXPECT_EQ(13, Reply([](fuse_req_t req) { fuse_reply_lseek(req, 13); }).as<fuse_lseek_out>().offset);

    Message ioctl = Reply([](fuse_req_t req) { fuse_reply_ioctl(req, 3, "out", 3); });
    EXPECT_EQ(3, ioctl.as<fuse_ioctl_out>().result);
    EXPECT_EQ("out", ioctl.body.substr(sizeof(fuse_ioctl_out)));

    struct iovec pieces[2] = {{(void*)"ab", 2}, {(void*)"cd", 2}};
    EXPECT_EQ("abcd", Reply([&](fuse_req_t req) { fuse_reply_iov(req, pieces, 2); }).body);
    Message ioctl_iov = Reply([&](fuse_req_t req) { fuse_reply_ioctl_iov(req, 4, pieces, 2); });
    EXPECT_EQ(4, ioctl_iov.as<fuse_ioctl_out>().result);
    EXPECT_EQ("abcd", ioctl_iov.body.substr(sizeof(fuse_ioctl_out)));
}

TEST_F(ReplyTest, IoctlRetryCarriesTheRanges) {
    Start();
    char in_area[10], out_area[20];
    struct iovec in_iov = {in_area, sizeof(in_area)};
    struct iovec out_iov[2] = {{out_area, 5}, {out_area + 5, 15}};
    Message m = Reply([&](fuse_req_t req) { fuse_reply_ioctl_retry(req, &in_iov, 1, out_iov, 2); });
    ASSERT_EQ(sizeof(fuse_ioctl_out) + 3 * sizeof(fuse_ioctl_iovec), m.body.size());
    fuse_ioctl_out out = m.as<fuse_ioctl_out>();
    EXPECT_EQ(0, out.result);
    EXPECT_EQ((uint32_t)FUSE_IOCTL_RETRY, out.flags);
    EXPECT_EQ(1u, out.in_iovs);
    EXPECT_EQ(2u, out.out_iovs);
    fuse_ioctl_iovec ranges[3];
    memcpy(ranges, m.body.data() + sizeof(out), sizeof(ranges));
    EXPECT_EQ((uintptr_t)in_area, ranges[0].base);
    EXPECT_EQ(10u, ranges[0].len);
    EXPECT_EQ((uintptr_t)(out_area + 5), ranges[2].base);
    EXPECT_EQ(15u, ranges[2].len);
}

TEST_F(ReplyTest, LockRanges) {
    Start();
    struct Case {
        short type;
        off_t start, len;
        uint64_t sent_start, sent_end;
    } cases[] = {
        {F_UNLCK, 100, 10, 0, 0},
        {F_WRLCK, 100, 0, 100, kOffsetMax},
        {F_RDLCK, 100, 10, 100, 109},
    };
    for (const Case& c : cases) {
        struct flock lock{};
        lock.l_type = c.type;
        lock.l_start = c.start;
        lock.l_len = c.len;
        lock.l_pid = 321;
        fuse_lk_out out = Reply([&](fuse_req_t req) { fuse_reply_lock(req, &lock); }).as<fuse_lk_out>();
        EXPECT_EQ((uint32_t)c.type, out.lk.type);
        EXPECT_EQ(c.sent_start, out.lk.start) << c.type;
        EXPECT_EQ(c.sent_end, out.lk.end) << c.type;
        EXPECT_EQ(321u, out.lk.pid);
    }
}

TEST(DirentTest, EntrySizesAndLayout) {
    struct stat st{};
    st.st_ino = 77;
    st.st_mode = S_IFREG | 0644;
    EXPECT_EQ(32u, fuse_add_direntry(nullptr, nullptr, 0, "hello", &st, 3));

    std::string small(31, 'x');
    EXPECT_EQ(32u, fuse_add_direntry(nullptr, &small[0], small.size(), "hello", &st, 3));
    EXPECT_EQ(std::string(31, 'x'), small) << "nothing is written when it does not fit";

    std::string page(32, 'x');
    ASSERT_EQ(32u, fuse_add_direntry(nullptr, &page[0], page.size(), "hello", &st, 3));
    fuse_dirent dirent;
    memcpy(&dirent, page.data(), sizeof(dirent));
    EXPECT_EQ(77u, dirent.ino);
    EXPECT_EQ(3u, dirent.off);
    EXPECT_EQ(5u, dirent.namelen);
    EXPECT_EQ((uint32_t)DT_REG, dirent.type);
    EXPECT_EQ(std::string("hello\0\0\0", 8), page.substr(24));

    fuse_entry_param e{};
    e.ino = 78;
    e.attr = st;
    e.attr.st_mode = S_IFDIR | 0755;
    e.entry_timeout = 2.5;
    EXPECT_EQ(160u, fuse_add_direntry_plus(nullptr, nullptr, 0, "hello", &e, 4));
    std::string plus(160, 'x');
    ASSERT_EQ(160u, fuse_add_direntry_plus(nullptr, &plus[0], plus.size(), "hello", &e, 4));
    fuse_direntplus dp;
    memcpy(&dp, plus.data(), sizeof(dp));
    EXPECT_EQ(78u, dp.entry_out.nodeid);
    EXPECT_EQ(2u, dp.entry_out.entry_valid);
    EXPECT_EQ(500000000u, dp.entry_out.entry_valid_nsec);
    EXPECT_EQ(77u, dp.dirent.ino) << "the dirent's inode comes from the attributes";
    EXPECT_EQ((uint32_t)DT_DIR, dp.dirent.type);
    EXPECT_EQ(std::string("hello\0\0\0", 8), plus.substr(152));
}

// ---- data replies from lent buffers.

// A reference-counted lender, as a file system lends its own memory to a read reply.
struct Lender {
    std::vector<std::string> blocks;
    int refs = 1;
    int unrefs = 0;
};

void LenderRef(fuse_bufvec* v) {
    static_cast<Lender*>(v->private_data)->refs++;
}

void LenderUnref(fuse_bufvec* v) {
    Lender* lender = static_cast<Lender*>(v->private_data);
    lender->unrefs++;
    if (--lender->refs == 0) free(v);
}

fuse_bufvec* Lend(Lender* lender) {
    size_t count = lender->blocks.size();
    fuse_bufvec* v = (fuse_bufvec*)calloc(1, sizeof(fuse_bufvec) + (count - 1) * sizeof(fuse_buf));
    v->ops.ref = LenderRef;
    v->ops.unref = LenderUnref;
    v->private_data = lender;
    v->count = count;
    for (size_t i = 0; i < count; i++) {
        v->buf[i].mem = &lender->blocks[i][0];
        v->buf[i].size = lender->blocks[i].size();
        v->buf[i].fd = -1;
    }
    return v;
}

std::string Joined(const Lender& lender) {
    std::string all;
    for (const auto& b : lender.blocks) all += b;
    return all;
}

TEST_F(ReplyTest, LentBuffersAreGatheredAndReturnedOnce) {
    Start();
    Lender lender;
    lender.blocks = {std::string(8160, 'a'), std::string(8160, 'b'), std::string(100, 'c')};
    Message m = Reply([&](fuse_req_t req) {
        fuse_bufvec* v = Lend(&lender);
        EXPECT_EQ(0, fuse_reply_data(req, v, FUSE_BUF_SPLICE_MOVE));
        EXPECT_EQ(0, lender.unrefs) << "the reply leaves the vector to its caller";
        EXPECT_EQ(0u, v->idx) << "written from the buffers, not consumed by a copy";
        fuse_free_buf(v);
    });
    EXPECT_EQ(0, m.error());
    EXPECT_EQ(16u + 16420u, m.header.len);
    EXPECT_EQ(Joined(lender), m.body);
    EXPECT_EQ(1, lender.unrefs);
    EXPECT_EQ(0, lender.refs);
}

TEST_F(ReplyTest, VectorAlreadyConsumedIsCopiedFromItsCursor) {
    Start();
    Lender lender;
    lender.blocks = {std::string(8160, 'a'), std::string(8160, 'b'), std::string(100, 'c')};
    lender.blocks[0][1] = 'X';
    Message m = Reply([&](fuse_req_t req) {
        fuse_bufvec* v = Lend(&lender);
        v->off = 1;
        EXPECT_EQ(0, fuse_reply_data(req, v, (fuse_buf_copy_flags)0));
        fuse_free_buf(v);
    });
    EXPECT_EQ(16u + 16419u, m.header.len);
    EXPECT_EQ(Joined(lender).substr(1), m.body);
    EXPECT_EQ('X', m.body[0]);
    EXPECT_EQ(1, lender.unrefs);
}

TEST_F(ReplyTest, MoreBuffersThanOneGatherWriteTakesStillMakeOneAnswer) {
    Start();
    Lender lender;
    for (int i = 0; i < 3000; i++) lender.blocks.push_back(std::to_string(i % 10) + "ab");
    Message m = Reply([&](fuse_req_t req) {
        fuse_bufvec* v = Lend(&lender);
        EXPECT_EQ(0, fuse_reply_data(req, v, (fuse_buf_copy_flags)0));
        fuse_free_buf(v);
    });
    EXPECT_EQ(0, m.error());
    EXPECT_EQ(Joined(lender), m.body);
    EXPECT_EQ(1, lender.unrefs);

    std::vector<struct iovec> pieces;
    for (auto& b : lender.blocks) pieces.push_back({&b[0], b.size()});
    Message iov = Reply([&](fuse_req_t req) { EXPECT_EQ(0, fuse_reply_iov(req, pieces.data(), pieces.size())); });
    EXPECT_EQ(Joined(lender), iov.body);
}

TEST_F(ReplyTest, DescriptorBuffersAreCopied) {
    Start();
    int fd = memfd_create("fuselib-reply-test", MFD_CLOEXEC);
    ASSERT_EQ(11, write(fd, "from a file", 11));
    Message m = Reply([&](fuse_req_t req) {
        fuse_bufvec v = FUSE_BUFVEC_INIT(11);
        v.buf[0].flags = (fuse_buf_flags)(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        v.buf[0].fd = fd;
        EXPECT_EQ(0, fuse_reply_data(req, &v, FUSE_BUF_NO_SPLICE));
    });
    EXPECT_EQ("from a file", m.body);
    close(fd);
}

TEST_F(ReplyTest, UnreadableDataAnswersTheError) {
    Start();
    int fd = memfd_create("fuselib-reply-test", MFD_CLOEXEC);
    int write_only = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
    Message m = Reply([&](fuse_req_t req) {
        fuse_bufvec v = FUSE_BUFVEC_INIT(10);
        v.buf[0].flags = FUSE_BUF_IS_FD;
        v.buf[0].fd = write_only;
        fuse_reply_data(req, &v, FUSE_BUF_NO_SPLICE);
    });
    EXPECT_EQ(-EBADF, m.error());
    close(write_only);
    close(fd);
}

TEST_F(ReplyTest, OnlyALargeLastBufferIsSpliced) {
    answerer_.extra_want = FUSE_CAP_SPLICE_WRITE;
    Start(31, {"-o", "debug"});
    size_t page = getpagesize();
    for (size_t last : {2 * page, 2 * page - 1}) {
        Lender lender;
        lender.blocks = {std::string(100, 'h'), std::string(last, 's')};
        LogCapture log;
        Message m = Reply([&](fuse_req_t req) {
            fuse_bufvec* v = Lend(&lender);
            EXPECT_EQ(0, fuse_reply_data(req, v, (fuse_buf_copy_flags)0));
            fuse_free_buf(v);
        });
        EXPECT_EQ(last == 2 * page, log.contains("(splice)")) << last << "\n" << log.text();
        EXPECT_EQ(Joined(lender), m.body) << last;
        EXPECT_EQ(1, lender.unrefs);
    }
}

// ---- notifications.

TEST_F(ReplyTest, NotificationsNeedASessionInitAndARecentKernel) {
    fuse_lowlevel_ops ops{};
    FakeKernel before_init(ops);
    EXPECT_EQ(-ENOTCONN, fuse_lowlevel_notify_inval_entry(before_init.session(), 1, "x", 1));
    EXPECT_EQ(-ENOTCONN, fuse_lowlevel_notify_inval_inode(before_init.session(), 1, 0, 0));
    EXPECT_EQ(-ENOTCONN, fuse_lowlevel_notify_retrieve(before_init.session(), 1, 10, 0, nullptr));
    EXPECT_EQ(-EINVAL, fuse_lowlevel_notify_inval_entry(nullptr, 1, "x", 1));
    EXPECT_EQ(0, fuse_lowlevel_notify_poll(nullptr));

    FakeKernel old(ops);
    ASSERT_EQ(0, old.Init(7, 11).error());
    EXPECT_EQ(-ENOSYS, fuse_lowlevel_notify_inval_entry(old.session(), 1, "x", 1));
    EXPECT_EQ(-ENOSYS, fuse_lowlevel_notify_inval_inode(old.session(), 1, 0, 0));
    FakeKernel no_delete(ops);
    ASSERT_EQ(0, no_delete.Init(7, 17).error());
    EXPECT_EQ(-ENOSYS, fuse_lowlevel_notify_delete(no_delete.session(), 1, 2, "x", 1));
    fuse_bufvec v = FUSE_BUFVEC_INIT(0);
    EXPECT_EQ(-ENOSYS, fuse_lowlevel_notify_store(old.session(), 1, 0, &v, (fuse_buf_copy_flags)0));
}

TEST_F(ReplyTest, NotificationMessages) {
    Start();
    fuse_session* se = kernel_->session();
    Message m;

    ASSERT_EQ(0, fuse_lowlevel_notify_inval_entry(se, 5, "name", 4));
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(0u, m.header.unique);
    EXPECT_EQ(FUSE_NOTIFY_INVAL_ENTRY, m.error());
    EXPECT_EQ(5u, m.as<fuse_notify_inval_entry_out>().parent);
    EXPECT_EQ(4u, m.as<fuse_notify_inval_entry_out>().namelen);
    EXPECT_EQ(std::string("name\0", 5), m.body.substr(sizeof(fuse_notify_inval_entry_out)));

    ASSERT_EQ(0, fuse_lowlevel_notify_inval_inode(se, 6, 100, 200));
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(FUSE_NOTIFY_INVAL_INODE, m.error());
    EXPECT_EQ(6u, m.as<fuse_notify_inval_inode_out>().ino);
    EXPECT_EQ(100, m.as<fuse_notify_inval_inode_out>().off);
    EXPECT_EQ(200, m.as<fuse_notify_inval_inode_out>().len);

    ASSERT_EQ(0, fuse_lowlevel_notify_delete(se, 1, 7, "gone", 4));
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(FUSE_NOTIFY_DELETE, m.error());
    EXPECT_EQ(7u, m.as<fuse_notify_delete_out>().child);
    EXPECT_EQ(std::string("gone\0", 5), m.body.substr(sizeof(fuse_notify_delete_out)));

    fuse_pollhandle ph{};
    ph.kh = 31;
    ph.se = se;
    ASSERT_EQ(0, fuse_lowlevel_notify_poll(&ph));
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(FUSE_NOTIFY_POLL, m.error());
    EXPECT_EQ(31u, m.as<fuse_notify_poll_wakeup_out>().kh);

    char data[] = "stored";
    fuse_bufvec v = FUSE_BUFVEC_INIT(6);
    v.buf[0].mem = data;
    ASSERT_EQ(0, fuse_lowlevel_notify_store(se, 8, 4096, &v, (fuse_buf_copy_flags)0));
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(FUSE_NOTIFY_STORE, m.error());
    EXPECT_EQ(8u, m.as<fuse_notify_store_out>().nodeid);
    EXPECT_EQ(4096u, m.as<fuse_notify_store_out>().offset);
    EXPECT_EQ(6u, m.as<fuse_notify_store_out>().size);
    EXPECT_EQ("stored", m.body.substr(sizeof(fuse_notify_store_out)));
}

TEST_F(ReplyTest, RetrieveAnswerReachesRetrieveReplyWithTheCookie) {
    Start();
    int cookie = 0;
    ASSERT_EQ(0, fuse_lowlevel_notify_retrieve(kernel_->session(), 9, 5, 0, &cookie));
    Message m;
    ASSERT_TRUE(kernel_->Read(&m));
    EXPECT_EQ(FUSE_NOTIFY_RETRIEVE, m.error());
    fuse_notify_retrieve_out out = m.as<fuse_notify_retrieve_out>();
    EXPECT_EQ(9u, out.nodeid);
    EXPECT_EQ(5u, out.size);

    fuse_notify_retrieve_in answer{};
    answer.size = 5;
    kernel_->Send(FUSE_NOTIFY_REPLY, 9, answer, "cachedMORE", out.notify_unique);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ(&cookie, answerer_.cookie_seen);
    EXPECT_EQ("cache", answerer_.retrieved);
    EXPECT_TRUE(kernel_->Quiet());
    EXPECT_EQ(&kernel_->session()->notify_list, kernel_->session()->notify_list.next);
}

TEST_F(ReplyTest, FailedRetrieveLeavesNothingPending) {
    Start();
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);  // the fake kernel is a socket, unlike the device
    kernel_->CloseKernelEnd();
    LogCapture log;
    EXPECT_EQ(-EPIPE, fuse_lowlevel_notify_retrieve(kernel_->session(), 9, 5, 0, nullptr));
    sigaction(SIGPIPE, &old, nullptr);
    fuse_session* se = kernel_->session();
    EXPECT_EQ(&se->notify_list, se->notify_list.next);
}

}  // namespace
