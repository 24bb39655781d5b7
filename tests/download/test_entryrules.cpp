// The rules behind the entries a user manages: headers as the dialog shows them, the quality
// choices a playlist offers, pasted commands becoming entries, what an entry remembers, and the
// queue's destination and end-of-queue counts.

#include "download/addurlrules.h"
#include "download/downloadlist.h"
#include "download/qualitychoices.h"
#include "download/queue.h"
#include "download/requestheaders.h"

#include "qtprint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Tests the rules behind list entries, as functions called directly. They cover header text going
// to header lists and back with an error per bad line, which header names the relay manages, and
// quality choices read from an HLS master playlist. They also cover pasted cURL commands becoming
// new entries or edits, the fields an entry keeps across deletions, and the queue's tally text and
// destination folder. PrintTo writes a THeaderList one indented "name: value" line per header, so
// a failed header comparison prints readably; PastedCommands starts each test from one finished
// entry with its own Cookie header.
inline void PrintTo(const THeaderList& headers, std::ostream* out) {
    for (const auto& [name, value] : headers)
        *out << "\n    " << name.toStdString() << ": " << value.toStdString();
}

namespace {

// Format joins "Name: value" pairs with "\n" and adds no trailing newline, and an empty value
// still keeps its ": ". Parse of that text returns the same list with no errors. An empty list
// formats to an empty string, and lines holding only blanks and tabs yield no headers.
TEST(RequestHeaders, TextAndHeadersGoBothWays) {
    // Blanks inside a value, a semicolon-separated cookie and an empty value must all pass through
    // Format and Parse unchanged.
    const THeaderList headers{
        {"Referer", "https://site.example/a b"}, {"Cookie", "sid=1; theme=dark"}, {"X-Empty", ""}};
    const QString text = TRequestHeaders::Format(headers);
    EXPECT_EQ(text, "Referer: https://site.example/a b\nCookie: sid=1; theme=dark\nX-Empty: ");
    const TRequestHeaders::TParsed parsed = TRequestHeaders::Parse(text);
    EXPECT_EQ(parsed.errors, QStringList());
    EXPECT_EQ(parsed.headers, headers);
    EXPECT_EQ(TRequestHeaders::Format({}), QString());
    EXPECT_EQ(TRequestHeaders::Parse(" \n\t\n").headers, THeaderList());
}

// Lines are numbered from 1 and blank lines count but are skipped silently. Name and value are
// trimmed, and so is the "\r" of a CRLF line. Only the first colon splits, so "Bearer a:b:c" stays
// whole. A tab inside a value is kept, while a BEL makes the line an error. Accepted lines are
// kept in their input order.
TEST(RequestHeaders, ParseTakesWhatCanBeSentAndNamesEveryOtherLine) {
    // The BEL escape ends its string literal before "b", because a hex escape takes every hex
    // digit that follows: "\x07b" would be one character, 0x7b.
    const QString text = QStringLiteral("  Referer :  https://site.example/  \r\n"
                                        "\n"
                                        "no colon here\n"
                                        "Bad Name: x\n"
                                        ": no name\n"
                                        "Accept-Encoding: gzip\n"
                                        "X-Tab:\ta\tb\n"
                                        "X-Bell: a\x07"
                                        "b\n"
                                        "Authorization: Bearer a:b:c");
    const TRequestHeaders::TParsed parsed = TRequestHeaders::Parse(text);
    EXPECT_EQ(parsed.headers, (THeaderList{{"Referer", "https://site.example/"},
                                           {"X-Tab", "a\tb"},
                                           {"Authorization", "Bearer a:b:c"}}));
    EXPECT_EQ(parsed.errors,
              (QStringList{
                  "Line 3: \"no colon here\" is not of the form Name: value.",
                  "Line 4: \"Bad Name: x\" is not of the form Name: value.",
                  "Line 5: \": no name\" is not of the form Name: value.",
                  "Line 6: Accept-Encoding is chosen for every request by Velmora itself.",
                  "Line 8: the value of X-Bell holds a control character.",
              }));
}

// Managed matches the whole name with any letter case ("ACCEPT-ENCODING", "range"), so "X-Range",
// which only contains a managed name, is not managed.
TEST(RequestHeaders, TheRelaysOwnHeadersAreManagedInAnyLetterCase) {
    for (const char* name : {"Host", "ACCEPT-ENCODING", "range", "If-None-Match", "Connection",
                             "If-Modified-Since", "Transfer-Encoding", "Content-Length"})
        EXPECT_TRUE(TRequestHeaders::Managed(name)) << name;
    for (const char* name :
         {"Referer", "Cookie", "User-Agent", "Origin", "Authorization", "Accept", "X-Range"})
        EXPECT_FALSE(TRequestHeaders::Managed(name)) << name;
}

// The five STREAM-INF entries are variants 0 to 4 in file order. Variants 1 and 3 differ only in
// CODECS, and variant 4 has no RESOLUTION. The I-FRAME-STREAM-INF line is not a variant.
const std::string Master = R"(#EXTM3U
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360
low/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2700000,RESOLUTION=1280x720,CODECS="avc1.64001f,mp4a.40.2"
mid/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080
high/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2700000,RESOLUTION=1280x720,CODECS="hvc1.1.6.L93.B0,mp4a.40.2"
mid-hevc/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS="mp4a.40.2"
audio/index.m3u8
#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,RESOLUTION=1920x1080,URI="high/iframes.m3u8"
)";

// Choices starts with "Best" (variant -1), then orders the variants largest first: 1920x1080 (2),
// both 1280x720 (1 and 3), 640x360 (0), then audio-only (4). Equal labels get a "(variant N)"
// suffix that counts from 1, so variant 1 reads "variant 2".
TEST(QualityChoices, MasterOffersBestThenEveryVariantLargestFirst) {
    const TQualityChoices choices =
        TQualityChoices::FromPlaylist(Master, "https://cdn.example/master.m3u8");
    EXPECT_TRUE(choices.Master());
    EXPECT_EQ(choices.Note(), "Choose the variant to save.");
    QStringList labels;
    QList<int> variants;
    for (const TQualityChoices::TChoice& choice : choices.Choices()) {
        labels << choice.label;
        variants << choice.variant;
    }
    // Two variants that the label can't tell apart say which variant they are; the I-frame
    // stream is no variant.
    EXPECT_EQ(labels, (QStringList{"Best", "1920x1080 \u00b7 5.0 Mb/s",
                                   "1280x720 \u00b7 2.7 Mb/s (variant 2)",
                                   "1280x720 \u00b7 2.7 Mb/s (variant 4)",
                                   "640x360 \u00b7 800 kb/s", "96 kb/s"}));
    // Each variant number's position in Choices is what IndexOf returns: variant 0 sits at 4 and
    // variant 3 at 3. -1, or a number no choice holds, gives 0, the Best row.
    EXPECT_EQ(variants, (QList<int>{-1, 2, 1, 3, 0, 4}));
    EXPECT_EQ(choices.IndexOf(-1), 0);
    EXPECT_EQ(choices.IndexOf(0), 4);
    EXPECT_EQ(choices.IndexOf(3), 3);
    EXPECT_EQ(choices.IndexOf(9), 0) << "a variant the playlist no longer has is Best";
}

// Every case that is not a master playlist with variants ends in one choice, "Best" with variant
// -1. Only the Note tells which case it was: a media playlist, no playlist at all, or a master
// whose only entries are EXT-X-MEDIA.
TEST(QualityChoices, AnythingButAMasterOffersBestOnlyAndSaysWhy) {
    const struct {
        const char* name;
        std::string text;
        QString note;
    } cases[] = {
        {"media playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n",
         "This is a media playlist: it has one quality only, \"Best\"."},
        {"no playlist", "<html>Access denied</html>",
         "The address holds no HLS playlist: only \"Best\" is offered."},
        {"master without variants",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"a.m3u8\"\n",
         "The master playlist names no variants: only \"Best\" is offered."},
    };
    for (const auto& c : cases) {
        const TQualityChoices choices = TQualityChoices::FromPlaylist(c.text, "http://a/x.m3u8");
        ASSERT_EQ(choices.Choices().size(), 1) << c.name;
        EXPECT_EQ(choices.Choices().first().label, "Best") << c.name;
        EXPECT_EQ(choices.Choices().first().variant, -1) << c.name;
        EXPECT_EQ(choices.Note(), c.note) << c.name;
    }
    // Unread builds the same single Best choice from an error text and puts that text in
    // parentheses inside the Note.
    const TQualityChoices unread = TQualityChoices::Unread("Server returned 403 Forbidden");
    EXPECT_EQ(unread.Choices().size(), 1);
    EXPECT_EQ(unread.Note(), "The playlist could not be read (Server returned 403 Forbidden): "
                             "only \"Best\" is offered.");
}

// Label joins the size and the rate with a middle dot. It drops the size when width and height are
// 0, drops the rate when bits is negative, and returns an empty string when both are missing.
TEST(QualityChoices, LabelsAndRates) {
    EXPECT_EQ(TQualityChoices::Label(1280, 720, 2700000), "1280x720 \u00b7 2.7 Mb/s");
    EXPECT_EQ(TQualityChoices::Label(1280, 720, -1), "1280x720");
    EXPECT_EQ(TQualityChoices::Label(0, 0, 2749999), "2.7 Mb/s");
    EXPECT_EQ(TQualityChoices::Label(0, 0, -1), QString());
    // Rate keeps whole b/s below 1000. For kb/s it truncates: 999999 gives 999, not 1000. For Mb/s
    // it rounds to one decimal: 2760000 gives 2.8, and 2749999 gives 2.7. Mb/s is the largest
    // unit, so 40e9 gives "40000.0 Mb/s".
    const struct {
        // A 64-bit field, because 40000000000 does not fit in 32 bits.
        std::int64_t bits;
        const char* text;
    } rates[] = {{0, "0 b/s"},
                 {999, "999 b/s"},
                 {1000, "1 kb/s"},
                 {999999, "999 kb/s"},
                 {1000000, "1.0 Mb/s"},
                 {2760000, "2.8 Mb/s"},
                 {12345678, "12.3 Mb/s"},
                 {40000000000, "40000.0 Mb/s"}};
    for (const auto& r : rates)
        EXPECT_EQ(TQualityChoices::Rate(r.bits), r.text) << r.bits;
}

class PastedCommands : public ::testing::Test {
protected:
    // Entry 0 is old.m3u8 with Cookie sid=old and status Complete, so a paste that names its
    // address can be checked for what it replaces and what it keeps.
    void SetUp() override {
        list.Ekle("https://cdn.example/old.m3u8");
        list.SetHeaders(0, {{"Cookie", "sid=old"}});
        list.SetStatus(0, "Complete");
    }
    TDownloadList list;
};

// A line ending in a backslash continues the cURL command on the next line. -H adds a header and
// -b adds a Cookie, in the order they appear. A plain address becomes an entry with no headers.
// The command for old.m3u8 adds no entry, so the count is 3, not 4.
TEST_F(PastedCommands, EachCommandIsOneEntryWithItsHeaders) {
    const TAddUrlRules rules;
    QString refusal;
    EXPECT_EQ(rules.Apply(list,
                          {"curl 'https://cdn.example/a.m3u8' \\", "  -H 'Referer: https://s/' \\",
                           "  -b 'sid=1'", "http://plain.example/b.m3u8",
                           "curl 'https://cdn.example/old.m3u8' -b 'sid=new'"},
                          &refusal),
              TAddUrlRules::arAdded);
    EXPECT_EQ(refusal, QString());
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Caption(1), "https://cdn.example/a.m3u8");
    EXPECT_EQ(list.Headers(1), (THeaderList{{"Referer", "https://s/"}, {"Cookie", "sid=1"}}));
    EXPECT_EQ(list.Caption(2), "http://plain.example/b.m3u8");
    EXPECT_EQ(list.Headers(2), THeaderList());
    // A command for an address already listed gives that entry the command's headers.
    EXPECT_EQ(list.Headers(0), (THeaderList{{"Cookie", "sid=new"}}));
    // Only the headers of the matched entry change; its Complete status is kept.
    EXPECT_EQ(list.Status(0), "Complete");
}

TEST_F(PastedCommands, ACommandWithoutAnAddressRefusesTheWholePaste) {
    const TAddUrlRules rules;
    QString refusal;
    EXPECT_EQ(rules.Apply(list,
                          {"http://plain.example/b.m3u8", "curl -H 'Referer: https://s/' \\",
                           "  --compressed", "curl 'ftp://x/y.m3u8'"},
                          &refusal),
              TAddUrlRules::arRefused);
    EXPECT_EQ(refusal, "Line 2: The cURL command has no http or https address.\n"
                       "Line 4: The cURL command has no http or https address.");
    EXPECT_EQ(list.Count(), 1);
}

TEST_F(PastedCommands, EditWithACommandTakesItsAddressAndHeaders) {
    // FromEditIndex ties the rules to entry 0. A command then replaces that entry's caption and
    // headers (-e becomes Referer) and clears its status.
    const TAddUrlRules rules = TAddUrlRules::FromEditIndex(list, 0);
    EXPECT_EQ(rules.Apply(list, {"curl 'https://cdn.example/new.m3u8' \\", "  -e https://s/"}),
              TAddUrlRules::arEdited);
    EXPECT_EQ(list.Caption(0), "https://cdn.example/new.m3u8");
    EXPECT_EQ(list.Headers(0), (THeaderList{{"Referer", "https://s/"}}));
    EXPECT_EQ(list.Status(0), QString());
    // Plain text keeps the headers the entry has.
    EXPECT_EQ(TAddUrlRules::FromEditIndex(list, 0).Apply(list, {"https://cdn.example/typed"}),
              TAddUrlRules::arEdited);
    EXPECT_EQ(list.Headers(0), (THeaderList{{"Referer", "https://s/"}}));
}

// InitialText trims the text around a copied command whose first word is curl and returns it.
// Anything else, including "curly", gives the fallback text.
TEST(AddUrlRules, InitialTextTakesACopiedCommand) {
    EXPECT_EQ(TAddUrlRules::InitialText("  curl 'https://a/x.m3u8' \\\n  -H 'X: 1'\n", "sample"),
              "curl 'https://a/x.m3u8' \\\n  -H 'X: 1'");
    EXPECT_EQ(TAddUrlRules::InitialText("curly", "sample"), "sample");
}

// A new entry starts with variant -1 and no output file. Any negative variant is stored as -1.
// Delete shifts the later entries down with their variant, output file and headers. Reading or
// writing an index outside the list, -1 included, throws EListError.
TEST(DownloadListEntries, HeadersVariantAndFileStayWithTheirEntry) {
    TDownloadList list;
    for (const char* caption : {"http://a/0.m3u8", "http://a/1.m3u8", "http://a/2.m3u8"})
        list.Ekle(caption);
    EXPECT_EQ(list.Variant(0), -1);
    EXPECT_EQ(list.OutputFile(0), QString());
    list.SetVariant(1, 2);
    list.SetVariant(2, -7);
    list.SetOutputFile(2, "/v/output.mp4");
    list.SetHeaders(2, {{"Referer", "r"}});
    EXPECT_EQ(list.Variant(2), -1) << "any negative choice is Best";
    list.Delete(0);
    EXPECT_EQ(list.Variant(0), 2);
    EXPECT_EQ(list.OutputFile(1), "/v/output.mp4");
    EXPECT_EQ(list.Headers(1), (THeaderList{{"Referer", "r"}}));
    EXPECT_THROW(list.Variant(2), EListError);
    EXPECT_THROW(list.SetOutputFile(-1, "x"), EListError);

    // ClearStatusesExcept clears the status and progress of every entry whose status differs from
    // the one given. It leaves matching entries whole and emits one changed signal covering both
    // rows.
    list.SetStatus(0, "Complete");
    list.SetProgress(0, "1 MB in 0:01");
    list.SetStatus(1, "Error");
    list.SetProgress(1, "HTTP error 404 Not Found");
    int changes = 0;
    // Connected only after setup, so the count sees nothing but the signal of the clear.
    QObject::connect(&list, &TDownloadList::changed, [&](int first, int count) {
        ++changes;
        EXPECT_EQ(first, 0);
        EXPECT_EQ(count, 2);
    });
    list.ClearStatusesExcept("Complete");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.Status(0), "Complete");
    EXPECT_EQ(list.Progress(0), "1 MB in 0:01");
    EXPECT_EQ(list.Status(1), QString());
    EXPECT_EQ(list.Progress(1), QString());
}

// Tally fields read as complete, incomplete, failed, stopped. Text lists only the non-zero counts,
// in that order, and gives "nothing downloaded" when all are zero.
TEST(QueueRules, TallyNamesTheCountsThatAreNotZero) {
    EXPECT_EQ((TQueueTally{3, 1, 1, 0}.Text()), "3 complete, 1 incomplete, 1 failed");
    EXPECT_EQ((TQueueTally{0, 0, 2, 1}.Text()), "2 failed, 1 stopped");
    EXPECT_EQ((TQueueTally{1, 0, 0, 0}.Text()), "1 complete");
    EXPECT_EQ(TQueueTally{}.Text(), "nothing downloaded");
}

// ExpandDestination replaces "~" only when it is the whole text or is followed by "/". "~user", a
// tilde inside the path, and an empty text are returned unchanged.
TEST(QueueRules, DestinationIsExpandedAndMadeWithItsParents) {
    EXPECT_EQ(TDownloadQueue::ExpandDestination("~/Videos/new"), QDir::homePath() + "/Videos/new");
    EXPECT_EQ(TDownloadQueue::ExpandDestination("~"), QDir::homePath());
    for (const char* kept : {"~user/x", "/srv/~/x", "a~/b", "", "/tmp"})
        EXPECT_EQ(TDownloadQueue::ExpandDestination(kept), kept);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Preset so the test can see that a call that succeeds leaves the reason alone.
    QString reason = "untouched";
    EXPECT_TRUE(TDownloadQueue::MakeDestination(dir.filePath("a/b/c/"), &reason));
    EXPECT_TRUE(QFileInfo(dir.filePath("a/b/c")).isDir());
    EXPECT_EQ(reason, "untouched");
    EXPECT_TRUE(TDownloadQueue::MakeDestination(dir.filePath("a/b/c")));
    // Making an existing folder again, a path with a trailing "/", and an empty path all count as
    // success.
    EXPECT_TRUE(TDownloadQueue::MakeDestination(QString()));

    // A file in the way can't become a folder, whoever asks.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(TDownloadQueue::MakeDestination(dir.filePath("file"), &reason));
    EXPECT_FALSE(reason.isEmpty());
    reason.clear();
    // A path below a plain file fails with the reason "Not a directory". Naming the file itself
    // also fails, with some non-empty reason.
    EXPECT_FALSE(TDownloadQueue::MakeDestination(dir.filePath("file/sub/deeper"), &reason));
    EXPECT_EQ(reason, "Not a directory");
}

} // namespace
