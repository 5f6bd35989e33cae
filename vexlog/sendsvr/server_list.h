// The server list of a network log device: entries separated by blanks, each a host, a colon and
// a port, optionally followed by "/" and a path ("logs.example:9000/app 10.0.0.2:9000/app").

#pragma once

namespace vexspace {

const int MAXSVRNUM = 32;

struct server_t {
    char host[1024];
    char path[256];  // the text after the "/" (empty without one)
    int port;
    int sock;        // -1 while not connected
    bool isvalid;    // connected and usable
};

// Parses up to max entries of list into servers (closed, invalid). The number parsed, or 0 (after
// a diagnostic) when an entry has no port, port 0, or a host or path too long.
int xparserSvrConf(const char* list, server_t* servers, int max);

}  // namespace vexspace
