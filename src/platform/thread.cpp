#include "platform/thread.h"

#include "platform/mainthread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <pthread.h>

// State shared between the thread and the closures it queues for the main thread, so that a
// closure that runs after Abandon() (or after the object is gone) touches nothing else.
struct TThreadBase::TShared {
    std::mutex mutex;
    std::condition_variable changed;
    bool abandoned = false;
};

namespace {

struct TCall {
    std::function<void()> fn;
    bool done = false;
    std::exception_ptr error;
};

// Self-disposing threads whose end handler is over and whose disposal has not run yet. Kept by
// serial number: an address may be reused by a later thread while the earlier one's posted
// disposal is still queued. Never destroyed, like the main thread's queue: a thread the program
// did not wait for may still list itself while the statics go.
struct TEnded {
    std::uint64_t serial;
    TThreadBase* thread;
};
std::mutex& EndedMutex = *new std::mutex;
std::vector<TEnded>& Ended = *new std::vector<TEnded>;
std::uint64_t NextSerial = 0;

// Takes the entry out of the list, so that exactly one of the posted disposal and
// DisposeEndedThreads deletes it.
TThreadBase* TakeEnded(std::uint64_t serial) {
    std::lock_guard lock(EndedMutex);
    const auto it = std::find_if(Ended.begin(), Ended.end(),
                                 [serial](const TEnded& e) { return e.serial == serial; });
    if (it == Ended.end())
        return nullptr;
    TThreadBase* const thread = it->thread;
    Ended.erase(it);
    return thread;
}

void JoinAndDelete(TThreadBase* thread) {
    thread->WaitFor();
    delete thread;
}

} // namespace

TThreadBase::TThreadBase() : FShared(std::make_shared<TShared>()) {}

TThreadBase::~TThreadBase() {
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach(); // cannot happen with the disposal below, but never self-join
        else
            FThread.join();
    }
}

void TThreadBase::NameThisThread(const char* AName) noexcept {
    char name[16] = {};
    std::strncpy(name, AName, sizeof name - 1);
    pthread_setname_np(pthread_self(), name);
}

void TThreadBase::Start() {
    FThread = std::thread([this] { Run(); });
}

void TThreadBase::Terminate() {
    FTerminated.store(true, std::memory_order_release);
}

void TThreadBase::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TThreadBase::Abandon() {
    {
        std::lock_guard lock(FShared->mutex);
        FShared->abandoned = true;
    }
    FShared->changed.notify_all();
}

bool TThreadBase::Synchronize(std::function<void()> fn) {
    return RunOnMainThread(std::move(fn), TErrors::ToCaller);
}

bool TThreadBase::RunOnMainThread(std::function<void()> fn, TErrors errors) {
    if (platform::IsMainThread()) {
        fn();
        return true;
    }
    auto call = std::make_shared<TCall>();
    call->fn = std::move(fn);
    std::shared_ptr<TShared> shared = FShared;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned)
            return false;
    }
    const bool queued = platform::PostToMainThread([shared, call, errors] {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) {
                call->done = true;
                shared->changed.notify_all();
                return;
            }
        }
        std::exception_ptr error;
        try {
            call->fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(shared->mutex);
            call->done = true;
            if (errors == TErrors::ToCaller)
                call->error = error;
        }
        shared->changed.notify_all();
        // The end handler's errors belong to the main thread's error report.
        if (error && errors == TErrors::StayOnMainThread)
            std::rethrow_exception(error);
    });
    if (!queued)
        return false; // no application object is left to run it: waiting would never end
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return call->done || shared->abandoned; });
    if (!call->done)
        return false;
    if (call->error)
        std::rethrow_exception(call->error);
    return true;
}

std::uint64_t TThreadBase::ListForDisposal() {
    std::lock_guard lock(EndedMutex);
    if (!FListed) {
        FListed = true;
        FSerial = NextSerial++;
        Ended.push_back({FSerial, this});
    }
    return FSerial;
}

void TThreadBase::Run() {
    try {
        Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    bool disposable = FFreeOnTerminate;
    if (FOnTerminate) {
        const bool ran = RunOnMainThread(
            [this] {
                // Listed before this thread is released, on the main thread itself: an owner
                // that goes right after the end handler finds it in the list. Listed even when
                // the handler raises.
                struct TListAtEnd {
                    TThreadBase* thread;
                    ~TListAtEnd() {
                        if (thread->FFreeOnTerminate)
                            thread->ListForDisposal();
                    }
                } listAtEnd{this};
                FOnTerminate(this);
            },
            TErrors::StayOnMainThread);
        if (!ran) {
            // Abandoned: the owner has let go and waited for this thread. Otherwise there is no
            // application object to run anything: the owner still holds this object and must
            // be the one to end it.
            std::lock_guard lock(FShared->mutex);
            disposable = disposable && FShared->abandoned;
        }
    }
    if (disposable) {
        // Deleted on the main thread once this thread has returned, so that it is joined rather
        // than left detached. Nothing here waits for the main thread any more, so a join ends as
        // soon as this function has returned.
        platform::PostToMainThread([serial = ListForDisposal()] {
            if (TThreadBase* const thread = TakeEnded(serial))
                JoinAndDelete(thread);
        });
    }
    FFinished.store(true, std::memory_order_release);
}

void TThreadBase::DisposeEndedThreads() {
    std::vector<TEnded> ended;
    {
        std::lock_guard lock(EndedMutex);
        ended.swap(Ended);
    }
    for (const TEnded& e : ended)
        JoinAndDelete(e.thread);
}
