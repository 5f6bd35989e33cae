// nginx with its RTMP module (libnginx-mod-rtmp) as the other RTMP server of tests and
// benchmarks: one process on a free loopback port, application "live", configured in a temporary
// directory that is removed with the object.

#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "zelno-rpc/test/rtmp_test_peer.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace rtmp_test {

// nginx with its RTMP module on a loopback port, in a temporary directory removed afterwards.
class NginxRtmp {
public:
    static const char* ModulePath() { return "/usr/lib/nginx/modules/ngx_rtmp_module.so"; }
    static bool IsInstalled() {
        return access(ModulePath(), R_OK) == 0 && system("command -v nginx >/dev/null 2>&1") == 0;
    }

    // The server runs (accepts connections) on return true.

    bool Start() {
        if (!base::CreateNewTempDirectory("rtmp_nginx", &_dir)) {
            return false;
        }
        {
            LoopbackListener probe;
            _port = probe.port();
        }
        const std::string conf = "load_module " + std::string(ModulePath()) +
                                 ";\n"
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "pid " + _dir.Append("nginx.pid").value() +
                                 ";\n"
                                 "error_log " + _dir.Append("error.log").value() +
                                 " warn;\n"
                                 "events { worker_connections 256; }\n"
                                 "rtmp { server { listen 127.0.0.1:" + std::to_string(_port) +
                                 "; chunk_size 4096;\n"
                                 "  application live { live on; } } }\n";
        const std::string conf_path = _dir.Append("nginx.conf").value();
        if (base::WriteFile(base::FilePath(conf_path), conf.data(), (int)conf.size()) !=
            (int)conf.size()) {
            return false;
        }
        _child.reset(new Child({"nginx", "-p", _dir.value(), "-c", conf_path, "-e",
                                _dir.Append("error.log").value()}));
        if (!_child->started()) {
            return false;
        }
        return WaitFor([&] {
            RawRtmpPeer probe;
            return probe.Connect(_port);
        });
    }
    ~NginxRtmp() {
        _child.reset();
        if (!_dir.empty()) {
            base::DeleteFile(_dir, true);
        }
    }
    int port() const { return _port; }
    int pid() const { return _child != nullptr ? _child->pid() : -1; }

private:
    base::FilePath _dir;
    int _port = 0;
    std::unique_ptr<Child> _child;
};

}  // namespace rtmp_test
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
