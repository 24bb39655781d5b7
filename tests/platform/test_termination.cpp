#include "platform/termination.h"

#include "support/wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

TEST(TerminationSignals, EachArrivalRunsTheHandlerOnTheMainThreadInOrder) {
    std::vector<int> seen;
    bool onMainThread = true;
    ASSERT_TRUE(platform::CatchTerminationSignals([&](int signal) {
        seen.push_back(signal);
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    }));
    // The process goes on: none of the three ends it any more.
    ::kill(::getpid(), SIGTERM);
    testsupport::PumpEvents(50);
    ::kill(::getpid(), SIGINT);
    testsupport::PumpEvents(50);
    // Sent while another thread runs: whichever thread takes it, the handler runs here.
    std::thread([] { ::kill(::getpid(), SIGHUP); }).join();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return seen.size() == 3; }, 5000));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    EXPECT_TRUE(onMainThread);

    // Replaced, and then ignored.
    std::vector<int> replaced;
    ASSERT_TRUE(platform::CatchTerminationSignals([&](int signal) { replaced.push_back(signal); }));
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return replaced.size() == 1; }, 5000));
    ASSERT_TRUE(platform::CatchTerminationSignals({}));
    ::kill(::getpid(), SIGTERM);
    testsupport::PumpEvents(100);
    EXPECT_EQ(replaced.size(), 1u);
    EXPECT_EQ(seen.size(), 3u);
}

} // namespace
