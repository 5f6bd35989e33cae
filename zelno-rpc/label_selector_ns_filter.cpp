#include "zelno-rpc/label_selector_ns_filter.h"

#include <map>
#include <unordered_set>

#include "base/logging.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/uri.h"

namespace zelno {
namespace rpc {

LabelSelectorNSFilter::LabelSelectorNSFilter(const mesh::LabelSelector& selector,
                                             TagSplitter* tag_splitter)
    : _selector(selector),
      _tag_splitter(tag_splitter != nullptr ? tag_splitter : CommaTagSplitter::Instance()) {}

bool LabelSelectorNSFilter::Accept(const ServerNode& server) const {
    for (const mesh::MatchExpression& expression : _selector.match_expressions()) {
        if (!MatchExpression(server, expression)) {
            return false;
        }
    }
    return true;
}

bool LabelSelectorNSFilter::MatchExpression(const ServerNode& server,
                                            const mesh::MatchExpression& expression) const {
    if (expression.operator_() != mesh::MatchExpression::In || expression.values_size() == 0) {
        return true;
    }
    const std::unordered_set<std::string> values(expression.values().begin(),
                                                 expression.values().end());
    std::map<std::string, std::string> tags;
    if (!_tag_splitter->Split(server.tag, &tags)) {
        LOG(WARNING) << "Fail to split ServerNode.tag: " << server.tag;
        return false;
    }
    auto it = tags.find(expression.key());
    return it != tags.end() && values.count(it->second) != 0;
}

std::string LabelSelectorNSFilter::GenerateKey(const mesh::LabelSelector& selector) {
    mesh::LabelSelector expressions_only;
    *expressions_only.mutable_match_expressions() = selector.match_expressions();
    std::string json;
    std::string error;
    if (!ProtoMessageToJson(expressions_only, &json, &error)) {
        return UrlEncode::Encode(error, 0);
    }
    return json;
}

}  // namespace rpc
}  // namespace zelno
