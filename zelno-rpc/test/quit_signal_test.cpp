// The quit mark set by SIGINT.

#include "zelno-rpc/quit_signal.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

int g_program_handler_runs = 0;
void ProgramsHandler(int) { ++g_program_handler_runs; }

bool QuitMarkFollowsSigint() {
    signal(SIGINT, ProgramsHandler);
    if (IsAskedToQuit()) {
        return false;
    }
    AskToQuit();
    return IsAskedToQuit() && g_program_handler_runs == 1;
}

TEST(QuitSignalTest, SigintSetsTheMarkAndReachesTheProgramsHandler) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(_exit(QuitMarkFollowsSigint() ? 0 : 1), ::testing::ExitedWithCode(0),
                "SIGINT was installed with");
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
