#include "vexlog/appender/net_appender.h"

#include <stdio.h>
#include <string.h>

#include "vexlog/appender/file_appender.h"
#include "vexlog/diagnostic.h"
#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/name_mg.h"
#include "vexlog/sendsvr/send_svr.h"

namespace vexspace {
namespace {

bool KeyOf(const vex_device_t* dev, char* key, size_t size) {
    const int n = snprintf(key, size, "NET:%s/%s", dev->host, dev->file);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The backup file appender of a network device: a FILE device in the directory of the first
// server entry's path. Null when the list does not parse or the file cannot be opened.
Appender* MakeBackup(const vex_device_t* dev) {
    server_t first;
    if (xparserSvrConf(dev->host, &first, 1) != 1) {
        VEXLOG_DIAGNOSTIC("can't parser host[%s]\n", dev->host);
        return nullptr;
    }
    vex_device_t backup_device = *dev;
    snprintf(backup_device.type, sizeof(backup_device.type), "%s", "FILE");
    snprintf(backup_device.host, sizeof(backup_device.host), "%s",
             first.path[0] != '\0' ? first.path : "./");
    // The backup has no use for the server's credentials.
    memset(backup_device.auth, 0, sizeof(backup_device.auth));
    Appender* backup = FileAppender::getAppender(&backup_device);
    if (backup != nullptr) {
        backup->setLayout(dev->layout);
        backup->open(nullptr);
    }
    return backup;
}

}  // namespace

NetAppender::NetAppender() : _sendsvr(nullptr), _auth_noted(false) {
    memset(&_req, 0, sizeof(_req));
    memset(&_res, 0, sizeof(_res));
}

// The sender is deleted before its appenders when the library closes: nothing to tell it here.
NetAppender::~NetAppender() {}

int NetAppender::open(void* arg) {
    if (arg != nullptr) {
        return openRemote(static_cast<server_t*>(arg)) == 0 ? 0 : -1;
    }
    _sendsvr = NetAppenderSvr::getServer(_device.host);
    if (_sendsvr == nullptr || _sendsvr->registAppender(this) != 0) {
        VEXLOG_DIAGNOSTIC("sorry get server err[%s] or regist appender err\n", _device.host);
        return -1;
    }
    return 0;
}

int NetAppender::openRemote(server_t* server) {
    memset(&_req, 0, sizeof(_req));
    _req.head.log_id = 123;
    _req.head.reserved = LOGHEAD_KIND_OPEN;
    _req.head.body_len = sizeof(_req.body);
    // Both fields are cut to 31 characters.
    snprintf(_req.body.path, sizeof(_req.body.path), "%.31s", server->path);
    snprintf(_req.body.filename, sizeof(_req.body.filename), "%.31s", _device.file);
    // The auth field stays empty: the connection is neither authenticated nor encrypted.
    if (_device.auth[0] != '\0' && !_auth_noted) {
        _auth_noted = true;
        VEXLOG_DIAGNOSTIC("auth of log file[%s] is not sent over an unencrypted connection\n",
                          _device.file);
    }
    _req.body.compress = _device.compress != 0 ? 1 : 0;
    if (loghead_write(server->sock, &_req.head, &_req.body, sizeof(_req.body), nullptr,
                      NETTALKTIMEOUT, LOGHEAD_CHECK_MAGICNUM) != 0) {
        VEXLOG_DIAGNOSTIC("open:write netappend fd[%d] err[%m]\n", server->sock);
        return -1;
    }
    memset(&_res, 0, sizeof(_res));
    if (loghead_read(server->sock, &_res.head, nullptr, 0, &_res.body, sizeof(_res.body),
                     NETTALKTIMEOUT, LOGHEAD_CHECK_MAGICNUM) != 0) {
        VEXLOG_DIAGNOSTIC("open:read netappend fd[%d] err[%m]\n", server->sock);
        return -1;
    }
    if (_res.body.error_code != 0) {
        VEXLOG_DIAGNOSTIC("open log err[%s] errno[%d]\n", _device.file, _res.body.error_code);
        return -2;
    }
    _id = static_cast<int>(_res.body.handle);
    return 0;
}

int NetAppender::close(void*) {
    _id = -1;
    return 0;
}

int NetAppender::stop() {
    if (_sendsvr != nullptr) {
        _sendsvr->stop();
    }
    return 0;
}

int NetAppender::print(Event* event) {
    if (unInMask(event->_log_level)) {
        return 0;
    }
    if (_sendsvr == nullptr) {
        _sendsvr = NetAppenderSvr::getServer(_device.host);
        if (_sendsvr == nullptr) {
            return -1;
        }
    }
    if (_layout->format(event) != 0) {
        return -1;
    }
    event->_nowapp = this;
    const int rc = _sendsvr->push(event);
    if (rc != 0 && _bkappender != nullptr) {
        return _bkappender->print(event);
    }
    return rc;
}

int NetAppender::binprint(void*, int) {
    VEXLOG_DIAGNOSTIC("NetAppender::binprint() is not implemented.\n");
    return 0;
}

Appender* NetAppender::getAppender(vex_device_t* dev) {
    char key[1400];
    if (!KeyOf(dev, key, sizeof(key))) {
        return nullptr;
    }
    NameMg* registry = vexlog_get_nameMg();
    Appender* found = static_cast<Appender*>(registry->get(NAMEMG_APPENDER, key));
    if (found != nullptr) {
        return found;
    }
    NetAppender* appender = new NetAppender;
    appender->setDeviceInfo(dev);
    if (appender->open(nullptr) != 0) {
        VEXLOG_DIAGNOSTIC("sorry failt to open %s\n", key);
        delete appender;
        return nullptr;
    }
    appender->set_backup(MakeBackup(dev));
    if (registry->set(key, static_cast<Appender*>(appender)) != 0) {
        appender->_sendsvr->unregistAppender(appender);
        delete appender;
        return nullptr;
    }
    return appender;
}

Appender* NetAppender::tryAppender(vex_device_t* dev) {
    char key[1400];
    if (!KeyOf(dev, key, sizeof(key))) {
        return nullptr;
    }
    return static_cast<Appender*>(vexlog_get_nameMg()->get(NAMEMG_APPENDER, key));
}

}  // namespace vexspace
