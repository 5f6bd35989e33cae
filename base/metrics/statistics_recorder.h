// base::StatisticsRecorder: the process-wide registry of histograms and bucket tables. It makes
// histograms of one name and tables of the same boundaries shared, lists them and prints them as
// text, HTML or JSON.
//
// The registry exists only after Initialize(). Until then (and the mount client never calls it)
// every lookup misses and registration hands each object back unregistered, so every factory call
// makes a fresh histogram. Registered histograms and tables live for the rest of the process.
// All operations may be called from any thread; the maps are guarded by one lock, and histograms
// are printed and duplicates deleted outside it.

#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/metrics/histogram_base.h"

namespace base {

class BucketRanges;
class Lock;

class StatisticsRecorder {
public:
    typedef std::vector<HistogramBase*> Histograms;

    // Makes the process's registry once; it is never destroyed.
    static void Initialize();
    static bool IsActive();

    // Takes ownership of histogram; returns the histogram to use for its name (a registered one
    // wins and histogram is deleted). Unregistered when inactive.
    static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);
    // Takes ownership of a filled, checksummed table; returns the table to use.
    static const BucketRanges* RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges);

    // "Collections of histograms for <query>" (or "of all histograms") and the text of every
    // histogram whose name contains query; nothing when inactive.
    static void WriteHTMLGraph(const std::string& query, std::string* output);
    static void WriteGraph(const std::string& query, std::string* output);
    // {"query":...,"histograms":[...]}; "" when inactive.
    static std::string ToJSON(const std::string& query);

    // Appends, in name order.
    static void GetHistograms(Histograms* output);
    // Appends, in checksum order and, within one checksum, newest first.
    static void GetBucketRanges(std::vector<const BucketRanges*>* output);
    // The histogram of exactly that name, or null.
    static HistogramBase* FindHistogram(const std::string& name);
    // Appends, in name order, the histograms whose names contain query.
    static void GetSnapshot(const std::string& query, Histograms* snapshot);

    // The registry's lifetime, public for tests that need an active or inactive registry of their
    // own around one test; the process's registry is made by Initialize().
    StatisticsRecorder();
    ~StatisticsRecorder();

private:
    typedef std::map<std::string, HistogramBase*> HistogramMap;
    typedef std::map<uint32_t, std::list<const BucketRanges*>*> RangesMap;

    // Writes every histogram's text as one verbose message of level 1 (at exit, when asked).
    static void DumpHistogramsToVlog(void* instance);

    static HistogramMap* histograms_;
    static RangesMap* ranges_;
    static Lock* lock_;

    StatisticsRecorder(const StatisticsRecorder&) = delete;
    StatisticsRecorder& operator=(const StatisticsRecorder&) = delete;
};

}  // namespace base
