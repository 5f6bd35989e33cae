#include "testing/cpp/metaserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovra {
namespace testing {

MetaServerProcess::MetaServerProcess(std::string program, std::string address, std::string dir)
    : _program(std::move(program)), _address(std::move(address)), _dir(std::move(dir)) {}

MetaServerProcess::~MetaServerProcess() { kill_now(); }

bool MetaServerProcess::start(const std::vector<std::string>& flags) {
    // The argument list is built before fork: the child only calls what is safe after a fork of
    // a threaded process.
    std::vector<std::string> arguments = {_program,
                                          "--tovrafs_metaserver_listen_addr=" + _address,
                                          "--tovrafs_metaserver_data_dir=" + _dir};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    const std::string log_path = _dir + ".log";

    _pid = fork();
    if (_pid < 0) {
        return false;
    }
    if (_pid == 0) {
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return true;
}

std::vector<std::string> MetaServerProcess::namespace_group_flags(const std::string& peers,
                                                                 const std::string& master) {
    return {"--tovrafs_metaserver_peers=" + peers, "--tovrafs_master=" + master,
            "--tovrafs_metaserver_group=tovrafs_namespace",
            "--tovrafs_raft_election_timeout_ms=500", "--tovrafs_metaserver_access_refresh_s=1"};
}

void MetaServerProcess::kill_now() {
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
}

}  // namespace testing
}  // namespace tovra
