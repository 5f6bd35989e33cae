#include "zelno-rpc/builtin/connections_service.h"

#include <ctype.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>

#include <string.h>

#include <limits>
#include <sstream>
#include <typeinfo>

#include <gflags/gflags.h>

#include "base/class_name.h"
#include "base/iobuf_builder.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {

DEFINE_bool(show_hostname_instead_of_ip, false, "/connections shows hostname instead of ip");
static const bool s_show_hostname_validator_registered =
    RegisterFlagValidatorOrDie(&FLAGS_show_hostname_instead_of_ip, PassValidate);
DEFINE_int32(max_shown_connections, 1024,
             "Print stats of at most so many connections (soft limit)");

namespace {

const int PROTOCOL_ZHEAD_INDEX = 10;

// The protocol name of a zhead service made from its class: EchoPbServiceAdaptor gives echo_pb.
std::string ZheadProtocolName(const ZheadService* service) {
    std::string name = base::demangle(typeid(*service).name());
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        name.erase(0, colon + 1);
    }
    const char* const suffixes[] = {"Adaptor", "Protocol", "Service"};
    const std::string adaptor = "ServiceAdaptor";
    if (name.size() > 13 && name.size() > adaptor.size() &&
        name.compare(name.size() - adaptor.size(), adaptor.size(), adaptor) == 0) {
        name.resize(name.size() - adaptor.size());
    } else {
        for (const char* suffix : suffixes) {
            const std::string s(suffix);
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                name.resize(name.size() - s.size());
                break;
            }
        }
    }
    std::string out;
    for (char c : name) {
        if (isupper(static_cast<unsigned char>(c))) {
            if (!out.empty()) {
                out.push_back('_');
            }
            out.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void PrintPadded(std::ostream& os, const std::string& text, size_t width, const char* sep) {
    os << text;
    for (size_t i = text.size(); i < width; ++i) {
        os << ' ';
    }
    os << sep;
}

std::string RttText(Socket* s) {
    int fd = s->fd();
    SocketUniquePtr first;
    if (fd < 0) {
        std::vector<SocketId> first_id;
        s->ListPooledSockets(&first_id, 1);
        if (!first_id.empty() && Socket::Address(first_id[0], &first) == 0) {
            fd = first->fd();
        }
    }
    struct tcp_info ti;
    socklen_t len = sizeof(ti);
    if (fd < 0 || getsockopt(fd, SOL_TCP, TCP_INFO, &ti, &len) != 0) {
        return "-";
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%.1f/%.1f", ti.tcpi_rtt / 1000.0, ti.tcpi_rttvar / 1000.0);
    return buf;
}

std::string ProtocolText(Socket* s, const Server* server, const std::string& zhead_name) {
    const char* name = "-";
    bool is_client = false;
    const int index = s->preferred_index();
    if (server != nullptr && server->acceptor() != nullptr &&
        s->user() == static_cast<SocketUser*>(server->acceptor())) {
        name = server->acceptor()->NameOfProtocol(index);
        if (index == PROTOCOL_ZHEAD_INDEX && !zhead_name.empty()) {
            name = zhead_name.c_str();
        }
    } else if (s->user() == static_cast<SocketUser*>(get_client_side_messenger())) {
        name = get_client_side_messenger()->NameOfProtocol(index);
        is_client = true;
    }
    std::string text = (name == nullptr || strcmp(name, "unknown") == 0) ? "-" : name;
    if (text == "h2" && s->ssl_state() != SSL_CONNECTED) {
        text = "h2c";
    }
    if (is_client) {
        int numfree = 0;
        int numinflight = 0;
        if (s->fd() < 0) {
            s->GetPooledSocketStats(&numfree, &numinflight);
        }
        text += "*" + std::to_string(numfree + numinflight);
    }
    return text;
}

std::string SslText(SSLState state, bool use_html) {
    switch (state) {
    case SSL_UNKNOWN:
        return use_html ? "-" : " - ";
    case SSL_OFF:
        return "No ";
    case SSL_CONNECTING:
    case SSL_CONNECTED:
        return "Yes";
    }
    return "Bad";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const NameOfPoint& point) {
    if (FLAGS_show_hostname_instead_of_ip) {
        char host[128];
        if (base::endpoint2hostname(point.pt, host, sizeof(host)) == 0) {
            return os << host;
        }
    }
    return os << point.pt;
}

void ConnectionsService::PrintConnections(std::ostream& os, const std::vector<SocketId>& conns,
                                          bool use_html, const Server* server,
                                          bool need_local) {
    if (conns.empty()) {
        return;
    }
    if (use_html) {
        os << "<table class=\"gridtable sortable\" border=\"1\"><tr><th>CreatedTime</th>"
              "<th>RemoteSide</th>";
        if (need_local) {
            os << "<th>Local</th>";
        }
        os << "<th>SSL</th><th>Protocol</th><th>fd</th><th>InBytes/s</th><th>In/s</th>"
              "<th>InBytes/m</th><th>In/m</th><th>OutBytes/s</th><th>Out/s</th>"
              "<th>OutBytes/m</th><th>Out/m</th><th>Rtt/Var(ms)</th><th>RdmaState</th>"
              "<th>SocketId</th></tr>\n";
    } else {
        os << "CreatedTime               |RemoteSide         |";
        if (need_local) {
            os << "Local|";
        }
        os << "SSL|Protocol    |fd   |InBytes/s|In/s  |InBytes/m |In/m    |OutBytes/s|Out/s "
              "|OutBytes/m|Out/m   |Rtt/Var(ms)|RdmaState |SocketId\n";
    }
    const char* const sep = use_html ? "</td><td>" : "|";
    std::string zhead_name;
    if (server != nullptr && server->options().zhead_service != nullptr) {
        zhead_name = ZheadProtocolName(server->options().zhead_service);
    }
    for (SocketId id : conns) {
        SocketUniquePtr ptr;
        bool is_broken = false;
        if (Socket::Address(id, &ptr) != 0) {
            if (Socket::AddressFailedAsWell(id, &ptr) < 0 || ptr->health_check_interval() < 1) {
                continue;
            }
            is_broken = true;
        }
        if (use_html) {
            os << "<tr><td>";
        }
        std::ostringstream cell;
        if (is_broken) {
            PrintPadded(os, "Broken", 26, sep);
            cell << NameOfPoint(ptr->remote_side());
            PrintPadded(os, cell.str(), 19, sep);
            if (need_local) {
                PrintPadded(os, std::to_string(ptr->local_side().port), 5, sep);
            }
            const size_t widths[] = {3, 12, 5, 9, 6, 10, 8, 10, 6, 10, 8, 11, 10};
            for (size_t w : widths) {
                PrintPadded(os, "-", w, sep);
            }
        } else {
            PrintRealDateTime(cell, ptr->reset_fd_real_us());
            PrintPadded(os, cell.str(), 26, sep);
            cell.str("");
            cell << NameOfPoint(ptr->remote_side());
            PrintPadded(os, cell.str(), 19, sep);
            if (need_local) {
                const int port = ptr->local_side().port;
                PrintPadded(os, port < 1 ? std::string("-") : std::to_string(port), 5, sep);
            }
            PrintPadded(os, SslText(ptr->ssl_state(), use_html), 3, sep);
            PrintPadded(os, ProtocolText(ptr.get(), server, zhead_name), 12, sep);
            const int fd = ptr->fd();
            PrintPadded(os, fd < 0 ? std::string("-") : std::to_string(fd), 5, sep);
            SocketStat st;
            ptr->GetStat(&st);
            PrintPadded(os, std::to_string(st.in_size_s), 9, sep);
            PrintPadded(os, std::to_string(st.in_num_messages_s), 6, sep);
            PrintPadded(os, std::to_string(st.in_size_m), 10, sep);
            PrintPadded(os, std::to_string(st.in_num_messages_m), 8, sep);
            PrintPadded(os, std::to_string(st.out_size_s), 10, sep);
            PrintPadded(os, std::to_string(st.out_num_messages_s), 6, sep);
            PrintPadded(os, std::to_string(st.out_size_m), 10, sep);
            PrintPadded(os, std::to_string(st.out_num_messages_m), 8, sep);
            PrintPadded(os, RttText(ptr.get()), 11, sep);
            PrintPadded(os, ptr->rdma_state() == RDMA_ON ? "ON" : "OFF", 10, sep);
        }
        if (use_html) {
            os << "<a href=\"/sockets/" << id << "\">" << id << "</a></td></tr>";
        } else {
            os << id;
        }
        os << '\n';
    }
    if (use_html) {
        os << "</table>\n";
    }
}

void ConnectionsService::default_method(::google::protobuf::RpcController* cntl_base,
                                        const ConnectionsRequest*, ConnectionsResponse*,
                                        ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const Server* server = cntl->server();
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const char* const line_end = use_html ? "<br>\n" : "\n";

    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><head>\n"
           << gridtable_style() << "<script src=\"/js/sorttable\"></script>\n"
           << "<script language=\"javascript\" type=\"text/javascript\" src=\"/js/jquery_min\">"
              "</script>\n"
           << TabsHead() << "</head><body>";
        server->PrintTabsBody(os, "connections");
    }
    size_t limit = FLAGS_max_shown_connections > 0 ? FLAGS_max_shown_connections : 0;
    if (cntl->http_request().uri().GetQuery("givemeall") != nullptr) {
        limit = std::numeric_limits<size_t>::max();
    }
    std::vector<SocketId> conns;
    bool has_more = false;
    size_t main_count = 0;
    if (server->acceptor() != nullptr) {
        main_count = server->acceptor()->ConnectionCount();
        server->acceptor()->ListConnections(&conns, limit);
        has_more = conns.size() < main_count && conns.size() == limit;
    }
    if (server->internal_acceptor() != nullptr) {
        std::vector<SocketId> internal;
        const size_t internal_count = server->internal_acceptor()->ConnectionCount();
        server->internal_acceptor()->ListConnections(&internal, limit);
        has_more = has_more || (internal.size() < internal_count && internal.size() == limit);
        conns.insert(conns.end(), internal.begin(), internal.end());
    }
    os << "server_connection_count: " << main_count << '\n';
    PrintConnections(os, conns, use_html, server, false);
    if (has_more) {
        os << "(Stop printing more connections... check out all connections by appending "
              "\"?givemeall\" to the url of current page)"
           << line_end;
    }
    SocketMapList(&conns);
    os << line_end << "channel_connection_count: " << GetChannelConnectionCount() << '\n';
    PrintConnections(os, conns, use_html, server, true);
    if (use_html) {
        os << "</body></html>\n";
    }
    os.move_to(cntl->response_attachment());
    cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
}

void ConnectionsService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("connections", "/connections");
}

}  // namespace rpc
}  // namespace zelno
