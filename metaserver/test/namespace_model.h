// An in-memory model of one namespace's tree for the model check of the changing calls: what
// each call must answer and what it leaves. Paths are absolute and normalised ("/" is the root).
//
// Every call returns the error number the namespace must answer (0 on success) and changes the
// model only on success. Calls of other operations (rename) are added beside these with the same
// contract.

#pragma once

#include <errno.h>
#include <stdint.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tovrafs {
namespace testing {

class NamespaceModel {
public:
    struct Entry {
        bool is_dir = false;
        // Permission bits only.
        uint32_t perms = 0;
        uint64_t size = 0;
    };

    NamespaceModel() { entries["/"] = Entry{true, 0755, 0}; }

    // "/a", "/a/b" for "/a/b/c": the ancestors below the root, outermost first.
    static std::vector<std::string> ancestors(const std::string& path) {
        std::vector<std::string> out;
        for (size_t pos = path.find('/', 1); pos != std::string::npos;
             pos = path.find('/', pos + 1)) {
            out.push_back(path.substr(0, pos));
        }
        return out;
    }

    const Entry* find(const std::string& path) const {
        auto it = entries.find(path);
        return it == entries.end() ? nullptr : &it->second;
    }

    // mkdir with an attribute of perms; overwrite_dir_attr replaces an existing directory's
    // attribute (never the root's).
    int mkdir(const std::string& path, bool recursive, uint32_t perms,
              bool overwrite_dir_attr = false) {
        if (path == "/") {
            return EEXIST;
        }
        std::vector<std::string> missing;
        for (const std::string& ancestor : ancestors(path)) {
            const Entry* entry = find(ancestor);
            if (entry != nullptr && entry->is_dir) {
                continue;
            }
            // Without recursive the lock walk needs every ancestor; with it, the first one
            // that is not a directory decides.
            if (!recursive) {
                return ENOENT;
            }
            if (entry != nullptr) {
                return ENOTDIR;
            }
            missing.push_back(ancestor);
            break;
        }
        const Entry* target = find(path);
        if (missing.empty() && target != nullptr &&
            !(target->is_dir && overwrite_dir_attr)) {
            return EEXIST;
        }
        make_parents(path, perms);
        entries[path] = Entry{true, perms, 0};
        return 0;
    }

    // create of a regular file without the version check.
    int create(const std::string& path, uint32_t perms, uint64_t size, bool overwrite = true) {
        const Entry* target = find(path);
        if (target != nullptr && target->is_dir) {
            return EISDIR;
        }
        if (target != nullptr && !overwrite) {
            return EEXIST;
        }
        for (const std::string& ancestor : ancestors(path)) {
            const Entry* entry = find(ancestor);
            if (entry == nullptr) {
                break;
            }
            if (!entry->is_dir) {
                return ENOTDIR;
            }
        }
        make_parents(path, perms);
        entries[path] = Entry{false, perms, size};
        return 0;
    }

    // setattr of the permission bits and, when has_size, the size.
    int setattr(const std::string& path, uint32_t perms, bool has_size, uint64_t size) {
        auto it = entries.find(path);
        if (it == entries.end()) {
            return ENOENT;
        }
        for (const std::string& ancestor : ancestors(path)) {
            const Entry* entry = find(ancestor);
            if (entry == nullptr || !entry->is_dir) {
                return ENOENT;
            }
        }
        it->second.perms = perms;
        if (has_size) {
            it->second.size = size;
        }
        return 0;
    }

    // delete_path of any kind of entry: the root is refused (EPERM, as the caller sees 100008),
    // every ancestor must be a directory, a directory with entries below it goes only with
    // recursive, and then with all of them.
    int remove(const std::string& path, bool recursive) {
        if (path == "/") {
            return EPERM;
        }
        for (const std::string& ancestor : ancestors(path)) {
            const Entry* entry = find(ancestor);
            if (entry == nullptr || !entry->is_dir) {
                return ENOENT;
            }
        }
        auto it = entries.find(path);
        if (it == entries.end()) {
            return ENOENT;
        }
        const std::string below = path + "/";
        auto end = entries.lower_bound(below);
        while (end != entries.end() && end->first.compare(0, below.size(), below) == 0) {
            ++end;
        }
        const bool has_children = std::next(it) != end;
        if (it->second.is_dir && has_children && !recursive) {
            return ENOTEMPTY;
        }
        entries.erase(entries.lower_bound(below), end);
        entries.erase(path);
        return 0;
    }

    std::map<std::string, Entry> entries;

private:
    // Missing ancestors become directories with the new entry's permission bits.
    void make_parents(const std::string& path, uint32_t perms) {
        for (const std::string& ancestor : ancestors(path)) {
            if (find(ancestor) == nullptr) {
                entries[ancestor] = Entry{true, perms, 0};
            }
        }
    }
};

}  // namespace testing
}  // namespace tovrafs
