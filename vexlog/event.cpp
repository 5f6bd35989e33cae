#include "vexlog/event.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "vexlog/xtime.h"

namespace vexspace {
namespace {

const int kMaxBufferSize = 1024 * 1024;

std::atomic<int> g_message_size{MAXMSGSIZE};
std::atomic<int> g_render_size{MAXRENDERMSGSIZE};

void DeleteEvent(void* event) { delete static_cast<Event*>(event); }

pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t g_event_key;
bool g_has_key = false;

pthread_key_t EventKey() {
    pthread_mutex_lock(&g_key_lock);
    if (!g_has_key) {
        pthread_key_create(&g_event_key, DeleteEvent);
        g_has_key = true;
    }
    pthread_key_t key = g_event_key;
    pthread_mutex_unlock(&g_key_lock);
    return key;
}

}  // namespace

Event::Event(int message_size, int render_size)
    : _log_level(0),
      _log_version(-1),
      _log_type(),
      _print_time(),
      _proc_name(),
      _thread_id(static_cast<uint64_t>(syscall(SYS_gettid))),
      _ndc_num(0),
      _msgbuf(static_cast<char*>(malloc(message_size))),
      _msgbuf_size(_msgbuf == nullptr ? 0 : message_size),
      _msgbuf_len(0),
      _render_msgbuf(static_cast<char*>(malloc(render_size))),
      _render_msgbuf_size(_render_msgbuf == nullptr ? 0 : render_size),
      _render_msgbuf_len(0),
      _nowapp(nullptr) {
    reset();
}

Event::~Event() {
    free(_msgbuf);
    free(_render_msgbuf);
}

Event* Event::getEvent() {
    pthread_key_t key = EventKey();
    Event* event = static_cast<Event*>(pthread_getspecific(key));
    if (event != nullptr) return event;
    event = new Event(g_message_size.load(std::memory_order_relaxed), g_render_size.load(std::memory_order_relaxed));
    if (event->_msgbuf == nullptr || event->_render_msgbuf == nullptr || pthread_setspecific(key, event) != 0) {
        delete event;
        return nullptr;
    }
    return event;
}

void Event::setMaxLogLength(int n) {
    if (n < 9) n = MAXMSGSIZE;
    g_message_size.store(n, std::memory_order_relaxed);
    g_render_size.store(n, std::memory_order_relaxed);
}

void Event::reset_event_key() {
    pthread_mutex_lock(&g_key_lock);
    if (g_has_key) {
        pthread_setspecific(g_event_key, nullptr);
        pthread_key_delete(g_event_key);
        pthread_key_create(&g_event_key, DeleteEvent);
    }
    pthread_mutex_unlock(&g_key_lock);
}

void Event::reset() {
    _ndc_num = 0;
    _msgbuf_len = 0;
    if (_msgbuf != nullptr) _msgbuf[0] = '\0';
    _render_msgbuf_len = 0;
    if (_render_msgbuf != nullptr) _render_msgbuf[0] = '\0';
    _nowapp = nullptr;
    _log_version = -1;
    _log_type[0] = '\0';
}

int Event::push(const char* key, const char* value) {
    if (_ndc_num >= NDCNUM) return -1;
    xstrcpy(_ndcs[_ndc_num].key, NDCSIZE, key == nullptr ? "" : key);
    xstrcpy(_ndcs[_ndc_num].value, NDCSIZE, value == nullptr ? "" : value);
    ++_ndc_num;
    return 0;
}

void Event::setLogType(const char* type) { xstrcpy(_log_type, MAXTYPESIZE, type == nullptr ? "" : type); }

int Event::resize() {
    if (_msgbuf_size > kMaxBufferSize / 2 || _render_msgbuf_size > kMaxBufferSize / 2) return -1;
    char* message = static_cast<char*>(realloc(_msgbuf, _msgbuf_size * 2));
    if (message == nullptr) return -1;
    _msgbuf = message;
    _msgbuf_size *= 2;
    char* render = static_cast<char*>(realloc(_render_msgbuf, _render_msgbuf_size * 2));
    if (render == nullptr) return -1;
    _render_msgbuf = render;
    _render_msgbuf_size *= 2;
    return 0;
}

}  // namespace vexspace
