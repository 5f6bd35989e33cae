// Messages to the kernel that answer no request: cache invalidation, pushing and fetching cached
// file data, and poll wake-ups.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

namespace {

// A pending retrieve: the notification record followed by the caller's cookie.
struct fuse_retrieve_req {
    struct fuse_notify_req nreq;
    void* cookie;
};

void list_add_nreq(struct fuse_notify_req* nreq, struct fuse_notify_req* next) {
    struct fuse_notify_req* prev = next->prev;
    nreq->next = next;
    nreq->prev = prev;
    prev->next = nreq;
    next->prev = nreq;
}

void list_del_nreq(struct fuse_notify_req* nreq) {
    struct fuse_notify_req* prev = nreq->prev;
    struct fuse_notify_req* next = nreq->next;
    prev->next = next;
    next->prev = prev;
}

int send_notify_iov(struct fuse_session* se, int notify_code, struct iovec* iov, int count) {
    if (!se->got_init) return -ENOTCONN;
    struct fuse_out_header out;
    out.unique = 0;
    out.error = notify_code;
    iov[0].iov_base = &out;
    iov[0].iov_len = sizeof(out);
    return fuse_send_msg(se, NULL, iov, count);
}

// Checks shared by the notifications: a session, INIT answered, a recent enough kernel.
int notify_check(struct fuse_session* se, unsigned min_minor) {
    if (!se) return -EINVAL;
    if (!se->got_init) return -ENOTCONN;
    if (se->conn.proto_minor < min_minor) return -ENOSYS;
    return 0;
}

void retrieve_reply(struct fuse_notify_req* nreq, fuse_req_t req, fuse_ino_t ino, const void* inarg,
                    const struct fuse_buf* ibuf) {
    struct fuse_session* se = req->se;
    struct fuse_retrieve_req* rreq = (struct fuse_retrieve_req*)((char*)nreq - offsetof(struct fuse_retrieve_req, nreq));
    const struct fuse_notify_retrieve_in* arg = (const struct fuse_notify_retrieve_in*)inarg;

    struct fuse_bufvec bufv = FUSE_BUFVEC_INIT(0);
    bufv.buf[0] = *ibuf;
    // A spliced answer leaves the data in the pipe, which already stands at them.
    if (!(bufv.buf[0].flags & FUSE_BUF_IS_FD)) bufv.buf[0].mem = (char*)inarg + sizeof(*arg);
    bufv.buf[0].size -= sizeof(struct fuse_in_header) + sizeof(struct fuse_notify_retrieve_in);

    if (bufv.buf[0].size < arg->size) {
        fuse_log(FUSE_LOG_ERR, "fuse: retrieve reply: buffer size too small\n");
        fuse_reply_none(req);
    } else {
        bufv.buf[0].size = arg->size;
        if (se->op.retrieve_reply) {
            se->op.retrieve_reply(req, rreq->cookie, ino, arg->offset, &bufv);
        } else {
            fuse_reply_none(req);
        }
    }
    free(rreq);
    if ((ibuf->flags & FUSE_BUF_IS_FD) && bufv.idx < bufv.count) fuse_ll_clear_pipe(se);
}

}  // namespace

extern "C" void fuse_ll_do_notify_reply(fuse_req_t req, fuse_ino_t nodeid, const void* inarg,
                                        const struct fuse_buf* buf) {
    struct fuse_session* se = req->se;
    struct fuse_notify_req* head = &se->notify_list;
    struct fuse_notify_req* found = NULL;
    pthread_mutex_lock(&se->lock);
    for (struct fuse_notify_req* nreq = head->next; nreq != head; nreq = nreq->next) {
        if (nreq->unique == req->unique) {
            list_del_nreq(nreq);
            found = nreq;
            break;
        }
    }
    pthread_mutex_unlock(&se->lock);

    if (found) {
        found->reply(found, req, nodeid, inarg, buf);
    } else {
        fuse_reply_none(req);
        if (buf->flags & FUSE_BUF_IS_FD) fuse_ll_clear_pipe(se);
    }
}

extern "C" int fuse_lowlevel_notify_poll(struct fuse_pollhandle* ph) {
    if (ph == NULL) return 0;
    struct fuse_notify_poll_wakeup_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.kh = ph->kh;
    struct iovec iov[2];
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    return send_notify_iov(ph->se, FUSE_NOTIFY_POLL, iov, 2);
}

extern "C" void fuse_pollhandle_destroy(struct fuse_pollhandle* ph) {
    free(ph);
}

extern "C" int fuse_lowlevel_notify_inval_inode(struct fuse_session* se, fuse_ino_t ino, off_t off, off_t len) {
    int res = notify_check(se, 12);
    if (res) return res;
    struct fuse_notify_inval_inode_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.ino = ino;
    outarg.off = off;
    outarg.len = len;
    struct iovec iov[2];
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    return send_notify_iov(se, FUSE_NOTIFY_INVAL_INODE, iov, 2);
}

extern "C" int fuse_lowlevel_notify_inval_entry(struct fuse_session* se, fuse_ino_t parent, const char* name,
                                                size_t namelen) {
    int res = notify_check(se, 12);
    if (res) return res;
    struct fuse_notify_inval_entry_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.parent = parent;
    outarg.namelen = namelen;
    struct iovec iov[3];
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    iov[2].iov_base = (void*)name;
    iov[2].iov_len = namelen + 1;
    return send_notify_iov(se, FUSE_NOTIFY_INVAL_ENTRY, iov, 3);
}

extern "C" int fuse_lowlevel_notify_delete(struct fuse_session* se, fuse_ino_t parent, fuse_ino_t child,
                                           const char* name, size_t namelen) {
    int res = notify_check(se, 18);
    if (res) return res;
    struct fuse_notify_delete_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.parent = parent;
    outarg.child = child;
    outarg.namelen = namelen;
    struct iovec iov[3];
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    iov[2].iov_base = (void*)name;
    iov[2].iov_len = namelen + 1;
    return send_notify_iov(se, FUSE_NOTIFY_DELETE, iov, 3);
}

extern "C" int fuse_lowlevel_notify_store(struct fuse_session* se, fuse_ino_t ino, off_t offset,
                                          struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags) {
    if (!se) return -EINVAL;
    if (se->conn.proto_minor < 15) return -ENOSYS;

    struct fuse_out_header out;
    out.unique = 0;
    out.error = FUSE_NOTIFY_STORE;
    struct fuse_notify_store_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.nodeid = ino;
    outarg.offset = offset;
    outarg.size = fuse_buf_size(bufv);

    struct iovec iov[3];
    iov[0].iov_base = &out;
    iov[0].iov_len = sizeof(out);
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    int res = fuse_send_data_iov(se, NULL, iov, 2, bufv, flags);
    if (res > 0) res = -res;
    return res;
}

extern "C" int fuse_lowlevel_notify_retrieve(struct fuse_session* se, fuse_ino_t ino, size_t size, off_t offset,
                                             void* cookie) {
    int res = notify_check(se, 15);
    if (res) return res;

    struct fuse_retrieve_req* rreq = (struct fuse_retrieve_req*)malloc(sizeof(struct fuse_retrieve_req));
    if (rreq == NULL) return -ENOMEM;
    rreq->cookie = cookie;
    rreq->nreq.reply = retrieve_reply;
    pthread_mutex_lock(&se->lock);
    rreq->nreq.unique = se->notify_ctr++;
    list_add_nreq(&rreq->nreq, &se->notify_list);
    pthread_mutex_unlock(&se->lock);

    struct fuse_notify_retrieve_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.notify_unique = rreq->nreq.unique;
    outarg.nodeid = ino;
    outarg.offset = offset;
    outarg.size = size;
    struct iovec iov[2];
    iov[1].iov_base = &outarg;
    iov[1].iov_len = sizeof(outarg);
    res = send_notify_iov(se, FUSE_NOTIFY_RETRIEVE, iov, 2);
    if (res) {
        pthread_mutex_lock(&se->lock);
        list_del_nreq(&rreq->nreq);
        pthread_mutex_unlock(&se->lock);
        free(rreq);
    }
    return res;
}
