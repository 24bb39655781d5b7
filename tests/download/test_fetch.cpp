// The relay's one-off fetch of a small text, as the "Quality" dialog reads a master playlist:
// against the local server on 127.0.0.1 and local files.

#include "relay/fetch.h"
#include "support/hlslab.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using testsupport::HlsLab;

namespace {

// Tests relay::FetchText, which reads a small text from an http address, following redirects, or
// from a local file path. It returns ok, the text and the final address, or an error. The fixture
// writes a one-variant master playlist to a temporary folder and has the HlsLab server serve that
// folder. HlsLab records each request, and it can require headers, add redirects and inject
// faults. TFetchOptions carries the headers, a user agent, a byte limit, a time limit and an
// atomic cancel flag.
class Fetch : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs against a lab that failed to
        // start.
        ASSERT_TRUE(lab.Ok()) << qPrintable(lab.Error());
        ASSERT_TRUE(dir.isValid());
        QFile playlist(dir.filePath("index.m3u8"));
        ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
        // The playlist is written from Text with its exact size, so later checks can compare the
        // fetched text byte for byte.
        playlist.write(Text.data(), qint64(Text.size()));
        playlist.close();
        lab.Serve(dir.path());
    }
    std::string Url(const char* path) const { return lab.Url(path).toStdString(); }

    const std::string Text = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\nv.m3u8\n";
    QTemporaryDir dir;
    HlsLab lab;
};

// The server refuses any request without the Referer, and /moved/ redirects to /. The two recorded
// requests prove that the headers and the default User-Agent go with the redirect too.
// finalAddress is the address after the redirect.
TEST_F(Fetch, HeadersGoWithTheRequestAndItsRedirects) {
    lab.RequireHeader("Referer", "https://site.example/");
    lab.AddRedirect("/moved/", 302, "/");
    relay::TFetchOptions options;
    options.headers = {{"Referer", "https://site.example/"}, {"X-Empty", ""}};
    const relay::TFetchResult got = relay::FetchText(Url("/moved/index.m3u8"), options);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.text, Text);
    EXPECT_EQ(got.finalAddress, Url("/index.m3u8"));
    const std::vector<HlsLab::Request> requests = lab.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const HlsLab::Request& request : requests) {
        EXPECT_EQ(request.Header("Referer"), "https://site.example/");
        EXPECT_EQ(request.Header("User-Agent"),
                  QByteArray::fromStdString(relay::DefaultUserAgent()));
    }
}

// options.userAgent replaces the default. A "user-agent" header on the entry, written in lower
// case, then overrides the setting, so the name is matched without regard to case.
TEST_F(Fetch, TheUserAgentIsTheEntrysThenTheSettingsThenOurs) {
    relay::TFetchOptions options;
    options.userAgent = "Setting/1";
    ASSERT_TRUE(relay::FetchText(Url("/index.m3u8"), options).ok);
    options.headers = {{"user-agent", "Entry/2"}};
    ASSERT_TRUE(relay::FetchText(Url("/index.m3u8"), options).ok);
    const std::vector<HlsLab::Request> requests = lab.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("User-Agent"), "Setting/1");
    EXPECT_EQ(requests[1].Header("User-Agent"), "Entry/2");
}

TEST_F(Fetch, FailuresSayWhy) {
    lab.RequireHeader("Cookie", "sid=1", HlsLab::Match::Equals, "/locked/");
    lab.AddRedirect("/to-file", 302, "file:///etc/hostname");
    HlsLab gone;
    ASSERT_TRUE(gone.Ok());
    const std::string refused = gone.Url("/index.m3u8").toStdString();
    gone.Stop();
    relay::TFetchOptions small;
    small.maxBytes = 10;

    const struct {
        const char* name;
        std::string address;
        relay::TFetchOptions options;
        std::string error; // what the error starts with
    } cases[] = {
        {"header missing", Url("/locked/index.m3u8"), {}, "Server returned 403 Forbidden"},
        {"not found", Url("/nothing.m3u8"), {}, "Server returned 404 Not Found"},
        {"too large", Url("/index.m3u8"), small, "larger than 10 bytes"},
        {"redirect to a file", Url("/to-file"), {}, ""},
        {"nobody listening", refused, {}, ""},
        {"local file missing",
         dir.filePath("none.m3u8").toStdString(),
         {},
         "No such file or directory"},
        {"local file too large", dir.filePath("index.m3u8").toStdString(), small,
         "larger than 10 bytes"},
    };
    for (const auto& c : cases) {
        const relay::TFetchResult got = relay::FetchText(c.address, c.options);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_TRUE(got.text.empty()) << c.name;
        EXPECT_FALSE(got.error.empty()) << c.name;
        // substr of the prefix length makes an empty prefix match any error.
        EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.name << ": " << got.error;
    }
}

// A local path is read as it is, and its finalAddress is the path given.
TEST_F(Fetch, ALocalPlaylistIsReadAsItIs) {
    const relay::TFetchResult got = relay::FetchText(dir.filePath("index.m3u8").toStdString());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.text, Text);
    EXPECT_EQ(got.finalAddress, dir.filePath("index.m3u8").toStdString());
}

// The stalled server sends half the file and then nothing. With a 300 ms limit the error names a
// time out. Later the canceller thread sets the flag after 200 ms, and the error is exactly
// "cancelled".
TEST_F(Fetch, AStalledServerEndsAtTheTimeLimitOrWhenCancelled) {
    lab.SetFault("index.m3u8", HlsLab::Fault::StallHalfway());
    relay::TFetchOptions options;
    options.timeoutMs = 300;
    const relay::TFetchResult timedOut = relay::FetchText(Url("/index.m3u8"), options);
    EXPECT_FALSE(timedOut.ok);
    EXPECT_NE(timedOut.error.find("timed out"), std::string::npos) << timedOut.error;

    // A limit far beyond the test's own: only the cancel request can end this fetch.
    lab.SetFault("index.m3u8", HlsLab::Fault::StallHalfway());
    std::atomic<bool> cancel{false};
    options.timeoutMs = 600000;
    options.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    const relay::TFetchResult cancelled = relay::FetchText(Url("/index.m3u8"), options);
    // Joined before the checks, so the thread never outlives the flag it writes to.
    canceller.join();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error, "cancelled");
}

} // namespace
