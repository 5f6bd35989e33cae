// zelno::rpc::IsolationNamingRevisor ("isolation"): confines a client to the servers of its own
// environment. Its configuration names an environment variable of the client, the values of it
// that turn isolation on, and a tag key; when the client's value is one of them, every fetched
// list is cut to the servers whose tag carries the same value under that key (or left whole when
// none does).
//
// Made by a naming source with New() and Init(), then used by that source's thread only.

#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/naming_revisor.h"
#include "zelno-rpc/tag_splitter.h"

namespace zelno {
namespace rpc {

class IsolationNamingRevisor : public NamingRevisor {
public:
    IsolationNamingRevisor();
    ~IsolationNamingRevisor() override;

    // Null when memory is short.
    NamingRevisor* New() const override;
    // config: a JSON object with the optional members "enable" (boolean), "env_key" (string),
    // "zns_tag_key" (string) and "values" (array; strings taken). -1 (silently) when it is not
    // a JSON object; else 0. The service name is not used.
    int Init(const std::string& service_name, const std::string& config) override;
    using NamingRevisor::Revise;
    // Always 0.
    int Revise(std::vector<ServerNode>* servers) override;

    bool enabled() const { return enable; }

private:
    bool enable;
    std::string zns_tag_key;
    std::string env_value;
    boost::intrusive_ptr<TagSplitter> _tag_splitter;
};

}  // namespace rpc
}  // namespace zelno
