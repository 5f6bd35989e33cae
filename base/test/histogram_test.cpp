#include <errno.h>
#include <limits.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file.h"
#include "base/json/json_reader.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/file_error_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "base/values.h"

namespace base {
namespace {

BucketRanges* Table(const std::vector<int>& boundaries);

// A histogram does not own its table: the helpers share one kept for the whole run.
const BucketRanges* HelperTable() {
    static const BucketRanges* const table = Table({0, 1, 2, INT_MAX});
    return table;
}

// Reaches the shared text helpers of the base class.
class TextHelpers : public Histogram {
public:
    explicit TextHelpers(int32_t flags) : Histogram("helpers", 1, 2, HelperTable()) {
        SetFlags(flags);
    }
    ~TextHelpers() override {}
    using HistogramBase::GetSimpleAsciiBucketRange;
    using HistogramBase::WriteAsciiBucketGraph;
};

std::unique_ptr<TextHelpers> Helpers(int32_t flags) {
    return std::unique_ptr<TextHelpers>(new TextHelpers(flags));
}

std::string Bar(int dashes, int spaces) {
    return std::string(dashes, '-') + "O" + std::string(spaces, ' ');
}

std::vector<std::vector<int>> Triples(const HistogramSamples& samples) {
    std::vector<std::vector<int>> triples;
    for (std::unique_ptr<SampleCountIterator> it = samples.Iterator(); !it->Done(); it->Next()) {
        int min, max, count;
        it->Get(&min, &max, &count);
        triples.push_back({min, max, count});
    }
    return triples;
}

BucketRanges* Table(const std::vector<int>& boundaries) {
    BucketRanges* ranges = new BucketRanges(boundaries.size());
    for (size_t i = 0; i < boundaries.size(); ++i) ranges->set_range(i, boundaries[i]);
    ranges->ResetChecksum();
    return ranges;
}

TEST(HistogramBaseTest, NamesFlagsAndText) {
    EXPECT_EQ("UNKNOWN", HistogramTypeToString(static_cast<HistogramType>(7)));
    EXPECT_EQ("SPARSE_HISTOGRAM", HistogramTypeToString(SPARSE_HISTOGRAM));
    HistogramBase* h = SparseHistogram::FactoryGet("flags", 0);
    h->SetFlags(1);
    h->SetFlags(0x8000);
    EXPECT_EQ(0x8001, h->flags());
    h->ClearFlags(1);
    EXPECT_EQ(0x8000, h->flags());
    h->AddBoolean(true);
    EXPECT_EQ(1, h->SnapshotSamples()->GetCount(1));
    h->AddTime(TimeDelta::FromMilliseconds(1500));
    EXPECT_EQ(1, h->SnapshotSamples()->GetCount(1500));
    std::string bar;
    Helpers(0)->WriteAsciiBucketGraph(5, 10, &bar);
    EXPECT_EQ(Bar(36, 36), bar);
    bar.clear();
    Helpers(0)->WriteAsciiBucketGraph(0, 10, &bar);
    EXPECT_EQ(Bar(0, 72), bar);
    EXPECT_EQ("255", Helpers(0)->GetSimpleAsciiBucketRange(255));
    EXPECT_EQ("0xff", Helpers(HistogramBase::kHexRangePrintingFlag)->GetSimpleAsciiBucketRange(255));
}

TEST(BucketRangesTest, Checksums) {
    std::unique_ptr<BucketRanges> two(Table({0, INT_MAX}));
    EXPECT_EQ(0x7126A4BEu, two->checksum());
    std::unique_ptr<BucketRanges> four(Table({0, 1, 2, INT_MAX}));
    EXPECT_EQ(0x3EB2A456u, four->checksum());
    EXPECT_EQ(0x00000000u, kCrcTable[0]);
    EXPECT_EQ(0x77073096u, kCrcTable[1]);
    four->set_range(1, 1);
    EXPECT_TRUE(four->HasValidChecksum());
    four->set_range(2, 3);
    EXPECT_FALSE(four->HasValidChecksum());
    std::unique_ptr<BucketRanges> same(Table({0, 1, 2, INT_MAX}));
    std::unique_ptr<BucketRanges> other(Table({0, 1, 2, INT_MAX}));
    EXPECT_TRUE(same->Equals(other.get()));
    other->set_checksum(1);
    EXPECT_FALSE(same->Equals(other.get()));
    EXPECT_DEATH(same->set_range(1, -1), "value >= 0");
}

TEST(SampleVectorTest, BucketsIterationAndPickles) {
    std::unique_ptr<BucketRanges> ranges(Table({0, 1, 2, INT_MAX}));
    SampleVector samples(ranges.get());
    samples.Accumulate(0, 1);
    samples.Accumulate(1, 2);
    samples.Accumulate(1000, 1);
    EXPECT_EQ(1, samples.GetCountAtIndex(0));
    EXPECT_EQ(2, samples.GetCountAtIndex(1));
    EXPECT_EQ(1, samples.GetCountAtIndex(2));
    samples.Accumulate(0, -1);
    EXPECT_EQ((std::vector<std::vector<int>>{{1, 2, 2}, {2, INT_MAX, 1}}), Triples(samples));
    EXPECT_EQ(3, samples.TotalCount());
    EXPECT_EQ(1002, samples.sum());
    Pickle pickle;
    ASSERT_TRUE(samples.Serialize(&pickle));
    PickleIterator it(pickle);
    int64_t sum;
    int redundant;
    ASSERT_TRUE(it.ReadInt64(&sum) && it.ReadInt(&redundant));
    EXPECT_EQ(1002, sum);
    EXPECT_EQ(3, redundant);
    SampleVector copy(ranges.get());
    PickleIterator again(pickle);
    EXPECT_TRUE(copy.AddFromPickle(&again));
    EXPECT_EQ(Triples(samples), Triples(copy));
    std::unique_ptr<BucketRanges> coarse(Table({0, 2, INT_MAX}));
    SampleVector elsewhere(coarse.get());
    PickleIterator third(pickle);
    EXPECT_FALSE(elsewhere.AddFromPickle(&third));
    EXPECT_DEATH(samples.Accumulate(-1, 1), "value >= bucket_ranges_->range\\(0\\)");
    EXPECT_DEATH(samples.Accumulate(INT_MAX, 1), "value < bucket_ranges_->range\\(bucket_count\\)");
}

TEST(SampleMapTest, EntriesStayAndWidthsMustBeOne) {
    SampleMap samples;
    samples.Accumulate(5, 3);
    SampleMap same;
    same.Accumulate(5, 3);
    samples.Subtract(same);
    EXPECT_EQ((std::vector<std::vector<int>>{{5, 6, 0}}), Triples(samples));
    Pickle wide;
    wide.WriteInt64(3);
    wide.WriteInt(1);
    wide.WriteInt(3);
    wide.WriteInt(5);
    wide.WriteInt(1);
    PickleIterator it(wide);
    SampleMap target;
    EXPECT_FALSE(target.AddFromPickle(&it));
    Pickle cut;
    cut.WriteInt64(7);
    cut.WriteInt(1);
    cut.WriteInt(7);
    cut.WriteInt(8);
    cut.WriteInt(1);
    cut.WriteInt(9);  // half a triple
    PickleIterator cut_it(cut);
    SampleMap read;
    EXPECT_TRUE(read.AddFromPickle(&cut_it));
    EXPECT_EQ((std::vector<std::vector<int>>{{7, 8, 1}}), Triples(read));
}

class RecorderTest : public testing::Test {
protected:
    void SetUp() override { recorder_.reset(new StatisticsRecorder); }
    void TearDown() override { recorder_.reset(); }
    std::unique_ptr<StatisticsRecorder> recorder_;
};

TEST(InactiveRecorderTest, EverythingMisses) {
    ASSERT_FALSE(StatisticsRecorder::IsActive());
    HistogramBase* a = SparseHistogram::FactoryGet("same", 0);
    HistogramBase* b = SparseHistogram::FactoryGet("same", 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(nullptr, StatisticsRecorder::FindHistogram("same"));
    std::string graph;
    StatisticsRecorder::WriteGraph("", &graph);
    EXPECT_EQ("", graph);
    EXPECT_EQ("", StatisticsRecorder::ToJSON(""));
    EXPECT_NE(Histogram::FactoryGet("e", 1, 100, 10, 0), Histogram::FactoryGet("e", 1, 100, 10, 0));
    EXPECT_EXIT(
        {
            StatisticsRecorder::Initialize();
            StatisticsRecorder::Initialize();
            exit(StatisticsRecorder::IsActive() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(RecorderTest, RegistrationSharesByNameAndBoundaries) {
    EXPECT_TRUE(StatisticsRecorder::IsActive());
    EXPECT_EQ("{\"histograms\":[]}", StatisticsRecorder::ToJSON(""));
    HistogramBase* first = SparseHistogram::FactoryGet("Histogram.InconsistentCountHigh", 0);
    EXPECT_EQ(first, SparseHistogram::FactoryGet("Histogram.InconsistentCountHigh", 0));
    EXPECT_EQ(first, StatisticsRecorder::RegisterOrDeleteDuplicate(first));
    SparseHistogram::FactoryGet("Histogram.InconsistentCountLow", 0);
    SparseHistogram::FactoryGet("Histogram.Other", 0);
    StatisticsRecorder::Histograms snapshot;
    StatisticsRecorder::GetSnapshot("Count", &snapshot);
    ASSERT_EQ(2u, snapshot.size());
    EXPECT_EQ("Histogram.InconsistentCountHigh", snapshot[0]->histogram_name());
    EXPECT_EQ("Histogram.InconsistentCountLow", snapshot[1]->histogram_name());
    std::string graph;
    StatisticsRecorder::WriteGraph("Other", &graph);
    EXPECT_EQ(0u, graph.find("Collections of histograms for Other\nHistogram: Histogram.Other"));
    const BucketRanges* a = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(Table({0, 1, INT_MAX}));
    EXPECT_EQ(a, StatisticsRecorder::RegisterOrDeleteDuplicateRanges(Table({0, 1, INT_MAX})));
    BucketRanges* clash = Table({0, 2, INT_MAX});
    clash->set_checksum(a->checksum());
    EXPECT_EQ(clash, StatisticsRecorder::RegisterOrDeleteDuplicateRanges(clash));
    std::vector<const BucketRanges*> tables;
    StatisticsRecorder::GetBucketRanges(&tables);
    ASSERT_EQ(2u, tables.size());
    EXPECT_EQ(clash, tables[0]);  // newest first within one checksum
    const std::string json = StatisticsRecorder::ToJSON("Other");
    EXPECT_EQ(0u, json.find("{\"query\":\"Other\",\"histograms\":[{\"buckets\":[],")) << json;
}

TEST_F(RecorderTest, FactoryArgumentsAndSharedTables) {
    HistogramBase* h = Histogram::FactoryGet("h", 0, 100, 10, 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, static_cast<Histogram*>(h)->declared_min());
    EXPECT_EQ(h, Histogram::FactoryGet("h", 1, 100, 10, 0));
    EXPECT_EQ(nullptr, Histogram::FactoryGet("h", 1, 100, 11, 0));
    HistogramBase* twin = Histogram::FactoryGet("twin", 1, 100, 10, 0);
    EXPECT_EQ(static_cast<Histogram*>(h)->bucket_ranges(),
              static_cast<Histogram*>(twin)->bucket_ranges());
    SparseHistogram::FactoryGet("sparse", 0);
    EXPECT_EQ(nullptr, Histogram::FactoryGet("sparse", 1, 100, 10, 0));
}

TEST(HistogramTest, TableFillings) {
    std::unique_ptr<BucketRanges> exponential(new BucketRanges(11));
    Histogram::InitializeBucketRanges(1, 100, exponential.get());
    std::vector<int> boundaries;
    for (size_t i = 0; i < exponential->size(); ++i) boundaries.push_back(exponential->range(i));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 5, 9, 16, 29, 54, 100, INT_MAX}), boundaries);
    std::unique_ptr<BucketRanges> linear(new BucketRanges(12));
    LinearHistogram::InitializeBucketRanges(1, 10, linear.get());
    boundaries.clear();
    for (size_t i = 0; i < linear->size(); ++i) boundaries.push_back(linear->range(i));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, INT_MAX}), boundaries);
    const int values[] = {1, 5};
    const std::vector<int> custom = CustomHistogram::ArrayToCustomRanges(values, 2);
    EXPECT_EQ((std::vector<int>{1, 2, 5, 6}), custom);
    Histogram* h = static_cast<Histogram*>(CustomHistogram::FactoryGet("custom", custom, 0));
    boundaries.clear();
    for (size_t i = 0; i < h->bucket_ranges()->size(); ++i) boundaries.push_back(h->ranges(i));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 5, 6, INT_MAX}), boundaries);
    EXPECT_DEATH(CustomHistogram::FactoryGet("zeros", {0, 0}, 0),
                 "ValidateCustomRanges\\(custom_ranges\\)");
    EXPECT_EQ(nullptr, Histogram::FactoryGet("too-few", 1, 100, 2, 0));
}

TEST(HistogramTest, AddClamps) {
    Histogram* h = static_cast<Histogram*>(Histogram::FactoryGet("clamp", 1, 100, 10, 0));
    h->Add(-5);
    h->Add(INT_MAX);
    std::unique_ptr<HistogramSamples> snapshot = h->SnapshotSamples();
    const SampleVector* v = static_cast<const SampleVector*>(snapshot.get());
    EXPECT_EQ(1, v->GetCountAtIndex(0));
    EXPECT_EQ(1, v->GetCountAtIndex(h->bucket_count() - 1));
}

TEST(HistogramTest, BooleanText) {
    HistogramBase* h = BooleanHistogram::FactoryGet("B", 0);
    h->AddBoolean(false);
    for (int i = 0; i < 3; ++i) h->AddBoolean(true);
    std::string text;
    h->WriteAscii(&text);
    EXPECT_EQ("Histogram: B recorded 4 samples, average = 0.8\n"
              "0  " + Bar(24, 48) + " (1 = 25.0%)\n"
              "1  " + Bar(72, 0) + " (3 = 75.0%) {25.0%}\n"
              "2  " + Bar(0, 72) + " (0 = 0.0%) {100.0%}\n",
              text);
    std::string html;
    h->WriteHTMLGraph(&html);
    EXPECT_EQ(0u, html.find("<PRE>Histogram: B recorded 4 samples, average = 0.8<br>"));
}

TEST(HistogramTest, EmptyRunsAreElided) {
    HistogramBase* h = Histogram::FactoryGet("runs", 1, 100, 10, 0);
    h->Add(1);
    h->Add(20);
    std::string text;
    h->WriteAscii(&text);
    EXPECT_NE(std::string::npos, text.find("\n2   ... \n16  ")) << text;
    EXPECT_EQ(std::string::npos, text.find("\n3 ")) << text;
    EXPECT_EQ(std::string::npos, text.find("\n9 ")) << text;
}

TEST(HistogramTest, LinearLabelsAndJSON) {
    const LinearHistogram::DescriptionPair labels[] = {{1, "one"}, {3, "three"}, {0, nullptr}};
    HistogramBase* h = LinearHistogram::FactoryGetWithRangeDescription("labelled", 1, 5, 6, 0, labels);
    h->Add(1);
    std::string text;
    h->WriteAscii(&text);
    EXPECT_NE(std::string::npos, text.find("\none ")) << text;
    EXPECT_EQ(std::string::npos, text.find("three")) << text;  // empty and labelled: left out
    std::string json;
    h->WriteJSON(&json);
    std::unique_ptr<Value> root(JSONReader::Read(json));
    ASSERT_NE(nullptr, root) << json;
    EXPECT_EQ(0u, json.find("{\"buckets\":[{\"count\":1,\"high\":2,\"low\":1}],\"count\":1,"
                            "\"flags\":0,\"name\":\"labelled\",\"params\":{\"bucket_count\":6,"
                            "\"max\":5,\"min\":1,\"type\":\"LINEAR_HISTOGRAM\"},\"pid\":"))
        << json;
}

TEST_F(RecorderTest, DescriptionsReadBack) {
    HistogramBase* h = Histogram::FactoryGet("described", 1, 100, 10, 0);
    Pickle pickle;
    ASSERT_TRUE(h->SerializeInfo(&pickle));
    PickleIterator it(pickle);
    EXPECT_EQ(h, DeserializeHistogramInfo(&it));
    auto description = [&](uint64_t bucket_count, uint32_t checksum) {
        Pickle p;
        p.WriteInt(HISTOGRAM);
        p.WriteString("described");
        p.WriteInt(0);
        p.WriteInt(1);
        p.WriteInt(100);
        p.WriteUInt64(bucket_count);
        p.WriteUInt32(checksum);
        PickleIterator i(p);
        return DeserializeHistogramInfo(&i);
    };
    const uint32_t checksum = static_cast<Histogram*>(h)->bucket_ranges()->checksum();
    EXPECT_EQ(h, description(10, checksum));
    EXPECT_EQ(nullptr, description(10, checksum + 1));
    EXPECT_EQ(nullptr, description(1, checksum));
    Pickle unknown;
    unknown.WriteInt(9);
    PickleIterator unknown_it(unknown);
    EXPECT_EQ(nullptr, DeserializeHistogramInfo(&unknown_it));
    HistogramBase* sparse = SparseHistogram::FactoryGet("sparse.described", 1);
    Pickle sparse_pickle;
    sparse->SerializeInfo(&sparse_pickle);
    PickleIterator sparse_it(sparse_pickle);
    EXPECT_EQ(sparse, DeserializeHistogramInfo(&sparse_it));
    HistogramBase* custom = CustomHistogram::FactoryGet("custom.described", {3, 7}, 0);
    Pickle custom_pickle;
    custom->SerializeInfo(&custom_pickle);
    PickleIterator custom_it(custom_pickle);
    EXPECT_EQ(custom, DeserializeHistogramInfo(&custom_it));
}

TEST_F(RecorderTest, CountMismatchFindings) {
    Histogram* h = static_cast<Histogram*>(Histogram::FactoryGet("corrupt", 1, 100, 10, 0));
    std::unique_ptr<BucketRanges> ranges(Table({0, 1, INT_MAX}));
    SampleVector samples(ranges.get());
    samples.Accumulate(0, 1);
    // Raise the redundant count alone, as a lost bucket update would.
    Pickle pickle;
    pickle.WriteInt64(0);
    pickle.WriteInt(5);
    PickleIterator it(pickle);
    samples.AddFromPickle(&it);
    EXPECT_EQ(0, h->FindCorruption(samples));
    Pickle one_more;
    one_more.WriteInt64(0);
    one_more.WriteInt(1);
    PickleIterator it2(one_more);
    samples.AddFromPickle(&it2);
    EXPECT_EQ(HistogramBase::COUNT_HIGH_ERROR, h->FindCorruption(samples));
    HistogramBase* high = StatisticsRecorder::FindHistogram("Histogram.InconsistentCountHigh");
    ASSERT_NE(nullptr, high);
    EXPECT_EQ(2, high->SnapshotSamples()->TotalCount());
}

TEST(SparseHistogramTest, TextAndFlags) {
    HistogramBase* h = SparseHistogram::FactoryGet("S", 0);
    h->Add(2);
    h->Add(13);
    h->Add(13);
    std::string text;
    h->WriteAscii(&text);
    EXPECT_EQ("Histogram: S recorded 3 samples\n"
              "2   " + Bar(36, 36) + " (1 = 33.3%)\n"
              "13  " + Bar(72, 0) + " (2 = 66.7%)\n",
              text);
    HistogramBase* negative = SparseHistogram::FactoryGet("N", HistogramBase::kUmaTargetedHistogramFlag);
    negative->Add(-100);
    negative->Add(5);
    text.clear();
    negative->WriteAscii(&text);
    EXPECT_EQ(0u, text.find("Histogram: N recorded 2 samples (flags = 0x1)\n-100" + Bar(72, 0)))
        << text;
    // Entries whose counts dropped to zero print empty bars rather than undefined ones.
    SparseHistogram* zeroed = static_cast<SparseHistogram*>(SparseHistogram::FactoryGet("Z", 0));
    zeroed->Add(4);
    SampleMap minus;
    minus.Accumulate(4, 1);
    std::unique_ptr<HistogramSamples> snapshot = zeroed->SnapshotSamples();
    snapshot->Subtract(minus);
    Pickle zero_pickle;
    snapshot->Serialize(&zero_pickle);
    HistogramBase* empty = SparseHistogram::FactoryGet("E", 0);
    PickleIterator zero_it(zero_pickle);
    EXPECT_TRUE(empty->AddSamplesFromPickle(&zero_it));
    text.clear();
    empty->WriteAscii(&text);
    EXPECT_EQ("Histogram: E recorded 0 samples\n4  " + Bar(0, 72) + " (0 = 0.0%)\n", text);
}

TEST(FileErrorHistogramTest, InstalledAtStart) {
    // A fresh process, whatever other tests of this one installed.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            File::OSErrorToFileError(EXDEV);
            exit(UnknownFileErrorHistogram()->SnapshotSamples()->GetCount(EXDEV) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileErrorHistogramTest, UnknownErrnoIsCountedOnceMade) {
    File::SetUnknownErrorRecorder(&RecordUnknownFileError);
    HistogramBase* histogram = UnknownFileErrorHistogram();
    EXPECT_EQ("PlatformFile.UnknownErrors.Posix", histogram->histogram_name());
    EXPECT_EQ(HistogramBase::kUmaTargetedHistogramFlag, histogram->flags());
    const int before = histogram->SnapshotSamples()->GetCount(EXDEV);
    errno = 1234;
    EXPECT_EQ(File::FILE_ERROR_FAILED, File::OSErrorToFileError(EXDEV));
    EXPECT_EQ(1234, errno);
    File::OSErrorToFileError(EXDEV);
    EXPECT_EQ(histogram, UnknownFileErrorHistogram());
    EXPECT_EQ(before + 2, histogram->SnapshotSamples()->GetCount(EXDEV));
}

}  // namespace
}  // namespace base
