// The writers of the metric dump files: one value line per variable, "prefix_name : value" and
// CR LF, in the common, underscore or Prometheus format, and FileDumperGroup, which spreads the
// variables over one file per tab ("latency", "qps", ...) and a rest file.
//
// A file is created (mode 0644, truncated) when its first line of a pass is written, so a file
// that gets no line keeps the content of the last pass that wrote it; it is closed when its
// dumper goes away. Line breaks inside names and values are written as the two characters "\r" and
// "\n", so one variable is always one line. Each dumper belongs to one thread.

#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "zvar/detail/wildcard_matcher.h"
#include "zvar/variable.h"

namespace zvar {

class FileDumper : public Dumper {
public:
    // prefix: trailing white space is dropped; what is left is normalised and ends in an
    // underscore. No file is opened yet.
    FileDumper(const std::string& filename, const base::StringPiece& prefix);
    ~FileDumper() override;

    const std::string& filename() const { return _filename; }
    const std::string& prefix() const { return _prefix; }

protected:
    // Creates the file's directory and opens the file on first use; false (after an ERROR line)
    // when either fails.
    bool init_dump_file();
    // Writes prefix, name, " ", separator, " ", value and CR LF; false when the file cannot be
    // opened or written.
    bool write_line(const base::StringPiece& name, const base::StringPiece& separator,
                    const base::StringPiece& value);
    // Writes "# HELP " prefix name CR LF "# TYPE " prefix name " " type CR LF.
    bool write_comment(const base::StringPiece& name, const base::StringPiece& type);

private:
    std::string _filename;
    FILE* _fp;
    std::string _prefix;
};

// "name : value".
class CommonFileDumper : public FileDumper {
public:
    CommonFileDumper(const std::string& filename, const base::StringPiece& prefix)
        : FileDumper(filename, prefix), _separator(":") {}
    bool dump(const std::string& name, const base::StringPiece& description) override;

private:
    std::string _separator;
};

// As the common format, with the name normalised to lower case with underscores and one trailing
// underscore dropped.
class UnderscoreFileDumper : public FileDumper {
public:
    UnderscoreFileDumper(const std::string& filename, const base::StringPiece& prefix)
        : FileDumper(filename, prefix), _separator(":") {}
    bool dump(const std::string& name, const base::StringPiece& description) override;

private:
    std::string _separator;
};

// Help and type comment lines before every "name   value" line.
class PrometheusFileDumper : public FileDumper {
public:
    PrometheusFileDumper(const std::string& filename, const base::StringPiece& prefix)
        : FileDumper(filename, prefix), _separator(" ") {}
    bool dump(const std::string& name, const base::StringPiece& description) override;
    bool dump_comment(const std::string& name, const std::string& type) override;

private:
    std::string _separator;
};

// Hands each line to the first tab whose wildcards match the name, else to the rest file.
class FileDumperGroup : public Dumper {
public:
    // tabs: "name=wildcards; name=wildcards"; filename's ".data" extension is replaced by
    // ".<tab>.data" for each tab, and the rest goes to "<base>.data".
    FileDumperGroup(const std::string& tabs, const std::string& filename,
                    const base::StringPiece& prefix);
    ~FileDumperGroup() override;

    bool dump(const std::string& name, const base::StringPiece& description) override;

    // The files of the tabs, in order, then the rest file.
    std::vector<std::string> filenames() const;

private:
    typedef std::pair<FileDumper*, detail::WildcardMatcher*> DumpGroup;
    std::vector<DumpGroup> _dumpers;
};

}  // namespace zvar
