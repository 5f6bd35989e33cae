// The directory operations of TovraClient: opendir and readdir, with the sizes of files this
// client holds open put into the listing.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/tovra_client.h"
#include "client/tovra_client_frame.h"

namespace tovrafs {

namespace {

// A marker names an entry of the listed directory; one holding a "/" counts from its last one.
std::string marker_name(const std::string& marker) {
    const size_t slash = marker.rfind('/');
    return slash == std::string::npos ? marker : marker.substr(slash + 1);
}

// The listed directory's absolute path followed by "/" and name ("/" itself takes no second "/").
std::string child_path(const std::string& dir_apath, const std::string& name) {
    return dir_apath == "/" ? "/" + name : dir_apath + "/" + name;
}

// Files written through this client are larger than the metadata says until their data is
// uploaded: entries of the page that are open here take the open file's size.
void correct_open_file_sizes(const TovraRequestKey& key, const char* begin_marker,
                             TovraReaddirRes* res) {
    const std::string begin_path =
        child_path(key.apath, marker_name(begin_marker == nullptr ? "" : begin_marker));
    std::string end_path;
    if (res->eof || res->next_marker.empty()) {
        // The last page: up to the end of the directory's subtree.
        end_path = child_path(key.apath, "");
        end_path.back() = static_cast<char>('/' + 1);
    } else {
        // The page ends with the entry its next marker names: the range must include it.
        end_path = child_path(key.apath, marker_name(res->next_marker));
        end_path.push_back('\0');
    }
    std::map<std::string, FileHandlePtr> opened;
    FileManager::GetInstance()->list_opened_files(begin_path, end_path, opened);
    const std::string dir_prefix = child_path(key.apath, "");
    for (auto& entry : opened) {
        const std::string& path = entry.first;
        // Only direct children: a deeper file of the same name is another file.
        if (path.size() <= dir_prefix.size() || path.find('/', dir_prefix.size()) != std::string::npos) {
            continue;
        }
        auto found = res->attr_map.find(path.substr(dir_prefix.size()));
        if (found == res->attr_map.end()) {
            continue;
        }
        Attribute& listed = found->second;
        FileHandle* handle = entry.second.get();
        if (!S_ISREG(listed.mode) || listed.is_symlink()) {
            Attribute local(false, OBJECT_TYPE_NORMAL);
            handle->getattr(&local);
            LOG(NOTICE) << "readdir " << key << ", find opened file type change: " << found->first
                        << ", master attr:" << listed << ", local attr:" << local;
            continue;
        }
        if (listed.type == OBJECT_TYPE_NORMAL_APPENDABLE) {
            InodeAttr fetched;
            listed.serialize(&fetched);
            if (handle->refresh_attr(fetched).ok()) {
                continue;
            }
        }
        listed.size = handle->file_size();
    }
}

}  // namespace

int TovraClient::opendir(const TovraOpendirReq* req, TovraOpendirRes* res) {
    return run_operation("opendir", AccessClass::READING, *req, res,
                         [this](const TovraOpendirReq& r, TovraOpendirRes* s) { do_opendir(r, s); });
}

int TovraClient::readdir(const TovraReaddirReq* req, TovraReaddirRes* res) {
    return run_operation("readdir", AccessClass::READING, *req, res,
                         [this](const TovraReaddirReq& r, TovraReaddirRes* s) { do_readdir(r, s); });
}

void TovraClient::do_opendir(const TovraOpendirReq& req, TovraOpendirRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_parent_perm(req, key, 1);
    if (!res->st.ok()) {
        return;
    }
    Attribute attr;
    res->st = get_directory_attr(key, &attr);
    if (!res->st.ok()) {
        return;
    }
    res->st = attr.check_access(req.uid, req.gid, (req.flags & O_ACCMODE) != 0 ? 2 : 4);
}

void TovraClient::do_readdir(const TovraReaddirReq& req, TovraReaddirRes* res) {
    const TovraRequestKey& key = res->req_key;
    Attribute attr;
    res->st = get_directory_attr(key, &attr);
    if (res->st.ok()) {
        res->st = attr.check_access(req.uid, req.gid, 4);
    }
    if (!res->st.ok()) {
        return;
    }
    ReaddirPage page;
    page.marker = req.marker;
    page.count = req.count;
    res->st = TovraMetaManager::GetInstance()->readdir(key, &page);
    if (!res->st.ok()) {
        return;
    }
    res->eof = page.eof;
    res->attr_map.swap(page.attr_map);
    res->next_marker.swap(page.next_marker);
    if (FLAGS_tovrafs_enable_readdir_writing_size) {
        correct_open_file_sizes(key, req.marker, res);
    }
}

}  // namespace tovrafs
