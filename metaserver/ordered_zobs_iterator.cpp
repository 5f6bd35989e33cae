#include "metaserver/ordered_zobs_iterator.h"

#include "base/logging.h"

namespace tovrafs {

void fill_attr_from_zobs_summary(const ZOBSObjectSummary& summary, InodeAttr* attr) {
    if (summary.key.empty()) {
        return;
    }
    const bool is_directory = summary.key.back() == '/';
    attr->set_mode(is_directory ? 16895 : 33279);
    attr->set_size(static_cast<uint64_t>(summary.size));
    if (!is_directory) {
        attr->set_etag(summary.etag);
    }
    for (Timespec* time : {attr->mutable_ctime(), attr->mutable_mtime(), attr->mutable_atime()}) {
        time->set_tv_sec(static_cast<int64_t>(summary.last_modified));
        time->set_tv_nsec(0);
    }
}

OrderedZobsIterator::OrderedZobsIterator(uint64_t nsid, const std::string& prefix, uint8_t mode)
    : _zobs_objects_queue(new ZobsObjectsQueue(nsid, prefix, mode)),
      _zobs_object(new ZOBSObjectSummary),
      _attr_inited(false),
      _timestamp(-1) {
    _zobs_objects_queue->AddRef();
    _zobs_objects_queue->get_objects_from_zobs();
    position();
}

OrderedZobsIterator::~OrderedZobsIterator() {
    delete _zobs_object;
    _zobs_objects_queue->stop();
    _zobs_objects_queue->Release();
}

bool OrderedZobsIterator::is_directory() {
    const std::string& key = _zobs_object->key;
    return key.empty() || key.back() == '/';
}

void OrderedZobsIterator::next() {
    if (_zobs_object != nullptr) {
        position();
    }
}

void OrderedZobsIterator::position() {
    _attr_inited = false;
    _attr.Clear();
    _status = _zobs_objects_queue->get_object(_zobs_object);
    _timestamp = _zobs_objects_queue->last_query_timestamp();
}

const InodeAttr& OrderedZobsIterator::attr() {
    if (!_attr_inited) {
        fill_attr_from_zobs_summary(*_zobs_object, &_attr);
        _attr_inited = true;
    }
    return _attr;
}

DentryNode* OrderedZobsIterator::base_directory() {
    LOG(FATAL) << "Should not happen";
    return nullptr;
}

}  // namespace tovrafs
