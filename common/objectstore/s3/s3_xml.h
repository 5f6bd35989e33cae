// The XML bodies of the S3 API that the S3 client writes and reads: request bodies of the
// multi-object delete and the multipart completion, and the result and error bodies of replies.
// Readers return false for a body that is not well-formed or lacks its root element; they never
// throw. Texts are read with entities decoded; ETags are returned without their quotes.

#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cppsdk/include/zcesdk/zobs/model/summaries.h"

namespace tovrafs {

// <Error><Code>..</Code><Message>..</Message><RequestId>..</RequestId></Error>
struct S3ErrorBody {
    std::string code;
    std::string message;
    std::string request_id;
};
// True when body is an <Error> document.
bool parse_s3_error(const std::string& body, S3ErrorBody* error);

// One key that a multi-object delete could not remove.
struct S3DeleteError {
    std::string key;
    std::string code;
    std::string message;
};
std::string build_s3_delete_body(const std::vector<std::string>& keys);
bool parse_s3_delete_result(const std::string& body, std::vector<S3DeleteError>* errors);

// Parts as (part number, etag); every etag is sent quoted, whether it came quoted or not.
std::string build_s3_complete_body(const std::vector<std::pair<int, std::string>>& parts);

// The ETag of a <CompleteMultipartUploadResult>, <CopyObjectResult> or <CopyPartResult>.
bool parse_s3_etag_result(const std::string& body, const char* root, std::string* etag);

bool parse_s3_upload_id(const std::string& body, std::string* upload_id);

// One page of a ListObjectsV2 reply; last-modified times in whole seconds since the epoch.
struct S3ListPage {
    std::vector<zelno::zobs::cppsdk::ObjectSummary> contents;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    std::string next_continuation_token;
};
bool parse_s3_list_page(const std::string& body, S3ListPage* page);

// "2009-10-12T17:50:30.000Z" as seconds since the epoch; -1 when it does not read.
int64_t parse_iso8601_seconds(const std::string& text);

}  // namespace tovrafs
