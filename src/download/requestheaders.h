#pragma once

#include "download/downloadlist.h"

#include <QString>
#include <QStringList>

// An entry's request headers as the "Request Headers" dialog shows them: one "Name: value" per
// line. Plain rules, no I/O: safe on any thread.
class TRequestHeaders {
public:
    // One "Name: value" line per header, in order, joined by LF.
    static QString Format(const THeaderList& headers);

    struct TParsed {
        THeaderList headers;
        // One text per line that can't be taken ("Line 2: ..."); empty when all is well.
        QStringList errors;
    };
    // Reads the dialog's text back. Blank lines are skipped; blanks around names and values
    // are dropped. A line must be Name: value with a name of HTTP token characters and a value
    // without control characters (a tab aside); an empty value is allowed.
    static TParsed Parse(const QString& text);

    // Whether the relay chooses this header itself for every request, so that one of the
    // entry's own would break what it fetches: hop-by-hop headers, the host, the encodings it
    // decodes, ranges and the conditions of a browser's cached copy (a 304 has no body).
    static bool Managed(const QString& name);
    // Whether name is an HTTP field name: one or more token characters.
    static bool ValidName(const QString& name);
    // Whether value can be sent as it is: no control character but the tab.
    static bool ValidValue(const QString& value);
};
