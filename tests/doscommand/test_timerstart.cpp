// A run whose one-second tick source cannot start. The ticks come from the application's event
// loop, so a program without an application object has none: this test brings its own main and
// creates the application only halfway through.
#include "doscommand/doscommand.h"
#include "doscommand/processtimer.h"
#include "support/processes.h"
#include "support/wait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

namespace {

using testsupport::RunnerThreads;

} // namespace

TEST(TimerStart, ExecuteRaisesAndCreatesNoWorkerWhenTheTickSourceCannotStart) {
    std::optional<QCoreApplication> app;
    TDosCommand c;
    int ended = 0;
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    c.SetCommandLine(QStringLiteral("true"));
    for (int attempt = 0; attempt < 2; ++attempt) { // the failure leaves nothing half started
        SCOPED_TRACE(attempt);
        try {
            c.Execute();
            FAIL() << "no error";
        } catch (const EProcessTimer& e) {
            EXPECT_EQ(e.Message(), "could not start timer");
        }
        EXPECT_FALSE(c.IsRunning());
        EXPECT_EQ(c.EndStatus(), esNone); // a worker would have set esStill_Active
        EXPECT_EQ(RunnerThreads(), 0);
        EXPECT_EQ(TProcessTimer::TimerListCount(), 0u);
    }

    // Once there is an event loop, the same component runs.
    static int argc = 1;
    static char name[] = "test_doscommand_timerstart";
    static char* argv[] = {name, nullptr};
    app.emplace(argc, argv);
    c.SetCommandLine(QStringLiteral("echo ran"));
    ASSERT_NO_THROW(c.Execute());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }));
    EXPECT_EQ(c.EndStatus(), esProcess);
    EXPECT_EQ(c.Lines(), QStringList{"ran"});
    // The worker is disposed of on the main thread after its end; let that happen before the
    // application goes.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return RunnerThreads() == 0; }, 5000));
    testsupport::PumpEvents(50);
    EXPECT_EQ(TProcessTimer::TimerListCount(), 0u);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
