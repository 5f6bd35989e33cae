// The node table of the high-level library: node ids and generations, the two linearly hashed
// tables (by id, and by parent and name), node storage in page slabs, lookup counts, tree updates
// after removes and renames, and the forgetting of remembered nodes.

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuselib/lib/fuse_highlevel_i.h"

namespace {

struct node_slab {
    struct list_head list;  // in partial_slabs or full_slabs
    void* freelist;         // free slots, linked through their first word
    int used;
};

void list_add(struct list_head* item, struct list_head* prev, struct list_head* next) {
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}

void list_add_head(struct list_head* item, struct list_head* head) {
    list_add(item, head, head->next);
}

void list_add_tail(struct list_head* item, struct list_head* head) {
    list_add(item, head->prev, head);
}

// Leaves the item linked to itself, so that deleting it again does nothing.
void list_del(struct list_head* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item;
    item->prev = item;
}

bool list_empty(const struct list_head* head) {
    return head->next == head;
}

size_t node_size(const struct fuse* f) {
    return f->lru_nodes ? sizeof(struct node_lru) : sizeof(struct node);
}

struct node_slab* list_to_slab(struct list_head* head) {
    return (struct node_slab*)head;
}

struct node_slab* node_to_slab(const struct fuse* f, struct node* node) {
    return (struct node_slab*)((uintptr_t)node & ~((uintptr_t)f->pagesize - 1));
}

int alloc_slab(struct fuse* f) {
    void* mem = mmap(NULL, f->pagesize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return -1;
    struct node_slab* slab = (struct node_slab*)mem;
    slab->freelist = NULL;
    slab->used = 0;
    size_t size = node_size(f);
    size_t count = (f->pagesize - sizeof(struct node_slab)) / size;
    // Slots are packed against the end of the page, behind the slab head.
    char* start = (char*)mem + f->pagesize - count * size;
    for (size_t i = 0; i < count; i++) {
        void* slot = start + i * size;
        *(void**)slot = slab->freelist;
        slab->freelist = slot;
    }
    list_add_tail(&slab->list, &f->partial_slabs);
    return 0;
}

// ---- Hashing.

size_t id_hash_value(const struct node_table* t, fuse_ino_t id) {
    uint64_t hash = (uint64_t)(uint32_t)id * 2654435761ULL;
    return hash % t->size;
}

size_t name_hash_value(const struct node_table* t, fuse_ino_t parent, const char* name) {
    uint64_t hash = parent;
    for (; *name; name++) hash = hash * 31 + (unsigned char)*name;
    return hash % t->size;
}

size_t bucket_of(const struct node_table* t, size_t hash) {
    size_t oldhash = hash % (t->size / 2);
    return oldhash >= t->split ? oldhash : hash;
}

size_t id_hash(const struct fuse* f, fuse_ino_t id) {
    return bucket_of(&f->id_table, id_hash_value(&f->id_table, id));
}

size_t name_hash(const struct fuse* f, fuse_ino_t parent, const char* name) {
    return bucket_of(&f->name_table, name_hash_value(&f->name_table, parent, name));
}

void node_table_resize(struct node_table* t) {
    size_t newsize = t->size * 2;
    struct node** newarray = (struct node**)realloc(t->array, sizeof(struct node*) * newsize);
    // The table keeps its size; split stays at size/2, so later splits are skipped.
    if (newarray == NULL) return;
    t->array = newarray;
    memset(t->array + t->size, 0, t->size * sizeof(struct node*));
    t->size = newsize;
    t->split = 0;
}

void node_table_reduce(struct node_table* t) {
    size_t newsize = t->size / 2;
    if (newsize < NODE_TABLE_MIN_SIZE) return;
    struct node** newarray = (struct node**)realloc(t->array, sizeof(struct node*) * newsize);
    if (newarray != NULL) t->array = newarray;
    t->size = newsize;
    t->split = t->size / 2;
}

// One linear-hashing step of either table, told apart by the link offset and the hash function.
template <struct node* node::*Next, typename Hash>
void rehash(struct node_table* t, Hash hash_of) {
    if (t->split == t->size / 2) return;
    size_t hashval = t->split;
    t->split++;
    for (struct node** nodep = &t->array[hashval]; *nodep != NULL;) {
        struct node* node = *nodep;
        size_t newhash = hash_of(node);
        if (newhash != hashval) {
            *nodep = node->*Next;
            node->*Next = t->array[newhash];
            t->array[newhash] = node;
        } else {
            nodep = &(node->*Next);
        }
    }
    if (t->split == t->size / 2) node_table_resize(t);
}

template <struct node* node::*Next>
void remerge(struct node_table* t) {
    if (t->split == 0) node_table_reduce(t);
    for (int iter = 8; t->split > 0 && iter; iter--) {
        t->split--;
        struct node** upper = &t->array[t->split + t->size / 2];
        if (*upper) {
            struct node** nodep = &t->array[t->split];
            while (*nodep) nodep = &((*nodep)->*Next);
            *nodep = *upper;
            *upper = NULL;
            break;
        }
    }
}

void rehash_id(struct fuse* f) {
    rehash<&node::id_next>(&f->id_table, [f](struct node* n) { return id_hash(f, n->nodeid); });
}

void rehash_name(struct fuse* f) {
    rehash<&node::name_next>(&f->name_table,
                             [f](struct node* n) { return name_hash(f, n->parent->nodeid, n->name); });
}

void unhash_id(struct fuse* f, struct node* node) {
    struct node_table* t = &f->id_table;
    for (struct node** nodep = &t->array[id_hash(f, node->nodeid)]; *nodep; nodep = &(*nodep)->id_next) {
        if (*nodep == node) {
            *nodep = node->id_next;
            node->id_next = NULL;
            t->use--;
            if (t->use < t->size / 4) remerge<&node::id_next>(t);
            return;
        }
    }
}

int hash_name(struct fuse* f, struct node* node, fuse_ino_t parentid, const char* name) {
    struct node* parent = get_node(f, parentid);
    if (strlen(name) < sizeof(node->inline_name)) {
        strcpy(node->inline_name, name);
        node->name = node->inline_name;
    } else {
        node->name = strdup(name);
        if (node->name == NULL) return -1;
    }
    size_t hash = name_hash(f, parentid, name);
    parent->refctr++;
    node->parent = parent;
    node->name_next = f->name_table.array[hash];
    f->name_table.array[hash] = node;
    f->name_table.use++;
    if (f->name_table.use >= f->name_table.size / 2) rehash_name(f);
    return 0;
}

void free_node_name(struct node* node) {
    if (node->name != node->inline_name) free(node->name);
    node->name = NULL;
}

void delete_node(struct fuse* f, struct node* node);

void unhash_name(struct fuse* f, struct node* node) {
    if (node->name == NULL) return;
    struct node_table* t = &f->name_table;
    size_t hash = name_hash(f, node->parent->nodeid, node->name);
    for (struct node** nodep = &t->array[hash]; *nodep; nodep = &(*nodep)->name_next) {
        if (*nodep == node) {
            struct node* parent = node->parent;
            *nodep = node->name_next;
            node->name_next = NULL;
            free_node_name(node);
            node->parent = NULL;
            t->use--;
            if (t->use < t->size / 4) remerge<&node::name_next>(t);
            // Last, as it may delete the parent, which touches the table again.
            unref_node(f, parent);
            return;
        }
    }
    fuse_log(FUSE_LOG_ERR, "fuse internal error: unable to unhash node: %llu\n", (unsigned long long)node->nodeid);
    abort();
}

void remove_node_lru(struct node* node) {
    list_del(&node_lru(node)->lru);
}

void set_forget_time(struct fuse* f, struct node* node) {
    struct node_lru* lnode = node_lru(node);
    list_del(&lnode->lru);
    list_add_tail(&lnode->lru, &f->lru_table);
    fuse_curr_time(&lnode->forget_time);
}

void delete_node(struct fuse* f, struct node* node) {
    if (f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "DELETE: %llu\n", (unsigned long long)node->nodeid);
    assert(node->treelock == 0);
    unhash_name(f, node);
    if (f->lru_nodes) remove_node_lru(node);
    unhash_id(f, node);
    free_node(f, node);
}

fuse_ino_t next_id(struct fuse* f) {
    do {
        f->ctr = (f->ctr + 1) & 0xffffffff;
        if (!f->ctr) f->generation++;
    } while (f->ctr == 0 || f->ctr == FUSE_UNKNOWN_INO || get_node_nocheck(f, f->ctr) != NULL);
    return f->ctr;
}

// Takes a removed name out of the tree; the node stays in the id table until the kernel forgets it.
void unlink_node(struct fuse* f, struct node* node) {
    if (f->conf.remember && node->nlookup > 1) node->nlookup--;
    unhash_name(f, node);
}

}  // namespace

extern "C" void list_init_head(struct list_head* head) {
    head->next = head;
    head->prev = head;
}

extern "C" int node_table_init(struct node_table* t) {
    t->size = NODE_TABLE_MIN_SIZE;
    t->array = (struct node**)calloc(1, sizeof(struct node*) * t->size);
    if (t->array == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
        return -1;
    }
    t->use = 0;
    t->split = 0;
    return 0;
}

extern "C" struct node* alloc_node(struct fuse* f) {
    if (list_empty(&f->partial_slabs) && alloc_slab(f) == -1) return NULL;
    struct node_slab* slab = list_to_slab(f->partial_slabs.next);
    slab->used++;
    void* slot = slab->freelist;
    slab->freelist = *(void**)slot;
    if (slab->freelist == NULL) {
        list_del(&slab->list);
        list_add_tail(&slab->list, &f->full_slabs);
    }
    memset(slot, 0, node_size(f));
    struct node* node = (struct node*)slot;
    if (f->lru_nodes) list_init_head(&node_lru(node)->lru);
    return node;
}

extern "C" void free_node(struct fuse* f, struct node* node) {
    free_node_name(node);
    for (struct lock* l = node->locks; l;) {
        struct lock* next = l->next;
        free(l);
        l = next;
    }
    struct node_slab* slab = node_to_slab(f, node);
    bool was_full = slab->freelist == NULL;
    *(void**)node = slab->freelist;
    slab->freelist = node;
    slab->used--;
    if (was_full) {
        list_del(&slab->list);
        list_add_head(&slab->list, &f->partial_slabs);
    }
    if (slab->used == 0) {
        list_del(&slab->list);
        if (munmap(slab, f->pagesize) == -1) fuse_log(FUSE_LOG_WARNING, "fuse warning: munmap(%p) failed\n", slab);
    }
}

extern "C" void inc_nlookup(struct node* node) {
    if (!node->nlookup) node->refctr++;
    node->nlookup++;
}

extern "C" void hash_id(struct fuse* f, struct node* node) {
    size_t hash = id_hash(f, node->nodeid);
    node->id_next = f->id_table.array[hash];
    f->id_table.array[hash] = node;
    f->id_table.use++;
    if (f->id_table.use >= f->id_table.size / 2) rehash_id(f);
}

extern "C" struct node* get_node_nocheck(struct fuse* f, fuse_ino_t nodeid) {
    for (struct node* node = f->id_table.array[id_hash(f, nodeid)]; node != NULL; node = node->id_next) {
        if (node->nodeid == nodeid) return node;
    }
    return NULL;
}

extern "C" struct node* get_node(struct fuse* f, fuse_ino_t nodeid) {
    struct node* node = get_node_nocheck(f, nodeid);
    if (!node) {
        fuse_log(FUSE_LOG_ERR, "fuse internal error: node %llu not found\n", (unsigned long long)nodeid);
        abort();
    }
    return node;
}

extern "C" struct node* lookup_node(struct fuse* f, fuse_ino_t parent, const char* name) {
    size_t hash = name_hash(f, parent, name);
    for (struct node* node = f->name_table.array[hash]; node != NULL; node = node->name_next) {
        if (node->parent->nodeid == parent && strcmp(node->name, name) == 0) return node;
    }
    return NULL;
}

extern "C" void unref_node(struct fuse* f, struct node* node) {
    assert(node->refctr > 0);
    node->refctr--;
    if (!node->refctr) delete_node(f, node);
}

extern "C" struct node* find_node(struct fuse* f, fuse_ino_t parent, const char* name) {
    pthread_mutex_lock(&f->lock);
    struct node* node = name ? lookup_node(f, parent, name) : get_node(f, parent);
    if (node == NULL) {
        node = alloc_node(f);
        if (node == NULL) goto out;
        node->nodeid = next_id(f);
        node->generation = f->generation;
        if (f->conf.remember) inc_nlookup(node);
        if (hash_name(f, node, parent, name) == -1) {
            free_node(f, node);
            node = NULL;
            goto out;
        }
        hash_id(f, node);
    } else if (lru_enabled(f) && node->nlookup == 1) {
        remove_node_lru(node);
    }
    inc_nlookup(node);
out:
    pthread_mutex_unlock(&f->lock);
    return node;
}

extern "C" void forget_node(struct fuse* f, fuse_ino_t nodeid, uint64_t nlookup) {
    if (nodeid == FUSE_ROOT_ID) return;
    pthread_mutex_lock(&f->lock);
    struct node* node = get_node(f, nodeid);

    // A node must not die while a path lock passes through it: wait for the lock to go.
    while (node->nlookup == nlookup && node->treelock) {
        struct lock_queue_element qe;
        memset(&qe, 0, sizeof(qe));
        qe.nodeid1 = nodeid;
        debug_path(f, "QUEUE PATH (forget)", nodeid, NULL, false);
        queue_path(f, &qe);
        do {
            pthread_cond_wait(&qe.cond, &f->lock);
        } while (node->nlookup == nlookup && node->treelock);
        dequeue_path(f, &qe);
        debug_path(f, "DEQUEUE_PATH (forget)", nodeid, NULL, false);
    }

    // A kernel never forgets more than it looked up; should it, the node goes rather than wrap.
    if (nlookup > node->nlookup) nlookup = node->nlookup;
    node->nlookup -= nlookup;
    if (!node->nlookup) {
        unref_node(f, node);
    } else if (lru_enabled(f) && node->nlookup == 1) {
        set_forget_time(f, node);
    }
    pthread_mutex_unlock(&f->lock);
}

extern "C" void remove_node(struct fuse* f, fuse_ino_t dir, const char* name) {
    pthread_mutex_lock(&f->lock);
    struct node* node = lookup_node(f, dir, name);
    if (node != NULL) unlink_node(f, node);
    pthread_mutex_unlock(&f->lock);
}

extern "C" int rename_node(struct fuse* f, fuse_ino_t olddir, const char* oldname, fuse_ino_t newdir,
                           const char* newname, int hide) {
    int err = 0;
    pthread_mutex_lock(&f->lock);
    struct node* node = lookup_node(f, olddir, oldname);
    struct node* newnode = lookup_node(f, newdir, newname);
    if (node == NULL) goto out;
    if (newnode != NULL) {
        if (hide) {
            fuse_log(FUSE_LOG_ERR, "fuse: hidden file got created during hiding\n");
            err = -EBUSY;
            goto out;
        }
        unlink_node(f, newnode);
    }
    unhash_name(f, node);
    if (hash_name(f, node, newdir, newname) == -1) {
        err = -ENOMEM;
        goto out;
    }
    if (hide) node->is_hidden = 1;
out:
    pthread_mutex_unlock(&f->lock);
    return err;
}

extern "C" int exchange_node(struct fuse* f, fuse_ino_t olddir, const char* oldname, fuse_ino_t newdir,
                             const char* newname) {
    int err = 0;
    pthread_mutex_lock(&f->lock);
    struct node* oldnode = lookup_node(f, olddir, oldname);
    struct node* newnode = lookup_node(f, newdir, newname);
    if (oldnode) unhash_name(f, oldnode);
    if (newnode) unhash_name(f, newnode);
    if (oldnode && hash_name(f, oldnode, newdir, newname) == -1) {
        err = -ENOMEM;
    } else if (newnode && hash_name(f, newnode, olddir, oldname) == -1) {
        err = -ENOMEM;
    }
    pthread_mutex_unlock(&f->lock);
    return err;
}

extern "C" int fuse_clean_cache(struct fuse* f) {
    pthread_mutex_lock(&f->lock);
    struct timespec now;
    fuse_curr_time(&now);
    for (struct list_head* curr = f->lru_table.next; curr != &f->lru_table;) {
        struct list_head* next = curr->next;
        struct node_lru* lnode = (struct node_lru*)((char*)curr - offsetof(struct node_lru, lru));
        struct node* node = &lnode->node;
        if (fuse_diff_timespec(&now, &lnode->forget_time) <= f->conf.remember) break;
        assert(node->nlookup == 1);
        // A directory with cached children stays until they are gone.
        if (node->refctr <= 1) {
            node->nlookup = 0;
            unhash_name(f, node);
            unref_node(f, node);
        }
        curr = next;
    }
    pthread_mutex_unlock(&f->lock);

    int sleep_time = f->conf.remember / 10;
    if (sleep_time > 60 * 60) sleep_time = 60 * 60;
    if (sleep_time < 60) sleep_time = 60;
    return sleep_time;
}

extern "C" void* fuse_prune_nodes(void* fuse) {
    struct fuse* f = (struct fuse*)fuse;
    for (;;) {
        // A pass is never cut off halfway: the thread is cancelled only in its sleep.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
        int sleep_time = fuse_clean_cache(f);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        sleep(sleep_time);
    }
    return NULL;
}
