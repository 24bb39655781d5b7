// Requests pasted as browsers copy them ("Copy as cURL", bash form): the address and the headers
// that reach the entry, read from the forms Firefox and Chromium write.

#include "download/curlcommand.h"

#include "qtprint.h"

#include <gtest/gtest.h>

#include <ostream>

// Lets gtest print a header list in failure messages as one "name: value" per line.
inline void PrintTo(const THeaderList& headers, std::ostream* out) {
    for (const auto& [name, value] : headers)
        *out << "\n    " << name.toStdString() << ": " << value.toStdString();
}

namespace {

// One table row: the pasted text, the expected address and headers, and the error text, which is
// empty when the command is accepted.
struct TCase {
    const char* name;
    QString text;
    QString url;
    THeaderList headers;
    QString error; // empty: accepted
};

// User-agent strings shared by several rows, so expected headers match the pasted ones character
// for character.
const QString Chrome124 = QStringLiteral(
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36");
const QString Firefox115 =
    QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0");

// In these rows Accept-Encoding, Connection, If-None-Match and If-Modified-Since never reach the
// entry. Header names keep the case they were written in, and -b becomes a Cookie header placed
// where the option stood. Error rows expect no address and no headers.
const TCase Cases[] = {
    {"firefox_one_line",
     QStringLiteral(
         R"sh(curl 'https://cdn.example.com/hls/master.m3u8' -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0' -H 'Accept: */*' -H 'Accept-Language: en-US,en;q=0.5' -H 'Accept-Encoding: gzip, deflate, br' -H 'Origin: https://www.example.com' -H 'Connection: keep-alive' -H 'Referer: https://www.example.com/' -H 'Sec-Fetch-Dest: empty' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Site: same-site')sh"),
     "https://cdn.example.com/hls/master.m3u8",
     {{"User-Agent", Firefox115},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Origin", "https://www.example.com"},
      {"Referer", "https://www.example.com/"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-site"}},
     {}},
    // Newer Firefox: one option a line, a cookie, a cached copy's conditions, --compressed.
    {"firefox_lines_cookie_compressed",
     QStringLiteral(R"sh(curl 'https://cdn.example.com/vod/index.m3u8?token=a1b2&exp=1700000000' \
  -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0' \
  -H 'Accept: */*' \
  -H 'Referer: https://www.example.com/watch/42' \
  -H 'Cookie: sid=9f8e7d; consent="yes, all"; theme=dark' \
  -H 'If-None-Match: "5f2-1a"' \
  -H 'If-Modified-Since: Tue, 07 May 2024 10:00:00 GMT' \
  -H 'Pragma: no-cache' \
  --compressed)sh"),
     "https://cdn.example.com/vod/index.m3u8?token=a1b2&exp=1700000000",
     {{"User-Agent", Firefox115},
      {"Accept", "*/*"},
      {"Referer", "https://www.example.com/watch/42"},
      {"Cookie", "sid=9f8e7d; consent=\"yes, all\"; theme=dark"},
      {"Pragma", "no-cache"}},
     {}},
    // Chromium writes cookies with -b, lower-case names, and double quotes inside single ones.
    {"chromium_bash",
     QStringLiteral(R"sh(curl 'https://cdn.example.com/live/index.m3u8' \
  -H 'accept: */*' \
  -H 'accept-language: en-GB,en;q=0.9' \
  -b 'session=s3cr3t; consent=yes' \
  -H 'origin: https://www.example.com' \
  -H 'priority: u=1, i' \
  -H 'referer: https://www.example.com/' \
  -H 'sec-ch-ua: "Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"' \
  -H 'sec-ch-ua-mobile: ?0' \
  -H 'sec-ch-ua-platform: "Linux"' \
  -H 'sec-fetch-dest: empty' \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36')sh"),
     "https://cdn.example.com/live/index.m3u8",
     {{"accept", "*/*"},
      {"accept-language", "en-GB,en;q=0.9"},
      {"Cookie", "session=s3cr3t; consent=yes"},
      {"origin", "https://www.example.com"},
      {"priority", "u=1, i"},
      {"referer", "https://www.example.com/"},
      {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"sec-fetch-dest", "empty"},
      {"user-agent", Chrome124}},
     {}},
    // A value with a single quote or characters beyond ASCII comes as $'...': \' and \\, a
    // character up to U+00FF as one byte, others as \u, UTF-8 bytes as \x sequences.
    {"chromium_ansi_c_strings",
     QStringLiteral(
         R"sh(curl $'https://cdn.example.com/caf\xe9/index.m3u8' \
  -b $'name=O\'Brien; note=caf\u00e9 \u2713; raw=\xc3\xa9' \
  -H $'referer: https://www.example.com/it\'s' \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36')sh"),
     QString::fromUtf8("https://cdn.example.com/café/index.m3u8"),
     {{"Cookie", QString::fromUtf8("name=O'Brien; note=café ✓; raw=é")},
      {"referer", "https://www.example.com/it's"},
      {"user-agent", Chrome124}},
     {}},
    // A single quote inside single quotes, the way a shell writes it: 'it'\''s'.
    {"quote_closed_escaped_reopened",
     QStringLiteral(R"sh(curl 'https://a.example/x.m3u8' -H 'X-Title: it'\''s "here"')sh"),
     "https://a.example/x.m3u8",
     {{"X-Title", "it's \"here\""}},
     {}},
    {"double_quotes_and_escapes",
     QStringLiteral(
         R"sh(curl "https://a.example/x.m3u8" -H "X-A: say \"hi\" for \$5 \\ \`now\`" -H "X-B: a\b")sh"),
     "https://a.example/x.m3u8",
     {{"X-A", "say \"hi\" for $5 \\ `now`"}, {"X-B", "a\\b"}},
     {}},
    // The long and short forms of the options that give headers, curl's ";auto" on a referer.
    {"long_and_short_options",
     QStringLiteral("curl --user-agent 'Agent/1' --referer 'https://r.example/;auto' "
                    "--cookie 'a=1' --header 'X-One: 1' -A 'Agent/2' -e https://r2.example/ "
                    "-b 'b=2' 'https://a.example/x.m3u8'"),
     "https://a.example/x.m3u8",
     {{"User-Agent", "Agent/2"},
      {"Referer", "https://r2.example/"},
      {"Cookie", "a=1; b=2"},
      {"X-One", "1"}},
     {}},
    // As in curl: a header given with -H wins over -A and -e; every cookie goes in one header.
    {"header_wins_over_its_option",
     QStringLiteral("curl -A 'Agent/short' -H 'User-Agent: Agent/header' -e https://r.example/ "
                    "-H 'Cookie: a=1' -b 'b=2' -H 'Referer: https://h.example/' "
                    "https://a.example/x.m3u8"),
     "https://a.example/x.m3u8",
     {{"User-Agent", "Agent/header"}, {"Cookie", "a=1; b=2"}, {"Referer", "https://h.example/"}},
     {}},
    // Letters together, a value attached to its letter, options whose argument looks like an
    // address, and what curl takes from -u and --oauth2-bearer.
    {"arguments_are_not_addresses",
     QStringLiteral("curl -sSL -H'X-Token: 7' -o out.ts -X GET --data-raw 'http://not.it/' "
                    "-x http://proxy.example:3128 -u 'me:pa:ss' 'https://a.example/x.m3u8' "
                    "https://b.example/second.m3u8"),
     "https://a.example/x.m3u8",
     {{"X-Token", "7"}, {"Authorization", "Basic bWU6cGE6c3M="}},
     {}},
    {"url_option_and_bearer",
     QStringLiteral("curl --oauth2-bearer tok3n --url 'HTTPS://A.example/x.m3u8' --compressed"),
     "HTTPS://A.example/x.m3u8",
     {{"Authorization", "Bearer tok3n"}},
     {}},
    // "Name;" sends an empty header, "Name:" alone removes one of curl's own, "@file" can't
    // come along, and a value with a line break in it is no header.
    {"header_forms",
     QStringLiteral("curl https://a.example/x.m3u8 -H 'X-Empty;' -H 'Accept:' -H @headers.txt "
                    "-H $'X-Split: a\\r\\nX-Injected: 1' -H 'Bad Name: x' -H 'X-Fine:  padded  '"),
     "https://a.example/x.m3u8",
     {{"X-Empty", ""}, {"X-Fine", "padded"}},
     {}},
    {"cookie_file_and_comment",
     QStringLiteral("curl -b cookies.txt 'https://a.example/x.m3u8' # copied from the devtools"),
     "https://a.example/x.m3u8",
     {},
     {}},
    {"windows_line_ends",
     QStringLiteral("curl 'https://a.example/x.m3u8' \\\r\n  -H 'X-A: 1'\r"),
     "https://a.example/x.m3u8",
     {{"X-A", "1"}},
     {}},
    {"path_to_curl",
     QStringLiteral("/usr/bin/curl 'https://a.example/x.m3u8'"),
     "https://a.example/x.m3u8",
     {},
     {}},
    {"no_address",
     QStringLiteral("curl -H 'Referer: https://r.example/' --compressed"),
     {},
     {},
     "The cURL command has no http or https address."},
    {"ftp_only",
     QStringLiteral("curl 'ftp://a.example/x.m3u8' -H 'X-A: 1'"),
     {},
     {},
     "The cURL command has no http or https address."},
    {"address_only_as_an_argument",
     QStringLiteral("curl -e 'https://r.example/x.m3u8' -d 'https://d.example/'"),
     {},
     {},
     "The cURL command has no http or https address."},
    {"unclosed_quote",
     QStringLiteral("curl 'https://a.example/x.m3u8' -H 'X-A: 1"),
     {},
     {},
     "The cURL command has a quote that is never closed."},
    {"unclosed_ansi_c",
     QStringLiteral("curl $'https://a.example/x.m3u8\\'"),
     {},
     {},
     "The cURL command has a quote that is never closed."},
};

// Further rules the rows show: a later -A or -e replaces an earlier one, and cookies join with ";
// ". Only the first address word is taken, and the arguments of -o, -X, --data-raw, -x, -u, -e and
// -d are never taken as addresses even when they look like one.
class CurlCommandTable : public ::testing::TestWithParam<TCase> {};

// Rows with an error stop after the error checks. Accepted rows must also consume the whole text,
// so a trailing comment or a CR line end counts as part of the command.
TEST_P(CurlCommandTable, GivesTheAddressAndTheHeaders) {
    const TCase& c = GetParam();
    qsizetype consumed = -1;
    const TCurlCommand command = TCurlCommand::Parse(c.text, &consumed);
    EXPECT_EQ(command.Error(), c.error);
    EXPECT_EQ(command.Ok(), c.error.isEmpty());
    if (!c.error.isEmpty())
        return;
    EXPECT_EQ(command.Url(), c.url);
    EXPECT_EQ(command.Headers(), c.headers);
    EXPECT_EQ(consumed, c.text.size());
}

// Each row's name becomes its test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Browsers, CurlCommandTable, ::testing::ValuesIn(Cases),
                         [](const auto& param) { return std::string(param.param.name); });

// Only an exact lower-case "curl" starts a command, as the first word or the last part of a path,
// after optional spaces or tabs. A command that is only a backslash continuation still counts.
TEST(CurlCommand, StartsCommandOnlyWhenCurlIsTheFirstWord) {
    for (const QString& line :
         {QStringLiteral("curl 'x'"), QStringLiteral("  curl"), QStringLiteral("\tcurl\t-H x"),
          QStringLiteral("/opt/bin/curl x"), QStringLiteral("curl \\")})
        EXPECT_TRUE(TCurlCommand::StartsCommand(line)) << line.toStdString();
    for (const QString& line :
         {QStringLiteral("curly"), QStringLiteral("https://a/curl x"), QStringLiteral("CURL x"),
          QStringLiteral("# curl x"), QStringLiteral("xcurl"), QString()})
        EXPECT_FALSE(TCurlCommand::StartsCommand(line)) << line.toStdString();
}

// A backslash before a newline continues the command, and a newline inside quotes stays in its
// word. The first bare newline ends the command, and consumed then points just past it, at the
// next line's start.
TEST(CurlCommand, CommandEndsAtTheFirstLineBreakNeitherQuotedNorEscaped) {
    const QString text = QStringLiteral("curl 'https://a/x.m3u8' \\\n -H 'X-Body: line one\n"
                                        "line two' --compressed\nhttps://b/next.m3u8");
    qsizetype consumed = 0;
    const TCurlCommand command = TCurlCommand::Parse(text, &consumed);
    EXPECT_TRUE(command.Ok());
    EXPECT_EQ(command.Headers(), (THeaderList{})) << "a header value that spans lines is no header";
    EXPECT_EQ(command.Words(), (QStringList{"curl", "https://a/x.m3u8", "-H",
                                            "X-Body: line one\nline two", "--compressed"}));
    EXPECT_EQ(text.mid(consumed), "https://b/next.m3u8");
    // '' is an argument of its own, empty.
    EXPECT_EQ(TCurlCommand::Parse("curl '' https://a/x.m3u8").Words(),
              (QStringList{"curl", "", "https://a/x.m3u8"}));
}

// ReadPasted turns the lines into items in order. A plain line is one item, and a curl line takes
// the continuation lines after it. Blank lines give no item, and line numbers count from 1, at a
// command's first line.
TEST(CurlCommand, PastedTextHoldsCommandsAndAddressesInOrder) {
    const QStringList lines = {
        "http://plain.example/one.m3u8",
        "curl 'https://cdn.example/a.m3u8' \\",
        "  -H 'Referer: https://site.example/' \\",
        "  -b 'sid=1' \\",
        "  --compressed",
        "",
        "  curl https://cdn.example/b.m3u8 -A 'Agent/1'",
        "   http://plain.example/indented.m3u8",
        "curl -H 'X-A: 1'",
        "http://plain.example/last.m3u8",
    };
    const QList<TPastedItem> items = ReadPasted(lines);
    ASSERT_EQ(items.size(), 6);
    EXPECT_FALSE(items[0].command);
    EXPECT_EQ(items[0].address, "http://plain.example/one.m3u8");
    EXPECT_EQ(items[0].line, 1);
    EXPECT_TRUE(items[1].command);
    EXPECT_EQ(items[1].address, "https://cdn.example/a.m3u8");
    EXPECT_EQ(items[1].headers,
              (THeaderList{{"Referer", "https://site.example/"}, {"Cookie", "sid=1"}}));
    EXPECT_EQ(items[1].line, 2);
    EXPECT_TRUE(items[2].command);
    EXPECT_EQ(items[2].address, "https://cdn.example/b.m3u8");
    EXPECT_EQ(items[2].headers, (THeaderList{{"User-Agent", "Agent/1"}}));
    EXPECT_EQ(items[2].line, 7);
    // A plain line keeps its blanks, as the dialog always added it.
    EXPECT_EQ(items[3].address, "   http://plain.example/indented.m3u8");
    EXPECT_TRUE(items[4].command);
    EXPECT_EQ(items[4].error, "The cURL command has no http or https address.");
    EXPECT_EQ(items[4].line, 9);
    EXPECT_EQ(items[5].address, "http://plain.example/last.m3u8");
    for (const TPastedItem& item : items) {
        if (item.line != 9) {
            EXPECT_TRUE(item.error.isEmpty()) << item.line;
        }
    }
}

// The open quote runs over the lines after it, so the following address becomes part of the failed
// command and gives no item of its own.
TEST(CurlCommand, UnclosedQuoteTakesTheRestOfThePaste) {
    const QList<TPastedItem> items =
        ReadPasted({"http://a/one.m3u8", "curl 'https://a/x.m3u8", "http://a/two.m3u8"});
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1].error, "The cURL command has a quote that is never closed.");
}

} // namespace
