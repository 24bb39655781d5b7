#include "doscommand/dosthread.h"

#include "doscommand/doscommand.h"
#include "doscommand/processtimer.h"
#include "platform/mainthread.h"
#include "platform/syserror.h"

#include <QBuffer>

#include <chrono>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

ECreatePipeError PipeError(int code) {
    return ECreatePipeError(
        QStringLiteral("Error creating Pipe: %1").arg(platform::SysErrorMessage(code)));
}

// Closes a descriptor of the run once; a failed close of a child's end is a pipe error.
void CloseChecked(int& fd) {
    const int old = fd;
    fd = -1;
    // On Linux the descriptor is gone even when close() reports EINTR: never retry.
    if (::close(old) < 0 && errno != EINTR)
        throw PipeError(errno);
}

void CloseQuietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// write() without the process-wide SIGPIPE that a pipe whose reader has gone would raise: the
// signal is blocked for this thread around the call and, if the write raised it, taken back
// before the mask is restored, so that the caller just sees EPIPE.
ssize_t WriteWithoutSigPipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// Another write end of the pipe whose write end is AFd, in an open file of its own that does not
// block: the reader's wake-up bytes must never wait on a pipe that a child keeps full, while the
// child's own end stays blocking (the flag belongs to the open file, which a dup would share).
// Reopening through /proc gives that file; without /proc the end is a plain duplicate, and the
// reader is then woken by its event alone (it never writes to a blocking end).
int OpenNonBlockingWriteEnd(int AFd) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", AFd);
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return fd;
    return ::fcntl(AFd, F_DUPFD_CLOEXEC, 0);
}

struct TDelivery {
    enum TKind : unsigned char { NewChar, LinesAdd, OutputAppend, OutputReplace, NewLine };
    enum TOutput : unsigned char { NoOutput, Append, Replace };
    TKind kind;
    TOutputType type = otEntireLine;
    QChar ch;
    QString text;
    // A LinesAdd may carry the OutputLines update and the OnNewLine of the same line: the three
    // deliveries of one line break then run as one step, in their order. Nothing could come
    // between them anyway, since only the last one calls a handler.
    TOutput output = NoOutput;
    bool newLine = false;
};

} // namespace

// What of a run's output the main thread has been handed and not yet delivered. The worker adds
// what it posts and waits while too much is waiting; the main thread takes off what it
// delivers and wakes the worker once enough has gone.
struct TDosThread::TBackPressure {
    std::atomic<qint64> deliveries{0};
    std::atomic<qint64> characters{0};
    // The worker waits for room (or is about to).
    std::atomic<bool> waiting{false};
    // Made by the worker when it first waits (a run whose main thread keeps up costs no
    // descriptor); the main thread touches it only after it has seen waiting set.
    std::unique_ptr<platform::TEvent> room;

    bool Full() const {
        return deliveries.load() >= MaxPendingDeliveries ||
               characters.load() >= MaxPendingCharacters;
    }
    // Half of both limits: the worker, once held, goes on only from here, so that it is woken
    // once per half of the limit rather than once per delivery.
    bool Low() const {
        return deliveries.load() <= MaxPendingDeliveries / 2 &&
               characters.load() <= MaxPendingCharacters / 2;
    }
    void Added(qint64 ADeliveries, qint64 ACharacters) {
        deliveries.fetch_add(ADeliveries);
        characters.fetch_add(ACharacters);
    }
    // Main thread.
    void Delivered(qint64 ADeliveries, qint64 ACharacters) {
        deliveries.fetch_sub(ADeliveries);
        characters.fetch_sub(ACharacters);
        if (waiting.load() && Low() && waiting.exchange(false))
            room->SetEvent();
    }
};

namespace {

// What a run's deliveries reach on the main thread.
struct TTargets {
    std::shared_ptr<TOwnerLink> link;
    TNewLineEvent onNewLine;
    TNewCharEvent onNewChar;
    QStringList* outputLines;
    std::shared_ptr<TDosThread::TBackPressure> pressure;
};

} // namespace

// The deliveries of one batch (or echo, or flush) as one entry of the main thread's queue, run
// one delivery per step, so that a handler that opens a nested event loop finds the rest of the
// batch delivered there first, in order, before anything posted after it. An error raised by a
// handler is reported on its own afterwards, so that it does not swallow the rest.
class TDosThread::TDeliverySteps final : public platform::TMainThreadSteps {
public:
    TDeliverySteps(std::shared_ptr<const TTargets> ATargets, std::vector<TDelivery> AList,
                   qint64 ACharacters)
        : FTargets(std::move(ATargets)), FList(std::move(AList)), FCharacters(ACharacters) {}
    // Deliveries that never ran (the component went, the program ends) no longer count.
    ~TDeliverySteps() override {
        FTargets->pressure->Delivered(qint64(FList.size() - FNext), FCharacters);
    }

    bool RunNextStep() override {
        if (FNext >= FList.size())
            return false;
        TDosCommand* const owner = FTargets->link->owner;
        if (!owner) {
            FTargets->pressure->Delivered(qint64(FList.size() - FNext), FCharacters);
            FNext = FList.size(); // the component is gone
            FCharacters = 0;
            return false;
        }
        const TDelivery& d = FList[FNext++];
        // Counted off before the handler runs: one that opens a nested event loop lets the
        // worker go on meanwhile.
        const qint64 characters = d.text.size();
        FCharacters -= characters;
        FTargets->pressure->Delivered(1, characters);
        try {
            switch (d.kind) {
            case TDelivery::NewChar:
                FTargets->onNewChar(owner, d.ch);
                break;
            case TDelivery::LinesAdd:
                owner->FLines.append(d.text);
                if (d.output != TDelivery::NoOutput)
                    UpdateOutputLines(d.text, d.output == TDelivery::Replace);
                if (d.newLine)
                    FTargets->onNewLine(owner, d.text, d.type);
                break;
            case TDelivery::OutputAppend:
                UpdateOutputLines(d.text, false);
                break;
            case TDelivery::OutputReplace:
                UpdateOutputLines(d.text, true);
                break;
            case TDelivery::NewLine:
                FTargets->onNewLine(owner, d.text, d.type);
                break;
            }
        } catch (...) {
            platform::PostToMainThread(
                [error = std::current_exception()] { std::rethrow_exception(error); });
        }
        return true;
    }

private:
    void UpdateOutputLines(const QString& AText, bool AReplace) {
        // The caller may have emptied its list meanwhile: then the line is added.
        if (!AReplace || FTargets->outputLines->isEmpty())
            FTargets->outputLines->append(AText);
        else
            FTargets->outputLines->last() = AText;
    }

    std::shared_ptr<const TTargets> FTargets;
    std::vector<TDelivery> FList;
    std::size_t FNext = 0;
    // The text of the deliveries not yet run.
    qint64 FCharacters;
};

// Collects the deliveries of one batch (or echo, or flush) and posts them to the main thread as
// one entry of steps.
class TDosThread::TSink final : public TLineSink {
public:
    explicit TSink(std::shared_ptr<const TTargets> ATargets) : FTargets(std::move(ATargets)) {}

    void DoNewChar(QChar AChar) override {
        FPending.push_back({TDelivery::NewChar, {}, AChar, {}});
    }
    void DoLinesAdd(const QString& AStr) override {
        FPending.push_back({TDelivery::LinesAdd, {}, {}, AStr});
        FCharacters += AStr.size();
    }
    void OutputLinesAppend(const QString& AStr) override {
        if (TDelivery* line = SameLine(AStr); line && line->output == TDelivery::NoOutput)
            line->output = TDelivery::Append;
        else
            Push({TDelivery::OutputAppend, {}, {}, AStr});
    }
    void OutputLinesReplace(const QString& AStr) override {
        if (TDelivery* line = SameLine(AStr); line && line->output == TDelivery::NoOutput)
            line->output = TDelivery::Replace;
        else
            Push({TDelivery::OutputReplace, {}, {}, AStr});
    }
    void DoNewLine(const QString& AStr, TOutputType AOutputType) override {
        if (TDelivery* line = SameLine(AStr)) {
            line->newLine = true;
            line->type = AOutputType;
        } else {
            Push({TDelivery::NewLine, AOutputType, {}, AStr});
        }
    }

    void Flush() {
        if (FPending.empty())
            return;
        const std::size_t size = FPending.size();
        FTargets->pressure->Added(qint64(size), FCharacters);
        platform::PostToMainThread(
            std::make_shared<TDeliverySteps>(FTargets, std::move(FPending), FCharacters));
        FCharacters = 0;
        FPending = {};
        // The next batch is likely to be as long as this one.
        FPending.reserve(size);
    }

private:
    void Push(TDelivery ADelivery) {
        FCharacters += ADelivery.text.size();
        FPending.push_back(std::move(ADelivery));
    }

    // The last delivery, when it is the LinesAdd of this very line that has not raised its
    // OnNewLine yet.
    TDelivery* SameLine(const QString& AStr) {
        if (FPending.empty())
            return nullptr;
        TDelivery& last = FPending.back();
        if (last.kind != TDelivery::LinesAdd || last.newLine || !last.text.isSharedWith(AStr))
            return nullptr;
        return &last;
    }

    std::shared_ptr<const TTargets> FTargets;
    std::vector<TDelivery> FPending;
    // The text that FPending carries.
    qint64 FCharacters = 0;
};

TDosThread::TDosThread(TDosCommand* AOwner, std::shared_ptr<TOwnerLink> ALink,
                       TDosRunSettings ASettings, TProcessTimer& ATimer)
    : FOwner(AOwner), FLink(std::move(ALink)), FSettings(std::move(ASettings)), FTimer(ATimer),
      FChild(std::make_unique<platform::TChildProcess>()) {
    SetFreeOnTerminate(true);
    FOwner->FEndStatus.store(esStill_Active);
    SetOnTerminate([link = FLink](TThreadBase* ASender) {
        if (link->owner)
            link->owner->ThreadTerminated(static_cast<TDosThread*>(ASender));
    });
    FPressure = std::make_shared<TBackPressure>();
    auto targets = std::make_shared<TTargets>(TTargets{
        FLink, FSettings.OnNewLine, FSettings.OnNewChar, FSettings.OutputLines, FPressure});
    FSink = std::make_unique<TSink>(targets);
    FAssembly = std::make_unique<TLineAssembly>(
        *FSink,
        TLineAssembly::TOptions{bool(FSettings.OnNewChar), bool(FSettings.OnNewLine),
                                FSettings.OutputLines != nullptr},
        [this] { return Terminated(); }, [this] { FSawLineBreak = true; });
    Start();
}

TDosThread::~TDosThread() {
    // The body has cleaned up on every path; this only guards against a body that never ran.
    CloseQuietly(FOutRead);
    CloseQuietly(FOutWrite);
    CloseQuietly(FWakeUp);
    CloseQuietly(FInRead);
    CloseQuietly(FInWrite);
}

void TDosThread::Terminate() {
    TThreadBase::Terminate();
    FTerminateEvent.SetEvent();
}

void TDosThread::SetEndStatus(TEndStatus AValue) {
    FOwner->FEndStatus.exchange(AValue);
}

void TDosThread::Execute() {
    NameThisThread("dos-worker");
    std::exception_ptr error;
    try {
        Run();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        CleanUp();
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    if (error) {
        SetEndStatus(esError);
        std::rethrow_exception(error);
    }
}

void TDosThread::Run() {
    // Output pipe: the child's standard output and standard error share its write end, so the
    // two streams arrive merged in the order the child writes them. A second write end stays
    // here to wake the reader. Every descriptor is close-on-exec; the child gets its three
    // through the process layer, and nothing else of ours.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        throw PipeError(errno);
    FOutRead = fds[0];
    FOutWrite = fds[1];
    FWakeUp = OpenNonBlockingWriteEnd(FOutWrite);
    if (FWakeUp < 0)
        throw PipeError(errno);
    // Without input the child reads /dev/null (the process layer's default for no descriptor).
    if (!FSettings.NoInput) {
        if (::pipe2(fds, O_CLOEXEC) < 0)
            throw PipeError(errno);
        FInRead = fds[0];
        FInWrite = fds[1];
        // Only our end of the input pipe is non-blocking (the child's is another open file), so
        // that a child that does not read its input cannot hold the worker in a write.
        if (::fcntl(FInWrite, F_SETFL, O_NONBLOCK) < 0)
            throw PipeError(errno);
    }

    platform::TChildStartup startup;
    startup.CommandLine = FSettings.CommandLine;
    startup.CurrentDir = FSettings.CurrentDir;
    startup.Environment = FSettings.Environment;
    startup.StdIn = FInRead;
    startup.StdOut = FOutWrite;
    startup.StdErr = FOutWrite;
    startup.CreationFlags = static_cast<std::uint32_t>(FSettings.Priority);
    if (const int error = FChild->Start(startup))
        throw ECreateProcessError(
            QStringLiteral("Error creating Process: %1 - (%2)")
                .arg(FSettings.CommandLine, platform::SysErrorMessage(error)));
    FProcessInformation = FChild->Information();
    platform::PostToMainThread([link = FLink, info = FProcessInformation] {
        if (link->owner)
            link->owner->FProcessInformation = info;
    });

    CloseChecked(FOutWrite);
    if (FInRead >= 0)
        CloseChecked(FInRead);

    TDosCommand* const owner = FOwner;
    FReader = std::make_unique<TReadPipe>(
        FOutRead, FWakeUp, [owner](QIODevice& ABuf) { return owner->DoCharDecoding(owner, ABuf); });

    FExitCode = FChild->ExitCode();
    platform::TFdWaitable child(FChild->PidFd());
    platform::TWaitable* const waitables[] = {&FReader->Event(), &FInputLines.Event(), &child,
                                              &FTerminateEvent, &FTimer.Event()};
    for (;;) {
        switch (platform::WaitForAny(waitables)) {
        case 0:
            TakeOutput();
            break;
        case 1:
            if (FInputLines.Count() > 0 && !Terminated()) {
                DoSendLine();
                if (FInputLines.Count() > 0)
                    FInputLines.Event().SetEvent();
            }
            break;
        case 2:
            FChildEnded = true;
            break;
        default:
            break; // the stop event and the tick only wake the loop
        }
        if (Terminated() || FChildEnded ||
            FTimer.LimitExceeded(FSettings.MaxTimeAfterBeginning, FSettings.MaxTimeAfterLastOutput))
            break;
    }

    // A child that ended while a stop or a limit was being noticed ended by itself.
    if (!FChildEnded)
        FChildEnded = ChildHasEnded();
    if (FChildEnded) {
        FExitCode = FChild->ExitCode();
        SetEndStatus(esProcess);
        FCanTerminate = false;
        // The child's last output may still be in the pipe or in the reader's hands.
        FReader->FinishDraining(std::chrono::milliseconds(DrainLimitMs));
        FReader->WaitFor();
        // The reader is done with the decoder: bytes of a character that the output cut off
        // become a replacement character rather than vanishing.
        if (!FOwner->FOnCharDecoding)
            FReader->ReadString().Add(FOwner->FDecoder.Finish());
        while (FReader->ReadString().Length() > 0 && !Terminated() && WaitForRoom())
            DoReadLine();
    } else {
        FCanTerminate = true;
        SetEndStatus(Terminated() ? esStop : esTime);
        DoTerminateProcess();
    }

    FAssembly->FinalFlush();
    FSink->Flush();
}

bool TDosThread::ChildHasEnded() {
    platform::TFdWaitable child(FChild->PidFd());
    return platform::WaitForSingle(child, 0);
}

void TDosThread::CleanUp() {
    std::exception_ptr error;
    if (FReader) {
        try {
            FReader->Terminate();
        } catch (...) {
            error = std::current_exception();
            // The wake-up bytes did not go out; the drain request wakes the reader as well.
            FReader->FinishDraining(std::chrono::milliseconds(0));
        }
        FReader->WaitFor();
        FReader.reset();
    }
    if (FChild->Started()) {
        if (FCanTerminate)
            FChild->WaitForExit(1000);
        FExitCode = FChild->ExitCode();
    }
    // A child that still runs passes to the process layer's reaper here.
    FChild.reset();
    CloseQuietly(FOutRead);
    CloseQuietly(FInWrite);
    CloseQuietly(FWakeUp);
    CloseQuietly(FOutWrite);
    CloseQuietly(FInRead);
    if (error)
        std::rethrow_exception(error);
}

bool TDosThread::TakeOutput() {
    while (FReader->ReadString().Length() > 0 && !Terminated()) {
        if (!WaitForRoom())
            return false;
        DoReadLine();
        // A child (or grandchild) that floods the pipe keeps the buffer from ever emptying: the
        // end conditions are looked at between batches as well, or such a run could neither
        // reach a time limit nor notice its child's end.
        if (FTimer.LimitExceeded(FSettings.MaxTimeAfterBeginning, FSettings.MaxTimeAfterLastOutput))
            return false;
        if (ChildHasEnded()) {
            FChildEnded = true;
            return false;
        }
    }
    return !Terminated();
}

bool TDosThread::WaitForRoom() {
    TBackPressure& pressure = *FPressure;
    if (!pressure.Full())
        return true;
    if (!pressure.room)
        pressure.room = std::make_unique<platform::TEvent>(false, false);
    platform::TWaitable* const waitables[] = {pressure.room.get(), &FTerminateEvent,
                                              &FTimer.Event()};
    for (;;) {
        // Announced before the look, so that the main thread, which looks at the flag after
        // taking off what it delivered, cannot slip between the look and the wait.
        pressure.waiting.store(true);
        if (pressure.Low()) {
            pressure.waiting.store(false);
            return true;
        }
        switch (platform::WaitForAny(waitables)) {
        case 0:
            break; // looks again
        case 1:
            pressure.waiting.store(false);
            return false;
        default:
            // The output waits here, so the child is not silent: only the run-time limit
            // counts while the main thread catches up.
            if (FTimer.LimitExceeded(FSettings.MaxTimeAfterBeginning, 0)) {
                pressure.waiting.store(false);
                return false;
            }
            break;
        }
    }
}

void TDosThread::DoReadLine() {
    TSyncString& buffer = FReader->ReadString();
    const QString batch = buffer.Value();
    // Text the reader appends meanwhile stays for the next batch: it only ever appends.
    buffer.Delete(1, batch.size());
    FReader->TextTaken(batch.size());
    if (batch.isEmpty())
        return;
    FAssembly->AddBatch(batch);
    // The silence counter restarts once per batch that held a line break: only this thread
    // reads it, after the batch, so that is the same as once per break, at a fraction of the
    // locking.
    if (FSawLineBreak) {
        FSawLineBreak = false;
        FTimer.NewOutput();
    }
    FSink->Flush();
}

void TDosThread::DoSendLine() {
    QString entry = FInputLines.get_Strings(0);
    if (entry.startsWith(QLatin1Char('_')))
        entry += QStringLiteral("\r\n");
    const QString sSends = entry.mid(1);
    if (sSends.isEmpty()) {
        FInputLines.Delete(0);
        return;
    }
    QByteArray bytes;
    {
        QBuffer stream(&bytes);
        stream.open(QIODevice::WriteOnly);
        FOwner->DoCharEncoding(FOwner, sSends, stream);
    }
    // A line that could not be written whole (the run ended meanwhile) is not echoed as sent.
    if (WriteToChild(bytes) && FSettings.InputToOutput) {
        FAssembly->EchoInput(sSends);
        FSink->Flush();
    }
    FInputLines.Delete(0);
}

bool TDosThread::WriteToChild(const QByteArray& ABytes) {
    qsizetype done = 0;
    while (done < ABytes.size()) {
        const ssize_t written =
            WriteWithoutSigPipe(FInWrite, ABytes.constData() + done, size_t(ABytes.size() - done));
        if (written >= 0) {
            done += written;
            continue;
        }
        if (errno != EAGAIN)
            throw EAssertionFailed(QStringLiteral("Assertion failure"));
        // The child's input is full: wait until it reads, unless the run ends meanwhile. The
        // rest of the line is then dropped; the loop sees why the run ends. Its output is taken
        // meanwhile: a child that echoes (cat) reads no more once its own output pipe is full,
        // and the reader stops reading once the text it holds is at its limit.
        platform::TFdWaitable writable(FInWrite, true);
        platform::TFdWaitable child(FChild->PidFd());
        platform::TWaitable* const waitables[] = {&writable, &child, &FTerminateEvent,
                                                  &FTimer.Event(), &FReader->Event()};
        switch (platform::WaitForAny(waitables)) {
        case 1:
            FChildEnded = true;
            return false;
        case 2:
            return false;
        case 3:
            if (FTimer.LimitExceeded(FSettings.MaxTimeAfterBeginning,
                                     FSettings.MaxTimeAfterLastOutput))
                return false;
            break;
        case 4:
            if (!TakeOutput())
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

void TDosThread::DoTerminateProcess() {
    FCanTerminate = true;
    if (FSettings.OnTerminateProcess) {
        // The answer travels through a value of its own: if the component goes away while the
        // handler runs, this thread no longer waits for it and must not read it.
        auto answer = std::make_shared<bool>(true);
        if (Synchronize([link = FLink, handler = FSettings.OnTerminateProcess, answer] {
                if (link->owner)
                    handler(link->owner, *answer);
            }))
            FCanTerminate = *answer;
    }
    if (!FCanTerminate)
        return;
    const std::int32_t grace = FOwner->StopGracePeriod();
    if (grace > 0 && FChild->AskToEnd() && WaitForChildToEnd(grace))
        return; // it finished by itself, as asked
    if (!ChildHasEnded())
        FChild->Kill();
}

bool TDosThread::WaitForChildToEnd(int AMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(AMs);
    platform::TFdWaitable child(FChild->PidFd());
    platform::TWaitable* const waitables[] = {&child, &FReader->Event()};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ChildHasEnded();
        switch (platform::WaitForAny(waitables, int(left.count()))) {
        case 0:
            return true;
        case 1:
            // The reader goes on reading, so that a child writing as it finishes is not held by
            // a full pipe; the run is ending, so its text is dropped (which also keeps a child
            // that floods the pipe while ignoring the request from growing the buffer).
            FReader->ReadString().SetValue(QString());
            FReader->TextTaken(TReadPipe::MaxBuffered);
            break;
        default:
            return ChildHasEnded();
        }
    }
}
