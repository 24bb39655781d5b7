/*
 * Tests the update check against a local test HTTP server, along with its helpers: reading the
 * service's tagged answer lines, hex-scrambling the stored download address, deciding whether a
 * version is announced, and deriving an identifier from the machine id. UpdateCheckTest's Run
 * drives one check through RunUpdateCheck. Each shown message is collected under a mutex, and the
 * tests then read the globals the check sets and the values it wrote to the store. Rows and tests
 * that reuse state call ResetUpdateCheckForTests and clear the store first, so nothing from an
 * earlier run is read as a result. Several tests check the fallback: a certificate failure never
 * leads to a plain attempt, and a plain answer can announce a version but cannot set a download
 * address off the configured host.
 */
#include "webservice/check.h"

#include "core/identity.h"
#include "support/httpserver.h"
#include "support/wait.h"
#include "userstore.h"
#include "webservice/postform.h"
#include "webservice/webconfig.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/utsname.h>

using testsupport::HttpServer;

namespace {

// Path the check posts to; every reply is registered under it and the request checks compare
// against it.
constexpr char Script[] = "/php/check2.php";

// Builds an answer in the layout the check accepts: version, url and notes lines ended by CRLF,
// then the result line with no break after it. With the defaults, Answer("1.3", url, Result("1"))
// is exactly four lines, which the "exactly four lines" row relies on.
QByteArray Answer(const QByteArray& version, const QByteArray& url, const QByteArray& result,
                  const QByteArray& important = {}) {
    QByteArray body = "<version>" + version + "</version>\r\n<url>" + url +
                      "</url>\r\n<notes>x</notes>\r\n" + result;
    // The default argument is a null array, so only a caller that passes text (even blanks) gets
    // an important block after an empty line.
    if (!important.isNull())
        body += "\r\n\r\n<important>" + important + "</important>\r\n";
    return body;
}

// What the system says of itself, read here without Qt: the os-release name and the kernel's
// numbers.
QString ExpectedOsDescription() {
    QString name;
    // The first file that opens is used and the loop stops there even if it holds no PRETTY_NAME,
    // leaving the name empty.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // mid(12) drops the 12 characters of "PRETTY_NAME=" and every double quote is removed,
            // so PRETTY_NAME="Example Linux" gives Example Linux.
            if (line.startsWith("PRETTY_NAME="))
                name = QString::fromUtf8(line.mid(12)).remove(QLatin1Char('"'));
        }
        break;
    }
    utsname system{};
    EXPECT_EQ(uname(&system), 0);
    int major = 0, minor = 0, build = 0;
    // Only the leading numbers are read and any missing one stays 0: a release of "6.1.0-18-amd64"
    // gives 6, 1 and 0.
    std::sscanf(system.release, "%d.%d.%d", &major, &minor, &build);
    // Only the machine string x86_64 gives the 64-bit label; any other gives the 32-bit one.
    const char* edition =
        std::strcmp(system.machine, "x86_64") == 0 ? "64-bit Edition" : "32-bit Edition";
    // A result such as "Example Linux (Version 6.1, Build 0, 64-bit Edition)", which the "os"
    // field must equal exactly.
    return QStringLiteral("%1 (Version %2.%3, Build %4, %5)")
        .arg(name)
        .arg(major)
        .arg(minor)
        .arg(build)
        .arg(QLatin1String(edition));
}

// Threads of this process that the update-check worker named.
int CheckerThreads() {
    int count = 0;
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // comm holds the thread's name followed by a newline, which trimmed() removes before the
        // comparison.
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "TChecker")
            ++count;
    }
    return count;
}

// Trimmed and lowered so it can be compared with the guid text; empty when the file cannot be
// opened, which the tests treat as having no machine id.
QByteArray ReadMachineId() {
    QFile file(QStringLiteral("/etc/machine-id"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLower() : QByteArray();
}

// Only lower-case hex digits match, so a GUID written in capitals is not in this form.
bool IsGuidForm(const QString& text) {
    return QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                             "[0-9a-f]{12}$"))
        .match(text)
        .hasMatch();
}

// No line break follows the closing tag, so a caller can append text to the same line, as the
// "blank after the tag" row does.
QByteArray Result(const char* value) {
    return QByteArray("<result>") + value + "</result>";
}

// Nothing may come before the opening tag or after the closing one, the closing tag must name the
// same tag, and an empty value, a missing close or an empty tag gives empty text. The rows also
// show that "VERSION" finds a lower-case tag, while "result" does not find "<RESULT>".
TEST(GetTagValueTest, TakesOnlyExactlyEnclosedValues) {
    struct Case {
        QString line, tag, expected;
    };
    const std::vector<Case> cases = {
        {"<version>1.4</version>", "version", "1.4"},
        {"<version>1.4</version>", "VERSION", "1.4"},
        {"<url> a b </url>", "url", " a b "},
        {"<result></result>", "result", ""},
        {"<result>1</result> ", "result", ""},
        {" <result>1</result>", "result", ""},
        {"<RESULT>1</RESULT>", "result", ""},
        {"<result>1</version>", "result", ""},
        {"<result>1", "result", ""},
        {"<a>", "a", ""},
        {"", "result", ""},
        {"<>x</>", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTagValue(c.line, c.tag), c.expected) << c.line.toStdString();
}

TEST(SplitAnswerLinesTest, CutsAtEveryKindOfBreak) {
    // CRLF counts as one break, while a lone CR or a lone LF each count as one.
    EXPECT_EQ(SplitAnswerLines("a\r\nb\nc\rd"), QStringList({"a", "b", "c", "d"}));
    EXPECT_EQ(SplitAnswerLines("a\r\n"), QStringList({"a"}));
    // A single trailing break adds no empty line, so "a\n\n" gives "a" and one empty line, and
    // "\n\r" gives two empty lines.
    EXPECT_EQ(SplitAnswerLines("a\n\n"), QStringList({"a", ""}));
    EXPECT_EQ(SplitAnswerLines("\r\n\r\nz"), QStringList({"", "", "z"}));
    EXPECT_EQ(SplitAnswerLines("\n\r"), QStringList({"", ""}));
    EXPECT_TRUE(SplitAnswerLines("").isEmpty());
}

// Vectors computed separately from the key schedule (a short Python script), not by this code.
TEST(ScrambleTest, MatchesIndependentVectorsAndRoundTrips) {
    struct Case {
        QString plain;
        quint16 seed;
        QString scrambled;
    };
    // Each byte of the UTF-8 text becomes two hex digits: "é" is two bytes and four digits, and
    // the leading U+FEFF row is three bytes plus "x", so eight digits.
    const std::vector<Case> cases = {
        {"", 0xD7, ""},
        {"A", 0xD7, "41"},
        {"A", 0x1234, "53"},
        {QStringLiteral("é"), 0xD7, "C37C"},
        {"https://www.quentar.com/download/velmora-setup.exe", 0xD7,
         "685A50DE3B06203875AB87985185AB88F6BFAEA4D75ED0F2119C2A4018325E55FFE5467F48558CEF0C0D1C15"
         "0386787F782F"},
        {QStringLiteral("Zürich/下载 ✓"), 0xD7, "5A71B6D0A78F2407511108087CF276FEAE6B"},
        // A leading U+FEFF is a character of the address like any other.
        {QStringLiteral(u"\uFEFFx"), 0xD7, "EF56E74F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain.toStdString());
        EXPECT_EQ(ScrambleText(c.plain, c.seed), c.scrambled);
        EXPECT_EQ(UnscrambleText(c.scrambled, c.seed), c.plain);
        // Unscrambling accepts lower-case hex as well as the upper case that scrambling produces.
        EXPECT_EQ(UnscrambleText(c.scrambled.toLower(), c.seed), c.plain);
    }
}

TEST(ScrambleTest, UnscrambleRejectsBadHexAndIgnoresAnOddLastCharacter) {
    // A trailing odd digit is dropped, so "C37C4" still decodes; "4" alone has no full pair and
    // gives empty text.
    EXPECT_EQ(UnscrambleText("C37C4", ScrambleSeed), QStringLiteral("é"));
    EXPECT_EQ(UnscrambleText("4", ScrambleSeed), "");
    // A non-hex digit, a blank, a "0x" prefix or full-width digits empty the whole result rather
    // than decoding part of it.
    EXPECT_EQ(UnscrambleText("C37G", ScrambleSeed), "");
    EXPECT_EQ(UnscrambleText("C3 7C", ScrambleSeed), "");
    EXPECT_EQ(UnscrambleText("0x41", ScrambleSeed), "");
    EXPECT_EQ(UnscrambleText(QStringLiteral("４１"), ScrambleSeed), "");
}

TEST(VersionDecisionTest, AnyDifferentTextWhoseDigitsConvert) {
    struct Case {
        QString latest, current;
        bool announced;
    };
    // The rows fit this rule: a version is announced when its text differs from the current one
    // and still converts as a 32-bit integer once its dots are left out. An older "1.2" is
    // announced too; "2147483648" overflows and "..." leaves nothing, so neither is.
    const std::vector<Case> cases = {
        {"1.3", "1.3", false},  {"1.2", "1.3", true},         {"1.4", "1.3", true},
        {"1.3.0", "1.3", true}, {"", "1.3", false},           {"1.4b", "1.3", false},
        {" 1.4", "1.3", false}, {"+1.4", "1.3", true},        {"-1.4", "1.3", true},
        {"1..4", "1.3", true},  {"2147483647", "1.3", true},  {"2147483648", "1.3", false},
        {"...", "1.3", false},  {"-2147483648", "1.3", true}, {"99999999999", "1.3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAnnouncedVersion(c.latest, c.current), c.announced) << c.latest.toStdString();

    int value = 0;
    // A sign followed by digits converts, "-0" to 0; a lone sign, a trailing blank and a "$" hex
    // prefix are refused.
    EXPECT_TRUE(TryStrToInt32("-0", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(TryStrToInt32("-", value));
    EXPECT_FALSE(TryStrToInt32("1 ", value));
    EXPECT_FALSE(TryStrToInt32("$1F", value));
}

class UpdateCheckTest : public webtest::ServiceTest {
protected:
    // The assertions right after each Run expect the check to have finished by the time it
    // returns.
    void Run() {
        RunUpdateCheck([this](const QString& caption, const QString& text) {
            std::lock_guard lock(shownMutex);
            shown.emplace_back(caption, text);
        });
    }

    // Guards shown, because the worker test's callback appends to it from the check's own thread.
    std::mutex shownMutex;
    std::vector<std::pair<QString, QString>> shown;
};

TEST_F(UpdateCheckTest, AnswerTable) {
    // The date in the default locale's short format, the text the check is expected to write as
    // LastUpdateInform.
    const QString today = QLocale().toString(QDate::currentDate(), QLocale::ShortFormat);
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<QString> preference; // stored "ShowUpdate"
        // Whether the answer is taken: PreferenceOffered set, and CurrentVersion and CurrentURL
        // written.
        bool accepted;
        // Whether the update is announced: UpdateAvailable set and LastUpdateInform written.
        bool available;
        QString important;    // expected message text, empty for none
        QString version = {}; // the answer's version, when it is accepted
    };
    const QByteArray url = "https://dl.example.com/velmora-1.4.exe";
    // The rows show that results 0 and 1 are both taken and 2 is not, and that a blank important
    // text counts as none while any other is shown with its blanks kept. A stored preference of 0
    // or 2 suppresses the notice, while 1 or a non-number leaves it on.
    const std::vector<Case> cases = {
        {"same version", Answer("1.3", url, Result("1")), {}, true, false, "", "1.3"},
        {"older version", Answer("1.2", url, Result("1")), {}, true, true, "", "1.2"},
        {"newer, result 0", Answer("1.4", url, Result("0")), {}, true, true, "", "1.4"},
        {"same digits written longer",
         Answer("1.3.0", url, Result("1")),
         {},
         true,
         true,
         "",
         "1.3.0"},
        {"empty version", Answer("", url, Result("1")), {}, true, false, "", ""},
        {"letters in the version", Answer("1.4b", url, Result("1")), {}, true, false, "", "1.4b"},
        {"result 2", Answer("1.4", url, Result("2")), {}, false, false, ""},
        {"blank after the tag", Answer("1.4", url, Result("1") + " "), {}, false, false, ""},
        {"tag in capitals", Answer("1.4", url, "<RESULT>1</RESULT>"), {}, false, false, ""},
        {"exactly four lines", Answer("1.4", url, Result("1")), {}, true, true, "", "1.4"},
        {"three lines",
         "<version>1.4</version>\n<url>x</url>\n<result>1</result>",
         {},
         false,
         false,
         ""},
        {"error page", "<html><body>Internal error</body></html>", {}, false, false, ""},
        {"important message",
         Answer("1.3", url, Result("1"), "  Please update now  "),
         {},
         true,
         false,
         "  Please update now  ",
         "1.3"},
        {"blank important message",
         Answer("1.4", url, Result("1"), " \t "),
         {},
         true,
         true,
         "",
         "1.4"},
        {"preference 0", Answer("1.4", url, Result("1")), QStringLiteral("0"), true, false, "",
         "1.4"},
        {"preference 2", Answer("1.4", url, Result("1")), QStringLiteral("2"), true, false, "",
         "1.4"},
        {"preference 1", Answer("1.4", url, Result("1")), QStringLiteral("1"), true, true, "",
         "1.4"},
        {"preference not a number", Answer("1.4", url, Result("1")), QStringLiteral("yes"), true,
         true, "", "1.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Globals, store and collected messages are all reset before the preference is stored, so
        // no row sees what the previous one left.
        ResetUpdateCheckForTests();
        webtest::ClearStore();
        shown.clear();
        if (c.preference)
            webtest::SetStoredValue("ShowUpdate", *c.preference);
        server.SetReply(Script, {.body = c.body});

        Run();

        EXPECT_TRUE(CheckFinished.load());
        EXPECT_EQ(PreferenceOffered, c.accepted);
        EXPECT_EQ(UpdateAvailable, c.available);
        // The stored version and address appear exactly when the answer is taken, and the inform
        // date exactly when the update is announced.
        EXPECT_EQ(webtest::IsStored("CurrentVersion"), c.accepted);
        EXPECT_EQ(webtest::IsStored("CurrentURL"), c.accepted);
        EXPECT_EQ(webtest::IsStored("LastUpdateInform"), c.available);
        if (c.available) {
            EXPECT_EQ(webtest::StoredValue("LastUpdateInform"), today);
        }
        if (c.accepted) {
            EXPECT_EQ(LatestVersion, c.version);
            EXPECT_EQ(webtest::StoredValue("CurrentVersion"), c.version);
            EXPECT_EQ(DownloadURL, QString::fromUtf8(url));
            // The stored address is the download address scrambled with seed 0xD7.
            EXPECT_EQ(UnscrambleText(webtest::StoredValue("CurrentURL"), 0xD7), DownloadURL);
        }
        if (c.important.isEmpty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].first, "IMPORTANT");
            EXPECT_EQ(shown[0].second, c.important);
        }
    }
}

TEST_F(UpdateCheckTest, PostsTheIdentityInOrderOverHttpsFirst) {
    server.SetReply(Script, {.body = Answer("1.3", "", Result("1"))});
    Run();
    // One request only: the secure attempt answered, so no plain retry followed.
    ASSERT_EQ(server.RequestCount(), 1);
    const HttpServer::Request request = server.Requests()[0];
    EXPECT_TRUE(request.secure);
    EXPECT_EQ(request.path, Script);
    QStringList names;
    for (const auto& field : request.fields)
        names << field.first;
    // The fields must arrive in this order, not only with these names.
    EXPECT_EQ(names, QStringList({"cmd", "appname", "version", "os", "local", "guid"}));
    EXPECT_EQ(request.Field("cmd"), "check");
    EXPECT_EQ(request.Field("appname"), "QUENTAR - Velmora");
    EXPECT_EQ(request.Field("version"), "1.3");
    EXPECT_EQ(request.Field("os"), ExpectedOsDescription());
    // A language and region pair such as "en-US" or "es-419".
    EXPECT_TRUE(QRegularExpression(R"(^[a-z]{2,3}-[A-Z0-9]{2,3}$)")
                    .match(request.Field("local"))
                    .hasMatch())
        << request.Field("local").toStdString();
    // An identifier of this program's own, never the machine id itself; the same on every run.
    const QString guid = request.Field("guid");
    const QByteArray machineId = ReadMachineId();
    // Without a machine id the guid field is sent empty.
    if (machineId.isEmpty()) {
        EXPECT_TRUE(guid.isEmpty());
    } else {
        EXPECT_TRUE(IsGuidForm(guid)) << guid.toStdString();
        EXPECT_FALSE(guid.contains(QString::fromLatin1(machineId), Qt::CaseInsensitive));
        // Both texts are 32 hex digits once the dashes go, so this rules out the raw id merely
        // reformatted with dashes.
        EXPECT_NE(QString(guid).remove(QLatin1Char('-')), QString::fromLatin1(machineId));
        // A second run must post the same guid.
        server.ClearRequests();
        Run();
        ASSERT_EQ(server.RequestCount(), 1);
        EXPECT_EQ(server.Requests()[0].Field("guid"), request.Field("guid"));
    }
    // An empty download address in the answer replaces the one stored before.
    EXPECT_TRUE(DownloadURL.isEmpty());
}

TEST(MachineGuidTest, KeyedHashOfTheMachineIdInGuidForm) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The QFile closes when the lambda returns, so the content is on disk before the path is read.
    const auto write = [&dir](const char* name, const QByteArray& content) {
        QFile file(dir.filePath(QLatin1String(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    };
    // Computed once with another HMAC-SHA256 implementation.
    const QString known = write("known", "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(MachineGuidFromFile(known), "7d4a3a6a-3866-480a-a8e3-f6d019feb9d5");
    EXPECT_EQ(MachineGuidFromFile(known), MachineGuidFromFile(known));
    // A capitalised id without a newline gives the same guid, so the input is trimmed and case is
    // ignored.
    EXPECT_EQ(MachineGuidFromFile(write("upper", "0123456789ABCDEF0123456789ABCDEF")),
              "7d4a3a6a-3866-480a-a8e3-f6d019feb9d5");
    // Changing the last digit changes the guid.
    EXPECT_NE(MachineGuidFromFile(write("other", "0123456789abcdef0123456789abcdee\n")),
              MachineGuidFromFile(known));
    // Empty text, a bare newline, 16 digits, a non-hex digit, 34 digits and a word all give empty
    // text.
    for (const char* bad : {"", "\n", "0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                            "0123456789abcdef0123456789abcdef00", "uninitialized\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(MachineGuidFromFile(write("bad", bad)), QString());
    }
    // A missing file and a directory also give empty text.
    EXPECT_EQ(MachineGuidFromFile(dir.filePath(QStringLiteral("missing"))), QString());
    EXPECT_EQ(MachineGuidFromFile(dir.path()), QString());

    // Against the real machine id: the result has GUID form, is stable and is not the id itself.
    const QByteArray machineId = ReadMachineId();
    if (!machineId.isEmpty()) {
        const QString guid = GetMachineGuid();
        EXPECT_TRUE(IsGuidForm(guid)) << guid.toStdString();
        EXPECT_EQ(GetMachineGuid(), guid);
        EXPECT_NE(QString(guid).remove(QLatin1Char('-')), QString::fromLatin1(machineId));
    }
}

TEST_F(UpdateCheckTest, FallsBackToPlainHttpWhenTheSecureAttemptFails) {
    // Refuses TLS, so the secure attempt fails without any certificate involved and the check
    // retries over plain HTTP.
    HttpServer plainOnly(HttpServer::Tls::Refuse);
    // The maker's own host, on another port and path: the plain answer's address is taken.
    const QString address = QStringLiteral("http://127.0.0.1:8080/velmora-1.4.exe");
    plainOnly.SetReply(Script, {.body = Answer("1.4", address.toUtf8(), Result("1"))});
    // Points the check at plainOnly instead of the fixture's server.
    webconfig::SetHostForTests(plainOnly.HostAndPort());
    Run();
    ASSERT_EQ(plainOnly.RequestCount(), 1);
    EXPECT_FALSE(plainOnly.Requests()[0].secure);
    EXPECT_TRUE(PreferenceOffered);
    EXPECT_TRUE(UpdateAvailable);
    EXPECT_EQ(LatestVersion, "1.4");
    // Taken from a plain answer because its host matches the configured one; only the port
    // differs.
    EXPECT_EQ(DownloadURL, address);
    EXPECT_EQ(UnscrambleText(webtest::StoredValue("CurrentURL"), 0xD7), address);
}

// What someone between the program and the service answers when the secure attempt fails for
// them: a newer version, to be fetched from a host of theirs.
const QByteArray ForgedAnswer =
    Answer("99.9", "http://evil.example/velmora-setup.exe", Result("1"));

TEST_F(UpdateCheckTest, NoPlainAttemptAfterAnUntrustedCertificate) {
    // The server's certificate is not trusted here; its plain side would answer anything.
    SetPostFormCaFileForTests(QString());
    // The forged answer is what a plain request would get, so any sign of it in the results means
    // a plain attempt was made.
    server.SetReply(Script, {.body = ForgedAnswer});
    // A previously stored address, which must survive the failed check.
    webtest::SetStoredValue("CurrentURL",
                            ScrambleText(QStringLiteral("https://dl.example/v"), 0xD7));
    Run();
    EXPECT_TRUE(CheckFinished.load());
    // No request reached the server: the handshake failed before one was made, and no plain
    // attempt followed.
    EXPECT_EQ(server.RequestCount(), 0) << "the plain attempt was made";
    EXPECT_FALSE(PreferenceOffered);
    EXPECT_FALSE(UpdateAvailable);
    EXPECT_TRUE(LatestVersion.isEmpty());
    EXPECT_FALSE(webtest::IsStored("CurrentVersion"));
    EXPECT_EQ(UnscrambleText(webtest::StoredValue("CurrentURL"), 0xD7), "https://dl.example/v");
}

TEST_F(UpdateCheckTest, NoPlainAttemptAfterACertificateForAnotherHost) {
    // Trusted, but made out for 127.0.0.1, not for "localhost".
    server.SetReply(Script, {.body = ForgedAnswer});
    // The same server under a name its certificate does not carry.
    webconfig::SetHostForTests(QStringLiteral("localhost:%1").arg(server.Port()));
    Run();
    EXPECT_TRUE(CheckFinished.load());
    EXPECT_EQ(server.RequestCount(), 0) << "the plain attempt was made";
    EXPECT_FALSE(PreferenceOffered);
    EXPECT_FALSE(UpdateAvailable);
    // The same server asked for by the name its certificate carries answers as ever.
    webconfig::SetHostForTests(server.HostAndPort());
    // Runs again with the host restored, using the same server and the same forged reply.
    Run();
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_TRUE(server.Requests()[0].secure);
    EXPECT_TRUE(UpdateAvailable);
}

TEST_F(UpdateCheckTest, APlainAnswerCannotSendTheUserToAnotherHost) {
    // The secure attempt fails as with an old server (no TLS at all), so the plain one is
    // made; its answer is forged.
    HttpServer plainOnly(HttpServer::Tls::Refuse);
    // The forged answer arrives over plain HTTP after the secure attempt fails.
    plainOnly.SetReply(Script, {.body = ForgedAnswer});
    webconfig::SetHostForTests(plainOnly.HostAndPort());
    webtest::SetStoredValue("CurrentURL",
                            ScrambleText(QStringLiteral("https://dl.example/v"), 0xD7));
    Run();
    ASSERT_EQ(plainOnly.RequestCount(), 1);
    EXPECT_FALSE(plainOnly.Requests()[0].secure);
    // The version may be announced (the worst it does is an unwanted notice) ...
    EXPECT_TRUE(UpdateAvailable);
    EXPECT_EQ(LatestVersion, "99.9");
    // ... but not its address: with none, the link opens the maker's home page, and
    // the address that earlier answers stored stays.
    EXPECT_TRUE(DownloadURL.isEmpty());
    EXPECT_EQ(UnscrambleText(webtest::StoredValue("CurrentURL"), 0xD7), "https://dl.example/v");

    // Other ways of naming another host are no better.
    for (const char* url : {"https://evil.example/setup.exe", "http://127.0.0.1.evil.example/x",
                            "http://127.0.0.1@evil.example/x", "HTTP://EVIL.EXAMPLE/x",
                            "ftp://127.0.0.1/x", "//evil.example/x", "file:///etc/passwd"}) {
        // Each address is tried on a freshly reset check, so an empty DownloadURL is not merely
        // left over from the previous run.
        SCOPED_TRACE(url);
        ResetUpdateCheckForTests();
        plainOnly.SetReply(Script, {.body = Answer("99.9", url, Result("1"))});
        Run();
        EXPECT_TRUE(DownloadURL.isEmpty());
    }
}

TEST(MakersHostTest, OnlyTheConfiguredHostInAnyPortAndEitherWebScheme) {
    // The host is process-wide, so it is saved here and put back at the end.
    const QString previous = webconfig::Host();
    webconfig::SetHostForTests(QStringLiteral("www.quentar.com"));
    EXPECT_TRUE(webconfig::IsOnMakersHost("http://www.quentar.com/setup.exe"));
    // Host case, a port, a query and a fragment do not matter.
    EXPECT_TRUE(webconfig::IsOnMakersHost("https://WWW.Quentar.com:8443/a?b#c"));
    // A trailing dot after the host still counts as the same host.
    EXPECT_TRUE(webconfig::IsOnMakersHost("http://www.quentar.com./x"));
    // A parent domain, a longer name that begins with the host, user info before another host,
    // another scheme and a missing scheme are all refused, as is empty text.
    EXPECT_FALSE(webconfig::IsOnMakersHost("http://quentar.com/x"));
    EXPECT_FALSE(webconfig::IsOnMakersHost("http://www.quentar.com.evil.example/x"));
    EXPECT_FALSE(webconfig::IsOnMakersHost("http://www.quentar.com@evil.example/x"));
    EXPECT_FALSE(webconfig::IsOnMakersHost("ftp://www.quentar.com/x"));
    EXPECT_FALSE(webconfig::IsOnMakersHost("www.quentar.com/x"));
    EXPECT_FALSE(webconfig::IsOnMakersHost(""));
    webconfig::SetHostForTests(previous);
}

TEST_F(UpdateCheckTest, NoServiceLeavesEverythingButTheStoredAddress) {
    webtest::SetStoredValue("CurrentURL",
                            ScrambleText(QStringLiteral("https://dl.example/ü"), 0xD7));
    webtest::SetStoredValue("ShowUpdate", "0");
    // A port nothing listens on, so both attempts fail to connect.
    webconfig::SetHostForTests(QStringLiteral("127.0.0.1:%1").arg(HttpServer::UnusedPort()));
    Run();
    EXPECT_TRUE(CheckFinished.load());
    EXPECT_FALSE(PreferenceOffered);
    EXPECT_FALSE(UpdateAvailable);
    // The stored preference is still read even though no answer came.
    EXPECT_EQ(ShowUpdate, 0);
    // With no answer, the address comes from the stored scrambled one, including its non-ASCII
    // character.
    EXPECT_EQ(DownloadURL, QStringLiteral("https://dl.example/ü"));
    EXPECT_FALSE(webtest::IsStored("CurrentVersion"));
}

TEST_F(UpdateCheckTest, StoredAddressThatIsNotHexGivesNoAddress) {
    // Not hex, so unscrambling gives empty text; "offline" is no answer either, so nothing
    // replaces it.
    webtest::SetStoredValue("CurrentURL", "68ZZ");
    server.SetReply(Script, {.body = "offline"});
    Run();
    EXPECT_TRUE(DownloadURL.isEmpty());
    EXPECT_FALSE(PreferenceOffered);
}

TEST_F(UpdateCheckTest, FailedStoreWritesEndOnlyTheirOwnStep) {
    // A folder where the store's file belongs: every write fails, every read finds nothing.
    const QString file = webtest::Store().fileName();
    // The file is removed and a directory of the same name made in its place.
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));
    server.SetReply(Script, {.body = Answer("1.4", "https://dl.example/v", Result("1"), "Hi")});
    Run();
    // Removed straight after the run, so the store path is usable again by later tests.
    QDir(file).removeRecursively();

    EXPECT_TRUE(CheckFinished.load());
    // What the check keeps in memory is still set, and the message is still shown, even though
    // every write failed.
    EXPECT_EQ(LatestVersion, "1.4");
    EXPECT_EQ(DownloadURL, "https://dl.example/v");
    EXPECT_TRUE(PreferenceOffered);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_FALSE(UpdateAvailable); // its "LastUpdateInform" could not be written
}

TEST_F(UpdateCheckTest, WorkerHandsOverThroughCheckFinishedAndCountsAsEndedOnceJoined) {
    server.SetReply(Script,
                    {.body = Answer("1.4", "https://dl.example/v", Result("1"), "Read me")});
    // Starts the worker thread; the callback runs on that thread, hence the lock.
    TChecker::StartNew([this](const QString& caption, const QString& text) {
        std::lock_guard lock(shownMutex);
        shown.emplace_back(caption, text);
    });
    // The worker counts as alive as soon as StartNew returns.
    EXPECT_TRUE(TChecker::AnyAlive());
    // Watched without running the main thread's loop, so the worker cannot be disposed of yet.
    QElapsedTimer clock;
    clock.start();
    // Polls every 5 ms for at most 10 seconds without running an event loop.
    while (!CheckFinished.load(std::memory_order_acquire) && clock.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_TRUE(CheckFinished.load(std::memory_order_acquire));
    // The check has finished, yet its thread may still be running: only its disposal, after the
    // main thread has joined it, ends it.
    EXPECT_TRUE(TChecker::AnyAlive());
    // The worker's results are read only after CheckFinished has been seen set.
    EXPECT_TRUE(PreferenceOffered);
    EXPECT_TRUE(UpdateAvailable);
    EXPECT_EQ(DownloadURL, "https://dl.example/v");
    {
        // Taken because shown was filled on the worker thread.
        std::lock_guard lock(shownMutex);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].second, "Read me");
    }
    // Waits up to 5 seconds for the worker to be joined and disposed of.
    ASSERT_TRUE(testsupport::WaitUntil([] { return !TChecker::AnyAlive(); }, 5000));
    // No thread named TChecker may remain once the worker counts as ended.
    EXPECT_EQ(CheckerThreads(), 0) << "a worker counted as ended still runs";
}

} // namespace
