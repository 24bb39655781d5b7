/*
 * Keeps the entries in a vector addressed by position, beside a hash counting how many entries
 * hold each caption, so that Contains needs no scan. Each mutator checks the position, changes the
 * entry, then emits. Appends and removals are bracketed by an about-to signal before and a done
 * signal after. Ekle and SetCaption add to the hash, while Forget and Clear take from it.
 */
#include "download/downloadlist.h"

TDownloadList::TDownloadList(QObject* parent) : QObject(parent) {}

void TDownloadList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
}

const QString& TDownloadList::Caption(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].Caption;
}

const QString& TDownloadList::Status(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].Status;
}

const QString& TDownloadList::Progress(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].Progress;
}

const THeaderList& TDownloadList::Headers(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].Headers;
}

void TDownloadList::SetHeaders(int index, const THeaderList& headers) {
    CheckIndex(index);
    FEntries[static_cast<size_t>(index)].Headers = headers;
}

int TDownloadList::Variant(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].Variant;
}

void TDownloadList::SetVariant(int index, int variant) {
    CheckIndex(index);
    // Any negative variant is stored as -1, the best one: -5 reads back as -1, while 2 stays 2.
    FEntries[static_cast<size_t>(index)].Variant = variant < 0 ? -1 : variant;
}

const QString& TDownloadList::OutputFile(int index) const {
    CheckIndex(index);
    return FEntries[static_cast<size_t>(index)].OutputFile;
}

void TDownloadList::SetOutputFile(int index, const QString& path) {
    CheckIndex(index);
    FEntries[static_cast<size_t>(index)].OutputFile = path;
}

bool TDownloadList::Ekle(const QString& isim) {
    if (Contains(isim))
        return false;
    const int position = Count();
    emit aboutToAppend(position, 1);
    FEntries.push_back({isim, QString(), QString(), {}, -1, QString()});
    ++FCaptionCount[isim];
    emit appended(position, 1);
    return true;
}

int TDownloadList::IndexOf(const QString& caption) const {
    // The hash answers a miss without a scan. A hit returns the lowest position, since SetCaption
    // may leave several equal captions.
    if (!Contains(caption))
        return -1;
    for (int i = 0; i < Count(); ++i) {
        if (FEntries[static_cast<size_t>(i)].Caption == caption)
            return i;
    }
    return -1;
}

void TDownloadList::Forget(const QString& caption) {
    const auto it = FCaptionCount.find(caption);
    if (it == FCaptionCount.end())
        return;
    // A count above one comes from equal captions set through SetCaption. The key goes only when
    // its last holder leaves, so Contains stays true while any holder remains.
    if (--it.value() == 0)
        FCaptionCount.erase(it);
}

void TDownloadList::SetCaption(int index, const QString& caption) {
    CheckIndex(index);
    TEntry& entry = FEntries[static_cast<size_t>(index)];
    if (entry.Caption == caption)
        return;
    // The old caption is released before the new one is counted: with two entries both holding
    // "a", renaming one to "b" leaves a count of 1 for each.
    Forget(entry.Caption);
    entry.Caption = caption;
    ++FCaptionCount[caption];
    emit changed(index, 1);
}

void TDownloadList::SetStatus(int index, const QString& status) {
    SetText(index, &TEntry::Status, status);
}

void TDownloadList::SetProgress(int index, const QString& progress) {
    SetText(index, &TEntry::Progress, progress);
}

void TDownloadList::SetText(int index, QString TEntry::*field, const QString& text) {
    CheckIndex(index);
    QString& current = FEntries[static_cast<size_t>(index)].*field;
    // The progress text is refreshed several times a second: an unchanged text repaints nothing.
    if (current == text)
        return;
    current = text;
    emit changed(index, 1);
}

void TDownloadList::ClearStatuses() {
    if (FEntries.empty())
        return;
    for (TEntry& entry : FEntries) {
        entry.Status.clear();
        entry.Progress.clear();
    }
    // One change covering every row is emitted, even when every text was already empty.
    emit changed(0, Count());
}

void TDownloadList::ClearStatusesExcept(const QString& keep) {
    if (FEntries.empty())
        return;
    for (TEntry& entry : FEntries) {
        if (entry.Status == keep)
            continue;
        entry.Status.clear();
        entry.Progress.clear();
    }
    emit changed(0, Count());
}

void TDownloadList::Delete(int index) {
    CheckIndex(index);
    emit aboutToRemove(index, 1);
    // aboutToRemove is emitted while the entry still sits at index, so listeners can still read it
    // there.
    Forget(FEntries[static_cast<size_t>(index)].Caption);
    FEntries.erase(FEntries.begin() + index);
    emit removed(index, 1);
}

void TDownloadList::Clear() {
    const int count = Count();
    if (count == 0)
        return;
    emit aboutToRemove(0, count);
    FEntries.clear();
    FCaptionCount.clear();
    emit removed(0, count);
}

int TDownloadList::IndexAfterRemoval(int index, int first, int count) {
    // With first 3 and count 2, index 2 stays 2, index 3 or 4 gives -1, and index 7 becomes 5. An
    // index of -1 is below any valid first, so it comes back as -1.
    if (index < first || count <= 0)
        return index;
    return index < first + count ? -1 : index - count;
}
