#include "platform/mainthread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace platform {

// The queue itself lives here, under a standard mutex, and the application's event loop is only
// told to run it: a wake-up event is posted when the queue gets work and no wake-up is on its
// way yet. The main thread then runs entries until the queue is empty or its slice of time is
// used up; then it returns to the event loop, which handles input, timers and painting before
// the wake-up that is on its way runs the rest. Before it runs one, it
// makes sure a wake-up is on its way again, so that an entry that opens a nested event loop (a
// message box) finds the following entries run there, in order. The hand-over from the posting
// thread to the main thread goes through the mutex, which makes it visible to thread checkers.
// The application object's thread receives the wake-ups; an error that escapes an entry passes
// through its notify(), where the program's default error report catches it.

namespace {

struct TEntry {
    std::function<void()> fn;
    std::shared_ptr<TMainThreadSteps> steps;
};

std::mutex QueueLock;
// Never destroyed, like the waker: a worker that the program did not wait for may still post
// while the program's statics go, and entries left at exit (a worker's disposal) are not run.
std::deque<TEntry>& Queue = *new std::deque<TEntry>;
// A wake-up event has been posted and its run of the queue has not started yet.
std::atomic<bool> WakeUpPending{false};
// Counts the runs of the queue (main thread only): a step that returns to a changed count has
// seen a nested loop run the queue, and the front of the queue must be looked at again.
unsigned long QueueRuns = 0;

const QEvent::Type WakeUp = QEvent::Type(QEvent::registerEventType());

QObject* Waker(QCoreApplication* app);

// Counts the wake-up events made. Qt hands an event over through locks of its own, which thread
// checkers do not see: the main thread reads this count before it looks at an event, and so
// sees every wake-up event (and the waker) made before it as made.
std::atomic<unsigned long> WakeUpsMade{0};

// Held around our posts, for the same reason: the main thread's post and a worker's post both
// append to Qt's list of posted events, under a lock of Qt's that thread checkers do not see.
std::mutex& PostLock = *new std::mutex;

void PostWakeUp(QCoreApplication* app) {
    QObject* const waker = Waker(app);
    // Handed to Qt's queue, which deletes it.
    auto* event = new QEvent(WakeUp);
    WakeUpsMade.fetch_add(1, std::memory_order_release);
    std::lock_guard lock(PostLock);
    QCoreApplication::postEvent(waker, event);
}

void EnsureWakeUp() {
    if (!WakeUpPending.exchange(true, std::memory_order_acq_rel))
        if (auto* app = QCoreApplication::instance())
            PostWakeUp(app);
}

void RunQueue() {
    WakeUpPending.store(false, std::memory_order_release);
    ++QueueRuns;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point sliceEnd = Clock::now() + std::chrono::milliseconds(MainThreadSliceMs);
    const auto sliceUsedUp = [&] {
        if (Clock::now() < sliceEnd)
            return false;
        EnsureWakeUp(); // the rest runs on the wake-up's turn
        return true;
    };
    for (;;) {
        if (sliceUsedUp())
            return;
        TEntry entry;
        {
            std::lock_guard lock(QueueLock);
            if (Queue.empty())
                return;
            if (Queue.front().steps) {
                entry.steps = Queue.front().steps;
            } else {
                entry = std::move(Queue.front());
                Queue.pop_front();
            }
        }
        EnsureWakeUp();
        if (!entry.steps) {
            entry.fn();
            continue;
        }
        for (;;) {
            const unsigned long runs = QueueRuns;
            if (!entry.steps->RunNextStep()) {
                // Removed by whichever run of the queue finds it finished first.
                std::lock_guard lock(QueueLock);
                if (!Queue.empty() && Queue.front().steps == entry.steps)
                    Queue.pop_front();
                break;
            }
            if (QueueRuns != runs)
                break; // a nested loop ran the queue meanwhile
            if (sliceUsedUp())
                return; // the entry stays at the front and goes on from its next step
        }
    }
}

// Receives the wake-up events, in the application's thread.
class TWaker final : public QObject {
public:
    using QObject::QObject;

protected:
    bool event(QEvent* e) override {
        WakeUpsMade.load(std::memory_order_acquire); // see PostWakeUp
        if (e->type() != WakeUp)
            return QObject::event(e);
        RunQueue();
        return true;
    }
};

// Created by the first delivery, on whichever thread, and handed to the application's thread;
// it lives as long as the process (deliberately never deleted).
QObject* Waker(QCoreApplication* app) {
    static TWaker* const waker = [app] {
        auto* object = new TWaker;
        object->moveToThread(app->thread());
        return object;
    }();
    return waker;
}

bool Enqueue(TEntry entry) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        qWarning("No application object: a delivery to the main thread was dropped");
        return false;
    }
    {
        std::lock_guard lock(QueueLock);
        Queue.push_back(std::move(entry));
    }
    if (!WakeUpPending.exchange(true, std::memory_order_acq_rel))
        PostWakeUp(app);
    return true;
}

} // namespace

bool IsMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool PostToMainThread(std::function<void()> fn) {
    return Enqueue({std::move(fn), nullptr});
}

bool PostToMainThread(std::shared_ptr<TMainThreadSteps> steps) {
    return Enqueue({nullptr, std::move(steps)});
}

void SendToMainThread(std::function<void()> fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const bool queued = PostToMainThread([done, fn = std::move(fn)] {
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(done->lock);
            done->done = true;
        }
        done->changed.notify_all();
        if (error)
            std::rethrow_exception(error); // reported on the main thread, as a post would be
    });
    if (!queued)
        return;
    std::unique_lock lock(done->lock);
    done->changed.wait(lock, [&] { return done->done; });
}

} // namespace platform
