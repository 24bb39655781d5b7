/*
 * Turns a dialog's text into changes to the download list and picks the editor's first text.
 * FromEditIndex fixes the mode and remembers the edited entry's position and caption.
 * EntriesRemoved keeps that position current as entries go. Apply reads the lines, refuses
 * everything when any line has an error, and otherwise adds the lines or edits the remembered
 * entry.
 */
#include "download/addurlrules.h"

#include "download/curlcommand.h"

TAddUrlRules TAddUrlRules::FromEditIndex(const TDownloadList& list, std::int64_t editIndex) {
    TAddUrlRules rules;
    if (editIndex < 0)
        return rules;
    rules.FEditMode = true;
    // An index that names no entry leaves edit mode without an entry, so "Add" is refused rather
    // than turned into something the user did not ask for.
    if (editIndex < list.Count()) {
        rules.FPosition = static_cast<int>(editIndex);
        rules.FCaption = list.Caption(rules.FPosition);
    }
    return rules;
}

void TAddUrlRules::EntriesRemoved(int first, int count) {
    FPosition = TDownloadList::IndexAfterRemoval(FPosition, first, count);
}

TAddUrlRules::TApplyResult TAddUrlRules::Apply(TDownloadList& list, const QStringList& lines,
                                               QString* refusal) const {
    const QList<TPastedItem> items = ReadPasted(lines);
    // All errors are gathered before the list is touched, so a text with one bad line adds
    // nothing.
    QStringList refused;
    for (const TPastedItem& item : items) {
        if (!item.error.isEmpty())
            refused << QStringLiteral("Line %1: %2").arg(item.line).arg(item.error);
    }
    if (!refused.isEmpty()) {
        if (refusal)
            *refusal = refused.join(QLatin1Char('\n'));
        return arRefused;
    }
    if (!FEditMode) {
        for (const TPastedItem& item : items) {
            list.Ekle(item.address);
            if (item.command)
                list.SetHeaders(list.IndexOf(item.address), item.headers);
        }
        return arAdded;
    }
    // The lines count as a command only when they hold exactly one item and it is a command;
    // otherwise they become the caption.
    const bool command = items.size() == 1 && items.first().command;
    if (!FCaption)
        return arEntryGone;
    int target = -1;
    if (FPosition >= 0 && FPosition < list.Count() && list.Caption(FPosition) == *FCaption)
        target = FPosition;
    else
        target = list.IndexOf(*FCaption);
    if (target < 0)
        return arEntryGone;
    if (command) {
        list.SetCaption(target, items.first().address);
        list.SetHeaders(target, items.first().headers);
    } else if (lines != FOpenedLines) {
        list.SetCaption(target, lines.join(QStringLiteral("\r\n")));
    }
    // Status and progress are cleared on every edit, even when the caption stays as it was.
    list.SetStatus(target, QString());
    list.SetProgress(target, QString());
    return arEdited;
}

QString TAddUrlRules::Trim(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size() - 1;
    // Example: "\t x \n" gives "x"; empty or all-blank text gives an empty string, since first
    // passes last.
    while (first <= last && text.at(first).unicode() <= 32)
        ++first;
    while (last >= first && text.at(last).unicode() <= 32)
        --last;
    return text.mid(first, last - first + 1);
}

QString TAddUrlRules::LowerAscii(const QString& text) {
    QString result = text;
    for (QChar& ch : result) {
        const char16_t code = ch.unicode();
        if (code >= u'A' && code <= u'Z')
            ch = QChar(static_cast<char16_t>(code + (u'a' - u'A')));
    }
    return result;
}

QString TAddUrlRules::InitialText(const QString& clipboardText, const QString& sample) {
    const QString trimmed = Trim(clipboardText);
    if (LowerAscii(trimmed).startsWith(QLatin1String("http")) ||
        TCurlCommand::StartsCommand(trimmed))
        return trimmed;
    return sample;
}
