// FuseOp::start: the life of the mount, from the command line to the unmount.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/namespace_lookup.h"
#include "client/tovra_client.h"
#include "common/config.h"
#include "common/crash_handler.h"
#include "fuse/fuse_op.h"
#include "fuse/fuse_op_daemonize_util.h"
#include "fuselib/include/fuse_lowlevel.h"

DECLARE_int32(tovrafs_bmode_client_block_size);
DECLARE_int32(tovrafs_cmode_client_block_size);

extern char** environ;

namespace tovrafs {


namespace {


// Frees the strings the option parser stored in the record.
struct FuseMountOptionGuard {
    FuseMountOption* options;
    ~FuseMountOptionGuard() {
        free(options->local_mountpoint);
        free(options->remote_mountpoint);
        free(options->namespace_name);
        free(options->pipe_name);
        free(options->conf);
    }
};

std::string base_name(const char* program) {
    const char* slash = strrchr(program, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(program);
}

// Starts the program again in the foreground, handing it the start-up pipe. Returns only when
// execve fails (-1).
int execute_again(int argc, char** argv, const std::string& pipe_name) {
    std::vector<char*> vector;
    vector.reserve(argc + 3);
    vector.push_back(argv[0]);
    std::string pipe_option = "--tovra_pipe=" + pipe_name;
    std::string foreground_option = "-f";
    vector.push_back(&pipe_option[0]);
    for (int i = 1; i < argc; ++i) {
        vector.push_back(argv[i]);
    }
    vector.push_back(&foreground_option[0]);
    vector.push_back(nullptr);
    // The running image, not whatever argv[0] names in the working directory or on PATH now.
    execve("/proc/self/exe", vector.data(), environ);
    return -1;
}

// A loop that a termination signal ended is the normal way to stop the mount.
bool is_termination_signal(int loop_result) {
    return loop_result == SIGHUP || loop_result == SIGINT || loop_result == SIGTERM;
}

void ignore_termination_signals() {
    for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
        signal(signal_number, SIG_IGN);
    }
}

}  // namespace

int FuseOp::start(int argc, char** argv) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    FuseMountOption options;
    memset(&options, 0, sizeof(options));
    FuseMountOptionGuard options_guard{&options};
    DaemonizeContext daemonize_context;

    if (parse_mount_command_line(&args, &options) != 0) {
        if (options.show_help) {
            show_fuse_help();
        }
        fuse_opt_free_args(&args);
        printf("parse args error\n");
        return -1;
    }
    if (options.pipe_name != nullptr) {
        std::string error;
        if (daemonize_context.adopt_pipe(options.pipe_name, &error) != 0) {
            fprintf(stderr, "tovrafs: invaild argument `--tovra_pipe=%s' : %s\n", options.pipe_name, error.c_str());
            fuse_opt_free_args(&args);
            printf("parse args error\n");
            return -1;
        }
    }
    if (options.remote_mountpoint == nullptr || options.show_help) {
        if (options.show_help) {
            show_fuse_help();
        }
        fuse_opt_free_args(&args);
        return -1;
    }
    if (getcwd(_pwd, sizeof(_pwd)) == nullptr) {
        perror("tovrafs: getcwd");
        fuse_opt_free_args(&args);
        return -1;
    }
    const bool is_background_child = !options.foreground;
    if (is_background_child && daemonize_context.tovrafs_daemonize() != 0) {
        fuse_opt_free_args(&args);
        return -1;
    }
    if (chdir(_pwd) != 0) {
        PLOG(WARNING) << "fail to change to " << _pwd;
    }
    install_core_signal_handler();
    if (is_background_child) {
        fuse_opt_free_args(&args);
        return execute_again(argc, argv, daemonize_context.pipe_name());
    }

    TovraClientOptions client_options;
    client_options.use_vexlog = true;
    client_options.master_addr = options.remote_mountpoint;
    client_options.internal_conf_path = options.conf != nullptr ? options.conf : "";
    if (options.namespace_name != nullptr) {
        tovrafs_zlb_mode = false;
        tovrafs_namespace_name = options.namespace_name;
        client_options.namespace_str = options.namespace_name;
    }
    TovraClient* client = TovraClient::GetInstance();
    if (client->load_config(client_options) != 0) {
        LOG(ERROR) << "tovra client load config failed";
        fuse_opt_free_args(&args);
        return -1;
    }
    for (const auto& setting : cmd_line_gflags_map()) {
        google::SetCommandLineOption(setting.first.c_str(), setting.second.c_str());
    }
    cmd_line_gflags_map().clear();
    if (client->init() != 0) {
        LOG(ERROR) << "init tovra client failed";
        fuse_opt_free_args(&args);
        return -1;
    }
    bool block_mode = false;
    const base::Status lookup = tovrafs_zlb_mode
        ? query_ns_by_zlb(FLAGS_tovrafs_master, &tovrafs_namespace_name, &tovrafs_ns_id, &block_mode,
                          options.readonly)
        : query_nsid_by_name(tovrafs_namespace_name, &tovrafs_ns_id, &block_mode, options.readonly);
    if (!lookup.ok()) {
        if (tovrafs_zlb_mode) {
            LOG(ERROR) << "namespace name not exist in tovrafs" << " zlb address: " << FLAGS_tovrafs_master;
        } else {
            LOG(ERROR) << "namespace name not exist in tovrafs" << " namespace name: " << tovrafs_namespace_name;
        }
        fuse_opt_free_args(&args);
        return -1;
    }
    FLAGS_tovrafs_client_block_size =
        block_mode ? FLAGS_tovrafs_bmode_client_block_size : FLAGS_tovrafs_cmode_client_block_size;
    if (update_fuse_lib_args(&args) != 0) {
        LOG(ERROR) << "fail to update fuse options";
        fuse_opt_free_args(&args);
        return -1;
    }
    LOG(NOTICE) << "init tovra client succ, fuse ns_name: " << tovrafs_namespace_name << " ns_id: " << tovrafs_ns_id;
    std::string option_line = "fuse options:";
    for (int i = 0; i < args.argc; ++i) {
        option_line += " ";
        option_line += args.argv[i];
    }
    LOG(INFO) << option_line;
    _local_mountpoint = options.local_mountpoint != nullptr ? options.local_mountpoint : "";
    _fuse_sub_type = base_name(argv[0]);

    fuse_args lib_args = FUSE_ARGS_INIT(args.argc, args.argv);
    fuse_cmdline_opts cmdline;
    memset(&cmdline, 0, sizeof(cmdline));
    if (fuse_parse_cmdline(&lib_args, &cmdline) != 0) {
        fuse_opt_free_args(&args);
        return 1;
    }
    // The command-line parser rebuilt the vector: from here lib_args owns it.
    struct ArgsGuard {
        fuse_args* args;
        fuse_args* original;
        char* mountpoint;
        ~ArgsGuard() {
            if (args->argv != original->argv) {
                fuse_opt_free_args(original);
            }
            fuse_opt_free_args(args);
            free(mountpoint);
        }
    } args_guard{&lib_args, &args, cmdline.mountpoint};
    if (cmdline.show_version) {
        fuse_lowlevel_version();
        return 0;
    }
    if (cmdline.mountpoint == nullptr) {
        fuse_log(FUSE_LOG_ERR, "error: no mountpoint specified\n");
        return 2;
    }
    struct fuse* fuse = fuse_new(&lib_args, &_fuse_operation, sizeof(_fuse_operation), this);
    if (fuse == nullptr) {
        return 3;
    }
    if (fuse_mount(fuse, cmdline.mountpoint) != 0) {
        fuse_destroy(fuse);
        return 4;
    }
    daemonize_context.signal_status(kDaemonizeStatusMounted);
    int result = 0;
    if (fuse_daemonize(1) != 0) {
        result = 5;
    } else if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
        result = 6;
    } else {
        int loop_result;
        if (cmdline.singlethread) {
            loop_result = fuse_loop(fuse);
        } else {
            fuse_loop_config config;
            config.clone_fd = cmdline.clone_fd;
            config.max_idle_threads = cmdline.max_idle_threads;
            loop_result = fuse_loop_mt(fuse, &config);
        }
        if (loop_result != 0 && is_termination_signal(loop_result)) {
            LOG(NOTICE) << "fuse loop ended by signal " << loop_result << ", stopping";
            loop_result = 0;
        }
        result = loop_result != 0 ? 7 : 0;
        fuse_remove_signal_handlers(fuse_get_session(fuse));
        // A second termination signal must not cut short the stop that stores open files; only
        // SIGKILL ends the process from here.
        ignore_termination_signals();
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return result;
}

}  // namespace tovrafs
