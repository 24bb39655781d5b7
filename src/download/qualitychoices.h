#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <string>

// What the "Quality" dialog offers for an entry: "Best", then each variant of its master
// playlist, largest first, named by resolution and bandwidth. Plain rules on the playlist's
// text, no I/O: safe on any thread.
class TQualityChoices {
public:
    struct TChoice {
        QString label;
        // The entry's variant when this is chosen: the position among the master's variants
        // (0 for the first EXT-X-STREAM-INF), -1 for "Best".
        int variant = -1;
        int width = 0;
        int height = 0;
        std::int64_t bandwidth = -1;
    };

    // From a playlist's text and its final address. A media playlist, or a text that is no
    // playlist, gives "Best" only.
    static TQualityChoices FromPlaylist(const std::string& text, const std::string& base);
    // "Best" only, when the playlist could not be read: error says why.
    static TQualityChoices Unread(const QString& error);

    // "Best" first.
    const QList<TChoice>& Choices() const { return FChoices; }
    bool Master() const { return FMaster; }
    // One sentence about what is offered, for above the choices.
    const QString& Note() const { return FNote; }
    // The position in Choices() of the one for variant; 0 ("Best") when none is.
    int IndexOf(int variant) const;

    // "1280x720 · 2.7 Mb/s"; either half alone when the other is unknown; empty when both are.
    static QString Label(int width, int height, std::int64_t bandwidth);
    // Bits a second in units of 1000: "2.7 Mb/s", "800 kb/s", "96 b/s".
    static QString Rate(std::int64_t bitsPerSecond);

    static inline const QString BestLabel = QStringLiteral("Best");

private:
    TQualityChoices();

    QList<TChoice> FChoices;
    bool FMaster = false;
    QString FNote;
};
