// Internals of the high-level FUSE library shared by its source files: the handle, the node table
// with its path locks, the file-system stack's module registry and the request handlers. Not for
// file systems.
//
// Every node, table, path lock, lock queue, open count and lock list belongs to one handle and is
// guarded by its mutex `lock`, which is never held while an operation of the stack runs.

#pragma once

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "fuselib/include/fuse.h"
#include "fuselib/include/fuse_lowlevel.h"

#ifdef __cplusplus
extern "C" {
#endif

// The inode number reported when the library has none to give; never used as a node id.
#define FUSE_UNKNOWN_INO 0xffffffff
// A lock that reaches to the end of the file.
#define FUSE_OFFSET_MAX 0x7fffffffffffffffLL
#define NODE_TABLE_MIN_SIZE 8192

// Tree-lock states: 0 free, n > 0 read-locked by n paths, TREELOCK_WRITE held by one writer, and
// TREELOCK_WAIT_OFFSET + n while a writer waits for n readers to leave.
#define TREELOCK_WRITE -1
#define TREELOCK_WAIT_OFFSET INT_MIN

struct list_head {
    struct list_head* next;
    struct list_head* prev;
};

// One POSIX lock record: an inclusive byte range held by a lock owner.
struct lock {
    int type;     // F_RDLCK, F_WRLCK or F_UNLCK
    off_t start;
    off_t end;    // FUSE_OFFSET_MAX: to the end of the file
    pid_t pid;
    uint64_t owner;
    struct lock* next;
};

// One name the kernel has looked up. Nodes live in page-sized slabs, never one allocation each.
struct node {
    struct node* name_next;
    struct node* id_next;
    fuse_ino_t nodeid;
    unsigned int generation;
    // 1 while nlookup is non-zero, 1 per child entered under this node, 1 per "." lookup in
    // progress; the node is deleted at 0.
    int refctr;
    struct node* parent;    // null for the root and once taken out of the tree
    char* name;             // null once taken out of the tree
    // Kernel lookups not yet forgotten, plus one the library keeps while remember is non-zero.
    uint64_t nlookup;
    int open_count;
    struct timespec stat_updated;  // monotonic time of the last attribute update
    struct timespec mtime;
    off_t size;
    struct lock* locks;
    unsigned int is_hidden : 1;    // renamed to a hidden name because it was removed while open
    unsigned int cache_valid : 1;  // the kernel's cached data match mtime and size
    int treelock;
    char inline_name[32];          // names of at most 31 bytes
};

// A node as allocated while remember is positive.
struct node_lru {
    struct node node;
    struct list_head lru;           // in the handle's lru_table, oldest forget first
    struct timespec forget_time;    // when the kernel's last lookup was forgotten
};

// A linearly hashed table: size is a power of two, at least NODE_TABLE_MIN_SIZE; buckets below
// split (and their partners split + size/2) have been split since the last doubling.
struct node_table {
    struct node** array;
    size_t use;
    size_t size;
    size_t split;
};

// A waiting path-lock request, on the waiter's stack. A null path1 only waits until nodeid1 is no
// longer tree-locked.
struct lock_queue_element {
    struct lock_queue_element* next;
    pthread_cond_t cond;
    fuse_ino_t nodeid1;
    const char* name1;
    char** path1;
    struct node** wnode1;
    fuse_ino_t nodeid2;
    const char* name2;
    char** path2;
    struct node** wnode2;
    int err;
    bool first_locked : 1;
    bool second_locked : 1;
    bool done : 1;
};

struct fuse_module;

// One layer of the file-system stack.
struct fuse_fs {
    struct fuse_operations op;
    struct fuse_module* m;  // the module that made it; null for the file system's own layer
    void* user_data;        // replaced by the result of the layer's init
    int debug;              // only the top layer gets the handle's debug
    struct fuse_fs* below;  // the layer a module was pushed onto, so that a stack never started can be freed
};

struct fuse {
    struct fuse_session* se;
    struct node_table name_table;  // keyed by parent id and name
    struct node_table id_table;    // keyed by node id
    struct list_head lru_table;    // remembered nodes, oldest first
    fuse_ino_t ctr;                // last node id handed out (32-bit counter space)
    unsigned int generation;       // raised when ctr wraps
    unsigned int hidectr;
    pthread_mutex_t lock;
    struct fuse_config conf;
    int intr_installed;
    struct fuse_fs* fs;            // top of the stack; null after the destroy request ran
    struct lock_queue_element* lockq;
    int pagesize;
    struct list_head partial_slabs;
    struct list_head full_slabs;
    pthread_t prune_thread;
    // Nodes are node_lru records; fixed when the handle is made, as the slabs' slot size is.
    int lru_nodes;
};

// The per-thread caller context.
struct fuse_context_i {
    struct fuse_context ctx;
    fuse_req_t req;
};

// ---- Caller context (fuse.cpp).

// Guards the module registry, the built-in registration and the count of live handles.
extern pthread_mutex_t fuse_context_lock;
// The calling thread's record, zeroed, with fuse set; allocated on first use (aborts when that fails).
struct fuse_context_i* fuse_create_context(struct fuse* f);
// Prepares the context for req and returns the handle.
struct fuse* req_fuse_prepare(fuse_req_t req);
static inline struct fuse* req_fuse(fuse_req_t req) {
    return (struct fuse*)fuse_req_userdata(req);
}
// Monotonic time (real time where the monotonic clock is refused).
void fuse_curr_time(struct timespec* now);
double fuse_diff_timespec(const struct timespec* t1, const struct timespec* t2);
// Installs the do-nothing handler of signum when its disposition is the default.
int fuse_init_intr_signal(int signum, int* installed);

// ---- Nodes (fuse_node.cpp). Functions marked "locked" expect f->lock held; the others take it.

static inline int lru_enabled(const struct fuse* f) {
    return f->lru_nodes && f->conf.remember > 0;
}
static inline struct node_lru* node_lru(struct node* node) {
    return (struct node_lru*)node;
}
int node_table_init(struct node_table* t);
void list_init_head(struct list_head* head);
struct node* alloc_node(struct fuse* f);
void free_node(struct fuse* f, struct node* node);
void inc_nlookup(struct node* node);
void hash_id(struct fuse* f, struct node* node);  // locked
// The node of nodeid; an unknown id logs and aborts. Locked.
struct node* get_node(struct fuse* f, fuse_ino_t nodeid);
struct node* get_node_nocheck(struct fuse* f, fuse_ino_t nodeid);  // locked
struct node* lookup_node(struct fuse* f, fuse_ino_t parent, const char* name);  // locked
void unref_node(struct fuse* f, struct node* node);  // locked
// The node of (parent, name), or of parent itself for a null name, created when absent, with one
// more lookup; null when out of memory.
struct node* find_node(struct fuse* f, fuse_ino_t parent, const char* name);
void forget_node(struct fuse* f, fuse_ino_t nodeid, uint64_t nlookup);
void remove_node(struct fuse* f, fuse_ino_t dir, const char* name);
int rename_node(struct fuse* f, fuse_ino_t olddir, const char* oldname, fuse_ino_t newdir, const char* newname,
                int hide);
int exchange_node(struct fuse* f, fuse_ino_t olddir, const char* oldname, fuse_ino_t newdir, const char* newname);
void* fuse_prune_nodes(void* fuse);

// ---- Paths and tree locks (fuse_path.cpp). Each returns 0 or a negated error number and, on
// success, a path the caller owns and gives back with the matching free_path call.

// Builds the path of (nodeid, name) without waiting; with need_lock read-locks the nodes on the
// way and, with wnodep, write-locks the named child when cached. -EAGAIN when a lock is taken.
// Locked.
int try_get_path(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path, struct node** wnodep,
                 bool need_lock);
void unlock_path(struct fuse* f, fuse_ino_t nodeid, struct node* wnode, struct node* end);  // locked
// Appends qe to the queue of waiters (initialising its condition) and takes it out again. Locked.
void queue_path(struct fuse* f, struct lock_queue_element* qe);
void dequeue_path(struct fuse* f, struct lock_queue_element* qe);
// Logs msg and the node a lock request is about, with debug on. Locked.
void debug_path(struct fuse* f, const char* msg, fuse_ino_t nodeid, const char* name, bool wr);
int get_path(struct fuse* f, fuse_ino_t nodeid, char** path);
// With nullpath_ok: no lock and a null path. Otherwise as get_path, except that a node no longer
// in the tree gives 0 and a null path.
int get_path_nullok(struct fuse* f, fuse_ino_t nodeid, char** path);
int get_path_name(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path);
int get_path_wrlock(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path, struct node** wnode);
int get_path2(struct fuse* f, fuse_ino_t nodeid1, const char* name1, fuse_ino_t nodeid2, const char* name2,
              char** path1, char** path2, struct node** wnode1, struct node** wnode2);
// Each does nothing for a null path.
void free_path(struct fuse* f, fuse_ino_t nodeid, char* path);
void free_path_wrlock(struct fuse* f, fuse_ino_t nodeid, struct node* wnode, char* path);
void free_path2(struct fuse* f, fuse_ino_t nodeid1, fuse_ino_t nodeid2, struct node* wnode1, struct node* wnode2,
                char* path1, char* path2);

// ---- Module registry (fuse_module.cpp).

struct fusemod_so;

struct fuse_module {
    char* name;
    fuse_module_factory_t factory;
    struct fuse_module* next;
    struct fusemod_so* so;  // null for a built-in module
    int ctr;                // current users
};

// Registers "subdir" and "iconv" where they are missing. Takes fuse_context_lock.
void fuse_register_builtin_modules(void);
// The module of that name with one more user, loaded when needed; null after logging.
struct fuse_module* fuse_get_module(const char* name);
void fuse_put_module(struct fuse_module* m);
// Unregisters every module without users. Takes fuse_context_lock.
void fuse_release_idle_modules(void);
void print_module_help(const char* name, fuse_module_factory_t factory);
// Loadable modules are searched for in this absolute directory only, which must belong to root
// and be writable by nobody else (as must the module file). For tests; the default comes from the
// build.
void fuse_set_module_directory(const char* directory);
const char* fuse_get_module_directory(void);

extern fuse_module_factory_t fuse_module_subdir_factory;
extern fuse_module_factory_t fuse_module_iconv_factory;

// ---- Request handlers (fuse_names.cpp, fuse_files.cpp): the library's low-level table.
extern const struct fuse_lowlevel_ops fuse_path_ops;

#ifdef __cplusplus
}
#endif
