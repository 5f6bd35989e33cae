// DirContext: the listing state of one open directory, from the FUSE opendir to releasedir.
//
// The kernel lists a directory in several readdir requests, each continuing after the offset the
// previous reply handed out; the client reads a directory in pages of names in name order, each
// continuing after a marker. A context joins the two: it holds the current page, hands its entries
// out one by one (top, then pop), counts them in an offset (1000 plus the entries handed out, so
// the n-th entry has offset 1000 + n), reads the next page when the current one is used up, and can
// move its offset forward (skipping entries, when --tovrafs_fuse_readdir_enable_forward is set) or
// back (restoring entries kept in a rewind buffer of --tovrafs_fuse_readdir_rewind_size entries).
//
// The FUSE front end makes one per opendir and deletes it at releasedir; the library serialises
// the requests on one open directory, so a context is used by one thread at a time and holds no
// lock. Pages are read through TovraClient::readdir as the caller of opendir.
//
// fill_attr_stat converts the client's attribute record into struct stat for the getattr callback
// and the listing.

#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

#include <gflags/gflags_declare.h>

#include "client/attribute.h"

DECLARE_bool(tovrafs_fuse_readdir_enable_forward);
DECLARE_int32(tovrafs_fuse_readdir_rewind_size);

namespace tovrafs {

class DirContext {
public:
    // The offset of a fresh context, before any entry is handed out.
    static constexpr off_t kFirstOffset = 1000;

    // path: the directory's path as opendir got it (not null); uid/gid: the caller of opendir.
    DirContext(const char* path, uint32_t uid, uint32_t gid, uint64_t ns_id,
               const std::string& ns_name);

    // Reads the next page into the context. 0, or the operation's negative result (logged; the
    // context is unchanged so a later call retries the same page).
    int readdir();

    // Makes the next entry available without removing it: 0 with *name pointing at its name (valid
    // until pop) and *st filled; 0 with *name null at the end of the directory; a negative code when
    // a page read failed.
    int top(const char** name, struct stat* st);

    // Removes the entry top showed and counts it. Precondition: top answered an entry.
    void pop();

    // Skips entries until the offset reaches offset_to. false when the offset is already there or
    // beyond, when forwarding is disabled, or when a page read failed; true otherwise, also when the
    // directory ended first (the caller compares offset() with what it wanted). path is for logs.
    bool try_forward_attr_map(const std::string& path, off_t offset_to);

    // Restores handed-out entries from the rewind buffer until the offset is offset_to. false, with
    // nothing changed, when offset_to is ahead, below kFirstOffset or further back than the buffer
    // reaches.
    bool try_rewind_attr_map(off_t offset_to);

    // The directory's path: the one opendir got, or the last one given to set_path.
    const std::string& path() const { return _path; }
    // Follows a rename of the open directory: later pages are read under path. The listing keeps
    // its offset and marker, since the names inside do not change with the directory's own.
    void set_path(const std::string& path) { _path = path; }

    off_t offset() const { return _offset; }
    bool eof() const { return _eof; }

private:
    std::string _path;
    std::string _next_marker;  // where the next page starts; empty before the first
    std::map<std::string, Attribute> _attr_map;                // the page's entries not yet handed out
    std::map<std::string, Attribute> _attr_map_rewind_buffer;  // recently handed-out entries
    off_t _offset;
    bool _eof;
    uint32_t _uid;
    uint32_t _gid;
    uint64_t _ns_id;
    std::string _ns_name;
    int32_t _rewind_buffer_max_size;  // read from the flag when the context is made
};

// Writes attr into st: ino, nlink, mode, uid, gid, the three times in whole seconds, blksize
// (--tovrafs_client_block_size), and size, blocks and rdev by the file type. Other fields are left
// alone (callers zero st first). A directory's size is 4096 bytes per started 4096 entries, at
// least 4096.
void fill_attr_stat(const Attribute& attr, struct stat* st);

}  // namespace tovrafs
