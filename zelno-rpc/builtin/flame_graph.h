// Flame graphs of the profiling pages: folded stacks ("root;caller;callee count" a line, as
// pprof --collapsed prints them) drawn as an SVG image, one box per frame, its width the frame's
// share of the samples, callers below callees. The image carries the word "FlameGraph" and
// defines init(), which the profiling page's script calls once the image is in place.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

// The SVG of `folded`. Lines that do not end in a count are skipped; an input without samples
// draws an empty graph that says so. Frame names are escaped for XML. Any thread.
std::string RenderFlameGraph(const std::string& folded, const std::string& title);

}  // namespace rpc
}  // namespace zelno
