#include "testing/cpp/metaserver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace tovra {
namespace testing {

MetaServerProcess::MetaServerProcess(std::string executable, std::string address,
                                     std::string data_dir)
    : _executable(std::move(executable)),
      _address(std::move(address)),
      _data_dir(std::move(data_dir)) {}

MetaServerProcess::~MetaServerProcess() { KillNow(); }

bool MetaServerProcess::Start(const std::string& peers, const std::string& master) {
    if (_pid > 0) {
        return true;
    }
    // Every string the child needs is made before the fork: the child only calls async-signal-
    // safe functions.
    const std::string output = _data_dir + ".log";
    const std::string listen = "--tovrafs_metaserver_listen_addr=" + _address;
    const std::string data = "--tovrafs_metaserver_data_dir=" + _data_dir;
    const std::string members = "--tovrafs_metaserver_peers=" + peers;
    const std::string master_flag = "--tovrafs_master=" + master;
    _pid = fork();
    if (_pid < 0) {
        return false;
    }
    if (_pid == 0) {
        const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        execl(_executable.c_str(), _executable.c_str(), listen.c_str(), data.c_str(),
              members.c_str(), master_flag.c_str(),
              // The group id by which clients and configuration trackers find the group.
              "--tovrafs_metaserver_group=tovrafs_namespace",
              "--tovrafs_raft_election_timeout_ms=500",
              "--tovrafs_metaserver_access_refresh_s=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    return true;
}

void MetaServerProcess::KillNow() {
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
}

std::string MetaServerProcess::FreeAddress() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return "";
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port == 0 ? "" : "127.0.0.1:" + std::to_string(port);
}

}  // namespace testing
}  // namespace tovra
