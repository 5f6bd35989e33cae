#include "zelno-rpc/tag_splitter.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_split.h"

namespace zelno {
namespace rpc {

namespace {

// Splits at "," and each non-empty part at its first ":" (the value starts after the run of ":"),
// so that "idc:" is a pair with an empty value and "idc" no pair at all. False when a part has
// no ":".
bool SplitIntoPairs(const std::string& tag, std::vector<std::pair<std::string, std::string>>* out) {
    std::vector<std::string> parts;
    base::SplitStringDontTrim(tag, ',', &parts);
    for (const std::string& part : parts) {
        if (part.empty()) {
            continue;
        }
        const size_t colon = part.find(':');
        if (colon == std::string::npos) {
            out->clear();
            return false;
        }
        const size_t value_begin = part.find_first_not_of(':', colon);
        out->emplace_back(part.substr(0, colon),
                          value_begin == std::string::npos ? std::string()
                                                           : part.substr(value_begin));
    }
    return true;
}

}  // namespace

bool CommaTagSplitter::Split(const std::string& tag, std::map<std::string, std::string>* tags) {
    tags->clear();
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!SplitIntoPairs(tag, &pairs)) {
        LOG(WARNING) << "Fail to split tag: " << tag;
        return false;
    }
    for (const auto& pair : pairs) {
        if (pair.first.empty() || pair.second.empty()) {
            LOG(ERROR) << "Invalid tag: " << tag;
            return false;
        }
        if (!tags->emplace(pair.first, pair.second).second) {
            LOG(WARNING) << "Duplicate key " << pair.first << " in tag: " << tag;
        }
    }
    return true;
}

std::string CommaTagSplitter::TagsToString(const std::set<std::string>& tags) {
    std::string text;
    bool is_first = true;
    for (const std::string& tag : tags) {
        if (!is_first) {
            text.push_back(',');
        }
        is_first = false;
        text.append(tag);
    }
    return text;
}

std::string CommaTagSplitter::TagMapToString(const std::map<std::string, std::string>& tags) {
    std::string text;
    for (const auto& pair : tags) {
        if (!text.empty()) {
            text.push_back(',');
        }
        text.append(pair.first).append(":").append(pair.second);
    }
    return text;
}

CommaTagSplitter* CommaTagSplitter::Instance() {
    static CommaTagSplitter* instance = [] {
        CommaTagSplitter* splitter = new CommaTagSplitter;
        splitter->AddRefManually();  // never released: the splitter lives with the process
        return splitter;
    }();
    return instance;
}

}  // namespace rpc
}  // namespace zelno
