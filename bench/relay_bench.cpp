// The download queue through the loopback relay (Connections=8) against the converter reading
// the stream itself (Connections=0): the same stream, the same run, the two interleaved, under
// servers that cap each connection, answer late, or neither; then, on a master playlist of three
// variants, the bytes fetched against the saved variant's. Prints wall times, their ratios, the
// video packets of each saved file, the process's CPU time per MB fetched and its peak memory.
//
// The HLS server runs in a child process of its own (this program started with --serve), so
// that getrusage(RUSAGE_SELF) counts the queue, the runner and the relay, and not the server's
// throttled sending. The converter is a child too, and not counted either.
//
// Run: relay_bench [--rounds N] [--quick] [--trace] [throttle] [latency] [loopback] [master]
//   no condition named: all four; --quick: a small stream (for trying it out, not for figures);
//   --trace: the server's rate every 250 ms of each relayed run (how fast the relay reaches its
//   connections; asking the server that often costs this process a little).

#include "download/downloadlist.h"
#include "download/queue.h"
#include "loadaverage.h"
#include "quietview.h"
#include "support/hlsfixture.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr qint64 kMB = 1000 * 1000;
// Bytes a second for each connection while the throttle condition runs; with kMB decimal
// (1,000,000 bytes) this is the "1 MB/s" in the condition's title, and zero is sent afterwards to
// lift the cap.
constexpr qint64 kThrottle = kMB; // bytes a second per connection
constexpr int kLatencyMs = 300;
// The Connections value the view reports on relayed runs; direct runs report 0 instead, and the
// labels printed by PrintRun spell out these two numbers.
constexpr int kRelayConnections = 8;
// A run that takes longer than this is stopped and reported: the benchmark must end.
constexpr int kRunLimitMs = 10 * 60 * 1000;
// Sampling period for --trace; each sample's rate is MB * 1000 / kTraceMs, so 500,000 bytes in one
// 250 ms step prints 2.0 MB/s.
constexpr int kTraceMs = 250;
// Set only while parsing the arguments in Bench and read in RunQueue, which takes no option of its
// own.
bool gTrace = false;

// ---------------------------------------------------------------------------------------------
// The server's side: "relay_bench --serve prefix folder [prefix folder ...]". Prints its port,
// then answers one line per command read from stdin until stdin closes.

int Serve(const QStringList& args) {
    // When the server can't be set up, an "error" line goes out in place of the "port" line, so
    // Lab::Start in the parent sees no "port " prefix and fails.
    testsupport::HlsLab lab;
    if (!lab.Ok()) {
        std::printf("error %s\n", qPrintable(lab.Error()));
        return 1;
    }
    // Arguments are taken in prefix, folder pairs; an odd last argument has no folder and is
    // skipped by the i + 1 bound.
    for (qsizetype i = 0; i + 1 < args.size(); i += 2)
        lab.Serve(args[i + 1], args[i].toUtf8());
    std::printf("port %u\n", unsigned(lab.Port()));
    std::fflush(stdout);
    // Runs until stdin reaches end of file, which happens when the parent's Lab destructor closes
    // its write channel.
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        // value starts at 0 so that "clear" and "stats", which carry no number, still parse; a
        // throttle or latency line without a number also sets 0.
        long long value = 0;
        in >> verb >> value;
        if (verb == "throttle") {
            lab.SetThrottle(value);
            std::printf("ok\n");
        } else if (verb == "latency") {
            lab.SetLatency(int(value));
            std::printf("ok\n");
        } else if (verb == "clear") {
            lab.ClearRecords();
            std::printf("ok\n");
        } else if (verb == "stats") {
            // Three space-separated fields in the order Lab::Read expects: bytes sent, requests
            // recorded, connections opened.
            std::printf("%lld %lld %d\n", static_cast<long long>(lab.TotalBytesSent()),
                        static_cast<long long>(lab.Requests().size()), lab.ConnectionsOpened());
        } else {
            std::printf("error\n");
        }
        // stdout is a pipe here, so each answer is flushed at once; otherwise the parent would sit
        // in ReadLine until its 30-second wait ran out.
        std::fflush(stdout);
    }
    return 0;
}

// The server as the benchmark drives it.
class Lab {
public:
    // Zero defaults remain when the server's answer does not split into exactly three fields.
    struct Stats {
        qint64 bytes = 0;
        qint64 requests = 0;
        int connectionsOpened = 0; // since the server started
    };

    // Starts this same program with --serve and the prefix/folder pairs, then waits for its first
    // line; "port 41233" gives mid(5) "41233", while no line, another line or a port parsing to 0
    // makes this return false.
    bool Start(const QStringList& serveArgs) {
        // The child's stderr passes straight through to ours; only its stdout is read, as the
        // answer channel.
        FProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProcess.start(QCoreApplication::applicationFilePath(),
                       QStringList{QStringLiteral("--serve")} + serveArgs);
        const QByteArray first = ReadLine();
        if (!first.startsWith("port "))
            return false;
        FPort = first.mid(5).trimmed().toUShort();
        return FPort != 0;
    }
    // Closing stdin ends the child's command loop; it gets 10 s to exit before being killed, and
    // the final unlimited wait collects it either way.
    ~Lab() {
        FProcess.closeWriteChannel();
        if (!FProcess.waitForFinished(10000))
            FProcess.kill();
        FProcess.waitForFinished(-1);
    }

    QString Url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(path);
    }
    void SetThrottle(qint64 bytesPerSecond) {
        Ask("throttle " + QByteArray::number(bytesPerSecond));
    }
    void SetLatency(int ms) { Ask("latency " + QByteArray::number(ms)); }
    void Clear() { Ask("clear"); }
    // The last field is trimmed before toInt so any trailing whitespace can't fail the parse; an
    // empty reply leaves all three figures at zero.
    Stats Read() {
        const QList<QByteArray> fields = Ask("stats").split(' ');
        Stats stats;
        if (fields.size() == 3) {
            stats.bytes = fields[0].toLongLong();
            stats.requests = fields[1].toLongLong();
            stats.connectionsOpened = fields[2].trimmed().toInt();
        }
        return stats;
    }

private:
    // One blocking round trip: the command is written, flushed to the pipe, and the next line read
    // is taken as its answer, so answers match commands only because calls never overlap.
    QByteArray Ask(const QByteArray& command) {
        FProcess.write(command + '\n');
        FProcess.waitForBytesWritten(-1);
        return ReadLine();
    }
    // Waits in 30-second steps until a whole line is buffered; a step that times out returns an
    // empty array, which Start treats as failure and Read as zero figures.
    QByteArray ReadLine() {
        while (!FProcess.canReadLine())
            if (!FProcess.waitForReadyRead(30000))
                return {};
        return FProcess.readLine().trimmed();
    }

    QProcess FProcess;
    quint16 FPort = 0;
};

// ---------------------------------------------------------------------------------------------
// The queue's side.

double MB(qint64 bytes) {
    return double(bytes) / double(kMB);
}

// User plus system time of this process alone, not of its children; the microsecond parts are
// summed before dividing, so a total above 1e6 still adds correctly.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when it can't be read.
qint64 StatusKb(const char* field) {
    // For a line such as "VmHWM:   123456 kB", the text after "VmHWM:" is trimmed to "123456 kB"
    // and its first space-separated word, 123456, is returned.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the match exact, so a field whose name merely starts with the one asked for
    // is not taken.
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Sets VmHWM back to the current resident size, so that it shows the peak of what follows.
bool ResetPeakMemory() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // True only when the file opens and the single byte is written; on false RunQueue leaves
    // peakKb at -1.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// One queue run's figures; packets stays -1 unless counting the video packets of the saved file
// succeeds.
struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    qint64 fetched = 0;  // body bytes the server sent
    qint64 requests = 0; // requests the server answered
    int connections = 0; // connections opened to the server
    qint64 peakKb = -1;  // VmHWM above the resident size at the start; -1 unknown
    int packets = -1;
    QString status;
    std::vector<double> trace; // --trace: the server's MB/s in each kTraceMs
};

Run RunQueue(Lab& lab, const QString& url, int connections, const QString& destination) {
    QDir().mkpath(destination);
    Run run;
    {
        TDownloadList list;
        TDosCommand runner;
        QuietView view;
        view.destination = destination;
        view.connections = connections;
        TDownloadQueue queue(list, runner, view);
        list.Ekle(url);
        // Connections are counted by the server since it started, so that figure is taken as after
        // minus before, while bytes and requests are read from after alone.
        lab.Clear();
        const Lab::Stats before = lab.Read();

        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&] {
            if (queue.Running())
                queue.Button1Click();
        });
        limit.start(kRunLimitMs);
        QTimer trace;
        std::vector<qint64> traced;
        // Each tick stores the server's running byte total; the request blocks this thread until
        // the child answers.
        QObject::connect(&trace, &QTimer::timeout, [&] { traced.push_back(lab.Read().bytes); });
        // Traced only on relayed runs, and only with --trace.
        if (gTrace && connections > 0)
            trace.start(kTraceMs);
        // The peak is reset just before the run, and the resident size at that moment is
        // subtracted later, so peakKb is the growth during this run alone.
        const bool peakKnown = ResetPeakMemory();
        const qint64 rssAtStart = StatusKb("VmRSS");
        const double cpu = CpuSeconds();
        QElapsedTimer clock;
        clock.start();
        queue.Button1Click();
        // Keeps waiting until the view has seen the running look go off and the queue has no run
        // pending.
        while (!view.finished || queue.RunPending())
            // Blocks until something arrives: the overload with a time limit would spin and
            // steal a core from the relay and the converter.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        run.seconds = double(clock.nsecsElapsed()) / 1e9;
        run.cpuSeconds = CpuSeconds() - cpu;
        if (peakKnown)
            run.peakKb = StatusKb("VmHWM") - rssAtStart;
        run.status = list.Status(0);
        trace.stop();
        // traced holds running totals, so consecutive differences give each step's bytes: totals
        // 1,000,000 then 1,500,000 give 4.0 then 2.0 MB/s.
        qint64 previous = 0;
        for (const qint64 bytes : traced) {
            run.trace.push_back(MB(bytes - previous) * 1000 / kTraceMs);
            previous = bytes;
        }
        const Lab::Stats after = lab.Read();
        run.fetched = after.bytes;
        run.requests = after.requests;
        run.connections = after.connectionsOpened - before.connectionsOpened;
    }
    const QString output = destination + QStringLiteral("/output.mp4");
    QString error;
    // A negative count means the probe failed, and its message is printed; the folder is removed
    // either way so disk use does not grow across runs.
    run.packets = testsupport::CountVideoPackets(output, &error);
    if (run.packets < 0)
        std::fprintf(stderr, "ffprobe: %s\n", qPrintable(error.trimmed()));
    QDir(destination).removeRecursively();
    return run;
}

// Takes a copy to sort; an even count averages the middle two, so {3, 1, 2, 4} gives (2 + 3) / 2 =
// 2.5. Callers always pass at least one value, since rounds is never below 1.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// name is both the word that selects the condition on the command line and part of each run's
// folder; a zero throttle or latency means none.
struct Condition {
    const char* name;
    const char* title;
    qint64 throttle = 0;
    int latencyMs = 0;
};

// Summed over conditions a-c only; peakKb starts at -1 so it stays -1 only when no run's peak was
// known.
struct Totals {
    double cpuSeconds = 0;
    qint64 fetched = 0;
    qint64 peakKb = -1;
    void Add(const Run& run) {
        cpuSeconds += run.cpuSeconds;
        fetched += run.fetched;
        peakKb = std::max(peakKb, run.peakKb);
    }
    // 2.5 CPU seconds over 50,000,000 bytes gives 2500 / 50 = 50 ms/MB; with nothing fetched it
    // reports 0 rather than dividing by zero.
    double MsPerMB() const { return fetched > 0 ? cpuSeconds * 1000 / MB(fetched) : 0; }
};

// Prints the median time, then every round's time in run order, then one detail line per run.
void PrintRun(const char* label, const std::vector<Run>& runs, int expectedPackets) {
    std::vector<double> times;
    for (const Run& run : runs)
        times.push_back(run.seconds);
    std::printf("  %-24s %7.2f s [", label, Median(times));
    for (std::size_t i = 0; i < runs.size(); ++i)
        std::printf("%s%.2f", i ? " " : "", runs[i].seconds);
    std::printf("]\n");
    for (const Run& run : runs) {
        std::printf("      packets %d/%d, %s, fetched %.2f MB in %lld requests on %d connections, "
                    "CPU %.2f s, peak +%.1f MB\n",
                    run.packets, expectedPackets, qPrintable(run.status), MB(run.fetched),
                    static_cast<long long>(run.requests), run.connections, run.cpuSeconds,
                    double(run.peakKb) / 1024);
        if (!run.trace.empty()) {
            std::printf("      server MB/s in each %d ms:", kTraceMs);
            for (const double rate : run.trace)
                std::printf(" %.1f", rate);
            std::printf("\n");
        }
    }
}

// Relay and direct runs of one condition, alternating which goes first from round to round.
void Compare(Lab& lab, const Condition& c, const testsupport::HlsStream& stream, int rounds,
             const QString& work, Totals& relayTotals, Totals& directTotals) {
    lab.SetThrottle(c.throttle);
    lab.SetLatency(c.latencyMs);
    const QString url = lab.Url(QStringLiteral("/media/") + stream.PlaylistName());
    std::vector<Run> relayed, direct;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Relay runs first on even rounds and second on odd ones: round 0 is relay then
            // direct, round 1 direct then relay, so drift over time weighs on both.
            const bool relay = (turn == 0) == (round % 2 == 0);
            const QString destination =
                QStringLiteral("%1/%2-%3-%4").arg(work, c.name).arg(round).arg(relay);
            const Run run = RunQueue(lab, url, relay ? kRelayConnections : 0, destination);
            (relay ? relayed : direct).push_back(run);
            (relay ? relayTotals : directTotals).Add(run);
        }
    }
    // Lifted so the next condition and the master runs start without a cap or a delay.
    lab.SetThrottle(0);
    lab.SetLatency(0);

    std::vector<double> r, d;
    for (const Run& run : relayed)
        r.push_back(run.seconds);
    for (const Run& run : direct)
        d.push_back(run.seconds);
    std::printf("\n(%s) %s\n", c.name, c.title);
    PrintRun("relay (Connections=8)", relayed, stream.ExpectedVideoPackets());
    PrintRun("direct (Connections=0)", direct, stream.ExpectedVideoPackets());
    // Direct over relay: for throttle and latency the relay should be faster (ratio large); for
    // loopback the inverse is printed, allowing the relay at most 10% more time.
    const double ratio = Median(d) / Median(r);
    if (c.throttle > 0)
        std::printf("  direct/relay = %.2f (goal >= 3.5)\n", ratio);
    else if (c.latencyMs > 0)
        std::printf("  direct/relay = %.2f (goal >= 4)\n", ratio);
    else
        std::printf("  relay/direct = %.3f (goal <= 1.1)\n", 1 / ratio);
}

// The first variant's on-disk size is the reference that the fetched bytes of each side are
// compared with.
void Master(Lab& lab, const testsupport::HlsStream& master, int rounds, const QString& work) {
    const testsupport::HlsStream::Variant& best = master.Variants().front();
    const QString url = lab.Url(QStringLiteral("/master/") + master.PlaylistName());
    std::vector<Run> relayed, direct;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool relay = (turn == 0) == (round % 2 == 0);
            const QString destination =
                QStringLiteral("%1/master-%2-%3").arg(work).arg(round).arg(relay);
            const Run run = RunQueue(lab, url, relay ? kRelayConnections : 0, destination);
            (relay ? relayed : direct).push_back(run);
        }
    }
    std::printf("\n(d) master playlist of %zu variants, the best %dx%d (%.2f MB on disk)\n",
                master.Variants().size(), best.width, best.height, MB(best.bytes));
    PrintRun("relay (Connections=8)", relayed, master.ExpectedVideoPackets());
    PrintRun("direct (Connections=0)", direct, master.ExpectedVideoPackets());
    // The largest fetch of each side is used; 10,200,000 bytes fetched against a 10,000,000-byte
    // variant prints 1.020.
    qint64 most = 0;
    for (const Run& run : relayed)
        most = std::max(most, run.fetched);
    qint64 mostDirect = 0;
    for (const Run& run : direct)
        mostDirect = std::max(mostDirect, run.fetched);
    std::printf("  fetched / saved variant: relay %.3f (goal <= 1.02), direct %.3f (worst run "
                "of each)\n",
                double(most) / double(best.bytes), double(mostDirect) / double(best.bytes));
}

// args[0] is the program and is skipped; --rounds is clamped to at least 1, and every word not
// recognised becomes a condition name.
int Bench(const QStringList& args) {
    PrintLoadAverage();
    int rounds = 3;
    bool quick = false;
    QStringList conditions;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--quick"))
            quick = true;
        else if (args[i] == QLatin1String("--trace"))
            gTrace = true;
        else
            conditions << args[i];
    }
    // With no condition named, every condition is wanted.
    const auto wanted = [&](const char* name) {
        return conditions.isEmpty() || conditions.contains(QLatin1String(name));
    };

    // Both streams share these settings; the master adds three variants of its own.
    testsupport::StreamOptions options;
    options.width = quick ? 640 : 1280;
    options.height = quick ? 360 : 720;
    options.videoKbps = quick ? 1000 : 2000;
    options.segmentSeconds = 2;
    options.seconds = quick ? 20 : 120;
    QElapsedTimer making;
    making.start();
    const testsupport::HlsStream stream(options);
    if (!stream.Ok()) {
        std::fprintf(stderr, "the stream: %s\n", qPrintable(stream.Error()));
        return 1;
    }
    const testsupport::StreamOptions masterOptions = [&] {
        testsupport::StreamOptions o = options;
        o.kind = testsupport::StreamKind::Master;
        o.variants = 3;
        return o;
    }();
    // The master stream is made only when wanted, so /master/ is served only then.
    std::optional<testsupport::HlsStream> master;
    if (wanted("master")) {
        master.emplace(masterOptions);
        if (!master->Ok()) {
            std::fprintf(stderr, "the master: %s\n", qPrintable(master->Error()));
            return 1;
        }
    }
    const auto& media = stream.Variants().front();
    std::printf("stream: %dx%d, %d kb/s video, %d segments of %d s, %.2f MB (made in %.0f s)%s\n",
                media.width, media.height, options.videoKbps, media.segmentCount,
                options.segmentSeconds, MB(media.bytes), double(making.elapsed()) / 1000,
                quick ? "; QUICK: a small stream, the ratios mean little" : "");
    std::printf("%d round(s), relay and direct alternating; times: median [each round]\n", rounds);

    Lab lab;
    QStringList serve{QStringLiteral("/media/"), stream.Folder()};
    if (master)
        serve << QStringLiteral("/master/") << master->Folder();
    if (!lab.Start(serve)) {
        std::fprintf(stderr, "the HLS server did not start\n");
        return 1;
    }
    // The temporary folder and anything left in it are removed when Bench returns.
    QTemporaryDir work;
    Totals relayTotals, directTotals;
    const Condition all[] = {
        {"throttle", "each connection capped at 1 MB/s", kThrottle, 0},
        {"latency", "300 ms before every answer", 0, kLatencyMs},
        {"loopback", "unlimited loopback", 0, 0},
    };
    for (const Condition& c : all)
        if (wanted(c.name))
            Compare(lab, c, stream, rounds, work.path(), relayTotals, directTotals);
    if (master)
        Master(lab, *master, rounds, work.path());

    std::printf("\nthis process's CPU over conditions a-c (getrusage RUSAGE_SELF: queue, runner, "
                "relay; the converter and the server are other processes)\n");
    std::printf("  relayed runs: %.2f s for %.1f MB fetched = %.1f ms/MB\n", relayTotals.cpuSeconds,
                MB(relayTotals.fetched), relayTotals.MsPerMB());
    // The direct line and the difference are printed only when some direct run fetched bytes,
    // since MsPerMB would otherwise read 0.
    if (directTotals.fetched > 0) {
        std::printf("  direct runs:  %.2f s for %.1f MB fetched = %.1f ms/MB (the queue and "
                    "runner without the relay)\n",
                    directTotals.cpuSeconds, MB(directTotals.fetched), directTotals.MsPerMB());
        std::printf("  the relay's own estimate (difference): %.1f ms/MB\n",
                    relayTotals.MsPerMB() - directTotals.MsPerMB());
    }
    std::printf("peak memory (VmHWM after the run less VmRSS at its start, peak reset through "
                "/proc/self/clear_refs; the relay's buffered bytes are not exposed)\n");
    std::printf("  conditions a-c: relayed runs %.1f MB at most, direct runs %.1f MB at most "
                "(each run's above)\n",
                double(relayTotals.peakKb) / 1024, double(directTotals.peakKb) / 1024);
    // Printed again at the end so load that appeared during the runs shows as well.
    PrintLoadAverage();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The server role is chosen before any QCoreApplication is created, so the child only runs
    // Serve with the remaining arguments.
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return Serve(args);
    }
    QCoreApplication app(argc, argv);
    return Bench(app.arguments());
}
