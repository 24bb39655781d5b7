#include "download/queue.h"

#include "download/downloadlist.h"
#include "download/outputname.h"
#include "platform/cmdline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTimer>

#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/stat.h>

TDownloadQueue::TDownloadQueue(TDownloadList& list, TDosCommand& runner, TQueueView& view)
    : FList(list), FRunner(runner), FView(view), FSelf(std::make_shared<TDownloadQueue*>(this)),
      FRefreshTimer(std::make_unique<QTimer>()) {
    FReservation = std::make_unique<TOutputReservation>();
    FRefreshTimer->setInterval(RefreshMs);
    QObject::connect(FRefreshTimer.get(), &QTimer::timeout, FRefreshTimer.get(),
                     [this] { RefreshProgress(); });
    // The runner hands each run a copy of OnNewLine; the handlers reach the queue through FSelf,
    // which the destructor clears, so a late delivery finds no queue instead of a dead one.
    const std::shared_ptr<TDownloadQueue*> self = FSelf;
    FRunner.SetOnNewLine(
        [self](TDosCommand* ASender, const QString& ANewLine, TOutputType AOutputType) {
            if (*self)
                (*self)->DosCommand1NewLine(ASender, ANewLine, AOutputType);
        });
    FRunner.SetOnTerminated([self](TDosCommand* ASender) {
        if (*self)
            (*self)->DosCommand1Terminated(ASender);
    });
    FRunner.SetOnExecuteError([self](TDosCommand* ASender, const Exception& AE, bool& AHandled) {
        if (*self)
            (*self)->DosCommand1ExecuteError(ASender, AE, AHandled);
    });
    FRemovedConnection =
        QObject::connect(&FList, &TDownloadList::removed, &FList,
                         [this](int first, int count) { RowsRemoved(first, count); });
    // The converter's standard input reads as ended: should its output file be there after all
    // (made by a program that knows no reservations), its "Overwrite? [y/N]" is answered no at
    // once instead of waiting for ever.
    FRunner.SetNoInput(true);
}

TDownloadQueue::~TDownloadQueue() {
    // The window is going away: nothing may call back into it, and the converter must not go
    // on writing files after it.
    *FSelf = nullptr;
    QObject::disconnect(FRemovedConnection);
    FRunner.SetOnNewLine(nullptr);
    FRunner.SetOnTerminated(nullptr);
    FRunner.SetOnExecuteError(nullptr);
    // Waited for here, not in the runner's destructor: the output name stays reserved until
    // the converter has finished its file, and the relay still ends the converter's waits (a
    // live playlist's reload comes back closed).
    if (FRunPending) {
        StopRun();
        FRunner.StopAndWait();
    }
    CloseSession();
}

void TDownloadQueue::Button1Click() {
    if (FRunning) {
        StopQueue();
        return;
    }
    StartQueue(false);
}

void TDownloadQueue::DownloadUnfinished() {
    if (!FRunning)
        StartQueue(true);
}

void TDownloadQueue::StartQueue(bool unfinishedOnly) {

    FUnfinishedOnly = unfinishedOnly;
    FCurrentIndex = NextToRun(0);
    if (FCurrentIndex >= FList.Count())
        return;
    // A stopped run is still ending (its converter is finishing its file): this queue's first
    // converter starts once that end has arrived, so that the end is never taken for its own.
    FAwaitingStoppedRun = FRunPending;
    FView.ClearLog();
    FRunning = true;
    FView.SetRunningLook(true);
    if (unfinishedOnly)
        FList.ClearStatusesExcept(StatusComplete);
    else
        FList.ClearStatuses();
    FStarting = true;
    FView.ProcessMessages();
    FStarting = false;
    // STOP (or "Delete All") may have been handled while the messages were processed.
    if (!FRunning)
        return;
    FView.ShowLog();
    FAborted = false;
    FTally = {};
    FRunsStarted = 0;
    FStallTimeout = FView.StallTimeout();
    FConnections = FView.Connections();
    FUserAgent = FView.UserAgent();
    FCurrentIndex = NextToRun(FCurrentIndex);
    if (FCurrentIndex >= FList.Count()) {
        Bitti();
        return;
    }
    // A destination that can't be made fails every entry the same way: said once, here.
    const QString folder = ExpandDestination(FView.Destination());
    QString reason;
    if (!MakeDestination(folder, &reason)) {
        SetCurrentStatus(StatusError);
        SetCurrentProgress(QStringLiteral("cannot make the destination folder: ") + reason);
        const QString text =
            QStringLiteral("Cannot make the destination folder \"%1\": %2").arg(folder, reason);
        FView.AppendLog(text);
        Bitti();
        FView.ShowError(text);
        return;
    }
    SetCurrentStatus(StatusDownloading);
    if (FAwaitingStoppedRun) {
        FRefreshTimer->stop();
        SetCurrentProgress(QStringLiteral("waiting for the stopped download to end"));
        return;
    }
    M3U8Indir(FList.Caption(static_cast<int>(FCurrentIndex)));
}

qint64 TDownloadQueue::NextToRun(qint64 index) const {
    while (FUnfinishedOnly && index >= 0 && index < FList.Count() &&
           FList.Status(static_cast<int>(index)) == StatusComplete)
        ++index;
    return index;
}

void TDownloadQueue::M3U8Indir(const QString& url) {
    if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count())
        FView.EntryStarted(static_cast<int>(FCurrentIndex));
    try {
        // The field is read afresh for every entry: a folder typed during the queue is made
        // too (when it can't be, the converter says why).
        const QString folder = ExpandDestination(FView.Destination());
        MakeDestination(folder);
        // Reserved before the converter starts, which creates the file only once it has read
        // its input: another copy of the program saving into the same folder takes the next.
        TOutputReservation reservation = TOutputReservation::Reserve(folder);
        const QString output = reservation.Path();
        CloseSession();
        FStalled = false;
        const QString address = OpenSession(url);
        FRunner.SetCommandLine(ConverterCommandLine(address, output));
        // A converter that still receives data prints a progress line at least every second;
        // one that has said nothing for this long waits on a server that will not answer.
        // Through the relay, the relay judges the server itself (a converter waiting for a
        // segment being retried says nothing); the converter's silence is only a backstop.
        FRunner.SetMaxTimeAfterLastOutput(
            FSession && FStallTimeout > 0 ? FStallTimeout + RelaySilenceMarginS : FStallTimeout);
        // The converter speaks to the relay on the loopback: a proxy of the user's must not
        // stand between them.
        FRunner.Environment().clear();
        if (FSession)
            FRunner.Environment() << QStringLiteral("no_proxy=127.0.0.1,localhost")
                                  << QStringLiteral("NO_PROXY=127.0.0.1,localhost");
        // Stopped (STOP, a stall, the entry deleted), the converter first gets the chance to
        // write the end of its file; killed at once, it leaves an MP4 that no player opens.
        FRunner.SetStopGracePeriod(StopGraceMs);
        FOutput.Reset();
        FRunner.Execute();
        FRunClock.start();
        SetCurrentProgress(progresstext::Running(FOutput, 0, 0));
        FRefreshTimer->start();
        FOutputPath = output;
        if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count())
            FList.SetOutputFile(static_cast<int>(FCurrentIndex), output);
        ++FRunsStarted;
        *FReservation = std::move(reservation);
        FRunPending = true;
        FEntryDeleted = false;
        FRunFailed = false;
    } catch (const Exception& e) {
        CloseSession();
        StartFailed(e.Message());
    } catch (const std::exception& e) {
        CloseSession();
        StartFailed(QString::fromLocal8Bit(e.what()));
    }
}

QString TDownloadQueue::OpenSession(const QString& url) {
    if (FConnections <= 0 || !Relayable(url))
        return url;
    if (!FRelay) {
        try {
            FRelay = relay::TRelay::Start();
        } catch (const std::exception& e) {
            // Without the relay the converter can still read the stream itself.
            FView.AppendLog(QStringLiteral("Relay not available (%1); the converter reads "
                                           "the stream itself.")
                                .arg(QString::fromLocal8Bit(e.what())));
            FConnections = 0;
            return url;
        }
    }
    relay::TSessionOptions options;
    const QFileInfo local(url);
    options.source = Relayable(url) && local.isFile()
                         ? QFile::encodeName(local.absoluteFilePath()).toStdString()
                         : url.toStdString();
    if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count()) {
        for (const auto& [name, value] : FList.Headers(static_cast<int>(FCurrentIndex)))
            options.headers.emplace_back(name.toStdString(), value.toStdString());
    }
    if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count())
        options.variant = FList.Variant(static_cast<int>(FCurrentIndex));
    options.userAgent = FUserAgent.toStdString();
    options.connections = FConnections;
    options.stallSeconds = FStallTimeout;
    FSession = FRelay->Open(std::move(options));
    FSessionStats = {};
    FFigures = {};
    FGraceExtended = false;
    return QString::fromStdString(FSession->Address());
}

void TDownloadQueue::CloseSession() {
    if (!FSession)
        return;
    FSession->Close();
    FSession.reset();
}

void TDownloadQueue::StopRun() {
    if (FSession) {
        Relayed();
        // A live converter asked to end still sleeps until its next playlist reload, up to a
        // target duration, before it sees the closed playlist: its grace reaches past that.
        // Set before the stop, which takes the grace it finds.
        if (FSessionStats.live && !FGraceExtended) {
            FGraceExtended = true;
            const double extra = std::min(FSessionStats.targetDuration, 600.0) * 1000.0;
            FRunner.SetStopGracePeriod(FRunner.StopGracePeriod() + std::int32_t(extra));
        }
    }
    FRunner.Stop();
    if (FSession)
        FSession->Finish();
}

const TDeliveredFigures* TDownloadQueue::Relayed() {
    if (!FSession)
        return nullptr;
    FSessionStats = FSession->Stats();
    FFigures.live = FSessionStats.live;
    FFigures.secondsTotal = FSessionStats.secondsTotal;
    FFigures.secondsDelivered = FSessionStats.secondsDelivered;
    FFigures.bytes = FSessionStats.bytesDelivered;
    return &FFigures;
}

void TDownloadQueue::DosCommand1NewLine(TDosCommand* ASender, const QString& ANewLine,
                                        TOutputType AOutputType) {
    Q_UNUSED(ASender);
    // An unfinished line comes again once it is complete: only complete ones are read. The
    // last lines of a stopped run belong to the log that the new queue has cleared.
    if (AOutputType != otEntireLine || FAwaitingStoppedRun)
        return;
    QString line = ANewLine;
    // The converter names the relay's addresses; the user knows the stream's own.
    if (FSession && line.contains(u"127.0.0.1:"))
        line = QString::fromStdString(FSession->Unrelay(line.toStdString()));
    if (FRunPending)
        FOutput.Feed(line);
    FView.AppendLog(line);
}

void TDownloadQueue::DosCommand1Terminated(TDosCommand* ASender) {
    Q_UNUSED(ASender);
    if (!FRunPending)
        return;
    FRunPending = false;
    FRefreshTimer->stop();
    // The converter has ended: its file is there (or will never be).
    FReservation->Release();
    if (FAwaitingStoppedRun) {
        // The previous queue's stopped run has ended; its entry's status was that queue's.
        FAwaitingStoppedRun = false;
        FRunFailed = false;
        FEntryDeleted = false;
        CloseSession();
        // Stopped too before it started anything; or still setting up (the end arrived while
        // Download processed the window's messages), and it starts its converter itself.
        if (!FRunning || FStarting)
            return;
        if (FCurrentIndex < FList.Count()) {
            SetCurrentStatus(StatusDownloading);
            M3U8Indir(FList.Caption(static_cast<int>(FCurrentIndex)));
        } else {
            Bitti();
        }
        return;
    }
    const bool failed = FRunFailed;
    const bool deleted = FEntryDeleted;
    FRunFailed = false;
    FEntryDeleted = false;

    // Through the relay, its own counts say what reached the converter: a segment it
    // delivered after retries is no gap, one it could not deliver is.
    const TDeliveredFigures* relayed = Relayed();
    const qint64 missing = FSession ? FSessionStats.segmentsMissing : FOutput.MissingSegments();
    // When no server answered at all, only the relay knows why.
    const QString cause = FSession && !FSessionStats.cause.empty()
                              ? QString::fromStdString(FSessionStats.cause)
                              : progresstext::Failed(FOutput, FRunner.ExitCode());
    CloseSession();
    if (!failed && !deleted) {
        // A converter that gives up (bad address, unreachable server, unwritable destination)
        // ends by itself with a non-zero exit code: that entry failed, the others may not.
        // One that reports success without leaving a file behind has failed all the same.
        // A stream some of whose segments could not be fetched has a gap: that is not complete.
        const qint64 bytes = OutputBytes();
        if (FAborted) {
            SetCurrentStatus(StatusAborted);
            SetCurrentProgress(progresstext::Stopped(FOutput, bytes, relayed));
        } else if (FStalled || FRunner.EndStatus() == esTime) {
            SetCurrentStatus(StatusError);
            SetCurrentProgress(progresstext::Stalled(FStallTimeout));
        } else if (FRunner.ExitCode() != 0 || bytes == 0) {
            SetCurrentStatus(StatusError);
            SetCurrentProgress(cause);
        } else if (missing > 0) {
            SetCurrentStatus(StatusIncomplete);
            SetCurrentProgress(progresstext::Incomplete(missing, bytes));
        } else {
            SetCurrentStatus(StatusComplete);
            SetCurrentProgress(progresstext::Complete(bytes, FRunClock.elapsed()));
        }
    }
    if (!FRunning)
        return; // stopped or failed: the queue has ended already

    FCurrentIndex = NextToRun(FCurrentIndex + 1);
    if (FCurrentIndex < FList.Count()) {
        SetCurrentStatus(StatusDownloading);
        M3U8Indir(FList.Caption(static_cast<int>(FCurrentIndex)));
    } else {
        Bitti();
    }
}

void TDownloadQueue::DosCommand1ExecuteError(TDosCommand* ASender, const Exception& AE,
                                             bool& AHandled) {
    Q_UNUSED(ASender);
    // AHandled stays false: the runner shows the reason in its own message box.
    Q_UNUSED(AHandled);
    if (FAwaitingStoppedRun)
        return; // the previous queue's stopped run: this queue waits for its end only
    FRunFailed = true;
    FRefreshTimer->stop();
    if (!FEntryDeleted) {
        SetCurrentStatus(StatusError);
        // The runner reports a failed start and a failure of its own during a run the same
        // way: only the first is a start.
        SetCurrentProgress(dynamic_cast<const ECreateProcessError*>(&AE)
                               ? QStringLiteral("converter could not be started")
                               : QStringLiteral("converter run failed: ") +
                                     AE.Message().section(u'\n', 0, 0));
    }
    FView.AppendLog(ExecutionErrorLine);
    if (FRunning)
        Bitti();
}

void TDownloadQueue::Bitti() {
    FRunning = false;
    FView.SetRunningLook(false);
    FView.Beep();
    if (FRunsStarted > 0) {
        TQueueTally tally = FTally;
        // A stopped run is still ending: its entry reads "Aborted" once it has.
        if (FAborted && FRunPending)
            ++tally.stopped;
        FView.QueueEnded(tally);
    }
}

void TDownloadQueue::StopQueue() {
    FAborted = true;
    StopRun();
    // Stopped while it waited for the previous queue's run: its first entry never started.
    if (FAwaitingStoppedRun) {
        SetCurrentStatus(QString());
        SetCurrentProgress(QString());
    }
    Bitti();
}

void TDownloadQueue::StartFailed(const QString& reason) {
    // No run was started, so no end will arrive: the queue can't go on waiting for one.
    FRunPending = false;
    FRefreshTimer->stop();
    SetCurrentStatus(StatusError);
    SetCurrentProgress(reason.isEmpty() ? QStringLiteral("converter could not be started")
                                        : reason.section(QLatin1Char('\n'), 0, 0));
    FView.AppendLog(ExecutionErrorLine);
    if (!reason.isEmpty())
        FView.AppendLog(reason);
    if (FRunning)
        Bitti();
}

void TDownloadQueue::RowsRemoved(int first, int count) {
    if (!FRunning && !FRunPending)
        return;
    const qint64 last = qint64(first) + count - 1;
    if (last < FCurrentIndex) {
        FCurrentIndex -= count;
    } else if (first <= FCurrentIndex) {
        if (FRunPending && !FAwaitingStoppedRun) {
            // The running entry went: its converter stops, and the queue goes on with the
            // entry that followed it, which is now at first.
            FCurrentIndex = qint64(first) - 1;
            if (!FEntryDeleted)
                StopRun();
            FEntryDeleted = true;
        } else {
            // The entry about to start went; the one that followed it takes its place.
            FCurrentIndex = first;
        }
    }
    if (FRunning && FList.Count() == 0)
        StopQueue();
}

void TDownloadQueue::SetCurrentStatus(const QString& status) {
    if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count())
        FList.SetStatus(static_cast<int>(FCurrentIndex), status);
    // Told at the queue's end; a stopped run's "Aborted" comes after that and is counted there.
    if (status == StatusComplete)
        ++FTally.complete;
    else if (status == StatusIncomplete)
        ++FTally.incomplete;
    else if (status == StatusError)
        ++FTally.failed;
    else if (status == StatusAborted)
        ++FTally.stopped;
}

void TDownloadQueue::SetCurrentProgress(const QString& progress) {
    if (FCurrentIndex >= 0 && FCurrentIndex < FList.Count())
        FList.SetProgress(static_cast<int>(FCurrentIndex), progress);
}

void TDownloadQueue::RefreshProgress() {
    // The running entry's row may have gone: its converter is being stopped, nothing to show.
    if (!FRunPending || FEntryDeleted || FAwaitingStoppedRun)
        return;
    const TDeliveredFigures* relayed = Relayed();
    if (FSession && FSessionStats.stalled && !FStalled && !FAborted) {
        // The server has sent nothing while the converter waits: stop it as the converter's
        // own silence would have, keeping what it saved.
        FStalled = true;
        StopRun();
    }
    SetCurrentProgress(progresstext::Running(FOutput, FRunClock.elapsed(), OutputBytes(), relayed));
}

qint64 TDownloadQueue::OutputBytes() const {
    const QFileInfo output(FOutputPath);
    return output.isFile() ? output.size() : 0;
}

int TDownloadQueue::ParseConnections(const QString& value) {
    const QString text = value.trimmed();
    bool ok = !text.isEmpty() && text.size() <= 9;
    for (const QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok)
        return DefaultConnections;
    return std::min(text.toInt(), MostConnections);
}

bool TDownloadQueue::Relayable(const QString& url) {
    if (url.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
        url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        return true;
    return !url.isEmpty() && QFileInfo(url).isFile();
}

int TDownloadQueue::ParseStallTimeout(const QString& value) {
    const QString text = value.trimmed();
    bool ok = !text.isEmpty();
    for (const QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok)
        return DefaultStallTimeout;
    const qulonglong seconds = text.toULongLong(&ok);
    if (!ok || seconds > qulonglong(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max(); // digits only: just very long
    return static_cast<int>(seconds);
}

QString TDownloadQueue::ExpandDestination(const QString& destination) {
    if (destination == QLatin1String("~"))
        return QDir::homePath();
    if (destination.startsWith(QLatin1String("~/")))
        return QDir::homePath() + destination.mid(1);
    return destination;
}

bool TDownloadQueue::MakeDestination(const QString& folder, QString* reason) {
    // An empty field is the root folder, as it always was.
    if (folder.isEmpty())
        return true;
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // What counts is a folder being there in the end (a trailing separator, or another program
    // making it meanwhile, may leave an error behind).
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        return true;
    if (reason) {
        *reason = error ? QString::fromLocal8Bit(error.message().c_str())
                        : QString::fromLocal8Bit(
                              std::make_error_code(std::errc::not_a_directory).message().c_str());
    }
    return false;
}

QString TQueueTally::Text() const {
    QStringList parts;
    if (complete > 0)
        parts << QStringLiteral("%1 complete").arg(complete);
    if (incomplete > 0)
        parts << QStringLiteral("%1 incomplete").arg(incomplete);
    if (failed > 0)
        parts << QStringLiteral("%1 failed").arg(failed);
    if (stopped > 0)
        parts << QStringLiteral("%1 stopped").arg(stopped);
    return parts.isEmpty() ? QStringLiteral("nothing downloaded")
                           : parts.join(QStringLiteral(", "));
}

namespace {

// Any name that is there at all is taken: handed a folder, a FIFO or a dangling link, the
// converter stops at its overwrite question and waits for an answer that never comes. A name
// that can't be looked at (no search right on the folder) counts as free, so the loop ends; the
// converter then reports why it can't write. A name that a running program has reserved for a
// converter that has not created its file yet is taken too.
bool NameTaken(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ||
           TOutputReservation::IsReserved(path);
}

} // namespace

QString TDownloadQueue::OutputPath(const QString& destination) {
    const QString folder = destination + QLatin1Char('/');
    QString path = folder + QStringLiteral("output.mp4");
    for (qint64 n = 2; NameTaken(path); ++n)
        path = folder + QStringLiteral("output (%1).mp4").arg(n);
    return path;
}

QString TDownloadQueue::QuoteArgument(const QString& argument) {
    const QString quoted = platform::QuoteArgument(argument);
    if (quoted.startsWith(QLatin1Char('"')))
        return quoted;
    // Returned unchanged: no blank, quote or line break in it. Only backslashes right before the
    // closing quote would change meaning, so those are doubled.
    qsizetype trailing = 0;
    while (trailing < argument.size() &&
           argument.at(argument.size() - 1 - trailing) == QLatin1Char('\\'))
        ++trailing;
    return QLatin1Char('"') + argument + QString(trailing, QLatin1Char('\\')) + QLatin1Char('"');
}

QString TDownloadQueue::ConverterCommandLine(const QString& url, const QString& outputPath) {
    return QStringLiteral("ffmpeg.exe -i ") + QuoteArgument(url) +
           QStringLiteral(" -c copy -bsf:a aac_adtstoasc ") + QuoteArgument(outputPath);
}
