#include "download/outputname.h"

#include "download/queue.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

bool Exists(const QString& path) {
    struct stat st;
    return ::lstat(Native(path).constData(), &st) == 0;
}

int OpenMarker(const QByteArray& path, int flags) {
    int fd;
    do {
        fd = ::open(path.constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An exclusive lock without waiting: 0, EWOULDBLOCK when another open file holds one, or the
// error of a file system that has no locks.
int TryLock(int fd, int how) {
    int result;
    do {
        result = ::flock(fd, how | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// fd is the file that path names now.
bool SameFile(int fd, const QByteArray& path) {
    struct stat open, named;
    return ::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

QAtomicInteger<quint32> TemporaryCounter;

} // namespace

TOutputReservation::TOutputReservation(TOutputReservation&& other) noexcept
    : FPath(std::move(other.FPath)), FMarker(std::move(other.FMarker)),
      FFd(std::exchange(other.FFd, -1)) {}

TOutputReservation& TOutputReservation::operator=(TOutputReservation&& other) noexcept {
    if (this != &other) {
        Release();
        FPath = std::move(other.FPath);
        FMarker = std::move(other.FMarker);
        FFd = std::exchange(other.FFd, -1);
    }
    return *this;
}

void TOutputReservation::Release() {
    if (FFd < 0)
        return;
    // Removed while still locked: a search that opened it meanwhile finds it held, or finds
    // (once it has the lock) that the name no longer names it.
    ::unlink(Native(FMarker).constData());
    ::close(FFd);
    FFd = -1;
}

QString TOutputReservation::MarkerPath(const QString& path) {
    const QFileInfo info(path);
    const QString folder = path.left(path.size() - info.fileName().size());
    return folder + QLatin1Char('.') + info.fileName() + QStringLiteral(".reserved");
}

bool TOutputReservation::IsReserved(const QString& path, bool removeStale) {
    const QByteArray marker = Native(MarkerPath(path));
    const int fd = OpenMarker(marker, O_RDONLY);
    if (fd < 0)
        return false; // none, or none that can be looked at
    const int locked = TryLock(fd, removeStale ? LOCK_EX : LOCK_SH);
    bool reserved;
    if (locked == EWOULDBLOCK) {
        reserved = true;
    } else if (locked == 0) {
        // Nobody holds it: its program ended without removing it.
        if (removeStale && SameFile(fd, marker))
            ::unlink(marker.constData());
        reserved = false;
    } else {
        reserved = true; // no locks here: a marker that is there counts
    }
    ::close(fd);
    return reserved;
}

TOutputReservation::TTry TOutputReservation::TryReserve(const QString& path) {
    const QString markerName = MarkerPath(path);
    const QByteArray marker = Native(markerName);
    // Made and locked under a name of its own, then linked into place: the marker never
    // appears unlocked, so an unlocked one is always stale.
    const QByteArray temporary = marker + '.' + QByteArray::number(::getpid()) + '-' +
                                 QByteArray::number(TemporaryCounter.fetchAndAddRelaxed(1));
    int fd = OpenMarker(temporary, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0)
        return TTry::NotPossible;
    const bool lockable = TryLock(fd, LOCK_EX) == 0;
    const auto giveUp = [&](TTry result) {
        ::unlink(temporary.constData());
        ::close(fd);
        return result;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (lockable && ::link(temporary.constData(), marker.constData()) == 0) {
            ::unlink(temporary.constData());
            FPath = path;
            FMarker = markerName;
            FFd = fd;
            return TTry::Reserved;
        }
        const int linkError = lockable ? errno : EPERM;
        if (linkError != EEXIST) {
            if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOSYS &&
                linkError != EMLINK)
                return giveUp(TTry::NotPossible);
            // No links (or no locks) here: created exclusively, without the link.
            ::unlink(temporary.constData());
            ::close(fd);
            fd = OpenMarker(marker, O_RDWR | O_CREAT | O_EXCL);
            if (fd < 0)
                return errno == EEXIST ? TTry::Taken : TTry::NotPossible;
            (void)TryLock(fd, LOCK_EX);
            FPath = path;
            FMarker = markerName;
            FFd = fd;
            return TTry::Reserved;
        }
        // A marker is there: held by a running program, or left by one that ended.
        if (IsReserved(path, true))
            return giveUp(TTry::Taken);
        // Removed as stale (or gone meanwhile): try again.
    }
    return giveUp(TTry::Taken);
}

TOutputReservation TOutputReservation::Reserve(const QString& destination) {
    // Each pass ends with a reservation or passes a name that another program took meanwhile;
    // the bound only guards against a folder that keeps changing under the search.
    for (int pass = 0;; ++pass) {
        const QString path = TDownloadQueue::OutputPath(destination);
        TOutputReservation reservation;
        const TTry result = pass < 1000 ? reservation.TryReserve(path) : TTry::NotPossible;
        if (result == TTry::NotPossible) {
            reservation.FPath = path;
            return reservation;
        }
        // The name itself may have been taken meanwhile, by a program that knows no markers:
        // the search goes on past it.
        if (result == TTry::Reserved && !Exists(path))
            return reservation;
    }
}
