#include "zelno-rpc/builtin/flame_graph.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace zelno {
namespace rpc {

namespace {

const double kImageWidth = 1200.0;
const double kSidePad = 10.0;
const int kFrameHeight = 16;
const int kTopPad = 50;
const int kBottomPad = 30;
const double kMinimumBoxWidth = 0.1;

struct Frame {
    uint64_t samples = 0;
    std::map<std::string, std::unique_ptr<Frame>> children;
};

std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
                out += c;
            }
        }
    }
    return out;
}

int Depth(const Frame& frame) {
    int deepest = 0;
    for (const auto& child : frame.children) {
        const int d = Depth(*child.second);
        if (d > deepest) {
            deepest = d;
        }
    }
    return deepest + 1;
}

// Warm colours, fixed per name so a function keeps its colour across graphs.
std::string ColourOf(const std::string& name) {
    uint32_t h = 2166136261u;
    for (char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "rgb(%u,%u,%u)", 205 + h % 50, (h >> 8) % 230, (h >> 16) % 55);
    return buf;
}

void DrawFrame(std::ostream& os, const std::string& name, const Frame& frame, double x,
               int level, int image_height, double pixels_per_sample, uint64_t total) {
    const double width = frame.samples * pixels_per_sample;
    if (width < kMinimumBoxWidth) {
        return;
    }
    const int y = image_height - kBottomPad - (level + 1) * kFrameHeight;
    const std::string escaped = XmlEscape(name);
    char share[32];
    snprintf(share, sizeof(share), "%.2f", total == 0 ? 0.0 : 100.0 * frame.samples / total);
    os << "<g class=\"func_g\"><title>" << escaped << " (" << frame.samples << " samples, "
       << share << "%)</title><rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << width
       << "\" height=\"" << kFrameHeight - 1 << "\" fill=\"" << ColourOf(name)
       << "\" rx=\"2\" ry=\"2\"/>";
    // About 7 pixels a character at font-size 12.
    const size_t fits = static_cast<size_t>(width / 7);
    if (fits >= 3) {
        const std::string shown =
            name.size() <= fits ? name : name.substr(0, fits - 2) + "..";
        os << "<text x=\"" << x + 3 << "\" y=\"" << y + kFrameHeight - 4 << "\">"
           << XmlEscape(shown) << "</text>";
    }
    os << "</g>\n";
    double child_x = x;
    for (const auto& child : frame.children) {
        DrawFrame(os, child.first, *child.second, child_x, level + 1, image_height,
                  pixels_per_sample, total);
        child_x += child.second->samples * pixels_per_sample;
    }
}

}  // namespace

std::string RenderFlameGraph(const std::string& folded, const std::string& title) {
    Frame root;
    std::istringstream lines(folded);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find_last_of(' ');
        if (blank == std::string::npos || blank + 1 >= line.size()) {
            continue;
        }
        char* end = nullptr;
        const unsigned long long count = strtoull(line.c_str() + blank + 1, &end, 10);
        if (*end != '\0' && *end != '\r') {
            continue;
        }
        root.samples += count;
        Frame* frame = &root;
        size_t begin = 0;
        while (begin < blank) {
            size_t semicolon = line.find(';', begin);
            if (semicolon == std::string::npos || semicolon > blank) {
                semicolon = blank;
            }
            std::unique_ptr<Frame>& child = frame->children[line.substr(begin, semicolon - begin)];
            if (child == nullptr) {
                child.reset(new Frame);
            }
            child->samples += count;
            frame = child.get();
            begin = semicolon + 1;
        }
    }
    const int depth = Depth(root);
    const int image_height = kTopPad + depth * kFrameHeight + kBottomPad;
    std::ostringstream os;
    os << "<?xml version=\"1.0\" standalone=\"no\"?>\n"
          "<svg version=\"1.1\" width=\""
       << kImageWidth << "\" height=\"" << image_height << "\" viewBox=\"0 0 " << kImageWidth
       << ' ' << image_height
       << "\" xmlns=\"http://www.w3.org/2000/svg\">\n"
          "<!-- FlameGraph: folded stacks drawn by the profiling pages -->\n"
          "<style type=\"text/css\">text { font-family: Verdana; font-size: 12px; fill: "
          "rgb(0,0,0); } .func_g:hover { stroke: black; stroke-width: 0.5; cursor: pointer; }"
          "</style>\n"
          "<script type=\"text/javascript\"><![CDATA[\n"
          "function init(evt) {\n"
          "  var details = document.getElementById('flamegraph_details');\n"
          "  var groups = document.getElementsByClassName('func_g');\n"
          "  for (var i = 0; i < groups.length; ++i) {\n"
          "    groups[i].onmouseover = function() {\n"
          "      details.textContent = this.getElementsByTagName('title')[0].textContent; };\n"
          "    groups[i].onmouseout = function() { details.textContent = ' '; };\n"
          "  }\n"
          "}\n"
          "]]></script>\n"
          "<rect x=\"0\" y=\"0\" width=\""
       << kImageWidth << "\" height=\"" << image_height
       << "\" fill=\"rgb(248,248,248)\"/>\n"
          "<text x=\""
       << kImageWidth / 2 << "\" y=\"24\" text-anchor=\"middle\" style=\"font-size:17px\">"
       << XmlEscape(title) << "</text>\n";
    if (root.samples == 0) {
        os << "<text x=\"" << kSidePad << "\" y=\"" << kTopPad << "\">No samples</text>\n";
    } else {
        const double pixels_per_sample = (kImageWidth - 2 * kSidePad) / root.samples;
        double x = kSidePad;
        for (const auto& child : root.children) {
            DrawFrame(os, child.first, *child.second, x, 0, image_height, pixels_per_sample,
                      root.samples);
            x += child.second->samples * pixels_per_sample;
        }
    }
    os << "<text id=\"flamegraph_details\" x=\"" << kSidePad << "\" y=\""
       << image_height - kBottomPad / 2 << "\"> </text>\n</svg>\n";
    return os.str();
}

}  // namespace rpc
}  // namespace zelno
