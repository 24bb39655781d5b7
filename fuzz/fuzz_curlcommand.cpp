// Pasted text in the add dialog: any text splits into addresses and cURL commands without
// fault, a command that is accepted gives an http(s) address and only headers that can be sent,
// and words quoted the ways browsers quote them come back exactly.
//
// Input: one mode byte, then UTF-8 text. The text is pasted as it is, read as one command, and
// cut at its NULs into up to eight words, which are quoted (mode bit 0: $'...' strings, else
// single quotes), joined (bit 1: backslash-newline continuations, else blanks) behind "curl"
// and read back.

#include "fuzzsupport.h"

#include "download/curlcommand.h"
#include "download/requestheaders.h"

#include <cstdint>

namespace {

bool IsHttp(const QString& address) {
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString SingleQuoted(const QString& word) {
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// As Firefox and Chromium write a value with quotes or characters beyond printable ASCII.
QString AnsiCQuoted(const QString& word) {
    QString quoted = QStringLiteral("$'");
    for (const char32_t code : word.toUcs4()) {
        if (code == U'\'' || code == U'\\')
            quoted += QLatin1Char('\\') + QChar(char16_t(code));
        else if (code < 0x20 || code == 0x7F)
            quoted += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        else if (code < 0x80)
            quoted += QChar(char16_t(code));
        else if (code <= 0xFFFF)
            quoted += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
        else
            quoted += QStringLiteral("\\U%1").arg(uint(code), 8, 16, QLatin1Char('0'));
    }
    return quoted + QLatin1Char('\'');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::TInput input(data, size);
    const std::uint8_t mode = input.Byte();
    const QString text = fuzzsupport::Utf8(input.Rest());

    const QStringList lines = text.split(QLatin1Char('\n'));
    int lastLine = 0;
    for (const TPastedItem& item : ReadPasted(lines)) {
        FUZZ_CHECK(item.line > lastLine && item.line <= lines.size());
        lastLine = item.line;
        if (!item.command) {
            FUZZ_CHECK_EQ(item.address, lines[item.line - 1]);
            continue;
        }
        if (!item.error.isEmpty())
            continue;
        FUZZ_CHECK(IsHttp(item.address));
        for (const auto& [name, value] : item.headers) {
            FUZZ_CHECK(TRequestHeaders::ValidName(name));
            FUZZ_CHECK(TRequestHeaders::ValidValue(value));
            FUZZ_CHECK(!TRequestHeaders::Managed(name));
        }
    }

    qsizetype consumed = -1;
    TCurlCommand::Parse(text, &consumed);
    FUZZ_CHECK(consumed >= 0 && consumed <= text.size());
    FUZZ_CHECK(consumed == text.size() || (consumed > 0 && text[consumed - 1] == u'\n'));

    const QStringList words = text.split(QChar(0)).mid(0, 8);
    QString command = QStringLiteral("curl");
    for (const QString& word : words) {
        command += (mode & 2) ? QStringLiteral(" \\\n  ") : QStringLiteral(" ");
        command += (mode & 1) ? AnsiCQuoted(word) : SingleQuoted(word);
    }
    const TCurlCommand again = TCurlCommand::Parse(command, &consumed);
    FUZZ_CHECK_EQ(consumed, command.size());
    FUZZ_CHECK_EQ(again.Words(), QStringList{QStringLiteral("curl")} + words);
    return 0;
}
