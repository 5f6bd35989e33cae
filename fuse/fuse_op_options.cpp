// FuseOp: the mount command line, the FUSE options the client adds, the help and version texts
// and the front end's flags.

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/version.h"
#include "fuse/fuse_op.h"

DEFINE_int32(tovrafs_fuse_concurrency, 64,
             "FUSE concurrency option to adjust max_idle_thread, max_background, congestion_threshold "
             "automatically");
DEFINE_int32(tovrafs_fuse_entry_timeout_s, 3, "FUSE entry cache timeout, in seconds");
DEFINE_int32(tovrafs_fuse_negative_timeout_s, 0, "FUSE entry cache negitive timeout, in seconds");
DEFINE_int32(tovrafs_fuse_attr_timeout_s, 3, "FUSE attr cache timeout, in seconds");
DEFINE_bool(tovrafs_fuse_cto, false,
            "Enable open-to-close concurrency or not. For FUSE, the |kernel_cache| option is set in the "
            "case of cto disabled, otherwise, the |auto_cache| option is set.");
DEFINE_int32(tovrafs_fuse_readahead_kb, 0,
             "FUSE readahead size in kb. In the case of 0, it will be adjust to tovrafs_client_block_size. "
             "In the case of negative value, the configuration will not be changed.");
DEFINE_string(tovrafs_fuse_extra_options, "default_permissions", "Extra options passed to fuse");
DEFINE_bool(tovrafs_fuse_enable_writeback, false,
            "Enable writeback or not, which can combine small write reqs to fuse.");
DEFINE_bool(tovrafs_fuse_enable_readdirplus, true, "Enable readdirplus or not.");
DEFINE_int32(tovrafs_fuse_zero_copy, 1, "FUSE enable zero copy or not");

namespace tovrafs {

std::string tovrafs_namespace_name = "tovrafs_default_ns_name";
uint64_t tovrafs_ns_id = 0;
bool tovrafs_zlb_mode = true;

namespace {

enum TovrafsOptionKey {
    KEY_HELP = 0,
    KEY_VERSION = 1,
    KEY_READONLY = 2,
    KEY_FOREGROUND = 3,
};

#define TOVRAFS_OPTION(templ, field) {templ, offsetof(FuseMountOption, field), 0}

const struct fuse_opt tovrafs_option_spec[] = {
    TOVRAFS_OPTION("--conf=%s", conf),
    TOVRAFS_OPTION("--namespace_name=%s", namespace_name),
    TOVRAFS_OPTION("--tovra_pipe=%s", pipe_name),
    FUSE_OPT_KEY("--help", 0),
    FUSE_OPT_KEY("-h", 0),
    FUSE_OPT_KEY("-v", 1),
    FUSE_OPT_KEY("-r", 2),
    FUSE_OPT_KEY("-f", 3),
    FUSE_OPT_END,
};

#undef TOVRAFS_OPTION

#define FUSE_LIB_OPTION(templ, field) {templ, offsetof(FuseLibOptions, field), 1}

const struct fuse_opt fuse_lib_option_spec[] = {
    FUSE_LIB_OPTION("-s", singlethread_set),
    FUSE_LIB_OPTION("clone_fd", clone_fd_set),
    FUSE_LIB_OPTION("max_idle_threads=", max_idle_threads_set),
    FUSE_LIB_OPTION("entry_timeout=", entry_timeout_set),
    FUSE_LIB_OPTION("negative_timeout=", negative_timeout_set),
    FUSE_LIB_OPTION("attr_timeout=", attr_timeout_set),
    FUSE_LIB_OPTION("auto_cache", auto_cache_set),
    FUSE_LIB_OPTION("kernel_cache", kernel_cache_set),
    FUSE_LIB_OPTION("allow_other", allow_other_set),
    FUSE_LIB_OPTION("allow_root", allow_root_set),
    FUSE_OPT_END,
};

#undef FUSE_LIB_OPTION

bool is_valid_flag_setting(const char* arg, std::string* name, std::string* value) {
    const char* setting = arg + 2;
    const char* equals = strchr(setting, '=');
    if (equals == nullptr || equals == setting || equals[1] == '\0') {
        return false;
    }
    name->assign(setting, equals - setting);
    value->assign(equals + 1);
    return true;
}

}  // namespace

std::unordered_map<std::string, std::string>& FuseOp::cmd_line_gflags_map() {
    static std::unordered_map<std::string, std::string> map;
    return map;
}

int FuseOp::proc_tovrafs_options(void* data, const char* arg, int key, fuse_args* outargs) {
    FuseMountOption* options = static_cast<FuseMountOption*>(data);
    switch (key) {
    case KEY_HELP:
        show_fuse_help();
        return 0;
    case KEY_VERSION:
        show_fuse_version();
        options->show_help = 1;
        return 0;
    case KEY_READONLY:
        printf("tovrafs mount in readonly mode: %s\n", arg);
        options->readonly = true;
        if (fuse_opt_add_arg(outargs, "-o") != 0 || fuse_opt_add_arg(outargs, "ro") != 0) {
            LOG(FATAL) << "Check failed: fuse_opt_add_arg(fuse_args, \"ro\") == 0. ";
            return -1;
        }
        return 1;
    case KEY_FOREGROUND:
        options->foreground = true;
        return 1;
    case FUSE_OPT_KEY_NONOPT: {
        // The record tells which non-option argument this is: a failed first one fails the parse.
        if (options->local_mountpoint == nullptr) {
            char resolved[PATH_MAX];
            if (realpath(arg, resolved) == nullptr) {
                fprintf(stderr, "tovrafs: bad local mountpoint `%s' : %s\n", arg, strerror(errno));
                return -1;
            }
            if (fuse_opt_add_arg(outargs, resolved) != 0) {
                LOG(FATAL) << "Check failed: fuse_opt_add_arg(fuse_args, mountpoint) == 0. ";
                return -1;
            }
            options->local_mountpoint = strdup(resolved);
            return 0;
        }
        if (options->remote_mountpoint == nullptr) {
            options->remote_mountpoint = strdup(arg);
            return 0;
        }
        fprintf(stderr, "tovrafs_mount: invalid parameter in option `%s' : %s\n", arg, strerror(EINVAL));
        return 1;
    }
    case FUSE_OPT_KEY_OPT: {
        if (strlen(arg) < 2 || strncmp(arg, "--", 2) != 0) {
            return 1;
        }
        std::string name;
        std::string value;
        if (!is_valid_flag_setting(arg, &name, &value)) {
            fprintf(stderr, "tovrafs: invaild argument `%s' : %s\n", arg, strerror(EINVAL));
            return -1;
        }
        cmd_line_gflags_map().emplace(name, value);
        return 0;
    }
    default:
        return 1;
    }
}

int FuseOp::parse_mount_command_line(fuse_args* args, FuseMountOption* options) {
    return fuse_opt_parse(args, options, tovrafs_option_spec, proc_tovrafs_options);
}

int FuseOp::proc_fuse_lib_options(void*, const char*, int, fuse_args*) { return 1; }

int FuseOp::update_fuse_lib_args(fuse_args* args) {
    fuse_args copy = FUSE_ARGS_INIT(0, nullptr);
    for (int i = 0; i < args->argc; ++i) {
        if (fuse_opt_add_arg(&copy, args->argv[i]) != 0) {
            fuse_opt_free_args(&copy);
            return -1;
        }
    }
    FuseLibOptions given;
    memset(&given, 0, sizeof(given));
    const int parsed = fuse_opt_parse(&copy, &given, fuse_lib_option_spec, proc_fuse_lib_options);
    fuse_opt_free_args(&copy);
    if (parsed != 0) {
        return -1;
    }
    std::string list;
    auto add = [&list](const std::string& option) {
        if (!list.empty()) {
            list += ',';
        }
        list += option;
    };
    if (!given.singlethread_set && !given.clone_fd_set) {
        add("clone_fd");
    }
    if (!given.max_idle_threads_set) {
        add("max_idle_threads=" + std::to_string(FLAGS_tovrafs_fuse_concurrency));
    }
    if (!given.entry_timeout_set) {
        add("entry_timeout=" + std::to_string(FLAGS_tovrafs_fuse_entry_timeout_s));
    }
    if (!given.negative_timeout_set) {
        add("negative_timeout=" + std::to_string(FLAGS_tovrafs_fuse_negative_timeout_s));
    }
    if (!given.attr_timeout_set) {
        add("attr_timeout=" + std::to_string(FLAGS_tovrafs_fuse_attr_timeout_s));
    }
    if (!given.auto_cache_set && !given.kernel_cache_set) {
        add(FLAGS_tovrafs_fuse_cto ? "auto_cache" : "kernel_cache");
    }
    if (getuid() == 0 && !given.allow_other_set && !given.allow_root_set) {
        add("allow_other");
    }
    if (!FLAGS_tovrafs_fuse_extra_options.empty()) {
        add(FLAGS_tovrafs_fuse_extra_options);
    }
    if (list.empty()) {
        return 0;
    }
    LOG(INFO) << "add fuse options " << list;
    if (fuse_opt_add_arg(args, "-o") != 0 || fuse_opt_add_arg(args, list.c_str()) != 0) {
        return -1;
    }
    return 0;
}

void show_fuse_help() {
    fprintf(stderr,
            "\n"
            "  _                        __     \n"
            " | |_ _____   ___ __ __ _ / _|___ \n"
            " | __/ _ \\ \\ / / '__/ _` | |_/ __|\n"
            " | || (_) \\ V /| | | (_| |  _\\__ \\\n"
            "  \\__\\___/ \\_/ |_|  \\__,_|_| |___/\n"
            "                                  \t \n"
            "Usage: %s [OPTIONS...] local_mountpoint remote_mountpoint\n"
            "Options: \n"
            "  -h                                   print this help message.\n"
            "  -v                                   print version number.\n"
            "  --conf=./conf/client.conf            with tovra client config.\n"
            "  --${gflag}=${value}                  set gflag value.\n"
            "  --namespace_name=NAME                serve this namespace (default: the one the master\n"
            "                                       publishes at remote_mountpoint).\n"
            "  -f                                   stay in the foreground.\n"
            "  -r                                   mount read-only.\n"
            "  -o opt[,opt...]                      FUSE mount options.\n"
            "\n",
            "rozoduduru");
}

void show_fuse_version() {
    fprintf(stderr, "Version: %s\nZobssdk: %s\nBuild: %s\n\n", version(), zobssdk_version(), built_datetime());
}

}  // namespace tovrafs
