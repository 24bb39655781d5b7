// Event objects, the wait for any of several, the thread base and main-thread delivery.
#include "platform/events.h"
#include "platform/mainthread.h"
#include "platform/syserror.h"
#include "platform/thread.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using platform::TEvent;
using platform::TWaitable;
using platform::WaitForAny;
using platform::WaitTimeout;

// The names and the checks below show that the first constructor argument selects manual reset and
// the second sets the initial state.
TEST(WaitForAny, FirstSignalledInOrderWinsAndOnlyItIsConsumed) {
    TEvent a(false, false), manual(true, false), c(false, false);
    TWaitable* const all[] = {&a, &manual, &c};

    c.SetEvent();
    a.SetEvent();
    a.SetEvent(); // set twice before a wait: still one signal
    // A timeout of 0 only polls. The lowest signalled index wins, so a at 0 beats c at 2, and only
    // the winner is reset.
    EXPECT_EQ(WaitForAny(all, 0), 0);
    EXPECT_EQ(WaitForAny(all, 0), 2); // c was not consumed by the first wait
    EXPECT_EQ(WaitForAny(all, 0), WaitTimeout);

    manual.SetEvent();
    c.SetEvent();
    // manual at index 1 comes before c at 2, and being manual reset it keeps winning until
    // ResetEvent clears it.
    EXPECT_EQ(WaitForAny(all, 0), 1);
    EXPECT_EQ(WaitForAny(all, 0), 1); // manual reset stays signalled
    manual.ResetEvent();
    EXPECT_EQ(WaitForAny(all, 0), 2);
    EXPECT_EQ(WaitForAny(all, 0), WaitTimeout);

    TEvent initiallySet(false, true);
    // An auto-reset event that starts signalled is consumed by the first wait, so the second finds
    // it clear.
    EXPECT_TRUE(platform::WaitForSingle(initiallySet, 0));
    EXPECT_FALSE(platform::WaitForSingle(initiallySet, 0));
}

TEST(WaitForAny, BlockedWaiterWakesOnSignalAndTimeoutIsKept) {
    TEvent e(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::WaitForSingle(e, 60));
    // The timeout is a lower bound: the wait must not return before 60 ms have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

    // -2 marks that WaitForAny has not returned yet.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = WaitForAny({&e}); });
    // 30 ms gives the waiter time to block; finding -2 still there shows that the call without a
    // timeout did not return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -2);
    e.SetEvent();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(WaitForAny, AutoResetSignalWakesExactlyOneOfTwoWaiters) {
    TEvent e(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            platform::WaitForSingle(e);
            ++woken;
        });
    e.SetEvent();
    // The test first waits for one wake and then waits 100 ms more, to show the same signal
    // released no second waiter.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return woken.load() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1);
    // The second signal frees the waiter still blocked, so both threads can be joined.
    e.SetEvent();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(WaitForAny, DescriptorWaitableIsSignalledWhileReadable) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The read end of the pipe counts as signalled while a byte is unread; the wait does not read
    // it, so it stays signalled.
    platform::TFdWaitable readable(fds[0]);
    TEvent never(false, false);
    EXPECT_EQ(WaitForAny({&never, &readable}, 0), WaitTimeout);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForAny({&never, &readable}, 0), 1);
    EXPECT_EQ(WaitForAny({&never, &readable}, 0), 1); // waiting consumes nothing
    ::close(fds[0]);
    ::close(fds[1]);
}

// 3 threads × 300 calls give 900 records. Every 50th call (i = 49, 99, …) goes through
// SendToMainThread, mixing blocking and queued delivery on one queue.
TEST(MainThread, PostsAndSendsFromSeveralThreadsKeepTheirOrder) {
    std::vector<std::pair<int, int>> seen; // (thread, sequence), touched on the main thread only
    std::atomic<bool> offMainThread{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                auto record = [&, t, i] {
                    if (!platform::IsMainThread())
                        offMainThread = true;
                    seen.emplace_back(t, i);
                };
                if (i % 50 == 49)
                    platform::SendToMainThread(record); // returns only once it has run
                else
                    platform::PostToMainThread(record);
            }
        });
    // The wait comes before the joins because a thread blocked in SendToMainThread finishes only
    // after the main thread has run its queue.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return seen.size() == 900; }));
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(offMainThread.load());
    // One counter per thread: each thread's i must come out as 0, 1, 2, … with no gap or swap,
    // however the threads interleave.
    int next[3] = {0, 0, 0};
    for (auto [t, i] : seen)
        EXPECT_EQ(i, next[t]++) << "thread " << t;
}

namespace {

// Runs a replaceable body as Execute and exposes the protected Synchronize; destroyed lets a test
// see when a self-disposing instance has been deleted.
class TTestThread : public TThreadBase {
public:
    std::function<void(TTestThread&)> body;
    bool* destroyed = nullptr;
    ~TTestThread() override {
        if (destroyed)
            *destroyed = true;
    }
    using TThreadBase::Synchronize;

protected:
    void Execute() override { body(*this); }
};

} // namespace

TEST(ThreadBase, EndHandlerRunsOnMainThreadAfterBodyAndSeesItsError) {
    std::vector<QString> order;
    bool destroyed = false;
    bool handlerOnMain = false;
    QString error;
    // After Start the object deletes itself, so the test never touches thread again and observes
    // it only through destroyed.
    auto* thread = new TTestThread; // disposes of itself
    thread->destroyed = &destroyed;
    thread->body = [&](TTestThread&) {
        platform::PostToMainThread([&] { order.push_back("posted by body"); });
        // The exception that escapes Execute is kept and handed to the end handler as
        // FatalException.
        throw EAssertionFailed(QStringLiteral("Assertion failure"));
    };
    thread->SetFreeOnTerminate(true);
    thread->SetOnTerminate([&](TThreadBase* sender) {
        handlerOnMain = platform::IsMainThread();
        error = platform::ExceptionMessage(sender->FatalException());
        order.push_back("end handler");
    });
    thread->Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return destroyed; }));
    EXPECT_TRUE(handlerOnMain);
    EXPECT_EQ(error, "Assertion failure");
    // The post made by the body runs before the end handler, so both go through one main-thread
    // queue in order.
    EXPECT_EQ(order, (std::vector<QString>{"posted by body", "end handler"}));
}

TEST(ThreadBase, SynchronizeWaitsForTheMainThreadAndCarriesErrorsBack) {
    std::atomic<int> step{0};
    QString caught;
    TTestThread thread;
    thread.body = [&](TTestThread& self) {
        int value = 0;
        // Synchronize blocks the worker until the lambda has run on the main thread, so value is
        // already set when it returns.
        self.Synchronize([&] { value = platform::IsMainThread() ? 42 : -1; });
        step = value;
        try {
            // An exception thrown on the main thread inside Synchronize is thrown again in the
            // worker.
            self.Synchronize([] { throw EAssertionFailed(QStringLiteral("from main")); });
        } catch (const Exception& e) {
            caught = e.Message();
        }
    };
    thread.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return thread.Finished(); }));
    thread.WaitFor();
    EXPECT_EQ(step.load(), 42);
    EXPECT_EQ(caught, "from main");
}

TEST(ThreadBase, AbandonReleasesAThreadWaitingForTheMainThread) {
    std::atomic<bool> inBody{false};
    std::atomic<int> synchronizeResult{-1};
    bool ran = false;
    bool handlerRan = false;
    TTestThread thread;
    thread.body = [&](TTestThread& self) {
        inBody = true;
        synchronizeResult = self.Synchronize([&] { ran = true; }) ? 1 : 0;
    };
    thread.SetOnTerminate([&](TThreadBase*) { handlerRan = true; });
    thread.Start();
    // The main thread does not run its queue here: without Abandon, WaitFor would deadlock.
    while (!inBody)
        std::this_thread::yield();
    // Abandon makes the pending Synchronize return false and cancels the end handler, so WaitFor
    // can join the thread.
    thread.Abandon();
    thread.WaitFor();
    EXPECT_EQ(synchronizeResult.load(), 0);
    testsupport::PumpEvents(50); // the queued requests run now and must do nothing
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handlerRan);
}

TEST(ThreadBase, EndedSelfDisposingThreadsAreJoinedWithoutTheEventLoop) {
    // The owner's last run may end when the main thread never returns to its queue again.
    bool destroyed = false;
    auto* thread = new TTestThread; // disposes of itself
    thread->destroyed = &destroyed;
    thread->body = [](TTestThread&) {};
    thread->SetFreeOnTerminate(true);
    thread->Start();
    while (!thread->Finished()) // nothing here runs the main thread's queue
        std::this_thread::yield();
    EXPECT_FALSE(destroyed);
    // Ended self-disposing threads are deleted here directly, without waiting for the disposal
    // queued for them.
    TThreadBase::DisposeEndedThreads();
    EXPECT_TRUE(destroyed);
    // Its queued disposal finds nothing left to do (a second delete would be caught by ASan).
    testsupport::PumpEvents(50);
    // A second call with nothing left to dispose must do nothing.
    TThreadBase::DisposeEndedThreads();
}
