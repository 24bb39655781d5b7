#pragma once

#include "doscommand/doscommand.h"
#include "download/converteroutput.h"
#include "relay/relay.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QString>

#include <memory>

class QTimer;
class TDownloadList;
class TOutputReservation;

// How the entries of one queue ended.
struct TQueueTally {
    int complete = 0;
    int incomplete = 0;
    int failed = 0;
    int stopped = 0;

    // "3 complete, 1 incomplete, 1 failed": the counts that are not 0, in this order;
    // "nothing downloaded" when all are.
    QString Text() const;
};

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
    // The most upstream transfers at once for one entry's stream, 1 to 32; 0 hands the
    // converter the entry's own address. Asked when a queue starts.
    virtual int Connections() { return 8; }
    // The User-Agent sent upstream when an entry names none; empty: the relay's own.
    virtual QString UserAgent() { return {}; }
    // Why the queue could not start (one message for the whole queue). The window shows it in
    // a message box once the queue has ended; without one it goes to the log.
    virtual void ShowError(const QString& text) { AppendLog(text); }
    // The entry at index is about to start.
    virtual void EntryStarted(int /*index*/) {}
    // A queue that started at least one converter has ended (after the beep).
    virtual void QueueEnded(const TQueueTally& /*tally*/) {}
};

// The download queue: works through the download list one entry at a time, running the
// converter for each through the process runner, and keeps every entry's status.
//
// Main thread only: the button, the runner's events and the list's notifications all arrive
// there. The queue neither owns the list, the runner nor the view; it must be destroyed before
// the runner and the list. It installs itself as the runner's OnNewLine, OnTerminated and
// OnExecuteError handlers and removes them again when it is destroyed, stopping a run still going
// and waiting for its converter (whose output name stays reserved until then). Its runs get the
// runner's stop grace period, so that a stopped converter can finish its file.
//
// Unless Connections() is 0, the converter reads each entry's stream through the loopback relay
// (one session per run), which the queue starts at its first such entry and owns. The command
// line stays as it was; only the address in it is the relay's.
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
    // "Download Unfinished": when idle, a queue over the entries whose status is not
    // "Complete", in list order; the complete ones keep their status and are not run again.
    // Does nothing when every entry is complete.
    void DownloadUnfinished();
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

    // The destination field's text as a folder: a leading "~/" (or "~" alone) is the home
    // folder; anything else stays as it is.
    static QString ExpandDestination(const QString& destination);
    // Makes folder, with its parents, unless it exists. False when it can't be made (or is no
    // folder); reason, if given, then says why in the system's words.
    static bool MakeDestination(const QString& folder, QString* reason = nullptr);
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
    // The Connections setting: whole numbers from 0 (no relay) to 32, larger ones taken as 32;
    // anything else, a missing key included, is the default.
    static int ParseConnections(const QString& value);
    static constexpr int DefaultConnections = 8;
    static constexpr int MostConnections = 32;
    // Whether an entry's address goes through the relay: http(s) addresses and local files.
    static bool Relayable(const QString& url);
    // How long a stopped converter may take to write the end of its file before it is killed.
    static constexpr std::int32_t StopGraceMs = 5000;
    // Through the relay, the converter's own silence stops a run only this long after the
    // relay's judgement of the server would have.
    static constexpr int RelaySilenceMarginS = 60;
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
    void StartQueue(bool unfinishedOnly);
    // The first position from index on that the queue runs: index itself, or past the complete
    // entries in a queue of the unfinished ones.
    qint64 NextToRun(qint64 index) const;
    void StopQueue();
    void StartFailed(const QString& reason);
    void RowsRemoved(int first, int count);
    void SetCurrentStatus(const QString& status);
    void SetCurrentProgress(const QString& progress);
    void RefreshProgress();
    // What the output file holds now; 0 when it is missing or not a file.
    qint64 OutputBytes() const;
    // The address the converter is handed for url: a relay session's, or url itself.
    QString OpenSession(const QString& url);
    // Asks the running converter to end, and has the relay end its waits, with a grace that
    // reaches past a live playlist's next reload.
    void StopRun();
    void CloseSession();
    // The relay's figures for the pending run; null when it is not relayed.
    const TDeliveredFigures* Relayed();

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
    int FConnections = DefaultConnections;
    QString FUserAgent;
    // The relay, started at the first relayed entry, and the pending run's session.
    std::shared_ptr<relay::TRelay> FRelay;
    std::unique_ptr<relay::TSession> FSession;
    relay::TSessionStats FSessionStats;
    TDeliveredFigures FFigures;
    // The relay found the upstream silent: the run is being stopped as stalled.
    bool FStalled = false;
    // The pending run's grace already reaches past a live playlist's reload.
    bool FGraceExtended = false;
    // The queue skips complete entries ("Download Unfinished").
    bool FUnfinishedOnly = false;
    // How the current queue's entries ended, and how many converters it started.
    TQueueTally FTally;
    int FRunsStarted = 0;
};
