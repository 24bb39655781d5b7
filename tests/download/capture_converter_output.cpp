// Captures what the installed ffmpeg prints for the queue's own command line against the local
// HLS fixtures, one line per line the runner delivers, into the files the converter-output
// table test reads. Not a test: run it by hand after a converter upgrade,
//   capture_converter_output <folder>
// and look at what changed before committing the files.

#include "doscommand/doscommand.h"
#include "download/queue.h"
#include "support/hlsfixture.h"
#include "support/hlsserver.h"
#include "support/httpserver.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// Runs the converter once; stopAfterMs > 0 stops it that long after the start.
QStringList Capture(const QString& url, int stopAfterMs = 0) {
    // The output file goes into a temporary folder that is removed when Capture returns, so only
    // the printed lines are kept.
    QTemporaryDir out;
    TDosCommand runner;
    QStringList lines;
    bool ended = false;
    // Only whole lines are collected; other output types are skipped, giving one list entry per
    // line the runner delivers.
    runner.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type == otEntireLine)
            lines << line;
    });
    runner.SetOnTerminated([&](TDosCommand*) { ended = true; });
    runner.SetCommandLine(
        TDownloadQueue::ConverterCommandLine(url, out.filePath(QStringLiteral("output.mp4"))));
    runner.Execute();
    // The event loop runs for stopAfterMs so lines keep arriving, then Stop ends the run; the live
    // case below uses 6000 ms.
    if (stopAfterMs > 0) {
        testsupport::PumpEvents(stopAfterMs);
        runner.Stop();
    }
    // WaitUntil's result is not checked: if the run has not ended within 60 s, the lines delivered
    // so far are returned.
    testsupport::WaitUntil([&] { return ended; }, 60000);
    return lines;
}

bool Save(const QString& folder, const QString& name, const QStringList& lines) {
    // Each capture goes to <folder>/<name>.log, and Truncate replaces any earlier capture of the
    // same name.
    QFile file(QDir(folder).filePath(name + QStringLiteral(".log")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Lines are joined with newlines plus a final newline and written as UTF-8; an empty list
    // gives a file holding one newline.
    const QString text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    file.write(text.toUtf8());
    std::printf("%s: %lld lines\n", qPrintable(name), static_cast<long long>(lines.size()));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Exit code 2 means wrong usage; exit code 1 means a fixture failed or a file could not be
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_converter_output <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const testsupport::HlsFixture stream(6);
    const testsupport::HlsFixture longStream(30);
    if (!stream.Ok() || !longStream.Ok()) {
        // Both fixtures' errors are printed together; the one that succeeded adds nothing to the
        // message.
        std::fprintf(stderr, "%s\n", qPrintable(stream.Error() + longStream.Error()));
        return 1;
    }

    // Each case gets a fresh server over the given fixture (stream by default), configured by how
    // before the capture, then saved under name.
    const auto serve = [&](const QString& name,
                           const std::function<void(testsupport::HlsServer&)>& how,
                           const QString& path = QStringLiteral("/index.m3u8"), int stopAfterMs = 0,
                           const testsupport::HlsFixture* fixture = nullptr) {
        testsupport::HlsServer server(fixture ? *fixture : stream);
        how(server);
        return Save(folder, name, Capture(server.Url(path), stopAfterMs));
    };
    bool ok = true;
    // ok is placed after && so every case still runs after an earlier save fails, while ok records
    // whether all of them succeeded.
    ok = serve(QStringLiteral("vod"), [](testsupport::HlsServer&) {}) && ok;
    ok = serve(QStringLiteral("segment-404"),
               [](testsupport::HlsServer& s) { s.SetMissingSegment(2); }) &&
         ok;
    ok = serve(QStringLiteral("playlist-404"),
               [](testsupport::HlsServer& s) { s.SetPlaylistStatus(404); }) &&
         ok;
    ok = serve(QStringLiteral("playlist-403"),
               [](testsupport::HlsServer& s) { s.SetPlaylistStatus(403); }) &&
         ok;
    ok = serve(QStringLiteral("key-404"),
               [](testsupport::HlsServer& s) { s.SetMissingKey(true); }) &&
         ok;
    ok = serve(
             QStringLiteral("master"), [](testsupport::HlsServer&) {},
             QStringLiteral("/master.m3u8")) &&
         ok;
    ok = serve(
             QStringLiteral("live"), [](testsupport::HlsServer& s) { s.SetLive(3, 1000); },
             QStringLiteral("/index.m3u8"), 6000, &longStream) &&
         ok;
    // The URL points at a port with no server listening, so this case captures the converter's
    // output for a refused connection.
    ok = Save(folder, QStringLiteral("refused"),
              Capture(QStringLiteral("http://127.0.0.1:%1/index.m3u8")
                          .arg(testsupport::HttpServer::UnusedPort()))) &&
         ok;
    return ok ? 0 : 1;
}
