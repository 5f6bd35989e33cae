#include "fuselib/include/fuse_opt.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/include/fuse_log.h"

namespace {

struct fuse_opt_context {
    void* data;
    const struct fuse_opt* opt;
    fuse_opt_proc_t proc;
    int argctr;
    int argc;
    char** argv;
    struct fuse_args outargs;
    char* opts;      // options retained from groups, escaped, put back as one "-o" group
    int nonopt;      // index in outargs just behind a copied "--"; 0 before one was seen
};

int alloc_failed() {
    fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
    return -1;
}

int add_arg(struct fuse_opt_context* ctx, const char* arg) {
    if (fuse_opt_add_arg(&ctx->outargs, arg) == -1) return -1;
    return 0;
}

int add_opt_common(char** opts, const char* opt, int escape) {
    size_t oldlen = *opts ? strlen(*opts) : 0;
    char* d = (char*)realloc(*opts, oldlen + 1 + strlen(opt) * 2 + 1);
    if (!d) return alloc_failed();
    *opts = d;
    if (oldlen) {
        d += oldlen;
        *d++ = ',';
    }
    for (; *opt; opt++) {
        if (escape && (*opt == ',' || *opt == '\\')) *d++ = '\\';
        *d++ = *opt;
    }
    *d = '\0';
    return 0;
}

// Returns 1 when arg matches templ; *separator is the position of the template's separator ("="
// or blank followed by the end or a conversion), 0 for an exact match.
int match_template(const char* templ, const char* arg, unsigned* separator) {
    size_t arglen = strlen(arg);
    const char* sep = strchr(templ, '=');
    if (!sep) sep = strchr(templ, ' ');
    if (sep && (!sep[1] || sep[1] == '%')) {
        size_t prefix = sep - templ;
        if (sep[0] == '=') prefix++;
        if (arglen >= prefix && strncmp(arg, templ, prefix) == 0) {
            *separator = sep - templ;
            return 1;
        }
    }
    if (strcmp(templ, arg) == 0) {
        *separator = 0;
        return 1;
    }
    return 0;
}

const struct fuse_opt* find_opt(const struct fuse_opt* opt, const char* arg, unsigned* separator) {
    for (; opt && opt->templ; opt++) {
        if (match_template(opt->templ, arg, separator)) return opt;
    }
    return NULL;
}

int next_arg(struct fuse_opt_context* ctx, const char* opt) {
    if (ctx->argctr + 1 >= ctx->argc) {
        fuse_log(FUSE_LOG_ERR, "fuse: missing argument after `%s'\n", opt);
        return -1;
    }
    ctx->argctr++;
    return 0;
}

int call_proc(struct fuse_opt_context* ctx, const char* arg, int key, int iso) {
    if (key == FUSE_OPT_KEY_DISCARD) return 0;
    if (key != FUSE_OPT_KEY_KEEP && ctx->proc) {
        int res = ctx->proc(ctx->data, arg, key, &ctx->outargs);
        if (res == -1 || !res) return res;
    }
    if (iso) return add_opt_common(&ctx->opts, arg, 1);
    return add_arg(ctx, arg);
}

int process_opt_param(void* var, const char* format, const char* param, const char* arg) {
    assert(format[0] == '%');
    if (format[1] == 's') {
        char** s = (char**)var;
        char* copy = strdup(param);
        if (!copy) return alloc_failed();
        free(*s);
        *s = copy;
    } else if (sscanf(param, format, var) != 1) {
        fuse_log(FUSE_LOG_ERR, "fuse: invalid parameter in option `%s'\n", arg);
        return -1;
    }
    return 0;
}

int process_opt(struct fuse_opt_context* ctx, const struct fuse_opt* opt, unsigned sep, const char* arg, int iso) {
    if (opt->offset == -1U) return call_proc(ctx, arg, opt->value, iso);
    void* var = (char*)ctx->data + opt->offset;
    if (sep && opt->templ[sep + 1]) {
        const char* param = arg + sep;
        if (opt->templ[sep] == '=') param++;
        return process_opt_param(var, opt->templ + sep + 1, param, arg);
    }
    *(int*)var = opt->value;
    return 0;
}

// The template "-x %s" given as "-x" alone takes the next argument as its parameter.
int process_opt_sep_arg(struct fuse_opt_context* ctx, const struct fuse_opt* opt, unsigned sep, const char* arg,
                        int iso) {
    if (next_arg(ctx, arg) == -1) return -1;
    const char* param = ctx->argv[ctx->argctr];
    char* joined = (char*)malloc(sep + strlen(param) + 1);
    if (!joined) return alloc_failed();
    memcpy(joined, arg, sep);
    strcpy(joined + sep, param);
    int res = process_opt(ctx, opt, sep, joined, iso);
    free(joined);
    return res;
}

int process_gopt(struct fuse_opt_context* ctx, const char* arg, int iso) {
    unsigned sep;
    const struct fuse_opt* opt = find_opt(ctx->opt, arg, &sep);
    if (!opt) return call_proc(ctx, arg, FUSE_OPT_KEY_OPT, iso);
    for (; opt; opt = find_opt(opt + 1, arg, &sep)) {
        int res;
        if (sep && opt->templ[sep] == ' ' && !arg[sep]) {
            res = process_opt_sep_arg(ctx, opt, sep, arg, iso);
        } else {
            res = process_opt(ctx, opt, sep, arg, iso);
        }
        if (res == -1) return -1;
    }
    return 0;
}

// Splits a group at unescaped commas, unescaping in place ("\NNN" octal, "\c" the character c).
int process_real_option_group(struct fuse_opt_context* ctx, char* opts) {
    char* s = opts;
    char* d = s;
    int end = 0;
    while (!end) {
        if (*s == '\0') end = 1;
        if (*s == ',' || end) {
            *d = '\0';
            if (process_gopt(ctx, opts, 1) == -1) return -1;
            d = opts;
        } else if (s[0] == '\\' && s[1] != '\0') {
            s++;
            if (s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7') {
                *d++ = (char)((s[0] - '0') * 0100 + (s[1] - '0') * 0010 + (s[2] - '0'));
                s += 2;
            } else {
                *d++ = *s;
            }
        } else {
            *d++ = *s;
        }
        s++;
    }
    return 0;
}

int process_option_group(struct fuse_opt_context* ctx, const char* opts) {
    char* copy = strdup(opts);
    if (!copy) return alloc_failed();
    int res = process_real_option_group(ctx, copy);
    free(copy);
    return res;
}

int process_one(struct fuse_opt_context* ctx, const char* arg) {
    if (ctx->nonopt || arg[0] != '-') return call_proc(ctx, arg, FUSE_OPT_KEY_NONOPT, 0);
    if (arg[1] == 'o') {
        if (arg[2]) return process_option_group(ctx, arg + 2);
        if (next_arg(ctx, arg) == -1) return -1;
        return process_option_group(ctx, ctx->argv[ctx->argctr]);
    }
    if (arg[1] == '-' && !arg[2]) {
        if (add_arg(ctx, arg) == -1) return -1;
        ctx->nonopt = ctx->outargs.argc;
        return 0;
    }
    return process_gopt(ctx, arg, 0);
}

int opt_parse(struct fuse_opt_context* ctx) {
    if (ctx->argc) {
        if (add_arg(ctx, ctx->argv[0]) == -1) return -1;
    }
    for (ctx->argctr = 1; ctx->argctr < ctx->argc; ctx->argctr++) {
        if (process_one(ctx, ctx->argv[ctx->argctr]) == -1) return -1;
    }
    if (ctx->opts) {
        if (fuse_opt_insert_arg(&ctx->outargs, 1, "-o") == -1 || fuse_opt_insert_arg(&ctx->outargs, 2, ctx->opts) == -1)
            return -1;
        if (ctx->nonopt) ctx->nonopt += 2;
    }
    // A "--" that nothing followed is dropped.
    if (ctx->nonopt && ctx->nonopt == ctx->outargs.argc) {
        free(ctx->outargs.argv[ctx->outargs.argc - 1]);
        ctx->outargs.argv[--ctx->outargs.argc] = NULL;
    }
    return 0;
}

}  // namespace

extern "C" int fuse_opt_add_arg(struct fuse_args* args, const char* arg) {
    assert(!args->argv || args->allocated);
    char* newarg = strdup(arg);
    if (!newarg) return alloc_failed();
    char** newargv = (char**)realloc(args->argv, (args->argc + 2) * sizeof(char*));
    if (!newargv) {
        free(newarg);
        return alloc_failed();
    }
    args->argv = newargv;
    args->allocated = 1;
    args->argv[args->argc++] = newarg;
    args->argv[args->argc] = NULL;
    return 0;
}

extern "C" int fuse_opt_insert_arg(struct fuse_args* args, int pos, const char* arg) {
    assert(pos <= args->argc);
    if (fuse_opt_add_arg(args, arg) == -1) return -1;
    if (pos != args->argc - 1) {
        char* newarg = args->argv[args->argc - 1];
        memmove(&args->argv[pos + 1], &args->argv[pos], sizeof(char*) * (args->argc - pos - 1));
        args->argv[pos] = newarg;
    }
    return 0;
}

extern "C" void fuse_opt_free_args(struct fuse_args* args) {
    if (!args) return;
    if (args->argv && args->allocated) {
        for (int i = 0; i < args->argc; i++) free(args->argv[i]);
        free(args->argv);
    }
    args->argc = 0;
    args->argv = NULL;
    args->allocated = 0;
}

extern "C" int fuse_opt_add_opt(char** opts, const char* opt) {
    return add_opt_common(opts, opt, 0);
}

extern "C" int fuse_opt_add_opt_escaped(char** opts, const char* opt) {
    return add_opt_common(opts, opt, 1);
}

extern "C" int fuse_opt_match(const struct fuse_opt opts[], const char* opt) {
    unsigned sep;
    return find_opt(opts, opt, &sep) != NULL;
}

extern "C" int fuse_opt_parse(struct fuse_args* args, void* data, const struct fuse_opt opts[],
                              fuse_opt_proc_t proc) {
    if (!args || !args->argv || !args->argc) return 0;

    struct fuse_opt_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.data = data;
    ctx.opt = opts;
    ctx.proc = proc;
    ctx.argc = args->argc;
    ctx.argv = args->argv;

    int res = opt_parse(&ctx);
    if (res != -1) {
        struct fuse_args old = *args;
        *args = ctx.outargs;
        ctx.outargs = old;
    }
    free(ctx.opts);
    fuse_opt_free_args(&ctx.outargs);
    return res;
}
