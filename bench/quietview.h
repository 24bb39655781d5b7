#pragma once

#include "download/queue.h"

#include <QString>

// The window's side of the queue for the benchmarks: it shows nothing and notes when the queue
// has ended (the running look goes off).
struct QuietView : TQueueView {
    QString destination;
    int connections = TDownloadQueue::DefaultConnections;
    bool finished = false;
    QString Destination() override { return destination; }
    void SetRunningLook(bool running) override {
        if (!running)
            finished = true;
    }
    void ClearLog() override {}
    void AppendLog(const QString&) override {}
    void ShowLog() override {}
    void ProcessMessages() override {}
    void Beep() override {}
    int Connections() override { return connections; }
};
