// MultipleUploadHelper: drives one multipart upload: starts it, collects the parts' etags,
// completes it, and aborts it when destroyed before a successful completion.
//
// Used by one thread; the client is borrowed and must outlive the helper.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "cppsdk/include/zcesdk/zobs/client.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class MultipleUploadHelper {
public:
    explicit MultipleUploadHelper(Client* client);
    // Aborts an upload that was started and not completed (the result is not looked at).
    ~MultipleUploadHelper();
    MultipleUploadHelper(const MultipleUploadHelper&) = delete;
    MultipleUploadHelper& operator=(const MultipleUploadHelper&) = delete;

    // Starts the upload; meta (borrowed, may be null) sends its basic metadata now and its user
    // metadata with the completion. 0, or 1000 when the store refused.
    int init(const std::string& bucket, const std::string& object, ObjectMetaData* meta);
    // Empty before a successful init().
    std::string upload_id() const;
    // 1..10000 (1007 outside); 1001 before a successful init().
    int add_part(int32_t part_number, const std::string& etag);
    // 0; 1001 when no upload was started; 1000 when the store refused (the helper then aborts
    // the upload when destroyed).
    int complete();

    // The part size for size bytes: block_size (10 MiB when 0 or less) unless that needs more
    // than 10000 parts, then size / 10000 rounded up; always rounded up to a whole MiB.
    static int64_t calc_part_size(int64_t size, int64_t block_size);

private:
    Client* _client;
    InitMultiUploadRequest _init_request;
    std::unique_ptr<CompleteMultipartUploadRequest> _complete_request;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
