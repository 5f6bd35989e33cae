// zvar::MVariable: the base of metrics that hold a family of values, one per combination of
// values of a fixed list of label names (one latency recorder per method and status, say), with a
// registry of their own beside the plain variables' one.
//
// Subclasses supply describe() and dump(), and MUST call hide() first thing in their destructors.
// One mutex guards the registry; describe() and dump() run while it is held, so they must never
// expose or hide multi-dimension variables.

#pragma once

#include <stddef.h>

#include <list>
#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/strings/string_piece.h"
#include "zvar/variable.h"

namespace zvar {

DECLARE_int32(zvar_max_multi_dimension_metric_number);  // bound on exposed families
DECLARE_uint64(mzvar_max_dimension_count);  // bound on label combinations of one family

class MVariable {
public:
    typedef std::list<std::string> key_type;

    static const size_t MAX_LABELS_COUNT = 10;

    // Keeps the first 10 label names (logging an ERROR when more are given).
    explicit MVariable(const key_type& labels);
    virtual ~MVariable();

    virtual void describe(std::ostream& os) = 0;
    // Writes every value through dumper; returns how many were written.
    virtual size_t dump(Dumper* dumper, const DumpOptions* options) = 0;

    // 0 when exposed; -1 for an empty name, a name that is taken or too many families.
    int expose(const base::StringPiece& name) { return expose_impl(base::StringPiece(), name); }
    int expose_as(const base::StringPiece& prefix, const base::StringPiece& name) {
        return expose_impl(prefix, name);
    }
    // true when the variable was exposed.
    bool hide();

    const std::string& name() const { return _name; }
    const key_type& labels() const { return _labels; }
    size_t count_labels() const { return _labels.size(); }

    std::string get_description();

    static size_t count_exposed();
    static void list_exposed(std::vector<std::string>* names);
    // 0, or -1 when name is not registered.
    static int describe_exposed(const std::string& name, std::ostream& os);
    static std::string describe_exposed(const std::string& name);
    // Dumps the families the options' wildcard lists accept; the total of their dump() results,
    // or (size_t)-1 for a null dumper.
    static size_t dump_exposed(Dumper* dumper, const DumpOptions* options);

protected:
    int expose_impl(const base::StringPiece& prefix, const base::StringPiece& name);

private:
    std::string _name;
    key_type _labels;

    MVariable(const MVariable&) = delete;
    MVariable& operator=(const MVariable&) = delete;
};

}  // namespace zvar
