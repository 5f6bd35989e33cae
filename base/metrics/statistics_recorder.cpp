#include "base/metrics/statistics_recorder.h"

#include <memory>

#include "base/debug/leak_annotations.h"
#include "base/json/string_escape.h"
#include "base/logging.h"
#include "base/memory/at_exit.h"
#include "base/memory/lazy_instance.h"
#include "base/metrics/bucket_ranges.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

LazyInstance<StatisticsRecorder>::Leaky g_statistics_recorder_ = {};

}  // namespace

StatisticsRecorder::HistogramMap* StatisticsRecorder::histograms_ = nullptr;
StatisticsRecorder::RangesMap* StatisticsRecorder::ranges_ = nullptr;
Lock* StatisticsRecorder::lock_ = nullptr;

void StatisticsRecorder::Initialize() { g_statistics_recorder_.Get(); }

bool StatisticsRecorder::IsActive() {
    if (lock_ == nullptr) {
        return false;
    }
    AutoLock auto_lock(*lock_);
    return histograms_ != nullptr;
}

HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(HistogramBase* histogram) {
    if (lock_ == nullptr) {
        // Handed back unregistered: nobody owns it and it is never freed.
        debug::AnnotateLeakingObject(histogram);
        return histogram;
    }
    HistogramBase* histogram_to_delete = nullptr;
    HistogramBase* histogram_to_return = nullptr;
    {
        AutoLock auto_lock(*lock_);
        if (histograms_ == nullptr) {
            debug::AnnotateLeakingObject(histogram);
            histogram_to_return = histogram;
        } else {
            const std::string& name = histogram->histogram_name();
            HistogramMap::iterator it = histograms_->find(name);
            if (it == histograms_->end()) {
                (*histograms_)[name] = histogram;
                histogram_to_return = histogram;
            } else if (histogram == it->second) {
                histogram_to_return = histogram;
            } else {
                histogram_to_return = it->second;
                histogram_to_delete = histogram;
            }
        }
    }
    delete histogram_to_delete;
    return histogram_to_return;
}

const BucketRanges* StatisticsRecorder::RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges) {
    if (lock_ == nullptr) {
        debug::AnnotateLeakingObject(ranges);
        return ranges;
    }
    std::unique_ptr<const BucketRanges> ranges_deleter;
    AutoLock auto_lock(*lock_);
    if (ranges_ == nullptr) {
        debug::AnnotateLeakingObject(ranges);
        return ranges;
    }
    std::list<const BucketRanges*>* checksum_matching_list;
    RangesMap::iterator ranges_it = ranges_->find(ranges->checksum());
    if (ranges_->end() == ranges_it) {
        checksum_matching_list = new std::list<const BucketRanges*>();
        (*ranges_)[ranges->checksum()] = checksum_matching_list;
    } else {
        checksum_matching_list = ranges_it->second;
    }
    for (const BucketRanges* existing : *checksum_matching_list) {
        if (existing->Equals(ranges)) {
            if (existing == ranges) {
                return ranges;
            }
            // Deleted when the lock is gone: the holder is declared before the lock's guard.
            ranges_deleter.reset(ranges);
            return existing;
        }
    }
    checksum_matching_list->push_front(ranges);
    return ranges;
}

void StatisticsRecorder::WriteHTMLGraph(const std::string& query, std::string* output) {
    if (!IsActive()) {
        return;
    }
    Histograms snapshot;
    GetSnapshot(query, &snapshot);
    for (const HistogramBase* histogram : snapshot) {
        histogram->WriteHTMLGraph(output);
        output->append("<br><hr><br>");
    }
}

void StatisticsRecorder::WriteGraph(const std::string& query, std::string* output) {
    if (!IsActive()) {
        return;
    }
    if (query.length()) {
        output->append("Collections of histograms for " + query + "\n");
    } else {
        output->append("Collections of all histograms\n");
    }
    Histograms snapshot;
    GetSnapshot(query, &snapshot);
    for (const HistogramBase* histogram : snapshot) {
        histogram->WriteAscii(output);
        output->append("\n");
    }
}

std::string StatisticsRecorder::ToJSON(const std::string& query) {
    if (!IsActive()) {
        return std::string();
    }
    std::string output("{");
    if (!query.empty()) {
        output += "\"query\":";
        EscapeJSONString(query, true, &output);
        output += ",";
    }
    Histograms snapshot;
    GetSnapshot(query, &snapshot);
    output += "\"histograms\":[";
    bool first_histogram = true;
    for (const HistogramBase* histogram : snapshot) {
        if (first_histogram) {
            first_histogram = false;
        } else {
            output += ",";
        }
        std::string json;
        histogram->WriteJSON(&json);
        output += json;
    }
    output += "]}";
    return output;
}

void StatisticsRecorder::GetHistograms(Histograms* output) {
    if (lock_ == nullptr) {
        return;
    }
    AutoLock auto_lock(*lock_);
    if (histograms_ == nullptr) {
        return;
    }
    for (const HistogramMap::value_type& entry : *histograms_) {
        output->push_back(entry.second);
    }
}

void StatisticsRecorder::GetBucketRanges(std::vector<const BucketRanges*>* output) {
    if (lock_ == nullptr) {
        return;
    }
    AutoLock auto_lock(*lock_);
    if (ranges_ == nullptr) {
        return;
    }
    for (const RangesMap::value_type& entry : *ranges_) {
        for (const BucketRanges* ranges : *entry.second) {
            output->push_back(ranges);
        }
    }
}

HistogramBase* StatisticsRecorder::FindHistogram(const std::string& name) {
    if (lock_ == nullptr) {
        return nullptr;
    }
    AutoLock auto_lock(*lock_);
    if (histograms_ == nullptr) {
        return nullptr;
    }
    HistogramMap::iterator it = histograms_->find(name);
    return it == histograms_->end() ? nullptr : it->second;
}

void StatisticsRecorder::GetSnapshot(const std::string& query, Histograms* snapshot) {
    if (lock_ == nullptr) {
        return;
    }
    AutoLock auto_lock(*lock_);
    if (histograms_ == nullptr) {
        return;
    }
    for (const HistogramMap::value_type& entry : *histograms_) {
        if (entry.first.find(query) != std::string::npos) {
            snapshot->push_back(entry.second);
        }
    }
}

StatisticsRecorder::StatisticsRecorder() {
    if (lock_ == nullptr) {
        // Kept for the life of the process: histograms may be registered while it ends.
        lock_ = new Lock;
    }
    {
        AutoLock auto_lock(*lock_);
        histograms_ = new HistogramMap;
        ranges_ = new RangesMap;
    }
    if (VLOG_IS_ON(1)) {
        AtExitManager::RegisterCallback(&DumpHistogramsToVlog, this);
    }
}

StatisticsRecorder::~StatisticsRecorder() {
    HistogramMap* histograms = nullptr;
    RangesMap* ranges = nullptr;
    {
        AutoLock auto_lock(*lock_);
        histograms = histograms_;
        ranges = ranges_;
        histograms_ = nullptr;
        ranges_ = nullptr;
    }
    // The histograms and tables stay: callers keep pointers to them for the rest of the process.
    if (histograms != nullptr) {
        for (const HistogramMap::value_type& entry : *histograms) {
            debug::AnnotateLeakingObject(entry.second);
        }
    }
    delete histograms;
    if (ranges != nullptr) {
        for (RangesMap::value_type& entry : *ranges) {
            for (const BucketRanges* table : *entry.second) {
                debug::AnnotateLeakingObject(table);
            }
            delete entry.second;
        }
    }
    delete ranges;
}

void StatisticsRecorder::DumpHistogramsToVlog(void*) {
    std::string output;
    WriteGraph(std::string(), &output);
    VLOG(1) << output;
}

}  // namespace base
