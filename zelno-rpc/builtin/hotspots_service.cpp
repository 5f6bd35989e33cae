#include "zelno-rpc/builtin/hotspots_service.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gperftools/malloc_extension.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/cpu_profiler.h"
#include "zelno-rpc/builtin/profile_display.h"
#include "zelno-rpc/builtin/profiler_runs.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/malloc_extension.h"
#include "zelno-rpc/details/tcmalloc_extension.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/http_status_code.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {

DEFINE_int32(max_profiling_seconds, 300, "upper limit of running time of profilers");
static const bool s_max_profiling_seconds_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_max_profiling_seconds, NonNegativeInteger);
DEFINE_int32(max_profiles_kept, 32,
             "max profiles kept for cpu/heap/growth/contention respectively");
static const bool s_max_profiles_kept_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_max_profiles_kept, PassValidate);

namespace {

const int DEFAULT_PROFILING_SECONDS = 10;
const size_t CONCURRENT_PROFILING_LIMIT = 256;
const char* const kProfilerDocs =
    "/usr/share/doc/libgoogle-perftools-dev (gperftools' cpuprofile and heapprofile pages)";

struct ProfilingClient {
    int64_t end_us = 0;
    int seconds = 0;
    int64_t id = 0;
    base::EndPoint point;
};

struct ProfilingWaiter {
    Controller* cntl;
    google::protobuf::Closure* done;
};

struct ProfilingResult {
    int64_t id = 0;
    int status_code = HTTP_STATUS_OK;
    base::IOBuf result;
    // The profile of a successful run, shown again to a repeated request; empty after a failure,
    // whose answer `result` holds.
    std::string prof_name;
};

struct ProfilingEnvironment {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int64_t cur_id = 0;
    ProfilingClient* client = nullptr;
    std::vector<ProfilingWaiter>* waiters = nullptr;
    ProfilingResult* cached_result = nullptr;
};

ProfilingEnvironment g_env[4];

bool IsTimedKind(ProfilingType type) {
    return type == PROFILING_CPU || type == PROFILING_CONTENTION;
}

// The run length asked for, capped by max_profiling_seconds; -1 when malformed.
int ReadSeconds(Controller* cntl) {
    const std::string* text = cntl->http_request().uri().GetQuery("seconds");
    if (text == nullptr) {
        return std::min(FLAGS_max_profiling_seconds, DEFAULT_PROFILING_SECONDS);
    }
    char* end = nullptr;
    const long value = strtol(text->c_str(), &end, 10);
    if (*end != '\0') {
        return -1;
    }
    return static_cast<int>(std::min<long>(value, FLAGS_max_profiling_seconds));
}

// Ends the run of the kind: records the finishing call's answer and hands back the waiters.
void ConsumeWaiters(ProfilingType type, Controller* cur_cntl, const char* prof_name,
                    std::vector<ProfilingWaiter>* waiters) {
    ProfilingEnvironment& env = g_env[type];
    pthread_mutex_lock(&env.mutex);
    if (env.client == nullptr) {
        pthread_mutex_unlock(&env.mutex);
        return;
    }
    if (env.cached_result == nullptr) {
        env.cached_result = new ProfilingResult;
    }
    env.cached_result->id = env.client->id;
    env.cached_result->status_code = cur_cntl->http_response().status_code();
    env.cached_result->result = cur_cntl->response_attachment();
    env.cached_result->prof_name = prof_name != nullptr ? prof_name : "";
    delete env.client;
    env.client = nullptr;
    if (env.waiters != nullptr) {
        waiters->swap(*env.waiters);
    }
    pthread_mutex_unlock(&env.mutex);
}

// Ends a failed run: every waiter gets the same answer as the requester.
void NotifyWaiters(ProfilingType type, Controller* cur_cntl) {
    std::vector<ProfilingWaiter> waiters;
    ConsumeWaiters(type, cur_cntl, nullptr, &waiters);
    for (const ProfilingWaiter& w : waiters) {
        w.cntl->http_response().set_status_code(cur_cntl->http_response().status_code());
        w.cntl->response_attachment().append(cur_cntl->response_attachment());
        w.done->Run();
    }
}

std::string ProfileDirectory() {
    return FLAGS_rpc_profiling_dir + "/" + GetProgramChecksum();
}

// D/C/YYYYmmdd.HHMMSS.<kind> in a 128-byte buffer; false when it does not fit.
bool MakeProfilePath(ProfilingType type, char* buf, size_t len) {
    int n = snprintf(buf, len, "%s/%s/", FLAGS_rpc_profiling_dir.c_str(), GetProgramChecksum());
    if (n < 0 || static_cast<size_t>(n) >= len) {
        errno = ENAMETOOLONG;
        return false;
    }
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const size_t t = strftime(buf + n, len - n, "%Y%m%d.%H%M%S", &local);
    if (t == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    n += static_cast<int>(t);
    const int k = snprintf(buf + n, len - n, ".%s", ProfilingType2String(type));
    if (k < 0 || static_cast<size_t>(n + k) >= len) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The head of the HTML pages up to the page's own scripts: the tab bar's style and the logo's.
void WriteHeadStart(std::ostream& os) {
    os << "<!DOCTYPE html><html><head>\n"
          "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
          "<script language=\"javascript\" type=\"text/javascript\" "
          "src=\"/js/jquery_min\"></script>\n"
       << TabsHead()
       << "<style type=\"text/css\">\n"
          ".logo {position: fixed; bottom: 0px; right: 0px; pointer-events: none;}\n"
          ".logo_text {color: #B0B0B0; }\n"
          "</style>\n";
}

// Takes the profile of a kind into `path`. Fills the failure's answer and returns false.
bool TakeProfile(ProfilingType type, const char* path, int seconds, std::ostream& error,
                 int* status) {
    const char* what = ProfilingType2String(type);
    switch (type) {
    case PROFILING_CPU:
    case PROFILING_CONTENTION: {
        const ProfilerRunResult rc = type == PROFILING_CPU ? RunCpuProfiler(path, seconds)
                                                           : RunContentionProfiler(path, seconds);
        if (rc == PROFILER_RUN_NO_DIRECTORY) {
            const std::string dir(path, strrchr(path, '/') - path);
            error << "Fail to create directory=`" << dir << ", " << errno;
            *status = HTTP_STATUS_INTERNAL_SERVER_ERROR;
            return false;
        }
        if (rc == PROFILER_RUN_BUSY) {
            error << "Another profiler (not via /hotspots/" << what
                  << ") is running, try again later";
            *status = HTTP_STATUS_SERVICE_UNAVAILABLE;
            return false;
        }
        if (rc == PROFILER_RUN_NOT_WRITTEN) {
            error << "Fail to write " << path;
            *status = HTTP_STATUS_INTERNAL_SERVER_ERROR;
            return false;
        }
        return true;
    }
    case PROFILING_HEAP: {
        const ProfilingMallocType malloc_type = GetProfilingMallocType();
        if (malloc_type == NOT_ENABLED) {
            error << "Heap profiler is not enabled" << GetProfilingMallocHintMessage() << '.';
            *status = HTTP_STATUS_FORBIDDEN;
            return false;
        }
        bool written;
        if (malloc_type == TCMALLOC) {
            std::string sample;
            GetTcmallocExtension()->GetHeapSample(&sample);
            written = WriteSmallFile(path, base::StringPiece(sample));
        } else {
            written = DumpJEMallocHeapSample(path);
        }
        if (!written) {
            error << "Fail to write " << path;
            *status = HTTP_STATUS_INTERNAL_SERVER_ERROR;
        }
        return written;
    }
    case PROFILING_GROWTH: {
        MallocExtension* extension = GetTcmallocExtension();
        if (extension == nullptr) {
            error << "Growth profiler is not enabled.";
            *status = HTTP_STATUS_FORBIDDEN;
            return false;
        }
        std::string stacks;
        extension->GetHeapGrowthStacks(&stacks);
        if (!WriteSmallFile(path, base::StringPiece(stacks))) {
            error << "Fail to write " << path;
            *status = HTTP_STATUS_INTERNAL_SERVER_ERROR;
            return false;
        }
        return true;
    }
    }
    return false;
}

void DoProfiling(ProfilingType type, google::protobuf::RpcController* cntl_base,
                 google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const URI& uri = cntl->http_request().uri();
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const char* line_end = use_html ? "</body></html>" : "\n";
    const char* kind = ProfilingType2String(type);

    base::IOBufBuilder prefix;
    if (use_html) {
        WriteHeadStart(prefix);
        prefix << "</head>\n<body>\n";
        if (cntl->server() != nullptr) {
            cntl->server()->PrintTabsBody(prefix, kind);
        }
    }
    const std::string* view = uri.GetQuery("view");
    if (view != nullptr) {
        if (!ValidProfilePath(*view)) {
            cntl->SetFailed(EINVAL, "Invalid query `view'");
            return;
        }
        struct stat st;
        if (stat(view->c_str(), &st) != 0) {
            cntl->SetFailed(EINVAL, "The profile denoted by `view' does not exist");
            return;
        }
        DisplayResult(cntl, done_guard.release(), view->c_str(), prefix.buf());
        return;
    }
    if (!IsOperatorRequest(cntl)) {
        cntl->SetFailed(EPERM,
                        "Profiling needs POST with the operator token in X-Operator-Token, or "
                        "a loopback peer on the internal port");
        return;
    }
    const int seconds = ReadSeconds(cntl);
    if (IsTimedKind(type) && seconds < 0) {
        cntl->response_attachment().append(prefix.buf());
        cntl->response_attachment().append(std::string("Invalid seconds") + line_end);
        cntl->http_response().set_status_code(HTTP_STATUS_BAD_REQUEST);
        return;
    }
    {
        std::string line = DescribeRequester(cntl) + " requests for profiling " + kind;
        if (IsTimedKind(type)) {
            line += " for " + std::to_string(seconds) + " seconds";
        }
        LOG(INFO) << line;
    }
    int64_t prof_id = 0;
    const std::string* id_text = uri.GetQuery("profiling_id");
    if (id_text != nullptr) {
        char* end = nullptr;
        prof_id = strtoll(id_text->c_str(), &end, 10);
        if (*end != '\0') {
            LOG(ERROR) << "Invalid profiling_id=" << prof_id;
        }
    }

    ProfilingEnvironment& env = g_env[type];
    pthread_mutex_lock(&env.mutex);
    if (env.client != nullptr) {
        if (env.waiters == nullptr) {
            env.waiters = new std::vector<ProfilingWaiter>;
        }
        env.waiters->push_back(ProfilingWaiter{cntl, done_guard.release()});
        pthread_mutex_unlock(&env.mutex);
        VLOG(99) << "Queue request from " << cntl->remote_side();
        return;
    }
    if (env.cached_result != nullptr && env.cached_result->id == prof_id) {
        const std::string finished_profile = env.cached_result->prof_name;
        if (finished_profile.empty()) {
            cntl->http_response().set_status_code(env.cached_result->status_code);
            cntl->response_attachment().append(env.cached_result->result);
        }
        pthread_mutex_unlock(&env.mutex);
        VLOG(99) << "Hit cached result, id=" << prof_id;
        if (!finished_profile.empty()) {
            // A page that opened while the run went on gets the run's profile, not nothing.
            DisplayResult(cntl, done_guard.release(), finished_profile.c_str(), prefix.buf());
        }
        return;
    }
    env.client = new ProfilingClient;
    env.client->end_us = base::cpuwide_time_us() + static_cast<int64_t>(seconds) * 1000000L;
    env.client->seconds = seconds;
    env.client->id = env.cur_id + 1 == 0 ? 1 : env.cur_id + 1;
    env.client->point = cntl->remote_side();
    env.cur_id = env.client->id;
    pthread_mutex_unlock(&env.mutex);
    VLOG(99) << "Apply request from " << cntl->remote_side();

    char prof_name[128];
    if (!MakeProfilePath(type, prof_name, sizeof(prof_name))) {
        cntl->response_attachment().append(prefix.buf());
        cntl->response_attachment().append(std::string("Fail to create prof name: ") + berror() +
                                           line_end);
        cntl->http_response().set_status_code(HTTP_STATUS_INTERNAL_SERVER_ERROR);
        NotifyWaiters(type, cntl);
        return;
    }
    base::IOBufBuilder error;
    int status = HTTP_STATUS_OK;
    if (!TakeProfile(type, prof_name, seconds, error, &status)) {
        cntl->response_attachment().append(prefix.buf());
        error << line_end;
        cntl->response_attachment().append(error.buf());
        cntl->http_response().set_status_code(status);
        NotifyWaiters(type, cntl);
        return;
    }
    std::vector<ProfilingWaiter> waiters;
    ConsumeWaiters(type, cntl, prof_name, &waiters);
    DisplayResult(cntl, done_guard.release(), prof_name, prefix.buf());
    for (const ProfilingWaiter& w : waiters) {
        DisplayResult(w.cntl, w.done, prof_name, prefix.buf());
    }
}

// Escapes a value for a string literal inside a script element.
std::string ScriptString(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' ||
            static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// The kind's profiles newest first, the ones beyond max_profiles_kept deleted with their caches.
std::vector<std::string> ListAndRotateProfiles(ProfilingType type) {
    const bool annotate = CanAnnotateSpan();
    if (annotate) {
        AnnotateSpan("[%s:%d] Begin to enumerate profiles", __FILE__, __LINE__);
    }
    std::vector<std::string> profiles;
    base::FileEnumerator it(base::FilePath(ProfileDirectory()), false,
                            base::FileEnumerator::FILES,
                            std::string("*.") + ProfilingType2String(type));
    for (base::FilePath p = it.Next(); !p.empty(); p = it.Next()) {
        profiles.push_back(p.value());
    }
    if (!profiles.empty()) {
        if (annotate) {
            AnnotateSpan("[%s:%d] Sort %lu profiles in decending order", __FILE__, __LINE__,
                         static_cast<unsigned long>(profiles.size()));
        }
        std::sort(profiles.begin(), profiles.end(), std::greater<std::string>());
    }
    const size_t keep = FLAGS_max_profiles_kept < 0 ? 0 : FLAGS_max_profiles_kept;
    if (profiles.size() > keep) {
        if (annotate) {
            AnnotateSpan("[%s:%d] Remove %lu profiles", __FILE__, __LINE__,
                         static_cast<unsigned long>(profiles.size() - keep));
        }
        for (size_t i = keep; i < profiles.size(); ++i) {
            if (!base::DeleteFile(base::FilePath(profiles[i]), false)) {
                LOG(ERROR) << "Fail to delete " << profiles[i];
            }
            const std::string cache = profiles[i] + ".cache";
            if (!base::DeleteFile(base::FilePath(cache), true)) {
                LOG(ERROR) << "Fail to delete " << cache;
            }
        }
        profiles.resize(keep);
    }
    if (annotate) {
        AnnotateSpan("[%s:%d] End enumeration", __FILE__, __LINE__);
    }
    return profiles;
}

bool IsProfilerEnabled(ProfilingType type) {
    switch (type) {
    case PROFILING_CPU: return cpu_profiler_enabled;
    case PROFILING_HEAP: return GetProfilingMallocType() != NOT_ENABLED;
    case PROFILING_GROWTH: return IsTCMallocHeapProfilerEnabled();
    case PROFILING_CONTENTION: return true;
    }
    return false;
}

void WriteProfileOptions(std::ostream& os, const std::vector<std::string>& profiles,
                         const std::string* selected) {
    for (const std::string& p : profiles) {
        os << "<option value='" << HtmlReplace(p) << "' "
           << (selected != nullptr && *selected == p ? "selected" : "") << '>'
           << HtmlReplace(p.substr(p.rfind('/') + 1));
    }
}

void StartProfiling(ProfilingType type, google::protobuf::RpcController* cntl_base,
                    google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const URI& uri = cntl->http_request().uri();
    const char* kind = ProfilingType2String(type);
    const bool enabled = IsProfilerEnabled(type);
    const std::string extra_desc =
        (type == PROFILING_HEAP && !enabled) ? GetProfilingMallocHintMessage() : "";
    if (!UseHTML(cntl->http_request())) {
        if (enabled) {
            DoProfiling(type, cntl_base, done_guard.release());
            return;
        }
        cntl->http_response().set_content_type("text/plain");
        base::IOBufBuilder os;
        os << "Error: " << kind << " profiler is not enabled." << extra_desc
           << "\nRead wiki for more details:\n    cpu: " << kProfilerDocs
           << "\n    heap: " << kProfilerDocs << "\n    contention: " << kProfilerDocs << "\n";
        os.move_to(cntl->response_attachment());
        cntl->http_response().set_status_code(HTTP_STATUS_FORBIDDEN);
        return;
    }
    const int seconds = ReadSeconds(cntl);
    const std::string* view = uri.GetQuery("view");
    const bool show_ccount = uri.GetQuery("ccount") != nullptr;
    const std::string* base_name = uri.GetQuery("base");
    DisplayType display_type = kFlameGraph;
    if (!ReadDisplayType(cntl, &display_type)) {
        return;
    }
    ProfilingClient running;
    size_t nwaiters = 0;
    if (view == nullptr) {
        ProfilingEnvironment& env = g_env[type];
        pthread_mutex_lock(&env.mutex);
        if (env.client != nullptr) {
            running = *env.client;
            nwaiters = env.waiters != nullptr ? env.waiters->size() : 0;
        }
        pthread_mutex_unlock(&env.mutex);
    }
    cntl->http_response().set_content_type("text/html");
    base::IOBufBuilder os;
    WriteHeadStart(os);
    os << "<script type=\"text/javascript\">\n"
          "function generateURL() {\n"
          "  var url = '/hotspots/"
       << kind
       << "?display_type=' + $('#display_type').val();\n"
          "  var view = $('#view_prof').val();\n"
          "  if (view !== '') { url += '&view=' + view; }\n"
          "  var base = $('#base_prof').val();\n"
          "  if (base !== '') { url += '&base=' + base; }\n";
    if (type == PROFILING_CONTENTION) {
        os << "  if ($('#ccount_cb').prop('checked')) { url += '&ccount'; }\n";
    }
    os << "  return url;\n"
          "}\n"
          "function onSelectProf() { window.location.href = generateURL(); }\n"
          "function onChangedCB(cb) { onSelectProf(); }\n"
          "function onDataReceived(data) {\n";
    if (view == nullptr) {
        os << "  var end = data.indexOf('[addToProfEnd]');\n"
              "  if (end >= 0) {\n"
              "    var path = data.substring(0, end);\n"
              "    var slash = path.lastIndexOf('/');\n"
              "    var text = slash >= 0 ? path.substring(slash + 1) : path;\n"
              "    var select = document.getElementById('view_prof');\n"
              "    if (select.options.length <= 1 || select.options[1].text !== text) {\n"
              "      var option = new Option(text, path);\n"
              "      select.add(option, 1);\n"
              "    } else {\n"
              "      console.log('merged ' + text);\n"
              "    }\n"
              "    select.selectedIndex = 1;\n"
              "    window.history.pushState('', '', generateURL());\n"
              "    data = data.substring(end + '[addToProfEnd]'.length);\n"
              "  }\n";
    }
    os << "  if (data.indexOf('digraph ') == -1) {\n"
          "    var marker = data.indexOf('[addToProfEnd]');\n"
          "    if (marker >= 0) { data = data.substring(marker + '[addToProfEnd]'.length); }\n"
          "    $('#profiling-result').html('<pre>' + data + '</pre>');\n"
          "    if (data.indexOf('FlameGraph') != -1) { init(); }\n"
          "  } else {\n"
          "    $('#profiling-result').html('Plotting ...');\n"
          "    $('#profiling-result').html(Viz(data.substring(data.indexOf('digraph ')), "
          "'svg'));\n"
          "  }\n"
          "}\n"
          "function onErrorReceived(xhr, ajaxOptions, thrownError) {\n"
          "  $('#profiling-result').html(xhr.responseText);\n"
          "}\n"
          "$(function() {\n"
          "  $.ajax({ url: '/hotspots/"
       << kind << "_non_responsive?console=1";
    if (IsTimedKind(type)) {
        os << "&seconds=" << seconds;
    }
    if (running.id != 0) {
        os << "&profiling_id=" << running.id;
    }
    os << "&display_type=" << DisplayTypeToString(display_type);
    if (show_ccount) {
        os << "&ccount";
    }
    if (view != nullptr) {
        os << "&view=" << ScriptString(*view);
    }
    if (base_name != nullptr) {
        os << "&base=" << ScriptString(*base_name);
    }
    os << "', type: 'GET', dataType: 'html', success: onDataReceived, error: onErrorReceived "
          "});\n"
          "});\n"
          "</script>\n</head>\n<body>\n";
    if (cntl->server() != nullptr) {
        cntl->server()->PrintTabsBody(os, kind);
    }
    const std::vector<std::string> past_profs = ListAndRotateProfiles(type);
    os << "<pre style='display:inline'>View: </pre><select id='view_prof' "
          "onchange='onSelectProf()'><option value=''>&lt;new profile&gt;</option>";
    WriteProfileOptions(os, past_profs, view);
    os << "</select><div><pre style='display:inline'>Display Type: </pre><select "
          "id='display_type' onchange='onSelectProf()'><option value=flame"
       << (display_type == kFlameGraph ? " selected" : "") << ">flame</option><option value=dot"
       << (display_type == kDot ? " selected" : "") << ">dot</option><option value=text"
       << (display_type == kText ? " selected" : "") << ">text</option></select>";
    if (type == PROFILING_CONTENTION) {
        os << "&nbsp;&nbsp;&nbsp;<label for='ccount_cb'><input id='ccount_cb' type='checkbox'"
           << (show_ccount ? " checked=''" : "") << " onclick='onChangedCB(this);'>count</label>";
    }
    os << "</div><div><pre style='display:inline'>Diff: </pre><select id='base_prof' "
          "onchange='onSelectProf()'><option value=''>&lt;none&gt;</option>";
    WriteProfileOptions(os, past_profs, base_name);
    os << "</select></div>";
    if (enabled || view != nullptr) {
        if (IsTimedKind(type) && view == nullptr && seconds < 0) {
            os << "Invalid seconds</body></html>";
            cntl->http_response().set_status_code(HTTP_STATUS_BAD_REQUEST);
        } else if (nwaiters >= CONCURRENT_PROFILING_LIMIT) {
            os << "Your profiling request is rejected because of too many concurrent profiling "
                  "requests</body></html>";
            cntl->http_response().set_status_code(HTTP_STATUS_SERVICE_UNAVAILABLE);
        } else {
            os << "<div id=\"profiling-result\">";
            if (running.seconds != 0) {
                os << "Your request is merged with the request from " << running.point;
                if (IsTimedKind(type)) {
                    const int64_t left_us = running.end_us - base::cpuwide_time_us();
                    os << ", showing in about " << (left_us + 999999) / 1000000 << " seconds ...";
                }
            } else if (IsTimedKind(type) && view == nullptr) {
                os << "Profiling " << kind << " for " << seconds << " seconds ...";
            } else {
                os << "Generating " << kind << " profile ...";
            }
            os << "</div><pre class='logo'><span class='logo_text'>" << logo()
               << "</span></pre></body>\n";
            if (display_type == kDot) {
                os << "<script language=\"javascript\" type=\"text/javascript\" "
                      "src=\"/js/viz_min\"></script>\n";
            }
            os << "</html>";
        }
    } else {
        os << "<p><span style='color:red'>Error:</span> " << kind << " profiler is not enabled."
           << extra_desc << "</p><p>Read wiki for details: <a href='" << kProfilerDocs
           << "'>cpu</a> <a href='" << kProfilerDocs << "'>heap</a> <a href='" << kProfilerDocs
           << "'>contention</a></p></body></html>";
        cntl->http_response().set_status_code(HTTP_STATUS_FORBIDDEN);
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace

#define ZELNO_HOTSPOTS_DEFINE(name, handler, kind)                                       \
    void HotspotsService::name(::google::protobuf::RpcController* cntl_base,            \
                               const HotspotsRequest*, HotspotsResponse*,                \
                               ::google::protobuf::Closure* done) {                      \
        handler(kind, cntl_base, done);                                                  \
    }
ZELNO_HOTSPOTS_DEFINE(cpu, StartProfiling, PROFILING_CPU)
ZELNO_HOTSPOTS_DEFINE(heap, StartProfiling, PROFILING_HEAP)
ZELNO_HOTSPOTS_DEFINE(growth, StartProfiling, PROFILING_GROWTH)
ZELNO_HOTSPOTS_DEFINE(contention, StartProfiling, PROFILING_CONTENTION)
ZELNO_HOTSPOTS_DEFINE(cpu_non_responsive, DoProfiling, PROFILING_CPU)
ZELNO_HOTSPOTS_DEFINE(heap_non_responsive, DoProfiling, PROFILING_HEAP)
ZELNO_HOTSPOTS_DEFINE(growth_non_responsive, DoProfiling, PROFILING_GROWTH)
ZELNO_HOTSPOTS_DEFINE(contention_non_responsive, DoProfiling, PROFILING_CONTENTION)
#undef ZELNO_HOTSPOTS_DEFINE

void HotspotsService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("cpu", "/hotspots/cpu");
    info_list->add("heap", "/hotspots/heap");
    info_list->add("growth", "/hotspots/growth");
    info_list->add("contention", "/hotspots/contention");
}

}  // namespace rpc
}  // namespace zelno
