#include "base/command_line.h"

#include <gtest/gtest.h>

#include "base/process_handle.h"

namespace base {
namespace {

TEST(CommandLineTest, ParsesSwitchesUntilTerminator) {
    CommandLine cl(CommandLine::StringVector{"prog", "--a=1", "-b", "x", "--", "--c", "y"});
    EXPECT_EQ("prog", cl.GetProgram().value());
    EXPECT_EQ("1", cl.GetSwitchValueASCII("a"));
    EXPECT_TRUE(cl.HasSwitch("b"));
    EXPECT_EQ("", cl.GetSwitchValueNative("b"));
    EXPECT_FALSE(cl.HasSwitch("c"));
    EXPECT_EQ((CommandLine::StringVector{"prog", "--a=1", "-b", "x", "--", "--c", "y"}), cl.argv());
    EXPECT_EQ((CommandLine::StringVector{"x", "--c", "y"}), cl.GetArgs());
    EXPECT_EQ("prog --a=1 -b x -- --c y", cl.GetCommandLineString());
}

TEST(CommandLineTest, OddWords) {
    CommandLine cl(CommandLine::StringVector{" prog ", "  --a=1  ", "-", "--k=v=w"});
    EXPECT_EQ("prog", cl.GetProgram().value());
    EXPECT_EQ("1", cl.GetSwitchValueASCII("a"));
    EXPECT_EQ("v=w", cl.GetSwitchValueASCII("k"));
    EXPECT_EQ((CommandLine::StringVector{"-"}), cl.GetArgs());
    CommandLine non_ascii(CommandLine::StringVector{"p", "--n=\xc3\xa9"});
    EXPECT_EQ("", non_ascii.GetSwitchValueASCII("n"));
    EXPECT_EQ("\xc3\xa9", non_ascii.GetSwitchValueNative("n"));
}

TEST(CommandLineTest, AppendedSwitchesGoBeforeArguments) {
    CommandLine cl(FilePath("prog"));
    cl.AppendArg("two words");
    cl.AppendSwitch("z");
    cl.AppendSwitchASCII("-k", "v");
    EXPECT_EQ((CommandLine::StringVector{"prog", "--z", "-k=v", "two words"}), cl.argv());
    EXPECT_EQ("prog --z -k=v two words", cl.GetCommandLineString());
    CommandLine copy(FilePath("other"));
    const char* const names[] = {"z", "missing", "k"};
    copy.CopySwitchesFrom(cl, names, 3);
    EXPECT_EQ((CommandLine::StringVector{"other", "--z", "--k=v"}), copy.argv());
    copy.PrependWrapper("gdb --args");
    EXPECT_EQ("gdb", copy.GetProgram().value());
    EXPECT_EQ("gdb --args other --z --k=v", copy.GetCommandLineString());
    CommandLine merged(CommandLine::NO_PROGRAM);
    merged.AppendArguments(cl, true);
    EXPECT_EQ(cl.argv(), merged.argv());
}

TEST(CommandLineTest, ProcessInstanceIsMadeOnce) {
    CommandLine::Reset();
    EXPECT_EQ(nullptr, CommandLine::ForCurrentProcess());
    const char* first[] = {"prog", "--profiler-timing=0"};
    const char* second[] = {"other"};
    EXPECT_TRUE(CommandLine::Init(2, first));
    EXPECT_FALSE(CommandLine::Init(1, second));
    ASSERT_TRUE(CommandLine::InitializedForCurrentProcess());
    EXPECT_EQ("0", CommandLine::ForCurrentProcess()->GetSwitchValueASCII("profiler-timing"));
    CommandLine::Reset();
    EXPECT_FALSE(CommandLine::InitializedForCurrentProcess());
}

TEST(ProcessHandleTest, HandlesAreProcessIds) {
    ProcessHandle handle = 0;
    EXPECT_TRUE(OpenProcessHandle(1234, &handle));
    EXPECT_EQ(1234, GetProcId(handle));
    CloseProcessHandle(handle);
    EXPECT_EQ(getpid(), GetCurrentProcId());
    EXPECT_EQ(GetCurrentProcId(), GetCurrentProcessHandle());
}

}  // namespace
}  // namespace base
