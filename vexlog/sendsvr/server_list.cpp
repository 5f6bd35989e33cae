#include "vexlog/sendsvr/server_list.h"

#include <string.h>

#include "vexlog/diagnostic.h"

namespace vexspace {

int xparserSvrConf(const char* list, server_t* servers, int max) {
    if (list == nullptr || servers == nullptr) {
        return 0;
    }
    int count = 0;
    const char* p = list;
    while (*p != '\0' && count < max) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        server_t& server = servers[count];
        memset(&server, 0, sizeof(server));
        server.sock = -1;
        const char* colon = p;
        while (*colon != '\0' && *colon != ':' && *colon != ' ') ++colon;
        const size_t host_length = colon - p;
        if (host_length >= sizeof(server.host)) {
            VEXLOG_DIAGNOSTIC("host len is too long[%d]\n", static_cast<int>(sizeof(server.host)));
            return 0;
        }
        if (*colon != ':') {
            VEXLOG_DIAGNOSTIC("parser port err\n");
            return 0;
        }
        memcpy(server.host, p, host_length);
        p = colon + 1;
        long port = 0;
        while (*p >= '0' && *p <= '9') {
            if (port < 100000) port = port * 10 + (*p - '0');
            ++p;
        }
        if (port == 0 || port > 65535) {
            VEXLOG_DIAGNOSTIC("invalid port[%d]\n", static_cast<int>(port));
            return 0;
        }
        server.port = static_cast<int>(port);
        if (*p == '/') {
            ++p;
            const char* end = p;
            while (*end != '\0' && *end != ' ') ++end;
            if (static_cast<size_t>(end - p) >= sizeof(server.path)) {
                VEXLOG_DIAGNOSTIC("path lenth is too long[%d]\n", static_cast<int>(sizeof(server.path)));
                return 0;
            }
            memcpy(server.path, p, end - p);
            p = end;
        }
        ++count;
        if (*p != '\0') ++p;  // one separator
    }
    return count;
}

}  // namespace vexspace
