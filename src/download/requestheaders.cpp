/*
 * Turns header text that the user typed into name/value pairs for outgoing requests, and turns
 * pairs back into text. Parse first converts every kind of line break to '\n' and trims spaces and
 * tabs. It then checks each non-blank line for three things: a token name before the first colon,
 * a value with no control characters, and a name that the program does not set itself on every
 * request. A line that fails gives one numbered error and is dropped; the lines that pass are kept
 * in order. Format writes pairs as "Name: value" lines joined by '\n'.
 */
#include "download/requestheaders.h"

namespace {

// Accepts only ASCII letters, digits and the listed punctuation, so a name that holds a space, a
// colon or a non-ASCII letter is refused.
bool TokenChar(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x80)
        return false;
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    return QStringView(u"!#$%&'*+-.^_`|~").contains(c);
}

// Only space and tab count as blanks; other whitespace, such as a no-break space, stays part of
// the name or value.
bool BlankChar(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString TrimBlanks(QStringView text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && BlankChar(text[first]))
        ++first;
    while (last > first && BlankChar(text[last - 1]))
        --last;
    return text.mid(first, last - first).toString();
}

} // namespace

QString TRequestHeaders::Format(const THeaderList& headers) {
    QStringList lines;
    for (const auto& [name, value] : headers)
        lines << name + QStringLiteral(": ") + value;
    return lines.join(QLatin1Char('\n'));
}

TRequestHeaders::TParsed TRequestHeaders::Parse(const QString& text) {
    TParsed parsed;
    QString normalised = text;
    // "\r\n" has to be replaced before a lone '\r', or one CRLF would become two line breaks and
    // shift the number of every later line in the errors.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    normalised.replace(QChar::LineSeparator, QLatin1Char('\n'));
    normalised.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    const QStringList lines = normalised.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = TrimBlanks(lines[i]);
        if (line.isEmpty())
            continue;
        // Lines are counted from 1 over the normalised text, blank lines included, so the numbers
        // match the lines the user sees.
        const QString where = QStringLiteral("Line %1: ").arg(i + 1);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString name = colon < 0 ? QString() : TrimBlanks(QStringView(line).left(colon));
        if (colon < 0 || !ValidName(name)) {
            parsed.errors << where +
                                 QStringLiteral("\"%1\" is not of the form Name: value.").arg(line);
            continue;
        }
        // An empty value passes: "X-Empty:" is kept as ("X-Empty", "").
        const QString value = TrimBlanks(QStringView(line).mid(colon + 1));
        if (!ValidValue(value)) {
            parsed.errors
                << where + QStringLiteral("the value of %1 holds a control character.").arg(name);
            continue;
        }
        if (Managed(name)) {
            parsed.errors << where + QStringLiteral("%1 is chosen for every request by Velmora "
                                                    "itself.")
                                         .arg(name);
            continue;
        }
        parsed.headers.append({name, value});
    }
    return parsed;
}

bool TRequestHeaders::Managed(const QString& name) {
    static const QStringList managed = {
        QStringLiteral("host"),
        QStringLiteral("connection"),
        QStringLiteral("keep-alive"),
        QStringLiteral("proxy-connection"),
        QStringLiteral("transfer-encoding"),
        QStringLiteral("te"),
        QStringLiteral("upgrade"),
        QStringLiteral("content-length"),
        QStringLiteral("expect"),
        QStringLiteral("accept-encoding"),
        QStringLiteral("range"),
        QStringLiteral("if-range"),
        QStringLiteral("if-none-match"),
        QStringLiteral("if-match"),
        QStringLiteral("if-modified-since"),
        QStringLiteral("if-unmodified-since"),
    };
    // The name is compared in lower case, so "HOST" and "Host" are both refused.
    return managed.contains(name.toLower());
}

bool TRequestHeaders::ValidName(const QString& name) {
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (!TokenChar(c))
            return false;
    }
    return true;
}

bool TRequestHeaders::ValidValue(const QString& value) {
    for (const QChar c : value) {
        // Tab is the only control character allowed in a value, and DEL (127) is refused as well.
        if ((c.unicode() < 32 && c != QLatin1Char('\t')) || c.unicode() == 127)
            return false;
    }
    return true;
}
