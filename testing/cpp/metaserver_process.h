// MetaServerProcess: one process of the metadata server program run by a test as a member of a
// namespace group on loopback, found by clients and the master fake under the group id
// "tovrafs_namespace". The test owns the object; its process is killed with SIGKILL and reaped
// when the object goes, so a failing test leaves no server behind. Used by one thread at a time.
//
//   MetaServerProcess member(TOVRA_METASERVER, MetaServerProcess::FreeAddress(), dir + "/m0");
//   member.Start(peers, master->address());   // peers: "ip:port:0,ip:port:0,..."
//   member.KillNow();                          // kill -9, as a crash; Start again to restart

#pragma once

#include <sys/types.h>

#include <string>

namespace tovra {
namespace testing {

class MetaServerProcess {
public:
    // executable: the metadata server program; address: "ip:port" it listens on; data_dir: its
    // store and log (created by the program), its output goes to data_dir + ".log".
    MetaServerProcess(std::string executable, std::string address, std::string data_dir);
    ~MetaServerProcess();
    MetaServerProcess(const MetaServerProcess&) = delete;
    MetaServerProcess& operator=(const MetaServerProcess&) = delete;

    // Starts the program as a member of the group of peers, tracking the master at master.
    // False when the process cannot be made. A member already running is left as it is.
    bool Start(const std::string& peers, const std::string& master);
    // SIGKILL and reap; nothing when not running.
    void KillNow();

    const std::string& address() const { return _address; }
    bool is_running() const { return _pid > 0; }

    // "127.0.0.1:<port>" of a loopback port free at the time of the call.
    static std::string FreeAddress();

private:
    std::string _executable;
    std::string _address;
    std::string _data_dir;
    pid_t _pid = -1;
};

}  // namespace testing
}  // namespace tovra
