#include "vexlog/sendsvr/send_svr.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "vexlog/appender/net_appender.h"
#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/name_mg.h"
#include "vexlog/sendsvr/check_svr.h"
#include "vexlog/vexlog.h"
#include "zulib/zu_net.h"

namespace vexspace {
namespace {

// Serialises getServer, so that devices with the same list share one sender.
pthread_mutex_t g_sender_lock = PTHREAD_MUTEX_INITIALIZER;

// How long a server may stay unwritable, and a batch may take to send, before it counts as dead.
const int kServerWaitMs = 10000;

}  // namespace

SendSvr::SendSvr()
    : _svrsiz(0), _inappsize(0), _wtto(500), _rdto(500), _coto(200), _run(0), _now(-1),
      _started(false) {
    pthread_mutex_init(&_lock, nullptr);
    memset(_svrs, 0, sizeof(_svrs));
    for (server_t& server : _svrs) server.sock = -1;
    _name[0] = '\0';
}

SendSvr::~SendSvr() {
    vexlog_forget_sender(this);
    stop();
    {
        xAutoLock guard(&_lock);
        for (int i = 0; i < _svrsiz; ++i) close_safe(i);
    }
    if (_queue.created()) {
        int n;
        while ((n = _queue.drain(_readbuf, MAXREADITEMS)) > 0) {
            to_backups(_readbuf, n);
        }
    }
    pthread_mutex_destroy(&_lock);
}

int SendSvr::createServer(const char* list, bool check) {
    if (initServer(list) != 0) {
        VEXLOG_DIAGNOSTIC("parser %s err\n", list);
        return -1;
    }
    if (check) {
        if (checkalive(_coto) != 0) {
            VEXLOG_DIAGNOSTIC("can't find valid server\n");
        }
        if (vexlog_get_gcheckSvr()->registerServer(this) != 0) {
            return -1;
        }
    }
    if (_queue.created()) {
        VEXLOG_DIAGNOSTIC("create queue error\n");
        return -1;
    }
    _queue.create(DEFQUEUESIZE);
    _run = 1;
    if (_tid.start(thread_cycle, this) != 0) {
        VEXLOG_DIAGNOSTIC("Failed to create new thread for SendSvr [%s]\n", list);
        _run = 0;
        return -1;
    }
    _started = true;
    return 0;
}

int SendSvr::thread_cycle(void* self) { return static_cast<SendSvr*>(self)->run(); }

void SendSvr::erasedata(int n) {
    for (int i = 0; i < n; ++i) {
        free(_readbuf[i]);
        _readbuf[i] = nullptr;
    }
}

int SendSvr::stop() {
    if (!_started) {
        return 0;
    }
    _run = 0;
    _queue.stop_working();
    _tid.join();
    _started = false;
    return 0;
}

int SendSvr::registAppender(NetAppender* app) {
    xAutoLock guard(&_lock);
    for (int i = 0; i < _inappsize; ++i) {
        if (_inappender[i] == app) return 0;
    }
    if (_inappsize >= DEFMAXAPPENDER) {
        return -1;
    }
    // Open the remote file at once where a server is up, so that a server refusing it makes the
    // appender fail now; an unreachable server is retried by the sender.
    for (int i = 0; i < _svrsiz; ++i) {
        if (!_svrs[i].isvalid) continue;
        const int rc = app->openRemote(&_svrs[i]);
        if (rc == -2) {
            return -1;
        }
        if (rc != 0) {
            close_safe(i);
        }
        break;
    }
    _inappender[_inappsize++] = app;
    return 0;
}

void SendSvr::unregistAppender(NetAppender* app) {
    xAutoLock guard(&_lock);
    for (int i = 0; i < _inappsize; ++i) {
        if (_inappender[i] == app) {
            _inappender[i] = _inappender[--_inappsize];
            return;
        }
    }
}

int SendSvr::checkalive(int ms) {
    xAutoLock guard(&_lock);
    return checkalive_locked(ms);
}

int SendSvr::checkalive_locked(int ms) {
    for (int i = 0; i < _svrsiz; ++i) {
        server_t& server = _svrs[i];
        if (server.isvalid) {
            return 0;
        }
        close_safe(i);
        const int fd = zu_tcpconnecto_ms(server.host, server.port, ms);
        if (fd > 0) {
            server.sock = fd;
            server.isvalid = true;
            return 0;
        }
        VEXLOG_DIAGNOSTIC("connect[%d] %s:%d err[%m]\n", i, server.host, server.port);
    }
    return -1;
}

int SendSvr::tryalive(int ms) {
    xAutoLock guard(&_lock);
    return tryalive_locked(ms);
}

int SendSvr::tryalive_locked(int ms) {
    for (int i = 0; i < _svrsiz; ++i) {
        if (_svrs[i].isvalid) return 0;
    }
    return checkalive_locked(ms);
}

int SendSvr::queued() { return _queue.created() ? _queue.size() : 0; }

void SendSvr::close_safe(int i) {
    server_t& server = _svrs[i];
    if (server.sock > 0) {
        close(server.sock);
    }
    server.sock = -1;
    server.isvalid = false;
    // A reconnected server must have every appender opened on it again.
    if (_now == i) {
        _now = -1;
    }
}

void SendSvr::to_backups(netdata_t** items, int n) {
    for (int i = 0; i < n; ++i) {
        Appender* backup = items[i]->appender->backup();
        if (backup != nullptr) {
            backup->binprint(items[i]->text, static_cast<int>(items[i]->item.size));
        }
        free(items[i]);
        items[i] = nullptr;
    }
}

NetAppenderSvr::NetAppenderSvr() {}

NetAppenderSvr::~NetAppenderSvr() {
    // The thread calls run() of this class: it must end before this part of the object does.
    stop();
}

int NetAppenderSvr::initServer(const char* list) {
    _svrsiz = xparserSvrConf(list, _svrs, MAXSVRNUM);
    if (_svrsiz <= 0) {
        return -1;
    }
    snprintf(_name, sizeof(_name), "%s", list);
    return 0;
}

int NetAppenderSvr::push(void* event_arg) {
    Event* event = static_cast<Event*>(event_arg);
    const int size = event->_render_msgbuf_len;
    netdata_t* item = static_cast<netdata_t*>(malloc(offsetof(netdata_t, text) + size + 1));
    if (item == nullptr) {
        return -1;
    }
    NetAppender* app = static_cast<NetAppender*>(event->_nowapp);
    item->appender = app;
    item->item.handle = static_cast<uint32_t>(app->remote_handle());
    item->item.time = static_cast<uint32_t>(event->_print_time.tv_sec);
    item->item.size = static_cast<uint32_t>(size);
    memcpy(item->text, event->_render_msgbuf, size);
    item->text[size] = '\0';
    if (_queue.push_front(item) != 0) {
        free(item);
        return -1;
    }
    return 0;
}

int NetAppenderSvr::run() {
    const int n = _queue.pop_backs(_readbuf, MAXREADITEMS, DEFPOPTO * 1000);
    if (n < 0) {
        if (vex_logstatus() == 1) {
            vex_closelog_r();
        }
        return XTHREAD_STOP;
    }
    if (n == 0) {
        return XTHREAD_RUN;
    }
    // Runs of one appender become one record; within one, records keep their order.
    std::stable_sort(_readbuf, _readbuf + n, [](const netdata_t* a, const netdata_t* b) {
        if (a->appender != b->appender) return a->appender < b->appender;
        return a->item.time < b->item.time;
    });
    xAutoLock guard(&_lock);
    if (synchandle()) {
        if (senddata(_readbuf, n)) {
            erasedata(n);
            return XTHREAD_RUN;
        }
        if (_now >= 0) {
            close_safe(_now);
        }
    }
    to_backups(_readbuf, n);
    return XTHREAD_RUN;
}

bool NetAppenderSvr::synchandle() {
    int i = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (i = 0; i < _svrsiz; ++i) {
            server_t& server = _svrs[i];
            if (!server.isvalid) continue;
            if (i == _now) {
                if (zu_swriteable_ms(server.sock, kServerWaitMs) > 0) {
                    return true;
                }
                VEXLOG_DIAGNOSTIC("invalid sock[%d] %m\n", server.sock);
                close_safe(i);
                continue;
            }
            bool opened = zu_swriteable_ms(server.sock, kServerWaitMs) > 0;
            for (int a = 0; opened && a < _inappsize; ++a) {
                if (_inappender[a]->openRemote(&server) != 0) {
                    VEXLOG_DIAGNOSTIC("can't open %s server\n", _name);
                    opened = false;
                }
            }
            if (opened) {
                if (_now >= 0) {
                    close_safe(_now);
                }
                _now = i;
                return true;
            }
            VEXLOG_DIAGNOSTIC("invalid sock[%d] or reopen err %m\n", server.sock);
            close_safe(i);
        }
        _now = -1;
        if (pass == 0 && tryalive_locked(1000) != 0) {
            break;
        }
    }
    VEXLOG_DIAGNOSTIC("can't find valid sd _now[%d] i[%d]\n", _now, i);
    return false;
}

bool NetAppenderSvr::senddata(netdata_t** items, int n) {
    loghead_t* head = reinterpret_cast<loghead_t*>(_sendbuf);
    memset(head, 0, sizeof(*head));
    head->magic_num = LOGHEAD_MAGICNUM;
    head->reserved = LOGHEAD_KIND_DATA;
    _iovecs[0].iov_base = head;
    _iovecs[0].iov_len = sizeof(*head);
    int count = 1;
    uint32_t body_len = 0;
    logitem_t* run = nullptr;
    const NetAppender* run_appender = nullptr;
    for (int i = 0; i < n; ++i) {
        netdata_t* item = items[i];
        const int handle = item->appender->remote_handle();
        if (handle == -1) {
            VEXLOG_DIAGNOSTIC("debug- faint _id=%d handle=%d when senddata at i[%d]\n", handle,
                              static_cast<int>(item->item.handle), i);
        }
        item->item.handle = static_cast<uint32_t>(handle);
        if (item->appender != run_appender) {
            run_appender = item->appender;
            run = &item->item;
            // The logitem_t and the text lie one after the other.
            _iovecs[count].iov_base = &item->item;
            _iovecs[count].iov_len = sizeof(logitem_t) + item->item.size;
            body_len += sizeof(logitem_t) + item->item.size;
        } else {
            _iovecs[count].iov_base = item->text;
            _iovecs[count].iov_len = item->item.size;
            run->size += item->item.size;
            body_len += item->item.size;
        }
        ++count;
    }
    head->body_len = body_len;
    const int sock = _svrs[_now].sock;
    const ssize_t ret = zu_swritev_ms(sock, _iovecs, count, kServerWaitMs);
    if (ret < static_cast<ssize_t>(body_len + sizeof(*head))) {
        VEXLOG_DIAGNOSTIC("send err %m sock[%d] now[%d] svr{[%d][%d]}, ret[%d]\n", sock, _now,
                          _svrsiz, _inappsize, static_cast<int>(ret));
        return false;
    }
    return true;
}

NetAppenderSvr* NetAppenderSvr::getServer(const char* list) {
    xAutoLock guard(&g_sender_lock);
    server_t servers[MAXSVRNUM];
    const int n = xparserSvrConf(list, servers, MAXSVRNUM);
    if (n <= 0) {
        VEXLOG_DIAGNOSTIC("parser %s err\n", list);
        return nullptr;
    }
    char key[MAXSVRNAMESIZE] = "";
    size_t used = 0;
    for (int i = 0; i < n && used < sizeof(key); ++i) {
        const int written = snprintf(key + used, sizeof(key) - used, "%s:%d", servers[i].host,
                                     servers[i].port);
        if (written < 0) break;
        used += written;
    }
    NameMg* registry = vexlog_get_nameMg();
    NetAppenderSvr* sender = static_cast<NetAppenderSvr*>(
        static_cast<SendSvr*>(registry->get(NAMEMG_SENDSVR, key)));
    if (sender != nullptr) {
        return sender;
    }
    sender = new NetAppenderSvr;
    if (sender->createServer(list, true) != 0) {
        VEXLOG_DIAGNOSTIC("crete server err[%s]\n", list);
        delete sender;
        return nullptr;
    }
    if (registry->set(key, static_cast<SendSvr*>(sender)) != 0) {
        VEXLOG_DIAGNOSTIC("set server err[%s]\n", key);
        delete sender;
        return nullptr;
    }
    return sender;
}

}  // namespace vexspace
