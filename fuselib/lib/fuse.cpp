// The handle of a path-based file system: creation from options with the stack of modules, the
// loops (with the remembering loop and the thread that forgets remembered nodes), tear-down, the
// per-thread caller context, help texts and the small public helpers.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fuselib/lib/fuse_highlevel_i.h"
#include "fuselib/lib/fuse_i.h"

pthread_mutex_t fuse_context_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const int kDefaultIntrSignal = SIGUSR1;

pthread_key_t fuse_context_key;
// Live handles; the context key exists while it is above 0. Read without the lock by every
// request, written under fuse_context_lock.
std::atomic<int> fuse_context_ref{0};

std::atomic<clockid_t> clock_id{CLOCK_MONOTONIC};

#define FUSE_LIB_OPT(t, p, v) { t, offsetof(struct fuse_config, p), v }

const struct fuse_opt fuse_lib_opts[] = {
    FUSE_OPT_KEY("debug", FUSE_OPT_KEY_KEEP),
    FUSE_OPT_KEY("-d", FUSE_OPT_KEY_KEEP),
    FUSE_LIB_OPT("debug", debug, 1),
    FUSE_LIB_OPT("-d", debug, 1),
    FUSE_LIB_OPT("kernel_cache", kernel_cache, 1),
    FUSE_LIB_OPT("auto_cache", auto_cache, 1),
    FUSE_LIB_OPT("noauto_cache", auto_cache, 0),
    FUSE_LIB_OPT("umask=", set_mode, 1),
    FUSE_LIB_OPT("umask=%o", umask, 0),
    FUSE_LIB_OPT("uid=", set_uid, 1),
    FUSE_LIB_OPT("uid=%d", uid, 0),
    FUSE_LIB_OPT("gid=", set_gid, 1),
    FUSE_LIB_OPT("gid=%d", gid, 0),
    FUSE_LIB_OPT("entry_timeout=%lf", entry_timeout, 0),
    FUSE_LIB_OPT("attr_timeout=%lf", attr_timeout, 0),
    FUSE_LIB_OPT("ac_attr_timeout=%lf", ac_attr_timeout, 0),
    FUSE_LIB_OPT("ac_attr_timeout=", ac_attr_timeout_set, 1),
    FUSE_LIB_OPT("negative_timeout=%lf", negative_timeout, 0),
    FUSE_LIB_OPT("noforget", remember, -1),
    FUSE_LIB_OPT("remember=%u", remember, 0),
    FUSE_LIB_OPT("modules=%s", modules, 0),
    FUSE_OPT_END,
};

const struct fuse_opt fuse_help_opts[] = {
    FUSE_LIB_OPT("modules=%s", modules, 1),
    FUSE_OPT_KEY("modules=%s", FUSE_OPT_KEY_KEEP),
    FUSE_OPT_END,
};

// Every argument the library does not know goes on to the session.
int fuse_lib_opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)data;
    (void)arg;
    (void)key;
    (void)outargs;
    return 1;
}

void fuse_freecontext(void* data) {
    free(data);
}

struct fuse_context_i* fuse_get_context_internal() {
    if (fuse_context_ref.load(std::memory_order_acquire) <= 0) return NULL;
    return (struct fuse_context_i*)pthread_getspecific(fuse_context_key);
}

int fuse_create_context_key() {
    int err = 0;
    pthread_mutex_lock(&fuse_context_lock);
    if (fuse_context_ref.load() == 0) {
        err = pthread_key_create(&fuse_context_key, fuse_freecontext);
        if (err) {
            fuse_log(FUSE_LOG_ERR, "fuse: failed to create thread specific key: %s\n", strerror(err));
            pthread_mutex_unlock(&fuse_context_lock);
            return -1;
        }
    }
    fuse_context_ref.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&fuse_context_lock);
    return 0;
}

void fuse_delete_context_key() {
    pthread_mutex_lock(&fuse_context_lock);
    if (fuse_context_ref.fetch_sub(1) == 1) {
        free(pthread_getspecific(fuse_context_key));
        pthread_setspecific(fuse_context_key, NULL);
        pthread_key_delete(fuse_context_key);
    }
    pthread_mutex_unlock(&fuse_context_lock);
}

void fuse_intr_sighandler(int sig) {
    (void)sig;
}

void fuse_restore_intr_signal(int signum) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigaction(signum, &sa, NULL);
}

int fuse_push_module(struct fuse* f, const char* module, struct fuse_args* args) {
    struct fuse_fs* fs[2] = {f->fs, NULL};
    struct fuse_module* m = fuse_get_module(module);
    if (!m) return -1;
    struct fuse_fs* newfs = m->factory(args, fs);
    if (!newfs) {
        fuse_put_module(m);
        return -1;
    }
    newfs->m = m;
    newfs->below = f->fs;
    f->fs = newfs;
    return 0;
}

// Frees the layers of a stack whose INIT never came, without calling any of their operations:
// a file system is never told to end what was never started. What a module keeps in its own
// record is lost with it.
void free_unstarted_stack(struct fuse_fs* fs) {
    while (fs) {
        struct fuse_fs* below = fs->below;
        if (fs->m) fuse_put_module(fs->m);
        free(fs);
        fs = below;
    }
}

int fuse_session_loop_remember(struct fuse* f) {
    struct fuse_session* se = f->se;
    struct fuse_buf fbuf;
    memset(&fbuf, 0, sizeof(fbuf));
    fbuf.fd = -1;
    struct pollfd fds;
    fds.fd = se->fd;
    fds.events = POLLIN;
    struct timespec now;
    fuse_curr_time(&now);
    time_t next_clean = now.tv_sec;
    int res = 0;

    while (!fuse_session_exited(se)) {
        fuse_curr_time(&now);
        unsigned timeout = now.tv_sec < next_clean ? (unsigned)(next_clean - now.tv_sec) : 0;
        res = poll(&fds, 1, (int)(timeout * 1000));
        if (res == -1) {
            if (errno == EINTR) continue;
            break;
        } else if (res > 0) {
            res = fuse_session_receive_buf_int(se, &fbuf, NULL);
            if (res == -EINTR) continue;
            if (res <= 0) break;
            fuse_session_process_buf_int(se, &fbuf, NULL);
        } else {
            timeout = fuse_clean_cache(f);
            fuse_curr_time(&now);
            next_clean = now.tv_sec + timeout;
        }
    }
    free(fbuf.mem);
    fuse_session_reset(se);
    return res < 0 ? -1 : 0;
}

void print_lib_option(const char* option, const char* description) {
    printf("    -o %-20s%s\n", option, description);
}

}  // namespace

extern "C" void fuse_curr_time(struct timespec* now) {
    clockid_t id = clock_id.load(std::memory_order_relaxed);
    int res = clock_gettime(id, now);
    if (res == -1 && errno == EINVAL) {
        clock_id.store(CLOCK_REALTIME, std::memory_order_relaxed);
        res = clock_gettime(CLOCK_REALTIME, now);
    }
    if (res == -1) {
        perror("fuse: clock_gettime");
        abort();
    }
}

extern "C" double fuse_diff_timespec(const struct timespec* t1, const struct timespec* t2) {
    return (t1->tv_sec - t2->tv_sec) + ((double)t1->tv_nsec - (double)t2->tv_nsec) / 1000000000.0;
}

extern "C" int fuse_init_intr_signal(int signum, int* installed) {
    struct sigaction old_sa;
    if (sigaction(signum, NULL, &old_sa) == -1) {
        perror("fuse: cannot get old signal handler");
        return -1;
    }
    if (old_sa.sa_handler == SIG_DFL) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = fuse_intr_sighandler;
        sigemptyset(&sa.sa_mask);
        if (sigaction(signum, &sa, NULL) == -1) {
            perror("fuse: cannot set interrupt signal handler");
            return -1;
        }
        *installed = 1;
    }
    return 0;
}

extern "C" struct fuse_context_i* fuse_create_context(struct fuse* f) {
    struct fuse_context_i* c = fuse_get_context_internal();
    if (c == NULL) {
        c = (struct fuse_context_i*)calloc(1, sizeof(struct fuse_context_i));
        if (c == NULL) {
            // There is no way to answer the request without a context.
            fprintf(stderr, "fuse: failed to allocate thread specific data\n");
            abort();
        }
        pthread_setspecific(fuse_context_key, c);
    } else {
        memset(c, 0, sizeof(*c));
    }
    c->ctx.fuse = f;
    return c;
}

extern "C" struct fuse* req_fuse_prepare(fuse_req_t req) {
    struct fuse_context_i* c = fuse_create_context(req_fuse(req));
    const struct fuse_ctx* ctx = fuse_req_ctx(req);
    c->req = req;
    c->ctx.uid = ctx->uid;
    c->ctx.gid = ctx->gid;
    c->ctx.pid = ctx->pid;
    c->ctx.umask = ctx->umask;
    return c->ctx.fuse;
}

extern "C" struct fuse_context* fuse_get_context(void) {
    struct fuse_context_i* c = fuse_get_context_internal();
    return c ? &c->ctx : NULL;
}

extern "C" int fuse_getgroups(int size, gid_t list[]) {
    struct fuse_context_i* c = fuse_get_context_internal();
    if (!c || !c->req) return -EINVAL;
    return fuse_req_getgroups(c->req, size, list);
}

extern "C" int fuse_interrupted(void) {
    struct fuse_context_i* c = fuse_get_context_internal();
    if (c && c->req) return fuse_req_interrupted(c->req);
    return 0;
}

extern "C" struct fuse* fuse_new_31(struct fuse_args* args, const struct fuse_operations* op, size_t op_size,
                                    void* user_data) {
    struct fuse_lowlevel_ops llop = fuse_path_ops;
    struct node* root;
    struct fuse_fs* fs;

    struct fuse* f = (struct fuse*)calloc(1, sizeof(struct fuse));
    if (f == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse object\n");
        return NULL;
    }
    f->conf.entry_timeout = 1.0;
    f->conf.attr_timeout = 1.0;
    f->conf.negative_timeout = 0.0;
    f->conf.intr_signal = kDefaultIntrSignal;

    if (fuse_opt_parse(args, &f->conf, fuse_lib_opts, fuse_lib_opt_proc) == -1) goto out_free;
    fuse_register_builtin_modules();
    if (fuse_create_context_key() == -1) goto out_free;

    fs = fuse_fs_new(op, op_size, user_data);
    if (!fs) goto out_delete_context_key;
    f->fs = fs;
    // Without a lock operation the session neither offers POSIX locks nor takes lock requests.
    if (!fs->op.lock) {
        llop.getlk = NULL;
        llop.setlk = NULL;
    }

    f->pagesize = getpagesize();
    f->lru_nodes = f->conf.remember > 0;
    list_init_head(&f->partial_slabs);
    list_init_head(&f->full_slabs);
    list_init_head(&f->lru_table);

    if (f->conf.modules) {
        const char* names = f->conf.modules;
        while (*names) {
            const char* colon = strchr(names, ':');
            std::string module = colon ? std::string(names, colon - names) : std::string(names);
            if (!module.empty() && fuse_push_module(f, module.c_str(), args) == -1) goto out_free_fs;
            if (!colon) break;
            names = colon + 1;
        }
    }

    if (!f->conf.ac_attr_timeout_set) f->conf.ac_attr_timeout = f->conf.attr_timeout;

    f->se = fuse_session_new(args, &llop, sizeof(llop), f);
    if (f->se == NULL) goto out_free_fs;

    if (f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "nullpath_ok: %i\n", f->conf.nullpath_ok);
    f->fs->debug = f->conf.debug;
    f->ctr = 0;
    f->generation = 0;
    if (node_table_init(&f->name_table) == -1) goto out_free_session;
    if (node_table_init(&f->id_table) == -1) goto out_free_name_table;
    pthread_mutex_init(&f->lock, NULL);

    root = alloc_node(f);
    if (root == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
        goto out_free_id_table;
    }
    strcpy(root->inline_name, "/");
    root->name = root->inline_name;
    root->parent = NULL;
    root->nodeid = FUSE_ROOT_ID;
    inc_nlookup(root);
    hash_id(f, root);

    if (f->conf.intr && fuse_init_intr_signal(f->conf.intr_signal, &f->intr_installed) == -1) goto out_free_root;
    return f;

out_free_root:
    free_node(f, root);
out_free_id_table:
    pthread_mutex_destroy(&f->lock);
    free(f->id_table.array);
out_free_name_table:
    free(f->name_table.array);
out_free_session:
    fuse_session_destroy(f->se);
out_free_fs:
    free_unstarted_stack(f->fs);
out_delete_context_key:
    fuse_delete_context_key();
out_free:
    free(f->conf.modules);
    free(f);
    return NULL;
}

extern "C" struct fuse* fuse_new(struct fuse_args* args, const struct fuse_operations* op, size_t op_size,
                                 void* user_data) {
    return fuse_new_31(args, op, op_size, user_data);
}

extern "C" struct fuse* fuse_new_30(struct fuse_args* args, const struct fuse_operations* op, size_t op_size,
                                    void* user_data) {
    struct fuse_config conf;
    memset(&conf, 0, sizeof(conf));
    const struct fuse_opt opts[] = {
        FUSE_LIB_OPT("-h", show_help, 1),
        FUSE_LIB_OPT("--help", show_help, 1),
        FUSE_OPT_END,
    };
    if (fuse_opt_parse(args, &conf, opts, fuse_lib_opt_proc) == -1) return NULL;
    if (conf.show_help) {
        fuse_lib_help(args);
        return NULL;
    }
    return fuse_new_31(args, op, op_size, user_data);
}

extern "C" void fuse_destroy(struct fuse* f) {
    if (f->conf.intr && f->intr_installed) fuse_restore_intr_signal(f->conf.intr_signal);

    if (f->fs) {
        fuse_create_context(f);
        for (size_t i = 0; i < f->id_table.size; i++) {
            for (struct node* node = f->id_table.array[i]; node != NULL; node = node->id_next) {
                if (!node->is_hidden) continue;
                char* path;
                if (try_get_path(f, node->nodeid, NULL, &path, NULL, false) == 0) {
                    fuse_fs_unlink(f->fs, path);
                    free(path);
                }
            }
        }
    }
    for (size_t i = 0; i < f->id_table.size; i++) {
        struct node* node = f->id_table.array[i];
        while (node != NULL) {
            struct node* next = node->id_next;
            free_node(f, node);
            f->id_table.use--;
            node = next;
        }
    }
    free(f->id_table.array);
    free(f->name_table.array);
    pthread_mutex_destroy(&f->lock);

    fuse_session_destroy(f->se);
    free_unstarted_stack(f->fs);
    f->fs = NULL;
    // Each layer released its own module when the stack was destroyed; what is left unused goes.
    fuse_release_idle_modules();
    free(f->conf.modules);
    free(f);
    fuse_delete_context_key();
}

extern "C" int fuse_mount(struct fuse* f, const char* mountpoint) {
    return fuse_session_mount(fuse_get_session(f), mountpoint);
}

extern "C" void fuse_unmount(struct fuse* f) {
    fuse_session_unmount(fuse_get_session(f));
}

extern "C" struct fuse_session* fuse_get_session(struct fuse* f) {
    return f->se;
}

extern "C" void fuse_exit(struct fuse* f) {
    fuse_session_exit(f->se);
}

extern "C" int fuse_loop(struct fuse* f) {
    if (!f) return -1;
    if (lru_enabled(f)) return fuse_session_loop_remember(f);
    return fuse_session_loop(f->se);
}

extern "C" int fuse_start_cleanup_thread(struct fuse* f) {
    if (lru_enabled(f)) return fuse_start_thread(&f->prune_thread, fuse_prune_nodes, f);
    return 0;
}

extern "C" void fuse_stop_cleanup_thread(struct fuse* f) {
    if (lru_enabled(f)) {
        pthread_mutex_lock(&f->lock);
        pthread_cancel(f->prune_thread);
        pthread_mutex_unlock(&f->lock);
        pthread_join(f->prune_thread, NULL);
    }
}

extern "C" int fuse_loop_mt_32(struct fuse* f, struct fuse_loop_config* config) {
    if (f == NULL) return -1;
    if (fuse_start_cleanup_thread(f)) return -1;
    int res = fuse_session_loop_mt_32(fuse_get_session(f), config);
    fuse_stop_cleanup_thread(f);
    return res;
}

extern "C" int fuse_loop_mt(struct fuse* f, struct fuse_loop_config* config) {
    return fuse_loop_mt_32(f, config);
}

extern "C" int fuse_loop_mt_31(struct fuse* f, int clone_fd) {
    struct fuse_loop_config config;
    config.clone_fd = clone_fd;
    config.max_idle_threads = 10;
    return fuse_loop_mt_32(f, &config);
}

extern "C" int fuse_invalidate_path(struct fuse* f, const char* path) {
    char* copy = strdup(path);
    if (copy == NULL) return -ENOMEM;
    fuse_ino_t ino = FUSE_ROOT_ID;
    pthread_mutex_lock(&f->lock);
    char* save = NULL;
    for (char* name = strtok_r(copy, "/", &save); name != NULL; name = strtok_r(NULL, "/", &save)) {
        struct node* node = lookup_node(f, ino, name);
        if (node == NULL) {
            ino = 0;
            break;
        }
        ino = node->nodeid;
    }
    pthread_mutex_unlock(&f->lock);
    free(copy);
    if (ino == 0) return -ENOENT;
    return fuse_lowlevel_notify_inval_inode(f->se, ino, 0, 0);
}

extern "C" int fuse_notify_poll(struct fuse_pollhandle* ph) {
    return fuse_lowlevel_notify_poll(ph);
}

extern "C" void fuse_lib_help(struct fuse_args* args) {
    print_lib_option("kernel_cache", "cache files in kernel");
    print_lib_option("[no]auto_cache", "enable caching based on modification times (off)");
    print_lib_option("umask=M", "set file permissions (octal)");
    print_lib_option("uid=N", "set file owner");
    print_lib_option("gid=N", "set file group");
    print_lib_option("entry_timeout=T", "cache timeout for names (1.0s)");
    print_lib_option("negative_timeout=T", "cache timeout for deleted names (0.0s)");
    print_lib_option("attr_timeout=T", "cache timeout for attributes (1.0s)");
    print_lib_option("ac_attr_timeout=T", "auto cache timeout for attributes (attr_timeout)");
    print_lib_option("noforget", "never forget cached inodes");
    print_lib_option("remember=T", "remember cached inodes for T seconds (0s)");
    print_lib_option("modules=M1[:M2...]", "names of modules to push onto filesystem stack");
    fuse_lowlevel_help();

    print_module_help("subdir", fuse_module_subdir_factory);
    print_module_help("iconv", fuse_module_iconv_factory);

    struct fuse_config conf;
    memset(&conf, 0, sizeof(conf));
    if (fuse_opt_parse(args, &conf, fuse_help_opts, fuse_lib_opt_proc) == -1) return;
    if (conf.modules) {
        const char* names = conf.modules;
        while (*names) {
            const char* colon = strchr(names, ':');
            std::string module = colon ? std::string(names, colon - names) : std::string(names);
            if (!module.empty()) {
                struct fuse_module* m = fuse_get_module(module.c_str());
                if (m) {
                    print_module_help(module.c_str(), m->factory);
                    fuse_put_module(m);
                }
            }
            if (!colon) break;
            names = colon + 1;
        }
        free(conf.modules);
    }
}

extern "C" int fuse_version(void) {
    return FUSE_MAJOR_VERSION * 10 + FUSE_MINOR_VERSION;
}

extern "C" const char* fuse_pkgversion(void) {
    return PACKAGE_VERSION;
}

extern "C" void fuse_free_buf(struct fuse_bufvec* bufv) {
    if (!bufv) return;
    if (bufv->ops.unref) {
        bufv->ops.unref(bufv);
        return;
    }
    for (size_t i = 0; i < bufv->count; i++) {
        if (!(bufv->buf[i].flags & FUSE_BUF_IS_FD)) free(bufv->buf[i].mem);
    }
    free(bufv);
}
