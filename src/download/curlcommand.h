#pragma once

#include "download/downloadlist.h"

#include <QList>
#include <QString>
#include <QStringList>

// A request as browsers hand it over with "Copy as cURL" (Firefox and Chromium, bash form): the
// command is read the way bash would split it (single quotes, double quotes, $'...' strings
// with their escapes, backslash-newline continuations), then its options are read the way curl
// would, keeping only what decides the request's address and headers. Nothing is run, and no
// file an option names is read. Plain rules, no I/O: safe on any thread.
class TCurlCommand {
public:
    // Whether line opens a command: its first word, after blanks, is curl (a path to it too).
    static bool StartsCommand(const QString& line);

    // Reads one command from text, which starts with it. The command ends at the first line
    // break that is neither quoted nor escaped; consumed, if given, tells how many characters of
    // text it took, that line break included.
    static TCurlCommand Parse(const QString& text, qsizetype* consumed = nullptr);

    // Empty when the command gave an http(s) address; otherwise why it can't be used.
    const QString& Error() const { return FError; }
    bool Ok() const { return FError.isEmpty(); }
    // The first http:// or https:// address of the command, as written.
    const QString& Url() const { return FUrl; }
    // -H/--header, -b/--cookie (as one Cookie header), -A/--user-agent, -e/--referer, -u/--user
    // and --oauth2-bearer, in the order given. Headers that belong to one connection or to one
    // cached copy (Host, Accept-Encoding, Range, If-None-Match, ...) are left out: the relay
    // chooses those for every request itself.
    const THeaderList& Headers() const { return FHeaders; }
    // The command split into words as bash would, the program first.
    const QStringList& Words() const { return FWords; }

private:
    void ReadOptions();

    QStringList FWords;
    QString FUrl;
    THeaderList FHeaders;
    QString FError;
};

// One thing pasted into the add dialog: a plain address (a line) or a whole command.
struct TPastedItem {
    bool command = false;
    // The line of a plain address, untrimmed; the address of a command.
    QString address;
    // A command's headers.
    THeaderList headers;
    // A command that can't be used: why. Empty for everything else.
    QString error;
    // The line (from 1) where the item starts.
    int line = 0;
};

// The editor's lines as addresses and commands, in order. Blank lines give nothing; every other
// line is an address unless a command starts on it, which takes as many lines as it needs.
QList<TPastedItem> ReadPasted(const QStringList& lines);
