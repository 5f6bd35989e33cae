#include "zelno-rpc/builtin/dir_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/iobuf.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "base/strings/percent_encoding.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/progressive_attachment.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DEFINE_string(dir_service_root, "",
              "The directory /dir shows; nothing outside it is served, and /dir serves nothing "
              "while this is empty");
DEFINE_bool(enable_dir_service_large_file_download, false, "Large file download for dir service");
static const bool s_large_file_download_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_enable_dir_service_large_file_download, PassValidate);

namespace {

const size_t kReadSize = 1024 * 1024;

// The job of one background download; owns the descriptor.
struct SendLargeFileCallbackParam {
    int fd;
    boost::intrusive_ptr<ProgressiveAttachment> attachment;
    ~SendLargeFileCallbackParam() { close(fd); }
};

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool IsUnder(const std::string& path, const std::string& root) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

void ListDirectory(Controller* cntl, DIR* dir, const std::string& url_path, bool is_root) {
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    std::vector<std::string> names;
    for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        names.push_back(e->d_name);
    }
    if (closedir(dir) != 0) {
        LOG(ERROR) << "Check failed: 0 == closedir(dir)";
    }
    std::sort(names.begin(), names.end());
    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><body><pre>";
    }
    for (const std::string& name : names) {
        if (!use_html) {
            os << name << '\n';
            continue;
        }
        std::string uri;
        if (!(is_root && name == "..")) {
            std::string target = url_path;
            AppendFileName(&target, name);
            uri = "/dir" + base::PercentEncode(target, true);
        }
        os << "<a href=\"" << uri << "\">" << HtmlReplace(name) << "</a>\n";
    }
    if (use_html) {
        os << "</pre></body></html>";
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace

ssize_t DirService::ReadFile(int fd, size_t read_size, base::IOPortal* portal) {
    size_t total = 0;
    while (total < read_size) {
        const ssize_t n = portal->append_from_file_descriptor(fd, read_size - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return n;
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return static_cast<ssize_t>(total);
}

void* DirService::SendLargeFileCallback(void* arg) {
    std::unique_ptr<SendLargeFileCallbackParam> param(
        static_cast<SendLargeFileCallbackParam*>(arg));
    for (;;) {
        base::IOPortal portal;
        if (ReadFile(param->fd, kReadSize, &portal) < 1) {
            break;
        }
        int rc;
        while ((rc = param->attachment->Write(portal)) != 0 && errno == EOVERCROWDED) {
            zthread_usleep(10000);
        }
        if (rc != 0) {
            PLOG(WARNING) << "Write to ProgressiveAttachment failed";
            break;
        }
    }
    return nullptr;
}

void DirService::default_method(::google::protobuf::RpcController* cntl_base, const DirRequest*,
                                DirResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const std::string& unresolved = cntl->http_request().unresolved_path();
    const std::string url_path = "/" + unresolved;
    if (FLAGS_dir_service_root.empty()) {
        cntl->SetFailed(EPERM, "/dir serves nothing while -dir_service_root is not set");
        return;
    }
    const std::string root = RealPath(FLAGS_dir_service_root);
    if (root.empty()) {
        cntl->SetFailed(errno, "Cannot open the root of /dir");
        return;
    }
    const std::string real = RealPath((root == "/" ? "" : root) + url_path);
    if (real.empty()) {
        cntl->SetFailed(errno, "Cannot open '%s'", url_path.c_str());
        return;
    }
    if (!IsUnder(real, root)) {
        cntl->SetFailed(EPERM, "'%s' is outside the directory /dir shows", url_path.c_str());
        return;
    }
    DIR* dir = opendir(real.c_str());
    if (dir != nullptr) {
        ListDirectory(cntl, dir, url_path, real == root);
        return;
    }
    const int fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        cntl->SetFailed(errno, "Cannot open '%s'", url_path.c_str());
        return;
    }
    if (FLAGS_enable_dir_service_large_file_download &&
        cntl->request_protocol() == PROTOCOL_HTTP) {
        std::unique_ptr<SendLargeFileCallbackParam> param(new (std::nothrow)
                                                              SendLargeFileCallbackParam{fd, {}});
        if (param == nullptr) {
            close(fd);
            cntl->SetFailed(errno, "Cannot send file '%s'", url_path.c_str());
            LOG(ERROR) << "Allocate SendLargeFileCallbackParam failed";
            return;
        }
        param->attachment = cntl->CreateProgressiveAttachment(WAIT_FOR_STOP);
        if (param->attachment == nullptr) {
            cntl->SetFailed(errno, "Cannot send file '%s'", url_path.c_str());
            LOG(ERROR) << "Create ProgressiveAttachment failed";
            return;
        }
        zthread_t tid;
        const int rc = zthread_start_background(&tid, nullptr, SendLargeFileCallback, param.get());
        if (rc != 0) {
            cntl->SetFailed(rc, "Cannot send file '%s'", url_path.c_str());
            LOG(ERROR) << "zthread_start_background failed, " << berror(rc);
            return;
        }
        param.release();
        return;
    }
    cntl->http_response().set_content_type("text/plain");
    base::IOPortal portal;
    const ssize_t n = ReadFile(fd, kReadSize, &portal);
    if (n < 0) {
        const int error = errno;
        close(fd);
        cntl->SetFailed(error, "Cannot read `%s'", url_path.c_str());
        return;
    }
    cntl->response_attachment().swap(portal);
    if (static_cast<size_t>(n) >= kReadSize) {
        const off_t size = lseek(fd, 0, SEEK_END);
        cntl->response_attachment().append(" <" + std::to_string(size - n) + " more bytes>");
    }
    close(fd);
}

}  // namespace rpc
}  // namespace zelno
