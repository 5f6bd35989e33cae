#include "zelno-rpc/builtin/js_assets.h"

#include <pthread.h>
#include <string.h>

#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/policy/gzip_compress.h"

// The scripts' bytes, each followed by a zero, in the read-only data of the program. The
// generated file names every embedded file with its content hash inside the asm text, so a
// changed script also changes what the compiler (and a compiler cache) sees.
#include "assets.inc"

extern "C" {
extern const char zelno_builtin_jquery_js[];
extern const char zelno_builtin_flot_js[];
extern const char zelno_builtin_sorttable_js[];
extern const char zelno_builtin_viz_js[];
}

namespace zelno {
namespace rpc {

namespace {

// A script's plain and compressed copies, built once.
struct ScriptBuffers {
    explicit ScriptBuffers(const char* text2) : text(text2) {}
    const char* text;
    pthread_once_t plain_once = PTHREAD_ONCE_INIT;
    pthread_once_t gzip_once = PTHREAD_ONCE_INIT;
    base::IOBuf* plain = nullptr;
    base::IOBuf* gzip = nullptr;  // null when compression failed
};

ScriptBuffers s_jquery(zelno_builtin_jquery_js);
ScriptBuffers s_flot(zelno_builtin_flot_js);
ScriptBuffers s_viz(zelno_builtin_viz_js);
ScriptBuffers s_sorttable(zelno_builtin_sorttable_js);

void BuildPlain(ScriptBuffers* b) {
    b->plain = new base::IOBuf;
    b->plain->append(b->text, strlen(b->text));
}

void BuildGzip(ScriptBuffers* b, const char* name) {
    base::IOBuf* compressed = new base::IOBuf;
    if (!policy::GzipCompress(*b->plain, compressed, nullptr)) {
        // Serving what a failed compressor left would hand browsers a corrupt script.
        LOG(ERROR) << "Fail to gzip " << name << ", serving it uncompressed";
        delete compressed;
        return;
    }
    b->gzip = compressed;
}

// pthread_once takes no argument: one set of functions per script.
#define ZELNO_SCRIPT_PLAIN(var)                                           \
    void Init_##var##_plain() { BuildPlain(&var); }                       \
    const base::IOBuf* Plain_##var() {                                    \
        pthread_once(&var.plain_once, Init_##var##_plain);                \
        return var.plain;                                                 \
    }
#define ZELNO_SCRIPT_GZIP(var, name)                                      \
    void Init_##var##_gzip() {                                            \
        pthread_once(&var.plain_once, Init_##var##_plain);                \
        BuildGzip(&var, name);                                            \
    }                                                                     \
    const base::IOBuf* Gzip_##var() {                                     \
        pthread_once(&var.gzip_once, Init_##var##_gzip);                  \
        return var.gzip;                                                  \
    }

ZELNO_SCRIPT_PLAIN(s_jquery)
ZELNO_SCRIPT_GZIP(s_jquery, "jquery")
ZELNO_SCRIPT_PLAIN(s_flot)
ZELNO_SCRIPT_GZIP(s_flot, "flot")
ZELNO_SCRIPT_PLAIN(s_viz)
ZELNO_SCRIPT_GZIP(s_viz, "viz.js")
ZELNO_SCRIPT_PLAIN(s_sorttable)

// A 16x16 GIF of four colours (the fourth transparent): a framed "z" whose two frames swap
// their colours every half second, looping for ever.
const unsigned char s_favicon_array[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x10, 0x00, 0x10, 0x00, 0x81, 0x00, 0x00, 0x30, 0x30,
    0x30, 0xf0, 0xd0, 0x6e, 0x60, 0x60, 0x60, 0xff, 0xff, 0xff, 0x21, 0xff, 0x0b, 0x4e, 0x45,
    0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x21,
    0xf9, 0x04, 0x05, 0x32, 0x00, 0x03, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10,
    0x00, 0x00, 0x02, 0x30, 0x9c, 0x8f, 0x69, 0xc0, 0xed, 0xbe, 0x94, 0x02, 0x31, 0xd8, 0x8b,
    0x07, 0xd5, 0xd2, 0x58, 0x0e, 0x2a, 0x1f, 0xb8, 0x25, 0x23, 0x29, 0x06, 0xc8, 0x56, 0x7a,
    0xea, 0x1a, 0x1d, 0xe7, 0xc1, 0xca, 0x6f, 0x52, 0x0f, 0x33, 0xcc, 0x61, 0xbe, 0x9a, 0xeb,
    0xc4, 0x1e, 0xc4, 0x86, 0xb0, 0x53, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x05, 0x32, 0x00, 0x03,
    0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x02, 0x30, 0x9c, 0x8f,
    0x69, 0xc1, 0xed, 0xbe, 0x94, 0x0a, 0x11, 0xd8, 0x8b, 0x07, 0xd5, 0xd2, 0x58, 0x0e, 0x2a,
    0x1f, 0xb8, 0x25, 0x23, 0x29, 0x02, 0xc8, 0x56, 0x7a, 0xea, 0x1a, 0x1d, 0xe7, 0xc1, 0xca,
    0x6f, 0x52, 0x0f, 0x33, 0xcc, 0x61, 0xbe, 0x9a, 0xeb, 0xc4, 0x1e, 0xc4, 0x86, 0xb0, 0x53,
    0x00, 0x00, 0x3b,
};

pthread_once_t s_favicon_once = PTHREAD_ONCE_INIT;
base::IOBuf* s_favicon_buf = nullptr;

void InitFavIcon() {
    s_favicon_buf = new base::IOBuf;
    s_favicon_buf->append(s_favicon_array, sizeof(s_favicon_array));
}

}  // namespace

const char* jquery_min_js() { return zelno_builtin_jquery_js; }
const char* flot_min_js() { return zelno_builtin_flot_js; }
const char* sorttable_js() { return zelno_builtin_sorttable_js; }
const char* viz_min_js() { return zelno_builtin_viz_js; }

const base::IOBuf* jquery_min_js_iobuf() { return Plain_s_jquery(); }
const base::IOBuf* jquery_min_js_iobuf_gzip() { return Gzip_s_jquery(); }
const base::IOBuf* flot_min_js_iobuf() { return Plain_s_flot(); }
const base::IOBuf* flot_min_js_iobuf_gzip() { return Gzip_s_flot(); }
const base::IOBuf* viz_min_js_iobuf() { return Plain_s_viz(); }
const base::IOBuf* viz_min_js_iobuf_gzip() { return Gzip_s_viz(); }
const base::IOBuf* sorttable_js_iobuf() { return Plain_s_sorttable(); }

const base::IOBuf* favicon_iobuf() {
    pthread_once(&s_favicon_once, InitFavIcon);
    return s_favicon_buf;
}

size_t favicon_size() { return sizeof(s_favicon_array); }

}  // namespace rpc
}  // namespace zelno
