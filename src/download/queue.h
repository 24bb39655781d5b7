#pragma once

#include "doscommand/doscommand.h"
#include "download/converteroutput.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QString>

#include <memory>

class QTimer;
class TDownloadList;
class TOutputReservation;

// What the download queue needs from the window that shows it. The main window implements it.
class TQueueView {
public:
    virtual ~TQueueView() = default;

    // The destination field's whole text, read afresh for every entry.
    virtual QString Destination() = 0;
    // running: the button reads "STOP" with image 4 (stop) and the progress bar shows a marquee;
    // otherwise the button reads "Download" with image 1 (download), normal progress bar.
    virtual void SetRunningLook(bool running) = 0;
    virtual void ClearLog() = 0;
    // Appends one line to the log pane.
    virtual void AppendLog(const QString& line) = 0;
    // Shows the log pane, then the splitter above it; they stay visible from then on.
    virtual void ShowLog() = 0;
    // Processes the pending window messages once, so that the list repaints.
    virtual void ProcessMessages() = 0;
    // The platform's default message beep.
    virtual void Beep() = 0;
    // Seconds without a word from the converter after which its run is stopped as stalled;
    // 0 turns the watchdog off. Asked when a queue starts.
    virtual int StallTimeout() { return 60; }
};

// The download queue: works through the download list one entry at a time, running the
// converter for each through the process runner, and keeps every entry's status.
//
// Main thread only: the button, the runner's events and the list's notifications all arrive
// there. The queue neither owns the list, the runner nor the view; it must be destroyed before
// the runner and the list. It installs itself as the runner's OnNewLine, OnTerminated and
// OnExecuteError handlers and removes them again when it is destroyed, stopping a run still going
// and waiting for its converter (whose output name stays reserved until then). Its runs get the runner's
// stop grace period, so that a stopped converter can finish its file.
class TDownloadQueue {
public:
    TDownloadQueue(TDownloadList& list, TDosCommand& runner, TQueueView& view);
    ~TDownloadQueue();
    TDownloadQueue(const TDownloadQueue&) = delete;
    TDownloadQueue& operator=(const TDownloadQueue&) = delete;

    // The Download/STOP button: starts a queue when idle, stops it when running. Idle again at
    // once after STOP: a queue started while the stopped run is still ending shows its first
    // entry "Downloading..." and starts its converter once that run's end has arrived (which
    // then writes nothing: the stopped entry's status belonged to the previous queue).
    void Button1Click();
    // Starts the converter for one entry's address.
    void M3U8Indir(const QString& url);
    void DosCommand1NewLine(TDosCommand* ASender, const QString& ANewLine, TOutputType AOutputType);
    void DosCommand1Terminated(TDosCommand* ASender);
    void DosCommand1ExecuteError(TDosCommand* ASender, const Exception& AE, bool& AHandled);
    // Returns the window to idle and beeps.
    void Bitti();

    // Position of the entry being downloaded. While the running entry's run is ending after
    // its row was deleted, the position of the row before it (possibly -1).
    qint64 CurrentIndex() const { return FCurrentIndex; }
    // STOP was pressed during the current queue.
    bool Aborted() const { return FAborted; }
    // The button reads "STOP".
    bool Running() const { return FRunning; }
    // A converter run started by the queue has not reported its end yet.
    bool RunPending() const { return FRunPending; }
    // The queue waits for the previous queue's stopped run to end before it starts its first
    // converter.
    bool AwaitingStoppedRun() const { return FAwaitingStoppedRun; }

    // The first free output path in destination: destination + "/output.mp4", else
    // destination + "/output (n).mp4" for the smallest n from 2 that names nothing at all (a
    // file, a folder, a FIFO or a link, dangling or not, each takes the name) and that no
    // running program has reserved (TOutputReservation). A run reserves its name before the
    // converter starts.
    static QString OutputPath(const QString& destination);
    // The converter's command line for one entry.
    static QString ConverterCommandLine(const QString& url, const QString& outputPath);
    // One argument in double quotes, escaped so that the child receives exactly argument.
    static QString QuoteArgument(const QString& argument);
    // The StallTimeout setting: whole seconds from 0 on (blanks around them allowed); anything
    // else, a missing key included, is the default of 60.
    static int ParseStallTimeout(const QString& value);
    static constexpr int DefaultStallTimeout = 60;
    // How long a stopped converter may take to write the end of its file before it is killed.
    static constexpr std::int32_t StopGraceMs = 5000;
    // The running entry's progress text is refreshed this often.
    static constexpr int RefreshMs = 250;

    static inline const QString StatusDownloading = QStringLiteral("Downloading...");
    static inline const QString StatusComplete = QStringLiteral("Complete");
    static inline const QString StatusAborted = QStringLiteral("Aborted");
    static inline const QString StatusError = QStringLiteral("Error");
    // The converter ended well but could not fetch, or skipped, some segments.
    static inline const QString StatusIncomplete = QStringLiteral("Incomplete");
    static inline const QString ExecutionErrorLine = QStringLiteral("Execution Error!");

private:
    void StopQueue();
    void StartFailed(const QString& reason);
    void RowsRemoved(int first, int count);
    void SetCurrentStatus(const QString& status);
    void SetCurrentProgress(const QString& progress);
    void RefreshProgress();
    // What the output file holds now; 0 when it is missing or not a file.
    qint64 OutputBytes() const;

    TDownloadList& FList;
    TDosCommand& FRunner;
    TQueueView& FView;
    QMetaObject::Connection FRemovedConnection;
    std::shared_ptr<TDownloadQueue*> FSelf;

    qint64 FCurrentIndex = 0;
    bool FAborted = false;
    bool FRunning = false;
    bool FRunPending = false;
    // The pending run is the previous queue's stopped one; this queue has not started its own.
    bool FAwaitingStoppedRun = false;
    // Download is processing the window's messages before it starts the first converter.
    bool FStarting = false;
    // The pending run's entry has been deleted from the list: its end writes no status.
    bool FEntryDeleted = false;
    // The pending run failed (OnExecuteError): the entry keeps "Error".
    bool FRunFailed = false;
    // The file the pending run was told to write, and its name's reservation.
    QString FOutputPath;
    std::unique_ptr<TOutputReservation> FReservation;
    // What the pending run's converter has said, and since when it runs.
    TConverterOutput FOutput;
    QElapsedTimer FRunClock;
    std::unique_ptr<QTimer> FRefreshTimer;
    int FStallTimeout = DefaultStallTimeout;
};
