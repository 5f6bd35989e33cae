#include "vexlog/name_mg.h"

#include <string.h>

#include <atomic>
#include <set>

#include "vexlog/appender/appender.h"
#include "vexlog/category.h"
#include "vexlog/layout.h"
#include "vexlog/log_stat.h"
#include "vexlog/sendsvr/send_svr.h"
#include "vexlog/xtime.h"

namespace vexspace {
namespace {

std::atomic<NameMg*> g_name_mg{nullptr};
pthread_mutex_t g_name_mg_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

NameMg::NameMg() : _created(false) { pthread_mutex_init(&_lock, nullptr); }

NameMg::~NameMg() {
    if (_created) destroy();
    pthread_mutex_destroy(&_lock);
}

int NameMg::create() {
    pthread_mutex_lock(&_lock);
    if (!_created) {
        _hash.assign(kBuckets, nullptr);
        _created = true;
    }
    pthread_mutex_unlock(&_lock);
    return 0;
}

std::string NameMg::KeyText(int tag, const char* name) const {
    std::string text = std::to_string(tag) + ":" + (name == nullptr ? "" : name);
    if (text.size() > 2047) text.resize(2047);
    return text;
}

uint64_t NameMg::getKey(int tag, const char* name) {
    std::string text = std::to_string(tag) + ":" + (name == nullptr ? "" : name);
    if (text.size() > 2047) text.resize(2047);
    uint32_t sign1 = 0;
    uint32_t sign2 = 0;
    x_creat_sign_f64(text.c_str(), static_cast<int>(text.size()), &sign1, &sign2);
    return (static_cast<uint64_t>(sign2) << 32) | sign1;
}

int NameMg::set(int tag, const char* name, void* ptr) {
    std::string text = KeyText(tag, name);
    uint64_t key = getKey(tag, name);
    size_t bucket = static_cast<uint32_t>(key + (key >> 32)) % kBuckets;
    pthread_mutex_lock(&_lock);
    if (!_created) {
        pthread_mutex_unlock(&_lock);
        return -1;
    }
    for (Node* node = _hash[bucket]; node != nullptr; node = node->next) {
        if (node->name == text) {
            pthread_mutex_unlock(&_lock);
            return 1;
        }
    }
    _nodes.push_back(Node{tag, std::move(text), ptr, _hash[bucket]});
    _hash[bucket] = &_nodes.back();
    pthread_mutex_unlock(&_lock);
    return 0;
}

void* NameMg::get(int tag, const char* name) {
    std::string text = KeyText(tag, name);
    uint64_t key = getKey(tag, name);
    size_t bucket = static_cast<uint32_t>(key + (key >> 32)) % kBuckets;
    void* found = nullptr;
    pthread_mutex_lock(&_lock);
    if (_created) {
        for (Node* node = _hash[bucket]; node != nullptr; node = node->next) {
            if (node->name == text) {
                found = node->ptr;
                break;
            }
        }
    }
    pthread_mutex_unlock(&_lock);
    return found;
}

std::vector<void*> NameMg::Objects(int type) {
    std::vector<void*> objects;
    pthread_mutex_lock(&_lock);
    for (const Node& node : _nodes) {
        if (node.type == type) objects.push_back(node.ptr);
    }
    pthread_mutex_unlock(&_lock);
    return objects;
}

int NameMg::closeAppender() {
    for (void* appender : Objects(NAMEMG_APPENDER)) static_cast<Appender*>(appender)->stop();
    return 0;
}

int NameMg::resetAppender() {
    for (void* appender : Objects(NAMEMG_APPENDER)) static_cast<Appender*>(appender)->reset();
    return 0;
}

void NameMg::destroy() {
    // Objects are deleted outside the lock: an appender's destructor joins threads that may still
    // look names up.
    std::deque<Node> nodes;
    pthread_mutex_lock(&_lock);
    nodes.swap(_nodes);
    _hash.clear();
    _created = false;
    pthread_mutex_unlock(&_lock);
    // Senders first: they hold appenders; then categories, appenders, layouts and LogStats. One
    // object may be registered under several names (a layout shared by devices): it dies once.
    std::set<void*> deleted;
    for (int type : {NAMEMG_SENDSVR, NAMEMG_CATEGORY, NAMEMG_APPENDER, NAMEMG_LAYOUT, NAMEMG_LOGSTAT}) {
        for (Node& node : nodes) {
            if (node.type != type || node.ptr == nullptr || !deleted.insert(node.ptr).second) continue;
            switch (type) {
            case NAMEMG_CATEGORY: delete static_cast<Category*>(node.ptr); break;
            case NAMEMG_APPENDER: delete static_cast<Appender*>(node.ptr); break;
            case NAMEMG_LAYOUT: delete static_cast<Layout*>(node.ptr); break;
            case NAMEMG_LOGSTAT: delete static_cast<LogStat*>(node.ptr); break;
            case NAMEMG_SENDSVR: delete static_cast<SendSvr*>(node.ptr); break;
            default: break;
            }
            node.ptr = nullptr;
        }
    }
}

NameMg* vexlog_get_nameMg() {
    NameMg* registry = g_name_mg.load(std::memory_order_acquire);
    if (registry != nullptr) return registry;
    pthread_mutex_lock(&g_name_mg_lock);
    registry = g_name_mg.load(std::memory_order_relaxed);
    if (registry == nullptr) {
        registry = new NameMg();
        g_name_mg.store(registry, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_name_mg_lock);
    return registry;
}

void vexlog_del_nameMg() {
    pthread_mutex_lock(&g_name_mg_lock);
    delete g_name_mg.exchange(nullptr);
    pthread_mutex_unlock(&g_name_mg_lock);
}

}  // namespace vexspace
