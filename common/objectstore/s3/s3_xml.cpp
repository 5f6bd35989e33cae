#include "common/objectstore/s3/s3_xml.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tinyxml2.h>

#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace tovrafs {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&quot;");
            break;
        case '\'':
            out.append("&apos;");
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// The root element named root, or null.
const XMLElement* root_of(XMLDocument* document, const std::string& body, const char* root) {
    if (document->Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        return nullptr;
    }
    const XMLElement* element = document->RootElement();
    if (element == nullptr || strcmp(element->Name(), root) != 0) {
        return nullptr;
    }
    return element;
}

std::string child_text(const XMLElement* parent, const char* name) {
    const XMLElement* child = parent->FirstChildElement(name);
    if (child == nullptr || child->GetText() == nullptr) {
        return std::string();
    }
    return child->GetText();
}

}  // namespace

bool parse_s3_error(const std::string& body, S3ErrorBody* error) {
    XMLDocument document;
    const XMLElement* root = root_of(&document, body, "Error");
    if (root == nullptr) {
        return false;
    }
    error->code = child_text(root, "Code");
    error->message = child_text(root, "Message");
    error->request_id = child_text(root, "RequestId");
    return true;
}

std::string build_s3_delete_body(const std::vector<std::string>& keys) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete>";
    for (const std::string& key : keys) {
        body.append("<Object><Key>").append(escape(key)).append("</Key></Object>");
    }
    return body.append("</Delete>");
}

bool parse_s3_delete_result(const std::string& body, std::vector<S3DeleteError>* errors) {
    XMLDocument document;
    const XMLElement* root = root_of(&document, body, "DeleteResult");
    if (root == nullptr) {
        return false;
    }
    for (const XMLElement* error = root->FirstChildElement("Error"); error != nullptr;
         error = error->NextSiblingElement("Error")) {
        errors->push_back(S3DeleteError{child_text(error, "Key"), child_text(error, "Code"),
                                        child_text(error, "Message")});
    }
    return true;
}

std::string build_s3_complete_body(const std::vector<std::pair<int, std::string>>& parts) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
    for (const auto& part : parts) {
        body.append("<Part><PartNumber>")
            .append(std::to_string(part.first))
            .append("</PartNumber><ETag>&quot;")
            .append(escape(zelno::zobs::cppsdk::unquote_etag(part.second)))
            .append("&quot;</ETag></Part>");
    }
    return body.append("</CompleteMultipartUpload>");
}

bool parse_s3_etag_result(const std::string& body, const char* root_name, std::string* etag) {
    XMLDocument document;
    const XMLElement* root = root_of(&document, body, root_name);
    if (root == nullptr) {
        return false;
    }
    *etag = zelno::zobs::cppsdk::unquote_etag(child_text(root, "ETag"));
    return true;
}

bool parse_s3_upload_id(const std::string& body, std::string* upload_id) {
    XMLDocument document;
    const XMLElement* root = root_of(&document, body, "InitiateMultipartUploadResult");
    if (root == nullptr) {
        return false;
    }
    *upload_id = child_text(root, "UploadId");
    return !upload_id->empty();
}

bool parse_s3_list_page(const std::string& body, S3ListPage* page) {
    XMLDocument document;
    const XMLElement* root = root_of(&document, body, "ListBucketResult");
    if (root == nullptr) {
        return false;
    }
    for (const XMLElement* item = root->FirstChildElement("Contents"); item != nullptr;
         item = item->NextSiblingElement("Contents")) {
        zelno::zobs::cppsdk::ObjectSummary summary;
        summary.key = child_text(item, "Key");
        const int64_t modified = parse_iso8601_seconds(child_text(item, "LastModified"));
        summary.last_modified = modified < 0 ? 0 : static_cast<time_t>(modified);
        summary.etag = zelno::zobs::cppsdk::unquote_etag(child_text(item, "ETag"));
        summary.size = strtoll(child_text(item, "Size").c_str(), nullptr, 10);
        summary.storage_class = child_text(item, "StorageClass");
        const XMLElement* owner = item->FirstChildElement("Owner");
        if (owner != nullptr) {
            summary.owner_id = child_text(owner, "ID");
            summary.owner_display_name = child_text(owner, "DisplayName");
        }
        page->contents.push_back(std::move(summary));
    }
    for (const XMLElement* item = root->FirstChildElement("CommonPrefixes"); item != nullptr;
         item = item->NextSiblingElement("CommonPrefixes")) {
        page->common_prefixes.push_back(child_text(item, "Prefix"));
    }
    page->is_truncated = child_text(root, "IsTruncated") == "true";
    page->next_continuation_token = child_text(root, "NextContinuationToken");
    return true;
}

int64_t parse_iso8601_seconds(const std::string& text) {
    struct tm parts = {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (end == nullptr) {
        return -1;
    }
    return static_cast<int64_t>(timegm(&parts));
}

}  // namespace tovrafs
