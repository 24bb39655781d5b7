#pragma once

#include "doscommand/doscommand.h"
#include "download/downloadlist.h"
#include "download/queue.h"

#include "support/wait.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// What the queue's tests share: the window as the queue sees it, and the parts of one main
// window built and torn down in its order. Used on the test's (main) thread only.
namespace testsupport {

// The window's side of the queue, recording what it is told. The settings it answers with are
// the fields below, the program's defaults until a test changes them.
struct RecordingView : TQueueView {
    QString destination;
    bool running = false;
    bool logShown = false;
    int logClears = 0;
    int beeps = 0;
    QStringList log;
    QStringList errors;
    QList<int> started;
    std::vector<TQueueTally> ends;
    int stallTimeout = TDownloadQueue::DefaultStallTimeout;
    int connections = TDownloadQueue::DefaultConnections;
    std::function<void()> onProcessMessages;

    QString Destination() override { return destination; }
    void SetRunningLook(bool r) override { running = r; }
    void ClearLog() override {
        ++logClears;
        log.clear();
    }
    void AppendLog(const QString& line) override { log << line; }
    void ShowLog() override { logShown = true; }
    void ProcessMessages() override {
        if (onProcessMessages)
            onProcessMessages();
    }
    void Beep() override { ++beeps; }
    int StallTimeout() override { return stallTimeout; }
    int Connections() override { return connections; }
    void ShowError(const QString& text) override { errors << text; }
    void EntryStarted(int index) override { started << index; }
    void QueueEnded(const TQueueTally& tally) override { ends.push_back(tally); }
};

// The list, runner, view and queue of one main window. The queue goes first: it stops and
// waits for a converter still running.
struct QueueWindow {
    TDownloadList list;
    TDosCommand runner;
    RecordingView view;
    std::optional<TDownloadQueue> queue;

    explicit QueueWindow(const QString& destination) {
        view.destination = destination;
        queue.emplace(list, runner, view);
    }
    ~QueueWindow() { queue.reset(); }
    QueueWindow(const QueueWindow&) = delete;
    QueueWindow& operator=(const QueueWindow&) = delete;

    bool WaitIdle(int timeoutMs) {
        return WaitUntil([this] { return !queue->Running() && !queue->RunPending(); }, timeoutMs);
    }
    QStringList Statuses() const {
        QStringList statuses;
        for (int i = 0; i < list.Count(); ++i)
            statuses << list.Status(i);
        return statuses;
    }
    // The n-th free name in the destination (from 1): "output.mp4", "output (2).mp4", ...
    QString Output(int n) const {
        return view.destination +
               (n == 1 ? QStringLiteral("/output.mp4") : QStringLiteral("/output (%1).mp4").arg(n));
    }
};

} // namespace testsupport
