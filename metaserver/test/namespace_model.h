// An in-memory model of one namespace's tree for the model check of the changing calls: what
// each call must answer and what it leaves. Paths are absolute and normalised ("/" is the root).
//
// Every call returns the error number the namespace must answer (0 on success) and changes the
// model only on success. Calls of other operations (delete, rename) are added beside these with
// the same contract.

#pragma once

#include <errno.h>
#include <stdint.h>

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

    // mkdir with an attribute of perms.
    int mkdir(const std::string& path, bool recursive, uint32_t perms) {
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
        if (missing.empty() && find(path) != nullptr) {
            return EEXIST;
        }
        make_parents(path, perms);
        entries[path] = Entry{true, perms, 0};
        return 0;
    }

    // create of a regular file (overwrite allowed, no version check).
    int create(const std::string& path, uint32_t perms, uint64_t size) {
        const Entry* target = find(path);
        if (target != nullptr && target->is_dir) {
            return EISDIR;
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
