// The scripts the built-in pages load from the server itself (jQuery, flot with its colour
// helpers, sorttable.js, viz.js), embedded in the program at build time with their licences, and
// the process-wide buffers they are served from: a plain and a gzip copy of each compressible
// script, and the icon. Each buffer is built once, by its first user, and then shared read-only;
// every accessor may be called from any thread.

#pragma once

#include <stddef.h>

namespace base {
class IOBuf;
}  // namespace base

namespace zelno {
namespace rpc {

// The script texts, zero-terminated.
const char* jquery_min_js();
const char* flot_min_js();
const char* sorttable_js();
const char* viz_min_js();

// The *_gzip copies are null when compressing failed: callers serve the plain copy then.
const base::IOBuf* jquery_min_js_iobuf();
const base::IOBuf* jquery_min_js_iobuf_gzip();
const base::IOBuf* flot_min_js_iobuf();
const base::IOBuf* flot_min_js_iobuf_gzip();
const base::IOBuf* viz_min_js_iobuf();
const base::IOBuf* viz_min_js_iobuf_gzip();
const base::IOBuf* sorttable_js_iobuf();

// The icon served as /favicon.ico: a 16x16 GIF.
const base::IOBuf* favicon_iobuf();
size_t favicon_size();

}  // namespace rpc
}  // namespace zelno
