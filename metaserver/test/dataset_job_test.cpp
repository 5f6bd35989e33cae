// The status rules every dataset job shares: the first final status wins, and an aborted job
// reports itself as still in progress.

#include "metaserver/dataset_job.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

class PlainJob : public DatasetJob {
public:
    PlainJob() : DatasetJob("job-1", 3, true) {}
    void start(raft::Closure*) override {}
    void cancel() override {}
    void abort() override {}
};

TEST(DatasetJobTest, ANewJobRunsWithNothingCovered) {
    scoped_refptr<PlainJob> job(new PlainJob);
    EXPECT_EQ(EINPROGRESS, job->status().error_code());
    EXPECT_EQ("Operation in progress", job->status().error_str());
    EXPECT_FALSE(job->stopped());
    EXPECT_EQ(0u, job->data_size());
    EXPECT_EQ("job-1", job->job_uuid());
    EXPECT_EQ(3u, job->replica_size());
    EXPECT_TRUE(job->trigger_by_policy());
}

TEST(DatasetJobTest, TheFirstFinalStatusWins) {
    struct Case {
        std::vector<base::Status> given;
        int reported_code;
        std::string reported_text;
        int final_code;
    };
    const std::vector<Case> cases = {
        {{base::Status::OK(), base::Status(EIO, "late")}, 0, "OK", 0},
        {{base::Status(ECANCELED, "Job is canceled"), base::Status(EIO, "io")},
         ECANCELED, "Job is canceled", ECANCELED},
        // A status of 115 keeps the job running: the next final status still counts.
        {{base::Status(EINPROGRESS, "still"), base::Status(EIO, "io")}, EIO, "io", EIO},
        {{base::Status(ESTOP, "Job is aborted")}, EINPROGRESS, "Job is in progress", ESTOP},
        {{base::Status(ESTOP, "Job is aborted"), base::Status::OK()},
         EINPROGRESS, "Job is in progress", ESTOP},
    };
    for (const Case& c : cases) {
        scoped_refptr<PlainJob> job(new PlainJob);
        for (const base::Status& st : c.given) {
            job->set_status(st);
        }
        SCOPED_TRACE(c.reported_text);
        EXPECT_EQ(c.reported_code, job->status().error_code());
        EXPECT_EQ(c.reported_text, job->status().error_str());
        EXPECT_EQ(c.final_code, job->final_status().error_code());
        EXPECT_TRUE(job->stopped());
    }
}

}  // namespace
}  // namespace tovrafs
