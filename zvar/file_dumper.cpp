#include "zvar/file_dumper.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/string_split.h"

namespace zvar {

namespace {

// The text with CR and LF replaced by the two characters "\r" and "\n"; the text itself when it
// holds neither.
base::StringPiece escape_line_breaks(const base::StringPiece& text, std::string* storage) {
    if (memchr(text.data(), '\n', text.size()) == nullptr &&
        memchr(text.data(), '\r', text.size()) == nullptr) {
        return text;
    }
    storage->clear();
    storage->reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            storage->append("\\n");
        } else if (text[i] == '\r') {
            storage->append("\\r");
        } else {
            storage->push_back(text[i]);
        }
    }
    return *storage;
}

}  // namespace

FileDumper::FileDumper(const std::string& filename, const base::StringPiece& prefix)
    : _filename(filename), _fp(nullptr) {
    size_t end = prefix.size();
    while (end > 0 && isspace(static_cast<unsigned char>(prefix[end - 1]))) {
        --end;
    }
    if (end > 0) {
        name_normalization_func()(&_prefix, base::StringPiece(prefix.data(), end));
        if (_prefix.empty() || _prefix.back() != '_') {
            _prefix.push_back('_');
        }
    }
}

FileDumper::~FileDumper() {
    if (_fp != nullptr) {
        fclose(_fp);
        _fp = nullptr;
    }
}

bool FileDumper::init_dump_file() {
    if (_fp != nullptr) {
        return true;
    }
    const base::FilePath path(_filename);
    const base::FilePath dir = path.DirName();
    base::File::Error error = base::File::FILE_OK;
    if (!base::CreateDirectoryAndGetError(dir, &error)) {
        LOG(ERROR) << "Fail to create directory=`" << dir.value() << "', " << error;
        return false;
    }
    // O_NOFOLLOW refuses to write through a link planted in the dump directory.
    const int fd = open(_filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0644);
    if (fd < 0) {
        PLOG(ERROR) << "Fail to open " << _filename;
        return false;
    }
    // The mode given to open() is narrowed by the process's umask; the dump files are meant to be
    // read by other users' monitoring agents, so they get 0644 whatever the umask.
    if (fchmod(fd, 0644) != 0) {
        PLOG(WARNING) << "Fail to set the mode of " << _filename;
    }
    _fp = fdopen(fd, "w");
    if (_fp == nullptr) {
        PLOG(ERROR) << "Fail to open " << _filename;
        close(fd);
        return false;
    }
    return true;
}

bool FileDumper::write_line(const base::StringPiece& name, const base::StringPiece& separator,
                            const base::StringPiece& value) {
    if (!init_dump_file()) {
        return false;
    }
    std::string name_storage;
    std::string value_storage;
    const base::StringPiece safe_name = escape_line_breaks(name, &name_storage);
    const base::StringPiece safe_value = escape_line_breaks(value, &value_storage);
    if (fprintf(_fp, "%.*s%.*s %.*s %.*s\r\n", static_cast<int>(_prefix.size()), _prefix.data(),
                static_cast<int>(safe_name.size()), safe_name.data(),
                static_cast<int>(separator.size()), separator.data(),
                static_cast<int>(safe_value.size()), safe_value.data()) < 0) {
        PLOG(ERROR) << "Fail to write into " << _filename;
        return false;
    }
    return true;
}

bool FileDumper::write_comment(const base::StringPiece& name, const base::StringPiece& type) {
    if (!init_dump_file()) {
        return false;
    }
    std::string name_storage;
    std::string type_storage;
    const base::StringPiece safe_name = escape_line_breaks(name, &name_storage);
    const base::StringPiece safe_type = escape_line_breaks(type, &type_storage);
    const int prefix_size = static_cast<int>(_prefix.size());
    const int name_size = static_cast<int>(safe_name.size());
    if (fprintf(_fp, "# HELP %.*s%.*s\r\n# TYPE %.*s%.*s %.*s\r\n", prefix_size, _prefix.data(),
                name_size, safe_name.data(), prefix_size, _prefix.data(), name_size,
                safe_name.data(), static_cast<int>(safe_type.size()), safe_type.data()) < 0) {
        PLOG(ERROR) << "Fail to write into " << _filename;
        return false;
    }
    return true;
}

bool CommonFileDumper::dump(const std::string& name, const base::StringPiece& description) {
    return write_line(name, _separator, description);
}

bool UnderscoreFileDumper::dump(const std::string& name, const base::StringPiece& description) {
    std::string underscored;
    to_underscored_name(&underscored, name);
    if (!underscored.empty() && underscored.back() == '_') {
        underscored.pop_back();
    }
    return write_line(underscored, _separator, description);
}

bool PrometheusFileDumper::dump(const std::string& name, const base::StringPiece& description) {
    return write_line(name, _separator, description);
}

bool PrometheusFileDumper::dump_comment(const std::string& name, const std::string& type) {
    return write_comment(name, type);
}

FileDumperGroup::FileDumperGroup(const std::string& tabs, const std::string& filename,
                                 const base::StringPiece& prefix) {
    base::FilePath path(filename);
    if (path.FinalExtension() == ".data") {
        path = path.RemoveFinalExtension();
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    base::SplitStringIntoKeyValuePairs(tabs, '=', ';', &pairs);
    for (const auto& tab : pairs) {
        const base::FilePath tab_path = path.AddExtension(tab.first).AddExtension("data");
        _dumpers.emplace_back(new CommonFileDumper(tab_path.value(), prefix),
                              new detail::WildcardMatcher(tab.second, '?', true));
    }
    _dumpers.emplace_back(new CommonFileDumper(path.AddExtension("data").value(), prefix),
                          nullptr);
}

FileDumperGroup::~FileDumperGroup() {
    for (DumpGroup& group : _dumpers) {
        delete group.first;
        delete group.second;
    }
}

bool FileDumperGroup::dump(const std::string& name, const base::StringPiece& description) {
    for (DumpGroup& group : _dumpers) {
        if (group.second == nullptr || group.second->match(name)) {
            return group.first->dump(name, description);
        }
    }
    return false;
}

std::vector<std::string> FileDumperGroup::filenames() const {
    std::vector<std::string> names;
    for (const DumpGroup& group : _dumpers) {
        names.push_back(group.first->filename());
    }
    return names;
}

}  // namespace zvar
