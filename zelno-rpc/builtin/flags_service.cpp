#include "zelno-rpc/builtin/flags_service.h"

#include <netinet/in.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "base/iobuf_builder.h"
#include "base/strings/string_splitter.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/uri.h"
#include "zvar/secret_flag.h"

namespace zelno {
namespace rpc {

DEFINE_bool(immutable_flags, false, "gflags on /flags page can't be modified");
DEFINE_string(flags_operator_token, "",
              "What an operator sends in the header X-Operator-Token to change a reloadable flag "
              "on /flags (with POST); empty: flags change only from a loopback peer on the "
              "server's internal port");

namespace {

using google::CommandLineFlagInfo;

// The value as a page may show it: secret flags never show theirs.
std::string ShownValue(const CommandLineFlagInfo& info, const std::string& value) {
    return zvar::is_secret_flag_name(info.name) ? std::string(zvar::kSecretMask) : value;
}

void PrintFlag(std::ostream& os, const CommandLineFlagInfo& info, bool use_html) {
    const std::string current = ShownValue(info, info.current_value);
    const std::string default_value = ShownValue(info, info.default_value);
    const bool differs = info.default_value != info.current_value;
    if (!use_html) {
        os << info.name << (info.has_validator_fn ? " (R)" : "") << " | "
           << (current.empty() ? std::string(" ") : current);
        if (!info.is_default && differs) {
            os << " (default:" << default_value << ')';
        }
        os << " | " << info.description << " | " << info.filename;
        return;
    }
    os << "<tr><td>" << info.name;
    if (info.has_validator_fn) {
        os << " (<a href='/flags/" << info.name << "?setvalue&withform'>R</a>)";
    }
    os << "</td><td>";
    if (!info.is_default) {
        os << "<span style='color:#FF0000'>";
    }
    os << (current.empty() ? std::string("&nbsp;") : HtmlReplace(current));
    if (!info.is_default) {
        if (differs) {
            os << " (default:" << HtmlReplace(default_value) << ')';
        }
        os << "</span>";
    }
    os << "</td><td>" << HtmlReplace(info.description) << "</td><td>"
       << HtmlReplace(info.filename) << "</td></tr>";
}

// A change is an operator's act: it must be a POST (no link or image can make one) and come with
// the operator token, or from this host through the internal port.
bool MayChangeFlags(Controller* cntl) {
    return cntl->http_request().method() == HTTP_METHOD_POST &&
           (HasOperatorToken(cntl) || IsLoopbackOnInternalPort(cntl));
}

// The new value: the query's setvalue, or the field of a posted form.
const std::string* FindNewValue(Controller* cntl, std::string* from_body) {
    const std::string* value = cntl->http_request().uri().GetQuery("setvalue");
    if (cntl->http_request().method() != HTTP_METHOD_POST ||
        cntl->request_attachment().empty()) {
        return value;
    }
    const std::string body = cntl->request_attachment().to_string();
    for (base::StringSplitter sp(body.c_str(), '&'); sp; ++sp) {
        const base::StringPiece field(sp.field(), sp.length());
        if (field.starts_with("setvalue=")) {
            *from_body = UrlEncode::Decode(field.substr(strlen("setvalue=")));
            return from_body;
        }
    }
    return value;
}

}  // namespace

void FlagsService::set_value_page(Controller* cntl, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    const std::string& name = cntl->http_request().unresolved_path();
    CommandLineFlagInfo info;
    if (!google::GetCommandLineFlagInfo(name.c_str(), &info)) {
        cntl->SetFailed(ENOMETHOD, "No such gflag");
        return;
    }
    const std::string current = HtmlReplace(ShownValue(info, info.current_value));
    base::IOBufBuilder os;
    os << "<!DOCTYPE html><html><body><form action='' method='post'> Set `" << info.name
       << "' from ";
    if (info.type == "string") {
        os << '"' << current << '"';
    } else {
        os << current;
    }
    os << " to <input name='setvalue' value=''>  <button>go</button></form></body></html>";
    os.move_to(cntl->response_attachment());
}

void FlagsService::default_method(::google::protobuf::RpcController* cntl_base,
                                  const FlagsRequest*, FlagsResponse*,
                                  ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const HttpHeader& request = cntl->http_request();
    const bool use_html = UseHTML(request);
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const std::string& constraint = request.unresolved_path();
    std::string value_from_body;
    const std::string* value = FindNewValue(cntl, &value_from_body);

    if (value != nullptr) {
        if (constraint.empty()) {
            cntl->SetFailed(ENOMETHOD, "Require gflag name");
            return;
        }
        if (use_html && request.uri().GetQuery("withform") != nullptr) {
            return set_value_page(cntl, done_guard.release());
        }
        CommandLineFlagInfo info;
        if (!google::GetCommandLineFlagInfo(constraint.c_str(), &info)) {
            cntl->SetFailed(ENOMETHOD, "No such gflag");
            return;
        }
        if (!info.has_validator_fn) {
            cntl->SetFailed(EPERM, "A reloadable gflag must have validator");
            return;
        }
        if (FLAGS_immutable_flags) {
            cntl->SetFailed(EPERM, "Cannot modify `%s' because -immutable_flags is on",
                            info.name.c_str());
            return;
        }
        if (!MayChangeFlags(cntl)) {
            cntl->SetFailed(EPERM,
                            "Changing `%s' needs POST with the operator token in "
                            "X-Operator-Token, or a loopback peer on the internal port",
                            info.name.c_str());
            return;
        }
        const std::string shown = ShownValue(info, *value);
        if (google::SetCommandLineOption(info.name.c_str(), value->c_str()).empty()) {
            cntl->SetFailed(EPERM, "Fail to set `%s' to %s", info.name.c_str(),
                            value->empty() ? "empty string"
                                           : (use_html ? HtmlReplace(shown) : shown).c_str());
            return;
        }
        base::IOBufBuilder os;
        os << "Set `" << info.name << "' to " << (use_html ? HtmlReplace(shown) : shown);
        if (use_html) {
            os << "<br><a href='/flags'>[back to flags]</a>";
        }
        os.move_to(cntl->response_attachment());
        return;
    }

    std::vector<std::string> wildcards;
    std::set<std::string> exact;
    size_t begin = 0;
    while (begin <= constraint.size()) {
        size_t end = constraint.find_first_of(",;", begin);
        if (end == std::string::npos) {
            end = constraint.size();
        }
        std::string name = constraint.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty()) {
            continue;
        }
        if (name.find_first_of("$*") != std::string::npos) {
            wildcards.push_back(name);
        } else {
            exact.insert(name);
        }
    }
    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><head>\n"
           << gridtable_style()
           << "<script language=\"javascript\" type=\"text/javascript\" src=\"/js/jquery_min\">"
              "</script>\n"
           << TabsHead() << "</head><body>";
        cntl->server()->PrintTabsBody(os, "flags");
        os << "<table class=\"gridtable\" border=\"1\"><tr><th>Name</th><th>Value</th>"
              "<th>Description</th><th>Defined At</th></tr>\n";
    } else {
        os << "Name | Value | Description | Defined At\n"
              "---------------------------------------\n";
    }
    if (!constraint.empty() && wildcards.empty()) {
        for (const std::string& name : exact) {
            CommandLineFlagInfo info;
            if (google::GetCommandLineFlagInfo(name.c_str(), &info)) {
                PrintFlag(os, info, use_html);
                os << '\n';
            }
        }
    } else {
        std::vector<CommandLineFlagInfo> all;
        all.reserve(128);
        google::GetAllFlags(&all);
        for (const CommandLineFlagInfo& info : all) {
            if (!constraint.empty() && exact.count(info.name) == 0 &&
                !MatchAnyWildcard(info.name, wildcards)) {
                continue;
            }
            PrintFlag(os, info, use_html);
            os << '\n';
        }
    }
    if (use_html) {
        os << "</table></body></html>\n";
    }
    os.move_to(cntl->response_attachment());
    cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
}

void FlagsService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("flags", "/flags");
}

}  // namespace rpc
}  // namespace zelno
