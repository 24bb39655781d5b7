/*
 * Turns a playlist's text into the list the Quality dialog shows. Every object starts from the
 * private constructor with "Best" (variant -1) already in place, and the factories only add
 * variants after it and set the note. FromPlaylist parses through relay::ParsePlaylist, numbers
 * the master's variant addresses in playlist order, sorts them largest first and makes repeated
 * labels unique; Label and Rate build each name.
 */
#include "download/qualitychoices.h"

#include "relay/playlist.h"

#include <QSet>

#include <algorithm>

TQualityChoices::TQualityChoices() {
    TChoice best;
    best.label = BestLabel;
    FChoices << best;
}

TQualityChoices TQualityChoices::FromPlaylist(const std::string& text, const std::string& base) {
    TQualityChoices choices;
    const relay::TPlaylist playlist = relay::ParsePlaylist(text, base);
    if (!playlist.valid) {
        choices.FNote = QStringLiteral("The address holds no HLS playlist: only \"Best\" is "
                                       "offered.");
        return choices;
    }
    if (!playlist.master) {
        choices.FNote = QStringLiteral("This is a media playlist: it has one quality only, "
                                       "\"Best\".");
        return choices;
    }
    choices.FMaster = true;
    QList<TChoice> variants;
    // Counts variants only, so addresses of other kinds between them never move the number; this
    // position is what the entry later stores as its variant.
    int position = 0;
    for (const relay::TPlaylistUri& uri : playlist.uris) {
        if (uri.kind != relay::TUriKind::Variant)
            continue;
        TChoice choice;
        choice.variant = position++;
        choice.width = uri.width;
        choice.height = uri.height;
        choice.bandwidth = uri.bandwidth;
        choice.label = Label(uri.width, uri.height, uri.bandwidth);
        // A variant with neither a size nor a bandwidth is named by its 1-based position: the
        // first becomes "Variant 1".
        if (choice.label.isEmpty())
            choice.label = QStringLiteral("Variant %1").arg(choice.variant + 1);
        variants << choice;
    }
    // Largest first, as "Best" picks: by picture area, then bandwidth; the playlist's order
    // among equals.
    std::stable_sort(variants.begin(), variants.end(), [](const TChoice& a, const TChoice& b) {
        // Areas are taken in 64 bits because width times height can overflow int. 1920x1080
        // (2,073,600) sorts before 1280x720 (921,600); an unknown size has area 0 and goes last;
        // equal areas put the higher bandwidth first.
        const std::int64_t areaA = std::int64_t(a.width) * a.height;
        const std::int64_t areaB = std::int64_t(b.width) * b.height;
        if (areaA != areaB)
            return areaA > areaB;
        return a.bandwidth > b.bandwidth;
    });
    // Two variants may differ only in what the label leaves out (codecs, frame rate): a screen
    // reader must still tell them apart.
    QSet<QString> seen;
    QSet<QString> repeated;
    for (const TChoice& choice : variants) {
        if (seen.contains(choice.label))
            repeated.insert(choice.label);
        seen.insert(choice.label);
    }
    // Every copy of a repeated label gets the suffix, the first as well: two "1280x720 · 2.7 Mb/s"
    // at positions 1 and 3 become "... (variant 2)" and "... (variant 4)".
    for (TChoice& choice : variants) {
        if (repeated.contains(choice.label))
            choice.label += QStringLiteral(" (variant %1)").arg(choice.variant + 1);
    }
    choices.FChoices << variants;
    choices.FNote = variants.isEmpty()
                        ? QStringLiteral("The master playlist names no variants: only \"Best\" "
                                         "is offered.")
                        : QStringLiteral("Choose the variant to save.");
    return choices;
}

TQualityChoices TQualityChoices::Unread(const QString& error) {
    TQualityChoices choices;
    choices.FNote = QStringLiteral("The playlist could not be read (%1): only \"Best\" is "
                                   "offered.")
                        .arg(error);
    return choices;
}

int TQualityChoices::IndexOf(int variant) const {
    for (qsizetype i = 0; i < FChoices.size(); ++i) {
        if (FChoices[i].variant == variant)
            return int(i);
    }
    // A miss gives 0, and -1 finds "Best" itself, whose variant is -1, so a stored variant the
    // playlist no longer offers falls back to "Best".
    return 0;
}

QString TQualityChoices::Label(int width, int height, std::int64_t bandwidth) {
    QStringList parts;
    if (width > 0 && height > 0)
        parts << QStringLiteral("%1x%2").arg(width).arg(height);
    if (bandwidth >= 0)
        parts << Rate(bandwidth);
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString TQualityChoices::Rate(std::int64_t bitsPerSecond) {
    // 2,700,000 gives "2.7 Mb/s" and 1,000,000 gives "1.0 Mb/s"; kilobits are cut, not rounded:
    // 800,900 gives "800 kb/s" and 999,999 gives "999 kb/s".
    if (bitsPerSecond >= 1000000)
        return QStringLiteral("%1 Mb/s").arg(double(bitsPerSecond) / 1e6, 0, 'f', 1);
    if (bitsPerSecond >= 1000)
        return QStringLiteral("%1 kb/s").arg(bitsPerSecond / 1000);
    return QStringLiteral("%1 b/s").arg(bitsPerSecond);
}
