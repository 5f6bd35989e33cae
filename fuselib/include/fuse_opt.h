// Option parser shared by every layer of the FUSE library and by file systems' own start-up.
//
// A caller describes the options it knows in a table of templates; fuse_opt_parse() walks an
// argument vector, stores values into the caller's record, hands what it cannot place to the
// caller's handler and rebuilds the vector from what is left, so that the next layer sees only the
// options not yet consumed. Options come as separate arguments ("-d") or inside option groups
// ("-o" and a comma-separated list, with backslash escapes). Not thread-safe; usable from C.

#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One template. Forms of templ:
//   "name"          matches exactly that text;
//   "name="         matches any text beginning with it (the rest is the parameter);
//   "name=%conv"    the same, and converts the parameter into the field ("%s" stores a copy that
//                   the record owns; any other scanf conversion must convert exactly one value);
//   "-x %conv"      matches "-xPARAM" and also "-x" followed by PARAM as the next argument.
// offset is where in the caller's record the value goes, or -1U when there is no field and the
// handler is called with value as key. Without a conversion, value is stored into an int field.
// A table ends with FUSE_OPT_END. One text may match several entries; each is processed in order.
struct fuse_opt {
    const char* templ;
    unsigned long offset;
    int value;
};

// A template that calls the handler with key instead of storing into a field.
#define FUSE_OPT_KEY(templ, key) { templ, -1U, key }
#define FUSE_OPT_END { NULL, 0, 0 }

// Keys with a meaning of their own; other keys belong to the caller.
#define FUSE_OPT_KEY_OPT -1      // an option that matches no template
#define FUSE_OPT_KEY_NONOPT -2   // an argument that is not an option
#define FUSE_OPT_KEY_KEEP -3     // retain the argument without asking the handler
#define FUSE_OPT_KEY_DISCARD -4  // drop the argument without asking the handler

// An argument vector. When allocated is set, the array and its strings belong to this record and
// fuse_opt_free_args() frees them; vectors built by this parser are always allocated.
struct fuse_args {
    int argc;
    char** argv;
    int allocated;
};

#define FUSE_ARGS_INIT(argc, argv) { argc, argv, 0 }

// Called for every argument the table does not store: data is the caller's record, arg the
// argument or option text, key its key, outargs the vector being built. Returns -1 to fail the
// parse, 0 to drop the text, anything else to retain it.
typedef int (*fuse_opt_proc_t)(void* data, const char* arg, int key, struct fuse_args* outargs);

// Parses args against opts (may be null) into data, calling proc (may be null: everything the
// table does not take is retained). Returns 0 and replaces args with the rebuilt, allocated vector
// (freeing the old one only if it was allocated), or -1 after logging, leaving args unchanged
// (values already stored into data stay stored). Null args, a null argv or argc 0 return 0 at once.
int fuse_opt_parse(struct fuse_args* args, void* data, const struct fuse_opt opts[], fuse_opt_proc_t proc);

// Appends a copy of arg. args must be empty or allocated. Returns 0, or -1 when out of memory.
int fuse_opt_add_arg(struct fuse_args* args, const char* arg);

// Inserts a copy of arg at pos (at most argc). Returns 0, or -1 when out of memory.
int fuse_opt_insert_arg(struct fuse_args* args, int pos, const char* arg);

// Frees the strings and the array when allocated, then empties args. A null args is ignored.
void fuse_opt_free_args(struct fuse_args* args);

// Appends opt to the comma-separated option string *opts (a null *opts starts a new one; a comma
// is written only when the string is not empty). The escaped form puts a backslash before every
// "," and "\" of opt. Return 0, or -1 when out of memory.
int fuse_opt_add_opt(char** opts, const char* opt);
int fuse_opt_add_opt_escaped(char** opts, const char* opt);

// Returns 1 when some template of opts (may be null) matches opt, else 0.
int fuse_opt_match(const struct fuse_opt opts[], const char* opt);

#ifdef __cplusplus
}
#endif
