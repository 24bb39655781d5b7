#pragma once

#include "platform/events.h"
#include "platform/thread.h"

#include <QIODevice>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

// The default decoding of the child's output: the system's ANSI code page, which here is the
// locale's character set (UTF-8, as Qt takes it on every Unix system). A character whose bytes a
// read cut in two is kept and completed by the next chunk; bytes that are no UTF-8 become
// replacement characters, the same wherever the reads were cut. Used by one run's reader thread
// at a time.
class TChunkDecoder {
public:
    TChunkDecoder();
    // Forgets the bytes kept from the previous run.
    void Reset();
    // Reads the whole stream (from its start) and returns its text.
    QString Decode(QIODevice& ABuf);
    // The end of the output: a character that it cuts off becomes one replacement character
    // (U+FFFD), as broken input does, rather than vanishing.
    QString Finish();

private:
    QString DecodeBytes(QByteArrayView ABytes);

    QStringDecoder FDecoder;
    // The start of a character that the last chunk cut off (at most three bytes).
    QByteArray FPending;
};

// A text value under one exclusive, re-entrant lock. The run's reader appends; its worker reads,
// measures and deletes. Every operation holds the lock for its own duration only.
class TSyncString {
public:
    // Returns whether the value was empty before, that is, whether the worker has taken
    // everything added so far.
    bool Add(const QString& AValue);
    // Removes ACount characters from the 1-based position APos; a range past the end is cut.
    void Delete(qsizetype APos, qsizetype ACount);
    qsizetype Length() const;
    QString Value() const;
    void SetValue(const QString& AValue);

private:
    mutable std::recursive_mutex FLock;
    QString FValue;
};

// The queue of lines waiting to be written to the child, each a marker character ("_": append
// CR LF when sending, blank: send as it is) and the text. The main thread adds (SendLine); the
// worker counts, reads and deletes. Owned by the worker.
class TInputLines {
public:
    TInputLines();
    ~TInputLines();
    TInputLines(const TInputLines&) = delete;
    TInputLines& operator=(const TInputLines&) = delete;

    // Appends the entry, wakes the waiter through Event() once the lock is released and
    // returns the entry's index.
    qsizetype Add(const QString& AValue);
    qsizetype Count();
    void Delete(qsizetype AIndex);
    QString get_Strings(qsizetype AIndex);
    void set_Strings(qsizetype AIndex, const QString& AValue);
    // Takes the lock and returns the list itself; UnlockList releases it.
    QStringList& LockList();
    void UnlockList();
    // Automatic reset.
    platform::TEvent& Event() noexcept { return FEvent; }

private:
    platform::TEvent FEvent{false, false};
    std::recursive_mutex FLock;
    QStringList FList;
};

// The run's pipe reader: waits for the child's output, reads it in chunks of at most 1024
// bytes, has each chunk decoded, appends the text to ReadString() and signals Event().
// Created, terminated, awaited and released by the worker; starts running when constructed.
// The two descriptors belong to the worker, which closes them after the reader is gone.
//
// What a child writes in one go is read chunk after chunk, each decoded on its own, and handed
// over once the pipe is empty (or after 16 chunks): the worker then wakes once per burst of
// output rather than once per kilobyte. Event() is signalled only when the buffer was empty
// before, because the worker empties it completely at each wake-up and looks again before it
// waits; a signal for a buffer it has not taken yet would only wake it for nothing.
class TReadPipe final : public TThreadBase {
public:
    // Decodes one chunk (a stream positioned at its start) into text. Runs on the reader thread.
    using TChunkDecoding = std::function<QString(QIODevice& ABuf)>;

    static constexpr int ChunkSize = 1024;

    TReadPipe(int AReadStdout, int AWriteStdout, TChunkDecoding AOnCharDecoding);
    // Terminates and waits for the thread if the worker has not done so.
    ~TReadPipe() override;

    // Automatic reset; signalled after each chunk has been appended.
    platform::TEvent& Event() noexcept { return FEvent; }
    TSyncString& ReadString() noexcept { return FSyncString; }

    // Sets the stop request and wakes the reader through an event it waits on. When the write
    // end is non-blocking it also writes three bytes into the pipe (a full pipe just takes
    // none): a blocking write into a pipe that a child keeps full would never return once the
    // reader has left. Those bytes, and whatever the same read returns, are discarded. Raises
    // EAssertionFailed "Assertion failure" when the write fails otherwise.
    void Terminate() override;

    // Text that the reader has gathered and the worker not yet taken, in characters, beyond
    // which the reader stops reading until the worker takes it. A child that writes faster than
    // its output is taken would otherwise grow the buffer without bound; this way the pipe fills
    // and holds the child, as a terminal does. It is also the most the worker takes at once (it
    // takes the whole buffer), and so about the most by which what waits for the main thread
    // can pass the worker's own limits (TDosThread::MaxPendingDeliveries).
    static constexpr qsizetype MaxBuffered = qsizetype(1) << 16;
    // The worker has taken ACount characters from ReadString(); wakes a reader that waits for
    // room.
    void TextTaken(qsizetype ACount);

    // The child has ended: read what is still in the pipe, without waiting for more, and end.
    // What the pipe holds at this moment is the child's own last output and is always read,
    // however long the decoding takes; a writer that keeps the pipe busy after that (a
    // grandchild) is cut off ALimit later.
    void FinishDraining(std::chrono::milliseconds ALimit);

protected:
    void Execute() override;

private:
    void HandOver(QString& AText);

    platform::TEvent FEvent{false, false};
    TChunkDecoding FOnCharDecoding;
    int Fread_stdout;
    int Fwrite_stdout;
    TSyncString FSyncString;
    // Wakes the reader from its wait for output: a stop or a drain request (manual reset).
    platform::TEvent FWakeEvent{true, false};
    // Signalled when the worker has taken a full buffer (automatic reset).
    platform::TEvent FTakenEvent{false, false};
    std::atomic<long long> FDrainLimitMs{0};
    std::atomic<bool> FDrainRequested{false};
};
