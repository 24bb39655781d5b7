/*
 * Maps English text through a test-installed table of "{English}translation" lines; while the
 * switch value is empty, every text comes back unchanged.
 */
#include "core/translate.h"

namespace {

QString& SwitchValue() {
    static QString value;
    return value;
}

QStringList& TranslationTable() {
    static QStringList table;
    return table;
}

} // namespace

QString Translate(const QString& english) {
    if (SwitchValue().isEmpty())
        return english;
    const QString key = QLatin1Char('{') + english + QLatin1Char('}');
    for (const QString& line : TranslationTable()) {
        if (!line.startsWith(key))
            continue;
        // The first line starting with "{english}" wins, and its text after the first "}" is
        // returned; an empty remainder falls back to english.
        const QString rest = line.mid(line.indexOf(QLatin1Char('}')) + 1);
        return rest.isEmpty() ? english : rest;
    }
    return english;
}

void SetTranslationTableForTests(const QString& switchValue, const QStringList& table) {
    SwitchValue() = switchValue;
    TranslationTable() = table;
}
