// LabelSelectorNSFilter: the naming-service filter that a mesh label selector becomes. A server
// passes when every "In" match expression of the selector holds for its tag (key:value pairs);
// the other operators, and match_labels, accept every server. Key() is the JSON text of the
// selector's match expressions, so that channels share a load balancer only when their
// selectors agree.
//
// Immutable after construction: Accept and Key run on any thread at once. The tag splitter is
// shared and kept alive by the filter.

#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/naming_service_filter.h"
#include "zelno-rpc/tag_splitter.h"

namespace zelno {
namespace rpc {

class LabelSelectorNSFilter : public NamingServiceFilter {
public:
    // `tag_splitter` null: the process-wide CommaTagSplitter.
    explicit LabelSelectorNSFilter(const mesh::LabelSelector& selector,
                                   TagSplitter* tag_splitter = nullptr);

    bool Accept(const ServerNode& server) const override;
    std::string Key() const override { return GenerateKey(_selector); }

    // The JSON text of a selector holding only `selector`'s match expressions (the URL-encoded
    // error text should the conversion fail).
    static std::string GenerateKey(const mesh::LabelSelector& selector);

private:
    bool MatchExpression(const ServerNode& server, const mesh::MatchExpression& expression) const;

    const mesh::LabelSelector _selector;
    boost::intrusive_ptr<TagSplitter> _tag_splitter;
};

}  // namespace rpc
}  // namespace zelno
