#pragma once

#include <functional>
#include <memory>

// Delivery of work to the main thread: one first-in first-out queue run by the application's
// event loop. Every way in shares that queue, so every delivery keeps its order relative to
// every other, whichever thread posted it. Any thread may call these; the work runs on the
// thread that owns the QCoreApplication.
namespace platform {

// A sequence of deliveries queued as one entry and run there one step after another, so that a
// long sequence costs one entry. A step that opens a nested event loop (a message box,
// processEvents) finds the following steps run inside it, in order, before any later entry: the
// order is the same as if each step had been posted on its own. Steps run on the main thread.
class TMainThreadSteps {
public:
    virtual ~TMainThreadSteps() = default;
    // Runs the next step and returns true, or returns false when none is left (and from then on
    // keeps returning false).
    virtual bool RunNextStep() = 0;
};

// The main thread runs queued work for at most this long at a time, then returns to its event
// loop (input, timers, painting) before it goes on with the rest, in order. A steady stream of
// deliveries thus never keeps the window from answering.
inline constexpr int MainThreadSliceMs = 10;

// Queues fn (or the steps) for the main thread and returns at once. False when there is no
// application object (the work is dropped then).
bool PostToMainThread(std::function<void()> fn);
bool PostToMainThread(std::shared_ptr<TMainThreadSteps> steps);

// Queues fn for the main thread and waits until it has run. Called on the main thread, it runs
// fn at once (callers there must not rely on earlier posts having run). The caller must not hold
// anything the main thread may be waiting for. Returns at once, without running fn, when there
// is no application object.
void SendToMainThread(std::function<void()> fn);

bool IsMainThread();

} // namespace platform
