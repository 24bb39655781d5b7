/*
 * Turns pasted shell text into a cURL request. SplitWords breaks the text into words the way bash
 * would, handling quotes, ANSI-C escapes, line continuations and comments, and stops at the line
 * break that ends the command. ReadOptions then walks curl's options to take the first http or
 * https address and to build the request headers. TWord builds one word at a time and holds raw
 * escape bytes until they are flushed as UTF-8 or Latin-1. THeaderBuilder settles precedence
 * between -H and the options that set a header, and merges cookies. ReadPasted walks pasted lines,
 * turning each plain line into an address item and each curl command into one item that spans the
 * lines it consumed.
 */
#include "download/curlcommand.h"

#include "download/addurlrules.h"
#include "download/requestheaders.h"

#include <QByteArray>
#include <QSet>
#include <QStringDecoder>

namespace {

// One word as bash builds it from its quoted and unquoted parts. $'\xHH' and $'\nnn' give raw
// bytes: browsers write UTF-8 sequences that way, and characters up to U+00FF as a byte of
// their own. A run of such bytes is read as UTF-8 when it is valid UTF-8, else byte for byte.
class TWord {
public:
    // Pending escape bytes are flushed first so that byte runs and plain characters stay in order:
    // $'\xc3\xa9x' decodes the two bytes to "é" before the "x" is appended.
    void Char(QChar c) {
        FlushBytes();
        FText += c;
        FStarted = true;
    }
    // Only the low 8 bits are kept, so the octal escape \777 (511) becomes byte 0xFF. Bytes stay
    // pending until a character, a code point or Take flushes them, so consecutive escapes are
    // decoded as one run.
    void Byte(unsigned value) {
        FBytes += char(value & 0xFF);
        FStarted = true;
    }
    void Code(char32_t code) {
        FlushBytes();
        const bool valid = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        const char32_t shown = valid ? code : char32_t(QChar::ReplacementCharacter);
        FText += QString::fromUcs4(&shown, 1);
        FStarted = true;
    }
    // Quotes make a word even when nothing stands between them: '' is an empty argument.
    void Start() { FStarted = true; }
    // This tells a word with no text, as from '', apart from no word at all.
    bool Started() const { return FStarted; }
    // The builder is reset after each call, so the same TWord serves every word of the command.
    QString Take() {
        FlushBytes();
        const QString word = FText;
        FText.clear();
        FStarted = false;
        return word;
    }

private:
    // The whole pending run is decoded at once. If any byte in it is invalid UTF-8, the entire run
    // falls back to Latin-1. For example, C3 A9 decodes as UTF-8 to "é", while a lone E9 is
    // invalid UTF-8 and gives "é" through Latin-1.
    void FlushBytes() {
        if (FBytes.isEmpty())
            return;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = utf8.decode(FBytes);
        FText += utf8.hasError() ? QString::fromLatin1(FBytes) : decoded;
        FBytes.clear();
    }

    QString FText;
    QByteArray FBytes;
    bool FStarted = false;
};

int HexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// '\r' counts as blank so that CRLF line endings leave no stray character in a word. '\n' is not
// blank because it ends the command.
bool Blank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

// Splits text into words until the first line break that ends the command. Returns false when a
// quote is left open; i is then the end of text.
bool SplitWords(const QString& text, qsizetype& i, QStringList& words) {
    const qsizetype n = text.size();
    TWord word;
    // A word is pushed only once it has started, so runs of blanks give no empty words while ''
    // still gives one.
    const auto endWord = [&] {
        if (word.Started())
            words << word.Take();
    };
    while (i < n) {
        const QChar c = text[i];
        // An unquoted, unescaped line break ends the command. i moves past it so that the caller's
        // consumed count includes this line break.
        if (c == QLatin1Char('\n')) {
            ++i;
            break;
        }
        if (Blank(c)) {
            endWord();
            ++i;
            continue;
        }
        if (c == QLatin1Char('\\')) {
            // A backslash before the line break joins the next line; before anything else it
            // takes that character as it is.
            if (i + 1 < n && text[i + 1] == QLatin1Char('\n')) {
                i += 2;
            } else if (i + 2 < n && text[i + 1] == QLatin1Char('\r') &&
                       text[i + 2] == QLatin1Char('\n')) {
                i += 3;
            } else if (i + 1 < n) {
                word.Char(text[i + 1]);
                i += 2;
            } else {
                // A backslash as the very last character of the text is dropped.
                ++i;
            }
            continue;
        }
        if (c == QLatin1Char('\'')) {
            // Nothing is escaped inside single quotes. With no closing quote, the rest of the text
            // is consumed and the split fails.
            const qsizetype close = text.indexOf(QLatin1Char('\''), i + 1);
            if (close < 0) {
                i = n;
                return false;
            }
            word.Start();
            for (qsizetype k = i + 1; k < close; ++k)
                word.Char(text[k]);
            i = close + 1;
            continue;
        }
        // $'...' is ANSI-C quoting: escapes inside it give control bytes, raw bytes or code
        // points.
        const bool ansi = c == QLatin1Char('$') && i + 1 < n && text[i + 1] == QLatin1Char('\'');
        if (ansi) {
            word.Start();
            i += 2;
            bool closed = false;
            while (i < n && !closed) {
                const QChar q = text[i];
                if (q == QLatin1Char('\'')) {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash that is the last character is kept as it is, and the loop then ends
                // with the quote still open.
                if (q != QLatin1Char('\\') || i + 1 >= n) {
                    word.Char(q);
                    ++i;
                    continue;
                }
                const QChar e = text[i + 1];
                i += 2;
                switch (e.unicode()) {
                case u'a':
                    word.Byte(7);
                    break;
                case u'b':
                    word.Byte(8);
                    break;
                case u'e':
                case u'E':
                    word.Byte(27);
                    break;
                case u'f':
                    word.Byte(12);
                    break;
                case u'n':
                    word.Byte(10);
                    break;
                case u'r':
                    word.Byte(13);
                    break;
                case u't':
                    word.Byte(9);
                    break;
                case u'v':
                    word.Byte(11);
                    break;
                case u'\\':
                case u'\'':
                case u'"':
                case u'?':
                    word.Char(e);
                    break;
                case u'0':
                case u'1':
                case u'2':
                case u'3':
                case u'4':
                case u'5':
                case u'6':
                case u'7': {
                    // Up to three octal digits are read in all, the first being e. For example,
                    // \101 gives 65 ("A") and \0 alone gives byte 0.
                    unsigned value = e.unicode() - u'0';
                    for (int digits = 1; digits < 3 && i < n && text[i] >= QLatin1Char('0') &&
                                         text[i] <= QLatin1Char('7');
                         ++digits, ++i)
                        value = value * 8 + (text[i].unicode() - u'0');
                    word.Byte(value);
                    break;
                }
                case u'x':
                case u'u':
                case u'U': {
                    const int most = e == QLatin1Char('x') ? 2 : e == QLatin1Char('u') ? 4 : 8;
                    char32_t value = 0;
                    int digits = 0;
                    for (; digits < most && i < n && HexValue(text[i]) >= 0; ++digits, ++i)
                        value = value * 16 + char32_t(HexValue(text[i]));
                    // With no hex digit after it, the escape stays literal, so "\x" is kept as a
                    // backslash and an x.
                    if (digits == 0) {
                        word.Char(QLatin1Char('\\'));
                        word.Char(e);
                    } else if (e == QLatin1Char('x')) {
                        word.Byte(value);
                    } else {
                        word.Code(value);
                    }
                    break;
                }
                case u'c':
                    if (i < n) {
                        // \c takes the low five bits of the next character: \cA gives byte 1.
                        word.Byte(text[i].unicode() & 0x1F);
                        ++i;
                    }
                    break;
                // An unknown escape keeps both the backslash and its letter, so \q stays as "\q".
                default:
                    word.Char(QLatin1Char('\\'));
                    word.Char(e);
                    break;
                }
            }
            if (!closed) {
                i = n;
                return false;
            }
            continue;
        }
        // $"..." is read exactly like "...". Nothing is translated.
        const bool localised =
            c == QLatin1Char('$') && i + 1 < n && text[i + 1] == QLatin1Char('"');
        if (c == QLatin1Char('"') || localised) {
            word.Start();
            i += localised ? 2 : 1;
            bool closed = false;
            while (i < n) {
                const QChar q = text[i];
                if (q == QLatin1Char('"')) {
                    closed = true;
                    ++i;
                    break;
                }
                if (q == QLatin1Char('\\') && i + 1 < n) {
                    const QChar e = text[i + 1];
                    if (e == QLatin1Char('\n')) {
                        i += 2;
                        continue;
                    }
                    if (e == QLatin1Char('$') || e == QLatin1Char('`') || e == QLatin1Char('"') ||
                        e == QLatin1Char('\\')) {
                        word.Char(e);
                        i += 2;
                        continue;
                    }
                }
                word.Char(q);
                ++i;
            }
            if (!closed) {
                i = n;
                return false;
            }
            continue;
        }
        // # starts a comment only at the start of a word, so a#b stays one word.
        if (c == QLatin1Char('#') && !word.Started()) {
            // A comment runs to the end of its line; the line break still ends the command.
            while (i < n && text[i] != QLatin1Char('\n'))
                ++i;
            continue;
        }
        // Any other character is taken literally, including $ and `, since no variable or command
        // expansion is done.
        word.Char(c);
        ++i;
    }
    endWord();
    return true;
}

bool IsHttp(const QString& word) {
    return word.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           word.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// Long options that take an argument, which must not be mistaken for the address.
const QSet<QString>& LongWithArgument() {
    // Names are looked up with the leading "--" stripped. A long option not in this set is treated
    // as a flag, so the word after it is left for the address check.
    static const QSet<QString> options = {
        QStringLiteral("abstract-unix-socket"),
        QStringLiteral("alt-svc"),
        QStringLiteral("aws-sigv4"),
        QStringLiteral("cacert"),
        QStringLiteral("capath"),
        QStringLiteral("cert"),
        QStringLiteral("cert-type"),
        QStringLiteral("ciphers"),
        QStringLiteral("config"),
        QStringLiteral("connect-timeout"),
        QStringLiteral("connect-to"),
        QStringLiteral("continue-at"),
        QStringLiteral("cookie"),
        QStringLiteral("cookie-jar"),
        QStringLiteral("create-file-mode"),
        QStringLiteral("crlfile"),
        QStringLiteral("curves"),
        QStringLiteral("data"),
        QStringLiteral("data-ascii"),
        QStringLiteral("data-binary"),
        QStringLiteral("data-raw"),
        QStringLiteral("data-urlencode"),
        QStringLiteral("delegation"),
        QStringLiteral("dns-interface"),
        QStringLiteral("dns-ipv4-addr"),
        QStringLiteral("dns-ipv6-addr"),
        QStringLiteral("dns-servers"),
        QStringLiteral("doh-url"),
        QStringLiteral("dump-header"),
        QStringLiteral("egd-file"),
        QStringLiteral("engine"),
        QStringLiteral("etag-compare"),
        QStringLiteral("etag-save"),
        QStringLiteral("expect100-timeout"),
        QStringLiteral("form"),
        QStringLiteral("form-string"),
        QStringLiteral("ftp-account"),
        QStringLiteral("ftp-alternative-to-user"),
        QStringLiteral("ftp-method"),
        QStringLiteral("ftp-port"),
        QStringLiteral("ftp-ssl-ccc-mode"),
        QStringLiteral("happy-eyeballs-timeout-ms"),
        QStringLiteral("header"),
        QStringLiteral("hostpubmd5"),
        QStringLiteral("hostpubsha256"),
        QStringLiteral("hsts"),
        QStringLiteral("interface"),
        QStringLiteral("json"),
        QStringLiteral("keepalive-time"),
        QStringLiteral("key"),
        QStringLiteral("key-type"),
        QStringLiteral("krb"),
        QStringLiteral("libcurl"),
        QStringLiteral("limit-rate"),
        QStringLiteral("local-port"),
        QStringLiteral("login-options"),
        QStringLiteral("mail-auth"),
        QStringLiteral("mail-from"),
        QStringLiteral("mail-rcpt"),
        QStringLiteral("max-filesize"),
        QStringLiteral("max-redirs"),
        QStringLiteral("max-time"),
        QStringLiteral("netrc-file"),
        QStringLiteral("noproxy"),
        QStringLiteral("oauth2-bearer"),
        QStringLiteral("output"),
        QStringLiteral("output-dir"),
        QStringLiteral("parallel-max"),
        QStringLiteral("pass"),
        QStringLiteral("pinnedpubkey"),
        QStringLiteral("preproxy"),
        QStringLiteral("proto"),
        QStringLiteral("proto-default"),
        QStringLiteral("proto-redir"),
        QStringLiteral("proxy"),
        QStringLiteral("proxy-cacert"),
        QStringLiteral("proxy-capath"),
        QStringLiteral("proxy-cert"),
        QStringLiteral("proxy-cert-type"),
        QStringLiteral("proxy-ciphers"),
        QStringLiteral("proxy-crlfile"),
        QStringLiteral("proxy-header"),
        QStringLiteral("proxy-key"),
        QStringLiteral("proxy-key-type"),
        QStringLiteral("proxy-pass"),
        QStringLiteral("proxy-pinnedpubkey"),
        QStringLiteral("proxy-service-name"),
        QStringLiteral("proxy-tls13-ciphers"),
        QStringLiteral("proxy-tlsauthtype"),
        QStringLiteral("proxy-tlspassword"),
        QStringLiteral("proxy-tlsuser"),
        QStringLiteral("proxy-user"),
        QStringLiteral("proxy1.0"),
        QStringLiteral("pubkey"),
        QStringLiteral("quote"),
        QStringLiteral("random-file"),
        QStringLiteral("range"),
        QStringLiteral("rate"),
        QStringLiteral("referer"),
        QStringLiteral("request"),
        QStringLiteral("request-target"),
        QStringLiteral("resolve"),
        QStringLiteral("retry"),
        QStringLiteral("retry-delay"),
        QStringLiteral("retry-max-time"),
        QStringLiteral("sasl-authzid"),
        QStringLiteral("service-name"),
        QStringLiteral("socks4"),
        QStringLiteral("socks4a"),
        QStringLiteral("socks5"),
        QStringLiteral("socks5-gssapi-service"),
        QStringLiteral("socks5-hostname"),
        QStringLiteral("speed-limit"),
        QStringLiteral("speed-time"),
        QStringLiteral("stderr"),
        QStringLiteral("telnet-option"),
        QStringLiteral("tftp-blksize"),
        QStringLiteral("time-cond"),
        QStringLiteral("tls-max"),
        QStringLiteral("tls13-ciphers"),
        QStringLiteral("tlsauthtype"),
        QStringLiteral("tlspassword"),
        QStringLiteral("tlsuser"),
        QStringLiteral("trace"),
        QStringLiteral("trace-ascii"),
        QStringLiteral("unix-socket"),
        QStringLiteral("upload-file"),
        QStringLiteral("url"),
        QStringLiteral("url-query"),
        QStringLiteral("user"),
        QStringLiteral("user-agent"),
        QStringLiteral("variable"),
        QStringLiteral("write-out"),
    };
    return options;
}

// The long name of each one-letter option that takes an argument.
QString LongNameOf(QChar letter) {
    // Only A, b, e, H and u map to names that apply acts on. The letters that map to "other" still
    // consume their argument, which apply then ignores: in -o out.mp4, "out.mp4" is never taken as
    // the address. Any other letter returns empty and is treated as a flag.
    switch (letter.unicode()) {
    case u'A':
        return QStringLiteral("user-agent");
    case u'b':
        return QStringLiteral("cookie");
    case u'e':
        return QStringLiteral("referer");
    case u'H':
        return QStringLiteral("header");
    case u'u':
        return QStringLiteral("user");
    case u'c':
    case u'C':
    case u'd':
    case u'D':
    case u'E':
    case u'F':
    case u'K':
    case u'm':
    case u'o':
    case u'P':
    case u'Q':
    case u'r':
    case u'T':
    case u't':
    case u'U':
    case u'w':
    case u'x':
    case u'X':
    case u'y':
    case u'Y':
    case u'z':
        return QStringLiteral("other");
    default:
        return QString();
    }
}

// The headers as they build up: one given with -H wins over the same one given by its own
// option (-A, -e), as in curl, and every cookie goes into one Cookie header.
class THeaderBuilder {
public:
    // Takes one -H argument. The name and value are split at the first colon and both are trimmed.
    void Header(const QString& line) {
        // "@file" names a file of headers, which a pasted command can't bring along.
        if (line.startsWith(QLatin1Char('@')))
            return;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        QString name;
        QString value;
        if (colon >= 0) {
            name = line.left(colon).trimmed();
            value = line.mid(colon + 1).trimmed();
            // "Name:" alone tells curl to leave out a header of its own: nothing to send.
            if (value.isEmpty())
                return;
        } else if (line.endsWith(QLatin1Char(';'))) {
            // "Name;" sends the header with an empty value.
            name = line.chopped(1).trimmed();
        } else {
            return;
        }
        // A Cookie header given with -H goes through Cookie, so it merges with cookies from -b.
        // The name keeps the case it was given.
        if (name.compare(QLatin1String("cookie"), Qt::CaseInsensitive) == 0) {
            Cookie(value, name);
            return;
        }
        Add(name, value, true);
    }
    // A later option of the same name replaces the value of an earlier one, so the last -A wins.
    // Entries from -H are never changed here, and Take later drops any option entry that a -H
    // entry shadows.
    void Option(const QString& name, const QString& value) {
        if (!TRequestHeaders::ValidValue(value))
            return;
        for (TItem& item : FItems) {
            if (!item.fromHeader && item.name.compare(name, Qt::CaseInsensitive) == 0) {
                item.value = value;
                return;
            }
        }
        Add(name, value, false);
    }
    // The value is appended to the first Cookie entry whatever its origin. For example, -b a=1
    // followed by -H 'Cookie: b=2' gives one header, "a=1; b=2".
    void Cookie(const QString& value, const QString& name = QStringLiteral("Cookie")) {
        // Checked here too: a cookie joining another's header must be as sendable as any.
        if (value.isEmpty() || !TRequestHeaders::ValidValue(value))
            return;
        for (TItem& item : FItems) {
            if (item.name.compare(QLatin1String("cookie"), Qt::CaseInsensitive) == 0) {
                item.value += QStringLiteral("; ") + value;
                return;
            }
        }
        Add(name, value, true);
    }
    // An option entry is dropped whenever some -H entry has the same name, whichever came first.
    // For example, -A x -H 'User-Agent: y' sends only "y".
    THeaderList Take() const {
        THeaderList headers;
        for (const TItem& item : FItems) {
            if (!item.fromHeader && Given(item.name))
                continue;
            headers.append({item.name, item.value});
        }
        return headers;
    }

private:
    struct TItem {
        QString name;
        QString value;
        bool fromHeader = false;
    };
    // An entry is added only when TRequestHeaders accepts both its name and its value. Names for
    // which TRequestHeaders::Managed is true are never added.
    void Add(const QString& name, const QString& value, bool fromHeader) {
        if (!TRequestHeaders::ValidName(name) || !TRequestHeaders::ValidValue(value) ||
            TRequestHeaders::Managed(name))
            return;
        FItems.push_back({name, value, fromHeader});
    }
    // True when any entry from -H has this name, compared without regard to case.
    bool Given(const QString& name) const {
        for (const TItem& item : FItems) {
            if (item.fromHeader && item.name.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    std::vector<TItem> FItems;
};

} // namespace

bool TCurlCommand::StartsCommand(const QString& line) {
    qsizetype first = 0;
    while (first < line.size() && Blank(line[first]))
        ++first;
    qsizetype last = first;
    while (last < line.size() && !Blank(line[last]) && line[last] != QLatin1Char('\n'))
        ++last;
    const QStringView program = QStringView(line).mid(first, last - first);
    if (program == u"curl")
        return true;
    // A path to the program, never an address that happens to end in /curl.
    const bool path = program.startsWith(u'/') || program.startsWith(u"./") ||
                      program.startsWith(u"../") || program.startsWith(u"~/");
    return path && program.endsWith(u"/curl");
}

// consumed is set even when parsing fails, so a caller can still skip past the text that was read.
// At most one error is kept: an open quote first, then a first word that is not curl, then a
// missing address.
TCurlCommand TCurlCommand::Parse(const QString& text, qsizetype* consumed) {
    TCurlCommand command;
    qsizetype at = 0;
    const bool closed = SplitWords(text, at, command.FWords);
    if (consumed)
        *consumed = at;
    if (!closed) {
        command.FError = QStringLiteral("The cURL command has a quote that is never closed.");
        return command;
    }
    if (command.FWords.isEmpty() || !StartsCommand(command.FWords.first())) {
        command.FError = QStringLiteral("This is not a cURL command.");
        return command;
    }
    command.ReadOptions();
    if (command.FUrl.isEmpty())
        command.FError = QStringLiteral("The cURL command has no http or https address.");
    return command;
}

// Words are read from the second one on, since the first is the program itself.
void TCurlCommand::ReadOptions() {
    THeaderBuilder headers;
    // Maps each long option name to its effect on the headers or the address. Any name not handled
    // here is ignored.
    const auto apply = [&](const QString& option, const QString& value) {
        if (option == QLatin1String("header")) {
            headers.Header(value);
        } else if (option == QLatin1String("user-agent")) {
            headers.Option(QStringLiteral("User-Agent"), value);
        } else if (option == QLatin1String("referer")) {
            // ";auto" asks curl to follow redirects with a Referer of its own making.
            QString referer = value;
            if (referer.endsWith(QLatin1String(";auto")))
                referer.chop(5);
            if (!referer.isEmpty())
                headers.Option(QStringLiteral("Referer"), referer);
        } else if (option == QLatin1String("cookie")) {
            // Without "=" the argument names a cookie file, which is not at hand.
            if (value.contains(QLatin1Char('=')))
                headers.Cookie(value);
        } else if (option == QLatin1String("user")) {
            // Only "name:password" is used; a bare user name is ignored. For example, "a:b"
            // becomes "Basic YTpi", the Base64 of the UTF-8 bytes.
            if (value.contains(QLatin1Char(':')))
                headers.Option(QStringLiteral("Authorization"),
                               QStringLiteral("Basic ") +
                                   QString::fromLatin1(value.toUtf8().toBase64()));
        } else if (option == QLatin1String("oauth2-bearer")) {
            headers.Option(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + value);
        } else if (option == QLatin1String("url")) {
            // The first http or https address wins, whether it came from --url or from a bare
            // word.
            if (FUrl.isEmpty() && IsHttp(value))
                FUrl = value;
        }
    };

    for (qsizetype k = 1; k < FWords.size(); ++k) {
        const QString& word = FWords[k];
        // A long option that takes an argument consumes the next word. When it is the last word,
        // the option is skipped.
        if (word.startsWith(QLatin1String("--")) && word.size() > 2) {
            const QString name = word.mid(2);
            if (LongWithArgument().contains(name) && k + 1 < FWords.size())
                apply(name, FWords[++k]);
            continue;
        }
        if (word.startsWith(QLatin1Char('-')) && word.size() > 1) {
            // Letters may come together (-sSL); the first that takes an argument takes the
            // rest of the word, or else the next word.
            for (qsizetype j = 1; j < word.size(); ++j) {
                const QString option = LongNameOf(word[j]);
                if (option.isEmpty())
                    continue;
                // An argument attached to the letter is taken as the rest of the word: -H'X: y'
                // gives "X: y", and in -sLo file the "o" takes "file".
                if (j + 1 < word.size())
                    apply(option, word.mid(j + 1));
                else if (k + 1 < FWords.size())
                    apply(option, FWords[++k]);
                break;
            }
            continue;
        }
        // A bare word becomes the address only when it is http or https and no address has been
        // taken yet.
        if (FUrl.isEmpty() && IsHttp(word))
            FUrl = word;
    }
    FHeaders = headers.Take();
}

QList<TPastedItem> ReadPasted(const QStringList& lines) {
    QList<TPastedItem> items;
    qsizetype index = 0;
    while (index < lines.size()) {
        const QString& line = lines[index];
        if (!TCurlCommand::StartsCommand(line)) {
            // Lines that are empty after TAddUrlRules::Trim are skipped. The address keeps the
            // line as it was pasted, and line numbers start at 1.
            if (!TAddUrlRules::Trim(line).isEmpty()) {
                TPastedItem item;
                item.address = line;
                item.line = int(index + 1);
                items << item;
            }
            ++index;
            continue;
        }
        // All remaining lines are joined again so that a command can run on across continued
        // lines.
        const QString rest = lines.mid(index).join(QLatin1Char('\n'));
        qsizetype consumed = 0;
        const TCurlCommand command = TCurlCommand::Parse(rest, &consumed);
        TPastedItem item;
        item.command = true;
        item.address = command.Url();
        item.headers = command.Headers();
        item.error = command.Error();
        item.line = int(index + 1);
        items << item;
        // The command took its lines up to the line break that ended it, or all that are left.
        index = consumed >= rest.size() ? lines.size()
                                        : index + QStringView(rest).left(consumed).count(u'\n');
    }
    return items;
}
