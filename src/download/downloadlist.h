#pragma once

#include "platform/syserror.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <vector>

// Request headers of an entry, as name and value, in the order they are sent.
using THeaderList = QList<QPair<QString, QString>>;

// A position outside the list was asked for.
VELMORA_DECLARE_ERROR(EListError, Exception);

// The download list: playlist addresses with a status and a progress text each, known only by their
// position from 0. It lives in memory only. Every change is announced, so that the report view and
// the download queue (which keeps a position of its own) can follow rows that come and go. Main
// thread only; the main window owns it.
class TDownloadList : public QObject {
    Q_OBJECT
public:
    explicit TDownloadList(QObject* parent = nullptr);

    int Count() const { return static_cast<int>(FEntries.size()); }
    // Raise EListError for a position outside 0 .. Count() - 1.
    const QString& Caption(int index) const;
    const QString& Status(int index) const;
    // The entry's progress text: how far its download got, or how it ended, in a few words.
    const QString& Progress(int index) const;
    // The headers sent with every request of the entry's download (a Referer, a cookie). They
    // live in memory only: cookies are secrets.
    const THeaderList& Headers(int index) const;
    // The variant of a master playlist to save: its position among the master's variants (0
    // for the first EXT-X-STREAM-INF), -1 (the default) the best.
    int Variant(int index) const;
    // The file the entry's last run was told to write; empty before its first run.
    const QString& OutputFile(int index) const;

    // Appends isim with an empty status unless an entry with exactly the same caption exists
    // (compared character by character: case, blanks and line breaks all count). Returns whether
    // it was added.
    bool Ekle(const QString& isim);
    // Whether some entry's caption equals caption exactly.
    bool Contains(const QString& caption) const { return FCaptionCount.contains(caption); }
    // The first position whose caption equals caption exactly, or -1.
    int IndexOf(const QString& caption) const;

    // Setting a caption skips the duplicate rule of Ekle on purpose: an edit may produce two
    // equal captions. Both raise EListError for a position outside the list.
    void SetCaption(int index, const QString& caption);
    void SetStatus(int index, const QString& status);
    void SetProgress(int index, const QString& progress);
    void SetHeaders(int index, const THeaderList& headers);
    void SetVariant(int index, int variant);
    void SetOutputFile(int index, const QString& path);
    // Empties every status and progress text, announced as one change.
    void ClearStatuses();
    // The same for every entry whose status is not keep: those keep status and progress.
    void ClearStatusesExcept(const QString& keep);

    // Removes one entry; the entries after it move up one position.
    void Delete(int index);
    // Where the entry at index stands once rows first .. first + count - 1 have gone: -1 when it
    // was among them (or index was -1 already).
    static int IndexAfterRemoval(int index, int first, int count);
    // Removes every entry; nothing is announced when the list is already empty.
    void Clear();

signals:
    // Rows first .. first + count - 1 are about to be appended / have been appended at the end.
    void aboutToAppend(int first, int count);
    void appended(int first, int count);
    // Rows first .. first + count - 1 (positions before the removal) are about to go / have gone;
    // later rows have moved up by count.
    void aboutToRemove(int first, int count);
    void removed(int first, int count);
    // The caption, status or progress of rows first .. first + count - 1 changed.
    void changed(int first, int count);

private:
    struct TEntry {
        QString Caption;
        QString Status;
        QString Progress;
        THeaderList Headers;
        int Variant = -1;
        QString OutputFile;
    };

    void CheckIndex(int index) const;
    void SetText(int index, QString TEntry::*field, const QString& text);
    void Forget(const QString& caption);

    std::vector<TEntry> FEntries;
    // How many entries hold each caption, so that Ekle needs no walk through the list.
    QHash<QString, int> FCaptionCount;
};
