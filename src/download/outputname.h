#pragma once

#include <QString>

// The output file's name, reserved before the converter starts. The converter creates its file
// only after it has read its input, seconds after the name was chosen; two copies of the
// program saving into one folder would otherwise both choose the same free name, and the
// second converter would find the file there and ask "Overwrite? [y/N]".
//
// A reservation is a marker file beside the name, ".<name>.reserved" (output.mp4 gets
// ".output.mp4.reserved"), that holds an exclusive lock (flock) for as long as the reservation
// lives. It is made under a name of its own, locked, and then linked into place, so that it
// appears already locked, and only when no marker is there. Every copy's free-name search skips
// a name whose marker is locked; a marker that nobody holds (its program was killed) counts for
// nothing and is removed by the next search that passes it. On a file system that links no
// files the marker is created exclusively instead (a marker left by a killed program then
// keeps its name taken until it is removed).
class TOutputReservation {
public:
    TOutputReservation() = default;
    ~TOutputReservation() { Release(); }
    TOutputReservation(TOutputReservation&& other) noexcept;
    TOutputReservation& operator=(TOutputReservation&& other) noexcept;
    TOutputReservation(const TOutputReservation&) = delete;
    TOutputReservation& operator=(const TOutputReservation&) = delete;

    // The first free name in destination, by the rule of TDownloadQueue::OutputPath (which
    // also skips names that are reserved), reserved. A folder that takes no marker (it can't
    // be written, say) gives the free name without a reservation: the converter then reports
    // why it can't write there.
    static TOutputReservation Reserve(const QString& destination);

    // The reserved (or free) path; empty for an empty object.
    const QString& Path() const { return FPath; }
    // A marker is held.
    bool Held() const { return FFd >= 0; }
    // Removes the marker; the name is free for the next search. Idempotent.
    void Release();

    // The marker of path.
    static QString MarkerPath(const QString& path);
    // Whether a running program holds path's marker. A marker that nobody holds is removed
    // here when removeStale is set.
    static bool IsReserved(const QString& path, bool removeStale = false);

private:
    enum class TTry { Reserved, Taken, NotPossible };
    TTry TryReserve(const QString& path);

    QString FPath;
    QString FMarker;
    int FFd = -1;
};
