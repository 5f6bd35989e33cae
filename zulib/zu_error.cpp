#include "zulib/zu_error.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const int kErrorTextSize = 1024;

const char* const kErrorTexts[] = {
    "CALL SUCCESS",
    "CALL ZU_GETERR(INT ERRNO) TO FIND DETAIL",
    "ALLOC MEMORY FAIL",
    "MEMORY SEGMENT",
    "READ ERR",
    "WRITE ERR",
    "INVALID FILE[NET] HANDLE",
    "NET CONNECT FAIL",
    "INVALID INPUT PARAM",
    "OPEN FILE ERR",
};

pthread_key_t g_zuerrno_key;
pthread_key_t g_zuerrbuf_key;
pthread_once_t g_keys_once = PTHREAD_ONCE_INIT;

void CreateKeys() {
    pthread_key_create(&g_zuerrno_key, free);
    pthread_key_create(&g_zuerrbuf_key, free);
}

// Thread-exit destructors of pthread keys do not run for the thread that calls exit(), so the
// values of that thread are freed here.
struct GlobalDestroy {
    ~GlobalDestroy() {
        pthread_once(&g_keys_once, CreateKeys);
        free(pthread_getspecific(g_zuerrno_key));
        pthread_setspecific(g_zuerrno_key, nullptr);
        free(pthread_getspecific(g_zuerrbuf_key));
        pthread_setspecific(g_zuerrbuf_key, nullptr);
    }
} g_global_destroy;

int* ErrnoSlot() {
    pthread_once(&g_keys_once, CreateKeys);
    int* slot = static_cast<int*>(pthread_getspecific(g_zuerrno_key));
    if (slot == nullptr) {
        slot = static_cast<int*>(calloc(1, sizeof(int)));
        if (slot == nullptr || pthread_setspecific(g_zuerrno_key, slot) != 0) {
            free(slot);
            return nullptr;
        }
    }
    return slot;
}

char* ErrorTextSlot() {
    pthread_once(&g_keys_once, CreateKeys);
    char* slot = static_cast<char*>(pthread_getspecific(g_zuerrbuf_key));
    if (slot == nullptr) {
        slot = static_cast<char*>(calloc(kErrorTextSize, 1));
        if (slot == nullptr || pthread_setspecific(g_zuerrbuf_key, slot) != 0) {
            free(slot);
            return nullptr;
        }
    }
    return slot;
}

}  // namespace

int zu_geterrno() {
    int* slot = ErrnoSlot();
    return slot == nullptr ? 0 : *slot;
}

int zu_seterrno(int err) {
    int* slot = ErrnoSlot();
    if (slot == nullptr) return -1;
    *slot = err;
    return 0;
}

const char* zu_geterrbuf() {
    char* slot = ErrorTextSlot();
    return slot == nullptr ? "" : slot;
}

int zu_seterrbuf(const char* format, ...) {
    char* slot = ErrorTextSlot();
    if (slot == nullptr) return -1;
    va_list args;
    va_start(args, format);
    vsnprintf(slot, kErrorTextSize, format, args);
    va_end(args);
    return 0;
}

const char* zu_geterrstr(int error_number) {
    if (error_number == ZU_ERR_SEE_TEXT) return zu_geterrbuf();
    if (error_number < 0 || error_number >= static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]))) {
        return "INVALID ERRNO";
    }
    return kErrorTexts[error_number];
}
