// zvar::Variable: a named metric registered in one process-wide registry, and the queries over
// that registry (list, count, describe, read, dump).
//
//   zvar::Adder<int64_t> g_reads("fuse_read_count");   // exposed as fuse_read_count
//   std::string text = zvar::Variable::describe_exposed("fuse_read_count");
//
// Names are normalised before registration (lower case with underscores: FooBar becomes
// foo_bar, "a.b-c" becomes a_b_c). A name belongs to the first variable exposed under it; a
// second exposure of the same name is refused.
//
// Thread safety: every operation may run on any thread. The registry is 32 maps, each with its
// own mutex; describing a variable by name runs while its map's mutex is held, so a variable
// cannot be destroyed while it is being read, and describe()/get_value()/describe_series() must
// never expose or hide variables.
//
// Subclasses expose themselves in constructors that take a name and MUST call hide() first thing
// in their own destructors, before any of their members goes away.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/strings/string_piece.h"

namespace boost {
class any;
}

namespace zvar {

DECLARE_bool(save_series);              // exposing a variable that can keep a trend starts it
DECLARE_bool(quote_vector);             // vector values are described inside double quotes
DECLARE_bool(zvar_abort_on_same_name);  // a duplicate name ends the process
DECLARE_bool(zvar_log_dumpped);         // dump_exposed also logs what it dumped
DECLARE_int32(zvar_dump_interval);      // seconds between dumps; default window of windows

// Where a variable is shown. A variable is visible to a query when the two share a bit.
enum DisplayFilter {
    DISPLAY_ON_HTML = 1,
    DISPLAY_ON_PLAIN_TEXT = 2,
    DISPLAY_ON_ALL = 3,
};

// Passed through to describe_series().
struct SeriesOptions {
    SeriesOptions() : fixed_length(true), test_only(false) {}
    bool fixed_length;  // carried, read by no series
    bool test_only;     // only report whether a series exists; write nothing
};

// Visitor of dump_exposed(): receives one (name, description) per variable.
class Dumper {
public:
    virtual ~Dumper() {}
    // false stops the walk.
    virtual bool dump(const std::string& name, const base::StringPiece& description) = 0;
    // Called before dump() for the same name with the variable's Prometheus type; false stops the
    // walk. Writes nothing by default.
    virtual bool dump_comment(const std::string& name, const std::string& type) { return true; }
};

// Options of one dump walk, copied by value into it.
struct DumpOptions {
    DumpOptions();

    bool quote_string;          // passed to describe(); default true
    char question_mark;         // the one-character wildcard of both lists; default '?'
    DisplayFilter display_filter;  // default DISPLAY_ON_PLAIN_TEXT
    // Names or wildcards separated by ',' or ';'. Empty white list: everything; empty black
    // list: nothing excluded.
    std::string white_wildcards;
    std::string black_wildcards;
    // Parts of latency recorders to leave out, and how to name and choose their percentiles,
    // when a multi-dimension family of latency recorders is dumped.
    uint64_t latency_recorder_mask;
    std::string latency_recorder_quantile_name;  // default "quantile"
    std::vector<double> latency_recorder_quantile_list;
};

class Variable {
public:
    Variable() {}
    virtual ~Variable();

    // Writes the current value as text; quote_string asks string-like values to be wrapped in
    // double quotes.
    virtual void describe(std::ostream& os, bool quote_string) const = 0;

    // The value as a boost::any: by default the describe() text as a std::string.
    virtual void get_value(boost::any* value) const;

    // Writes the trend of the value; 0 when written, 1 when the variable keeps no trend.
    virtual int describe_series(std::ostream& os, const SeriesOptions& options) const { return 1; }

    // Registers under the normalised name; 0, or -1 for an empty name (nothing changes) or a name
    // that is taken (the variable is then hidden). An exposed variable is hidden first.
    int expose(const base::StringPiece& name, DisplayFilter display_filter = DISPLAY_ON_ALL) {
        return expose_impl(base::StringPiece(), name, display_filter);
    }
    // The same under prefix and name joined by one underscore.
    int expose_as(const base::StringPiece& prefix, const base::StringPiece& name,
                  DisplayFilter display_filter = DISPLAY_ON_ALL) {
        return expose_impl(prefix, name, display_filter);
    }

    // Removes the registration: true when the variable was exposed.
    bool hide();

    bool is_hidden() const { return _name.empty(); }
    // The registered name; empty while hidden.
    const std::string& name() const { return _name; }

    // describe() with quote_string false.
    std::string get_description() const;

    // Describes this variable into dumper (with the options' quote_string, defaults for null).
    // Returns false when the dumper refused the comment or the line.
    bool dump(Dumper* dumper, const DumpOptions* options);

    // ---- The registry ----

    // Replaces *names with the names visible to display_filter (in no particular order).
    static void list_exposed(std::vector<std::string>* names,
                             DisplayFilter display_filter = DISPLAY_ON_ALL);
    static size_t count_exposed();

    // Writes the description of the variable registered as name; 0, or -1 when it is not exposed
    // or display_filter hides it. type, when not null, receives its Prometheus type.
    static int describe_exposed(const std::string& name, std::ostream& os,
                                bool quote_string = false,
                                DisplayFilter display_filter = DISPLAY_ON_ALL,
                                std::string* type = nullptr);
    // The same into a string; empty when the first form fails.
    static std::string describe_exposed(const std::string& name, bool quote_string = false,
                                        DisplayFilter display_filter = DISPLAY_ON_ALL,
                                        std::string* type = nullptr);

    // -1 when name is not exposed, else the variable's describe_series() result.
    static int describe_series_exposed(const std::string& name, std::ostream& os,
                                       const SeriesOptions& options);
    // 0, or -1 when name is not exposed. No display filter applies.
    static int get_exposed(const std::string& name, boost::any* value);

    // Hands every visible variable accepted by the options' wildcard lists to dumper, names in
    // ascending byte order. Returns the number dumped, or -1 for a null dumper or when the dumper
    // stopped the walk.
    static int dump_exposed(Dumper* dumper, const DumpOptions* options);

protected:
    // Registers the variable. Overriders call this first and add their own work (starting a
    // trend) only when it returned 0.
    virtual int expose_impl(const base::StringPiece& prefix, const base::StringPiece& name,
                            DisplayFilter display_filter);

    // "gauge", "counter" or "unknown" (the default).
    virtual std::string get_prometheus_type() const { return "unknown"; }

private:
    std::string _name;

    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
};

// ---- Names ----

// Appends the normalised form of src to *name (never clears it): lower-case letters and digits
// stay; an upper-case letter is lowered, with an underscore before it when it follows a
// character of src that is not upper case and *name does not already end in one; every other
// byte becomes one underscore unless *name already ends in one.
void to_underscored_name(std::string* name, const base::StringPiece& src);

// Appends src unchanged.
void no_name_normalization(std::string* name, const base::StringPiece& src);

typedef void (*NameNormalizationFunc)(std::string* name, const base::StringPiece& src);

// The normalisation used by every exposure and by the dump files' prefixes; to_underscored_name
// at start. Replace it before the first variable is exposed.
void set_name_normalization_func(NameNormalizationFunc func);
NameNormalizationFunc name_normalization_func();

// The program's file name normalised with to_underscored_name; empty when /proc/self/exe cannot
// be read.
std::string read_command_name();

// Cancels and joins the library's own threads (sampler, dumping thread).
void stop_and_join_global_pthreads();

}  // namespace zvar
