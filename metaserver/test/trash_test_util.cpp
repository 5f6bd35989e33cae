#include "metaserver/test/trash_test_util.h"

#include <memory>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace testing {

void TrashNamespace::trash_row(uint64_t deleted_ts, uint64_t pino, const std::string& name,
                               uint64_t inode, uint32_t mode) {
    base::IOBuf value;
    InodeAttr attr = deletes::entry_attr(inode, mode, 0);
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
    std::unique_ptr<KVStorageWriteBatch> batch(store()->new_batch());
    batch->put(TRASH_ENTRY_TABLE,
               TrashManager::generate_trash_key(nsid(), deleted_ts, pino, name, inode), value);
    CHECK(write_and_wait(store(), batch.get()).ok());
}

std::vector<TrashRow> TrashNamespace::trash_rows() {
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(nsid(), &begin, &end);
    std::unique_ptr<KVStorageIterator> iter(store()->new_iterator(TRASH_ENTRY_TABLE));
    std::vector<TrashRow> rows;
    for (iter->seek(begin); iter->valid() && iter->key() < end; iter->next()) {
        TrashRow row;
        uint64_t ns = 0;
        CHECK(TrashManager::parse_trash_key(iter->key(), &ns, &row.deleted_ts, &row.pino,
                                            &row.name, &row.ino));
        InodeAttr attr;
        CHECK(parse_message_from_array(&attr, iter->raw_value(), iter->value_size(), nullptr));
        CHECK_EQ(attr.inode(), row.ino);
        row.mode = attr.mode();
        rows.push_back(row);
    }
    return rows;
}

bool TrashNamespace::wait_trash_done() {
    return wait_until([this] { return peer().roots() == 0 && peer().running() == 0; }, 20000);
}

}  // namespace testing
}  // namespace tovrafs
