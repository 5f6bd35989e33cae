// Tag texts of key:value pairs, as the mesh statistics and naming options carry them ("idc:a,env:b"),
// split into a sorted map, and sets of tags joined back into one text.

#pragma once

#include <map>
#include <set>
#include <string>

#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

class TagSplitter : public SharedObject {
public:
    // Clears *tags and fills it from `tag`; true when the whole tag was read.
    virtual bool Split(const std::string& tag, std::map<std::string, std::string>* tags) = 0;

protected:
    ~TagSplitter() override {}
};

// Pairs separated by ",", key and value by ":". Stateless: one object may serve any thread.
class CommaTagSplitter : public TagSplitter {
public:
    // An empty tag gives an empty map and true. A part without ":" fails the whole tag (WARNING
    // "Fail to split tag: " and the tag; the map stays empty). A pair with an empty key or value
    // fails it too (ERROR "Invalid tag: " and the tag), keeping the pairs before it. A key seen
    // again keeps its first value (WARNING "Duplicate key <key> in tag: <tag>") and splitting goes
    // on.
    bool Split(const std::string& tag, std::map<std::string, std::string>* tags) override;

    // The tags in their set order joined by ","; empty for an empty set.
    static std::string TagsToString(const std::set<std::string>& tags);
    // The map in key order as key:value pairs joined by ","; empty for an empty map.
    static std::string TagMapToString(const std::map<std::string, std::string>& tags);
    // The process-wide splitter, made on first use (safely under concurrent first calls) and
    // kept until the process ends.
    static CommaTagSplitter* Instance();
};

}  // namespace rpc
}  // namespace zelno
