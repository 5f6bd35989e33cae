// The registry of modules that can be pushed onto the file-system stack: the built-in "subdir" and
// "iconv", and modules loaded from shared objects "libfusemod_NAME.so" exporting
// "fuse_module_NAME_factory".
//
// A module name comes from the command line, so it must never choose what code is loaded: shared
// objects are opened only by absolute path from one directory fixed at build time, and only when
// that directory, every directory above it and the file itself belong to root and cannot be
// changed by anybody else. The loader's search path is never used.

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fuselib/lib/fuse_highlevel_i.h"

#ifndef FUSELIB_MODULE_DIR
#define FUSELIB_MODULE_DIR "/usr/local/lib/fuselib/modules"
#endif

struct fusemod_so {
    void* handle;
    int ctr;  // modules registered from it
};

namespace {

struct fuse_module* fuse_modules = NULL;  // newest first
std::string* module_directory = NULL;     // null: the build's directory

const char* module_dir() {
    return module_directory ? module_directory->c_str() : FUSELIB_MODULE_DIR;
}

// 0 when path cannot be replaced or changed by anyone but root: owned by root, and not writable
// by group or others (a directory above the module directory may instead be sticky, as /tmp is).
// Otherwise the errno of lstat, or EPERM.
int trusted_by_root(const char* path, bool is_directory, bool sticky_is_enough) {
    struct stat st;
    if (lstat(path, &st) == -1) return errno;
    if (is_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return EPERM;
    if (st.st_uid != 0) return EPERM;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return 0;
    return sticky_is_enough && (st.st_mode & S_ISVTX) ? 0 : EPERM;
}

// Returns 0 when file may be handed to the loader: the module directory and everything above it
// are root's, and file, when it exists, too. Otherwise -1 after logging.
int check_module_location(const char* file) {
    std::string path = module_dir();
    int err = path.size() > 1 && path[0] == '/' ? 0 : EPERM;
    if (!err) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        err = trusted_by_root(path.c_str(), true, false);
        while (!err && path.size() > 1) {
            size_t slash = path.rfind('/');
            path.resize(slash ? slash : 1);
            err = trusted_by_root(path.c_str(), true, true);
        }
    }
    if (!err) {
        err = trusted_by_root(file, false, false);
        // A missing file in a trusted directory is left to the loader to report.
        if (err == ENOENT) err = 0;
    }
    if (err == ENOENT) {
        fuse_log(FUSE_LOG_ERR, "fuse: dlopen(%s) failed: %s\n", file, strerror(err));
        return -1;
    }
    if (err) {
        fuse_log(FUSE_LOG_ERR, "fuse: module %s is not in a directory and file that only root can change\n", file);
        return -1;
    }
    return 0;
}

// A name becomes part of a file name: nothing that could leave the module directory.
bool module_name_is_plain(const char* name) {
    if (name[0] == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        fuse_log(FUSE_LOG_ERR, "fuse: invalid module name: %s\n", name);
        return false;
    }
    return true;
}

// Called with fuse_context_lock held.
int fuse_register_module(const char* name, fuse_module_factory_t factory, struct fusemod_so* so) {
    struct fuse_module* mod = (struct fuse_module*)calloc(1, sizeof(struct fuse_module));
    if (!mod) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module\n");
        return -1;
    }
    mod->name = strdup(name);
    if (!mod->name) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module name\n");
        free(mod);
        return -1;
    }
    mod->factory = factory;
    mod->ctr = 0;
    mod->so = so;
    if (mod->so) mod->so->ctr++;
    mod->next = fuse_modules;
    fuse_modules = mod;
    return 0;
}

void fuse_unregister_module(struct fuse_module* m) {
    for (struct fuse_module** mp = &fuse_modules; *mp; mp = &(*mp)->next) {
        if (*mp == m) {
            *mp = (*mp)->next;
            break;
        }
    }
    free(m->name);
    free(m);
}

struct fuse_module* fuse_find_module(const char* name) {
    for (struct fuse_module* m = fuse_modules; m; m = m->next) {
        if (strcmp(name, m->name) == 0) {
            m->ctr++;
            return m;
        }
    }
    return NULL;
}

struct builtin_module {
    const char* name;
    fuse_module_factory_t* factory;
};

const struct builtin_module kBuiltinModules[] = {
    {"subdir", &fuse_module_subdir_factory},
    {"iconv", &fuse_module_iconv_factory},
};

// Called with fuse_context_lock held.
void register_missing_builtins() {
    for (const struct builtin_module& b : kBuiltinModules) {
        bool present = false;
        for (struct fuse_module* m = fuse_modules; m && !present; m = m->next) present = strcmp(m->name, b.name) == 0;
        if (!present) fuse_register_module(b.name, *b.factory, NULL);
    }
}

// Called with fuse_context_lock held.
int fuse_load_so_module(const char* module) {
    if (!module_name_is_plain(module)) return -1;
    int ret = -1;
    size_t size = strlen(module_dir()) + strlen(module) + 64;
    char* tmp = (char*)malloc(size);
    if (!tmp) {
        fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
        return -1;
    }
    snprintf(tmp, size, "%s/libfusemod_%s.so", module_dir(), module);

    struct fusemod_so* so = (struct fusemod_so*)calloc(1, sizeof(struct fusemod_so));
    if (!so) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module so\n");
        goto out;
    }
    if (check_module_location(tmp) == -1) goto out_free_so;
    so->handle = dlopen(tmp, RTLD_NOW);
    if (so->handle == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: dlopen(%s) failed: %s\n", tmp, dlerror());
        goto out_free_so;
    }

    {
        snprintf(tmp, size, "fuse_module_%s_factory", module);
        // The symbol is the variable that holds the factory, as for the built-in modules.
        fuse_module_factory_t* factory = (fuse_module_factory_t*)dlsym(so->handle, tmp);
        if (factory == NULL || *factory == NULL) {
            const char* error = dlerror();
            fuse_log(FUSE_LOG_ERR, "fuse: symbol <%s> not found in module: %s\n", tmp, error ? error : "null factory");
            goto out_dlclose;
        }
        ret = fuse_register_module(module, *factory, so);
        if (ret) goto out_dlclose;
    }

out:
    free(tmp);
    return ret;

out_dlclose:
    dlclose(so->handle);
out_free_so:
    free(so);
    goto out;
}

}  // namespace

extern "C" void fuse_set_module_directory(const char* directory) {
    pthread_mutex_lock(&fuse_context_lock);
    delete module_directory;
    module_directory = directory ? new std::string(directory) : NULL;
    pthread_mutex_unlock(&fuse_context_lock);
}

extern "C" const char* fuse_get_module_directory(void) {
    return module_dir();
}

extern "C" void fuse_register_builtin_modules(void) {
    pthread_mutex_lock(&fuse_context_lock);
    register_missing_builtins();
    pthread_mutex_unlock(&fuse_context_lock);
}

extern "C" struct fuse_module* fuse_get_module(const char* name) {
    pthread_mutex_lock(&fuse_context_lock);
    struct fuse_module* m = fuse_find_module(name);
    if (!m) {
        register_missing_builtins();
        m = fuse_find_module(name);
    }
    if (!m && fuse_load_so_module(name) == 0) m = fuse_find_module(name);
    pthread_mutex_unlock(&fuse_context_lock);
    return m;
}

extern "C" void fuse_put_module(struct fuse_module* m) {
    pthread_mutex_lock(&fuse_context_lock);
    if (m->ctr > 0) m->ctr--;
    if (!m->ctr && m->so) {
        struct fusemod_so* so = m->so;
        so->ctr--;
        if (!so->ctr) {
            for (struct fuse_module** mp = &fuse_modules; *mp;) {
                if ((*mp)->so == so) {
                    fuse_unregister_module(*mp);
                } else {
                    mp = &(*mp)->next;
                }
            }
            dlclose(so->handle);
            free(so);
        }
    } else if (!m->ctr) {
        fuse_unregister_module(m);
    }
    pthread_mutex_unlock(&fuse_context_lock);
}

extern "C" void fuse_release_idle_modules(void) {
    pthread_mutex_lock(&fuse_context_lock);
    for (struct fuse_module** mp = &fuse_modules; *mp;) {
        if ((*mp)->ctr == 0 && (*mp)->so == NULL) {
            fuse_unregister_module(*mp);
        } else {
            mp = &(*mp)->next;
        }
    }
    pthread_mutex_unlock(&fuse_context_lock);
}

extern "C" void print_module_help(const char* name, fuse_module_factory_t factory) {
    struct fuse_args a = FUSE_ARGS_INIT(0, NULL);
    if (fuse_opt_add_arg(&a, "") == -1 || fuse_opt_add_arg(&a, "-h") == -1) {
        fuse_opt_free_args(&a);
        return;
    }
    printf("\nOptions for %s module:\n", name);
    factory(&a, NULL);
    fuse_opt_free_args(&a);
}
