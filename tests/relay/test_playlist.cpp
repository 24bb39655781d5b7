// The playlist rules of the relay: address resolution, reading master and media playlists as
// packagers really write them, the rewrite ffmpeg is served, and sniffing what a body holds.

#include "relay/playlist.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// The expected URIs are written with designated initializers, naming only the fields that
// matter; GCC 12 takes every string left out that way for a forgotten one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace relay;
using namespace std::string_literals;

namespace {

// Used only by Describe; "?" appears only for a value outside the listed kinds.
const char* KindName(TUriKind kind) {
    switch (kind) {
    case TUriKind::Variant:
        return "Variant";
    case TUriKind::Rendition:
        return "Rendition";
    case TUriKind::IFrame:
        return "IFrame";
    case TUriKind::Segment:
        return "Segment";
    case TUriKind::Key:
        return "Key";
    case TUriKind::SessionKey:
        return "SessionKey";
    case TUriKind::Map:
        return "Map";
    }
    return "?";
}

// Every field, so that a mismatch shows which one.
std::string Describe(const TPlaylistUri& u) {
    // All fields go into one line, so a failed comparison shows the whole entry on both sides.
    std::ostringstream s;
    s << KindName(u.kind) << " uri=" << u.uri << " absolute=" << u.absolute
      << " range=" << u.rangeOffset << "+" << u.rangeLength << " duration=" << u.duration
      << " sequence=" << u.sequence << " encrypted=" << u.encrypted << " map=" << u.map
      << " bandwidth=" << u.bandwidth << " resolution=" << u.width << "x" << u.height
      << " audio=" << u.audioGroup << " video=" << u.videoGroup << " subtitles=" << u.subtitlesGroup
      << " type=" << u.renditionType << " group=" << u.groupId;
    return s.str();
}

// Vectors of strings are compared element by element, so a failure lists each URI that differs.
std::vector<std::string> Describe(const std::vector<TPlaylistUri>& uris) {
    std::vector<std::string> out;
    for (const TPlaylistUri& u : uris)
        out.push_back(Describe(u));
    return out;
}

// Positions of the Segment entries among all URIs, e.g. a Map at 0 followed by three segments
// gives {1, 2, 3}; parsed.segments must equal this.
std::vector<int> SegmentIndexes(const std::vector<TPlaylistUri>& uris) {
    std::vector<int> out;
    for (std::size_t i = 0; i < uris.size(); ++i)
        if (uris[i].kind == TUriKind::Segment)
            out.push_back(int(i));
    return out;
}

// The replacement for URI index i, e.g. 3 becomes "relay/3", so the expected text shows which
// index replaced which URI.
std::string Relay(int index) {
    return "relay/" + std::to_string(index);
}

// Returns the URI exactly as read, so a rewrite that uses it must give back its input byte for
// byte.
std::string Identity(const TPlaylist& parsed, int index) {
    return parsed.uris[std::size_t(index)].uri;
}

// Adds CR before each LF: "a\nb\n" becomes "a\r\nb\r\n". A CR already present is not detected, so
// the input should contain LF only.
std::string Crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

// --------------------------------------------------------------------------------------------

TEST(ResolveReference, Rfc3986Examples) {
    const char* const base = "http://a/b/c/d;p?q";
    const struct {
        const char* reference;
        const char* expected;
    } cases[] = {
        // Normal examples.
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        // The strict parser: a scheme of its own, even the base's, makes it absolute.
        {"http:g", "http:g"},
    };
    // The reference is printed on failure, since the same base serves every case.
    for (const auto& c : cases)
        EXPECT_EQ(ResolveReference(base, c.reference), c.expected) << "reference " << c.reference;
}

TEST(ResolveReference, OtherBasesAndReferences) {
    // The cases show these rules: the base's query survives only when the reference has an empty
    // path ("?token=2" replaces it, "seg.ts" drops it); the base's fragment never survives; an
    // authority passes unchanged; percent escapes, spaces and non-ASCII are neither decoded nor
    // encoded; and a scheme counts only when its characters are valid, so "a_b:c" is a path.
    const struct {
        const char* base;
        const char* reference;
        const char* expected;
    } cases[] = {
        // Queries and fragments: the base's query stays only for an empty path, and the base's
        // fragment never does.
        {"https://h/p/list.m3u8?token=1", "seg.ts", "https://h/p/seg.ts"},
        {"https://h/p/list.m3u8?token=1", "seg.ts?token=2", "https://h/p/seg.ts?token=2"},
        {"https://h/p/list.m3u8?token=1", "?token=2", "https://h/p/list.m3u8?token=2"},
        {"https://h/p/list.m3u8?token=1", "?", "https://h/p/list.m3u8?"},
        {"https://h/p/list.m3u8?token=1#f", "#g", "https://h/p/list.m3u8?token=1#g"},
        {"https://h/p/list.m3u8#f", "", "https://h/p/list.m3u8"},
        {"https://h/p/list.m3u8", "seg.ts?a=/../b#c/../d", "https://h/p/seg.ts?a=/../b#c/../d"},
        // Ports and user info belong to the authority and pass as they are.
        {"http://user:pw@h:8080/a/b.m3u8", "c.ts", "http://user:pw@h:8080/a/c.ts"},
        {"http://user:pw@h:8080/a/b.m3u8", "//other:81/x", "http://other:81/x"},
        {"http://[::1]:8080/a/b.m3u8", "../c.ts", "http://[::1]:8080/c.ts"},
        // A base without a path merges under "/".
        {"http://h", "seg.ts", "http://h/seg.ts"},
        {"http://h", "../seg.ts", "http://h/seg.ts"},
        {"http://h?q", "?r", "http://h?r"},
        {"http://h", "", "http://h"},
        // Saved playlists: the empty authority of file:/// is kept.
        {"file:///home/u/Videos/list.m3u8", "seg1.ts", "file:///home/u/Videos/seg1.ts"},
        {"file:///home/u/Videos/list.m3u8", "../../x.ts", "file:///home/x.ts"},
        {"file:///home/u/Videos/list.m3u8", "/tmp/a.ts", "file:///tmp/a.ts"},
        {"file:///home/u/Videos/list.m3u8", "https://cdn/x.ts", "https://cdn/x.ts"},
        // Absolute references lose only their dot segments; nothing is decoded or encoded.
        {"http://h/a/b", "https://cdn.example.com/a/./b/../c.ts", "https://cdn.example.com/a/c.ts"},
        {"http://h/a/b", "seg%2F1%20x.ts", "http://h/a/seg%2F1%20x.ts"},
        {"http://h/a/%2E%2E/b", "c", "http://h/a/%2E%2E/c"},
        {"http://h/a/b", "seg 1|é.ts", "http://h/a/seg 1|é.ts"},
        {"http://h/a/b", "data:text/plain;base64,QUJD", "data:text/plain;base64,QUJD"},
        // A colon after an invalid scheme character is part of a path.
        {"http://h/a/b", "a_b:c", "http://h/a/a_b:c"},
        {"http://h/a/b", "1a:c", "http://h/a/1a:c"},
        {"HTTP://H/a/b", "c", "HTTP://H/a/c"},
    };
    // Both base and reference are printed on failure, since the base varies between cases.
    for (const auto& c : cases)
        EXPECT_EQ(ResolveReference(c.base, c.reference), c.expected)
            << "base " << c.base << ", reference " << c.reference;
}

// --------------------------------------------------------------------------------------------

namespace {

// One packager sample: its text, the base it was fetched from, the parse result expected, and the
// rewrite expected when BestVariant's choice is kept.
struct TPackagerCase {
    const char* name;
    std::string base;
    std::string text;
    // True for master playlists (variants and renditions), false for media playlists.
    bool master = false;
    // Whether the text itself ends with EXT-X-ENDLIST, which the live sample does not.
    bool endList = false;
    double targetDuration = 0;
    // The EXT-X-MEDIA-SEQUENCE value; the first segment's sequence starts from it.
    std::int64_t mediaSequence = 0;
    // Every URI in order of appearance, segments and key, map and rendition URIs alike; its
    // indexes are the ones the relay callback receives.
    std::vector<TPlaylistUri> uris;
    int best = -1; // BestVariant; masters are rewritten keeping it
    // Passed as TRewriteOptions::addEndList; the live sample uses it to close its window.
    bool addEndList = false;
    std::string rewritten; // with Relay() for every URI
};

// The designated initializers name only the fields a tag sets, so every other field must equal the
// default the parser leaves, such as rangeLength -1 and map -1 when no range or init section
// applies.
std::vector<TPackagerCase> PackagerCases() {
    using K = TUriKind;
    std::vector<TPackagerCase> cases;

    // Sequences count up from MEDIA-SEQUENCE 0. Only the URI lines change in the rewrite; EXTINF
    // lines such as 4.004000 keep their own spelling.
    cases.push_back({
        .name = "ffmpeg hls muxer, MPEG-TS VOD",
        .base = "https://cdn.example.com/vod/abc/index.m3u8?token=xyz",
        .text = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:4
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-PLAYLIST-TYPE:VOD
#EXTINF:4.004000,
out0.ts
#EXTINF:4.004000,
out1.ts
#EXTINF:1.668333,
out2.ts
#EXT-X-ENDLIST
)",
        .endList = true,
        .targetDuration = 4,
        .uris = {{.uri = "out0.ts",
                  .absolute = "https://cdn.example.com/vod/abc/out0.ts",
                  .duration = 4.004,
                  .sequence = 0},
                 {.uri = "out1.ts",
                  .absolute = "https://cdn.example.com/vod/abc/out1.ts",
                  .duration = 4.004,
                  .sequence = 1},
                 {.uri = "out2.ts",
                  .absolute = "https://cdn.example.com/vod/abc/out2.ts",
                  .duration = 1.668333,
                  .sequence = 2}},
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:4
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-PLAYLIST-TYPE:VOD
#EXTINF:4.004000,
relay/0
#EXTINF:4.004000,
relay/1
#EXTINF:1.668333,
relay/2
#EXT-X-ENDLIST
)",
    });

    // Each BYTERANGE reads as length@offset: 271660@283692 gives offset 283692 and length 271660.
    // The rewrite removes the BYTERANGE lines and keeps only the EXTINF and the replaced URI.
    cases.push_back({
        .name = "ffmpeg hls muxer, single file with byte ranges",
        .base = "http://192.168.1.20:8080/hls/stream.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:4
#EXT-X-TARGETDURATION:2
#EXT-X-MEDIA-SEQUENCE:0
#EXTINF:2.002000,
#EXT-X-BYTERANGE:283692@0
stream.ts
#EXTINF:2.002000,
#EXT-X-BYTERANGE:271660@283692
stream.ts
#EXTINF:0.500500,
#EXT-X-BYTERANGE:70312@555352
stream.ts
#EXT-X-ENDLIST
)",
        .endList = true,
        .targetDuration = 2,
        .uris = {{.uri = "stream.ts",
                  .absolute = "http://192.168.1.20:8080/hls/stream.ts",
                  .rangeOffset = 0,
                  .rangeLength = 283692,
                  .duration = 2.002,
                  .sequence = 0},
                 {.uri = "stream.ts",
                  .absolute = "http://192.168.1.20:8080/hls/stream.ts",
                  .rangeOffset = 283692,
                  .rangeLength = 271660,
                  .duration = 2.002,
                  .sequence = 1},
                 {.uri = "stream.ts",
                  .absolute = "http://192.168.1.20:8080/hls/stream.ts",
                  .rangeOffset = 555352,
                  .rangeLength = 70312,
                  .duration = 0.5005,
                  .sequence = 2}},
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:4
#EXT-X-TARGETDURATION:2
#EXT-X-MEDIA-SEQUENCE:0
#EXTINF:2.002000,
relay/0
#EXTINF:2.002000,
relay/1
#EXTINF:0.500500,
relay/2
#EXT-X-ENDLIST
)",
    });

    // The MAP comes first, as index 0, and each segment's map field points back to it. The rewrite
    // replaces the MAP's URI with relay/0, and the segments become relay/1 to relay/3.
    cases.push_back({
        .name = "ffmpeg hls muxer, fMP4",
        .base = "https://media.example.org/v/42/prog.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:7
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-MAP:URI="init.mp4"
#EXTINF:6.000000,
seg0.m4s
#EXTINF:6.000000,
seg1.m4s
#EXTINF:2.200000,
seg2.m4s
#EXT-X-ENDLIST
)",
        .endList = true,
        .targetDuration = 6,
        .uris = {{.kind = K::Map,
                  .uri = "init.mp4",
                  .absolute = "https://media.example.org/v/42/init.mp4"},
                 {.uri = "seg0.m4s",
                  .absolute = "https://media.example.org/v/42/seg0.m4s",
                  .duration = 6,
                  .sequence = 0,
                  .map = 0},
                 {.uri = "seg1.m4s",
                  .absolute = "https://media.example.org/v/42/seg1.m4s",
                  .duration = 6,
                  .sequence = 1,
                  .map = 0},
                 {.uri = "seg2.m4s",
                  .absolute = "https://media.example.org/v/42/seg2.m4s",
                  .duration = 2.2,
                  .sequence = 2,
                  .map = 0}},
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:7
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-MAP:URI="relay/0"
#EXTINF:6.000000,
relay/1
#EXTINF:6.000000,
relay/2
#EXTINF:2.200000,
relay/3
#EXT-X-ENDLIST
)",
    });

    // 1280x720 beats 640x360, so the best is 0. Keeping it removes the other variant's STREAM-INF
    // and URI lines but not the blank lines around them, which is why two empty lines remain
    // before the end.
    cases.push_back({
        .name = "ffmpeg hls muxer, master of two variants",
        .base = "https://media.example.org/v/42/master.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-STREAM-INF:BANDWIDTH=1760000,RESOLUTION=1280x720,CODECS="avc1.64001f,mp4a.40.2"
stream_0.m3u8

#EXT-X-STREAM-INF:BANDWIDTH=880000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2"
stream_1.m3u8

)",
        .master = true,
        .uris = {{.kind = K::Variant,
                  .uri = "stream_0.m3u8",
                  .absolute = "https://media.example.org/v/42/stream_0.m3u8",
                  .bandwidth = 1760000,
                  .width = 1280,
                  .height = 720},
                 {.kind = K::Variant,
                  .uri = "stream_1.m3u8",
                  .absolute = "https://media.example.org/v/42/stream_1.m3u8",
                  .bandwidth = 880000,
                  .width = 640,
                  .height = 360}},
        .best = 0,
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-STREAM-INF:BANDWIDTH=1760000,RESOLUTION=1280x720,CODECS="avc1.64001f,mp4a.40.2"
relay/0


)",
    });

    // Two 1080p variants that differ by their audio group: the one of higher bandwidth is kept,
    // with its own audio group (aud3) and the subtitles and captions all variants share.
    cases.push_back({
        .name = "Apple mediastreamsegmenter-style master with renditions and I-frame streams",
        .base = "https://devstreaming.example.com/videos/bipbop/master.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI="skd://key65",KEYFORMAT="com.apple.streamingkeydelivery",KEYFORMATVERSIONS="1"

#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud1",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,CHANNELS="2",URI="a1/prog_index.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud3",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,CHANNELS="6",URI="a3/prog_index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="sub1",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,FORCED=NO,URI="s1/en/prog_index.m3u8"
#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc1",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,INSTREAM-ID="CC1"

#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=2168183,BANDWIDTH=2177116,CODECS="avc1.640020,mp4a.40.2",RESOLUTION=960x540,FRAME-RATE=60.000,CLOSED-CAPTIONS="cc1",AUDIO="aud1",SUBTITLES="sub1"
v5/prog_index.m3u8
#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=7968416,BANDWIDTH=8001098,CODECS="avc1.640028,mp4a.40.2",RESOLUTION=1920x1080,FRAME-RATE=60.000,CLOSED-CAPTIONS="cc1",AUDIO="aud1",SUBTITLES="sub1"
v9/prog_index.m3u8
#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=8224589,BANDWIDTH=8256900,CODECS="avc1.640028,ec-3",RESOLUTION=1920x1080,FRAME-RATE=60.000,CLOSED-CAPTIONS="cc1",AUDIO="aud3",SUBTITLES="sub1"
v9/prog_index.m3u8
#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1041682,BANDWIDTH=1048926,CODECS="avc1.640015,mp4a.40.2",RESOLUTION=640x360,FRAME-RATE=60.000,CLOSED-CAPTIONS="cc1",AUDIO="aud1",SUBTITLES="sub1"
v2/prog_index.m3u8

#EXT-X-I-FRAME-STREAM-INF:AVERAGE-BANDWIDTH=186522,BANDWIDTH=252194,CODECS="avc1.640020",RESOLUTION=960x540,URI="v5/iframe_index.m3u8"
#EXT-X-I-FRAME-STREAM-INF:AVERAGE-BANDWIDTH=642727,BANDWIDTH=839339,CODECS="avc1.640028",RESOLUTION=1920x1080,URI="v9/iframe_index.m3u8"
)",
        .master = true,
        .uris =
            {
                {.kind = K::SessionKey, .uri = "skd://key65", .absolute = "skd://key65"},
                {.kind = K::Rendition,
                 .uri = "a1/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/a1/prog_index.m3u8",
                 .renditionType = "AUDIO",
                 .groupId = "aud1"},
                {.kind = K::Rendition,
                 .uri = "a3/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/a3/prog_index.m3u8",
                 .renditionType = "AUDIO",
                 .groupId = "aud3"},
                {.kind = K::Rendition,
                 .uri = "s1/en/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/s1/en/prog_index.m3u8",
                 .renditionType = "SUBTITLES",
                 .groupId = "sub1"},
                {.kind = K::Variant,
                 .uri = "v5/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v5/prog_index.m3u8",
                 .bandwidth = 2177116,
                 .width = 960,
                 .height = 540,
                 .audioGroup = "aud1",
                 .subtitlesGroup = "sub1"},
                {.kind = K::Variant,
                 .uri = "v9/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v9/prog_index.m3u8",
                 .bandwidth = 8001098,
                 .width = 1920,
                 .height = 1080,
                 .audioGroup = "aud1",
                 .subtitlesGroup = "sub1"},
                {.kind = K::Variant,
                 .uri = "v9/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v9/prog_index.m3u8",
                 .bandwidth = 8256900,
                 .width = 1920,
                 .height = 1080,
                 .audioGroup = "aud3",
                 .subtitlesGroup = "sub1"},
                {.kind = K::Variant,
                 .uri = "v2/prog_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v2/prog_index.m3u8",
                 .bandwidth = 1048926,
                 .width = 640,
                 .height = 360,
                 .audioGroup = "aud1",
                 .subtitlesGroup = "sub1"},
                {.kind = K::IFrame,
                 .uri = "v5/iframe_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v5/iframe_index.m3u8",
                 .bandwidth = 252194,
                 .width = 960,
                 .height = 540},
                {.kind = K::IFrame,
                 .uri = "v9/iframe_index.m3u8",
                 .absolute = "https://devstreaming.example.com/videos/bipbop/v9/iframe_index.m3u8",
                 .bandwidth = 839339,
                 .width = 1920,
                 .height = 1080},
            },
        .best = 6,
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI="relay/0",KEYFORMAT="com.apple.streamingkeydelivery",KEYFORMATVERSIONS="1"

#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud3",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,CHANNELS="6",URI="relay/2"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="sub1",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,FORCED=NO,URI="relay/3"
#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc1",LANGUAGE="en",NAME="English",AUTOSELECT=YES,DEFAULT=YES,INSTREAM-ID="CC1"

#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=8224589,BANDWIDTH=8256900,CODECS="avc1.640028,ec-3",RESOLUTION=1920x1080,FRAME-RATE=60.000,CLOSED-CAPTIONS="cc1",AUDIO="aud3",SUBTITLES="sub1"
relay/6

)",
    });

    // Written on Windows (CR LF), saved next to its media and opened as a local file;
    // BYTERANGE before URI in EXT-X-MAP, and offsets left out after the first segment.
    cases.push_back({
        .name = "Bento4 mp4hls-style single fMP4 file, CR LF, saved locally",
        .base = "file:///home/user/Videos/bento/stream.m3u8",
        .text = Crlf(R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-MAP:BYTERANGE="1104@0",URI="media.mp4"
#EXTINF:6.006000,
#EXT-X-BYTERANGE:1526380@1104
media.mp4
#EXTINF:6.006000,
#EXT-X-BYTERANGE:1421832
media.mp4
#EXTINF:3.003000,
#EXT-X-BYTERANGE:701412
media.mp4
#EXT-X-ENDLIST
)"),
        .endList = true,
        .targetDuration = 6,
        .uris = {{.kind = K::Map,
                  .uri = "media.mp4",
                  .absolute = "file:///home/user/Videos/bento/media.mp4",
                  .rangeOffset = 0,
                  .rangeLength = 1104},
                 {.uri = "media.mp4",
                  .absolute = "file:///home/user/Videos/bento/media.mp4",
                  .rangeOffset = 1104,
                  .rangeLength = 1526380,
                  .duration = 6.006,
                  .sequence = 0,
                  .map = 0},
                 {.uri = "media.mp4",
                  .absolute = "file:///home/user/Videos/bento/media.mp4",
                  .rangeOffset = 1527484,
                  .rangeLength = 1421832,
                  .duration = 6.006,
                  .sequence = 1,
                  .map = 0},
                 {.uri = "media.mp4",
                  .absolute = "file:///home/user/Videos/bento/media.mp4",
                  .rangeOffset = 2949316,
                  .rangeLength = 701412,
                  .duration = 3.003,
                  .sequence = 2,
                  .map = 0}},
        .rewritten = Crlf(R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:0
#EXT-X-MAP:URI="relay/0"
#EXTINF:6.006000,
relay/1
#EXTINF:6.006000,
relay/2
#EXTINF:3.003000,
relay/3
#EXT-X-ENDLIST
)"),
    });

    // The segment index (sidx) sits between the init section and the first segment; keys for
    // two systems at once, one a data: URI.
    cases.push_back({
        .name = "Shaka packager-style fMP4 with byte ranges and keys of two formats",
        .base = "https://cdn.example.com/shaka/video_1080p.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:6
## Generated with https://github.com/shaka-project/shaka-packager version v2.6.1
#EXT-X-TARGETDURATION:5
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-MAP:URI="video_1080p.mp4",BYTERANGE="886@0"
#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI="data:text/plain;base64,AAAAPnBzc2g=",KEYFORMAT="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed",KEYFORMATVERSIONS="1"
#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI="https://license.example.com/fairplay",KEYFORMAT="com.apple.streamingkeydelivery",KEYFORMATVERSIONS="1"
#EXTINF:5.005,
#EXT-X-BYTERANGE:1693870@954
video_1080p.mp4
#EXTINF:5.005,
#EXT-X-BYTERANGE:1532108
video_1080p.mp4
#EXT-X-ENDLIST
)",
        .endList = true,
        .targetDuration = 5,
        .uris = {{.kind = K::Map,
                  .uri = "video_1080p.mp4",
                  .absolute = "https://cdn.example.com/shaka/video_1080p.mp4",
                  .rangeOffset = 0,
                  .rangeLength = 886},
                 {.kind = K::Key,
                  .uri = "data:text/plain;base64,AAAAPnBzc2g=",
                  .absolute = "data:text/plain;base64,AAAAPnBzc2g="},
                 {.kind = K::Key,
                  .uri = "https://license.example.com/fairplay",
                  .absolute = "https://license.example.com/fairplay"},
                 {.uri = "video_1080p.mp4",
                  .absolute = "https://cdn.example.com/shaka/video_1080p.mp4",
                  .rangeOffset = 954,
                  .rangeLength = 1693870,
                  .duration = 5.005,
                  .sequence = 0,
                  .encrypted = true,
                  .map = 0},
                 {.uri = "video_1080p.mp4",
                  .absolute = "https://cdn.example.com/shaka/video_1080p.mp4",
                  .rangeOffset = 1694824,
                  .rangeLength = 1532108,
                  .duration = 5.005,
                  .sequence = 1,
                  .encrypted = true,
                  .map = 0}},
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:6
## Generated with https://github.com/shaka-project/shaka-packager version v2.6.1
#EXT-X-TARGETDURATION:5
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-MAP:URI="relay/0"
#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI="relay/1",KEYFORMAT="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed",KEYFORMATVERSIONS="1"
#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI="relay/2",KEYFORMAT="com.apple.streamingkeydelivery",KEYFORMATVERSIONS="1"
#EXTINF:5.005,
relay/3
#EXTINF:5.005,
relay/4
#EXT-X-ENDLIST
)",
    });

    // A signed CloudFront address (its query is not carried to relative references, as RFC
    // 3986 has it), renditions after the variants, and a NAME that is not ASCII.
    cases.push_back({
        .name = "AWS MediaConvert-style master",
        .base =
            "https://d111111abcdef8.cloudfront.net/out/movie.m3u8?Policy=eyJTdGF0ZW1lbnQiOlt7fV19"
            "&Signature=Qx~a8&Key-Pair-Id=K2JCJMDEHXQW5F",
        .text = R"(#EXTM3U
#EXT-X-VERSION:4
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-STREAM-INF:BANDWIDTH=5641700,AVERAGE-BANDWIDTH=5420000,CODECS="avc1.640028,mp4a.40.2",RESOLUTION=1920x1080,FRAME-RATE=29.970,AUDIO="program_audio"
movie_1080p.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=3452800,AVERAGE-BANDWIDTH=3312000,CODECS="avc1.64001f,mp4a.40.2",RESOLUTION=1280x720,FRAME-RATE=29.970,AUDIO="program_audio"
movie_720p.m3u8
#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=352000,AVERAGE-BANDWIDTH=161000,CODECS="avc1.640028",RESOLUTION=1920x1080,URI="movie_1080p_iframe.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="program_audio",LANGUAGE="eng",NAME="English",AUTOSELECT=YES,DEFAULT=YES,URI="movie_audio_eng.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="program_audio",LANGUAGE="spa",NAME="Español",AUTOSELECT=YES,DEFAULT=NO,URI="movie_audio_spa.m3u8"
)",
        .master = true,
        .uris = {{.kind = K::Variant,
                  .uri = "movie_1080p.m3u8",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_1080p.m3u8",
                  .bandwidth = 5641700,
                  .width = 1920,
                  .height = 1080,
                  .audioGroup = "program_audio"},
                 {.kind = K::Variant,
                  .uri = "movie_720p.m3u8",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_720p.m3u8",
                  .bandwidth = 3452800,
                  .width = 1280,
                  .height = 720,
                  .audioGroup = "program_audio"},
                 {.kind = K::IFrame,
                  .uri = "movie_1080p_iframe.m3u8",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_1080p_iframe.m3u8",
                  .bandwidth = 352000,
                  .width = 1920,
                  .height = 1080},
                 {.kind = K::Rendition,
                  .uri = "movie_audio_eng.m3u8",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_audio_eng.m3u8",
                  .renditionType = "AUDIO",
                  .groupId = "program_audio"},
                 {.kind = K::Rendition,
                  .uri = "movie_audio_spa.m3u8",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_audio_spa.m3u8",
                  .renditionType = "AUDIO",
                  .groupId = "program_audio"}},
        .best = 0,
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:4
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-STREAM-INF:BANDWIDTH=5641700,AVERAGE-BANDWIDTH=5420000,CODECS="avc1.640028,mp4a.40.2",RESOLUTION=1920x1080,FRAME-RATE=29.970,AUDIO="program_audio"
relay/0
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="program_audio",LANGUAGE="eng",NAME="English",AUTOSELECT=YES,DEFAULT=YES,URI="relay/3"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="program_audio",LANGUAGE="spa",NAME="Español",AUTOSELECT=YES,DEFAULT=NO,URI="relay/4"
)",
    });

    // Numbering starts at MEDIA-SEQUENCE 1, every segment after the KEY is marked encrypted, the
    // absolute key address is its own resolution, and the IV attribute passes unchanged.
    cases.push_back({
        .name = "AWS MediaConvert-style media playlist with AES-128",
        .base = "https://d111111abcdef8.cloudfront.net/out/movie_1080p.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:1
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-KEY:METHOD=AES-128,URI="https://keys.example.com/v1/key?id=1f2e",IV=0x00000000000000000000000000000001
#EXTINF:6,
movie_1080p_00001.ts
#EXTINF:6,
movie_1080p_00002.ts
#EXTINF:3.003,
movie_1080p_00003.ts
#EXT-X-ENDLIST
)",
        .endList = true,
        .targetDuration = 6,
        .mediaSequence = 1,
        .uris = {{.kind = K::Key,
                  .uri = "https://keys.example.com/v1/key?id=1f2e",
                  .absolute = "https://keys.example.com/v1/key?id=1f2e"},
                 {.uri = "movie_1080p_00001.ts",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_1080p_00001.ts",
                  .duration = 6,
                  .sequence = 1,
                  .encrypted = true},
                 {.uri = "movie_1080p_00002.ts",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_1080p_00002.ts",
                  .duration = 6,
                  .sequence = 2,
                  .encrypted = true},
                 {.uri = "movie_1080p_00003.ts",
                  .absolute = "https://d111111abcdef8.cloudfront.net/out/movie_1080p_00003.ts",
                  .duration = 3.003,
                  .sequence = 3,
                  .encrypted = true}},
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:6
#EXT-X-MEDIA-SEQUENCE:1
#EXT-X-PLAYLIST-TYPE:VOD
#EXT-X-KEY:METHOD=AES-128,URI="relay/0",IV=0x00000000000000000000000000000001
#EXTINF:6,
relay/1
#EXTINF:6,
relay/2
#EXTINF:3.003,
relay/3
#EXT-X-ENDLIST
)",
    });

    // A live window as a stop closes it: an absolute segment on another edge, a key that
    // starts mid-window at a relative address and ends with METHOD=NONE.
    cases.push_back({
        .name = "live window closed by a stop",
        .base = "https://edge1.example.net/live/ch1/chunklist_w1234.m3u8",
        .text = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:10
#EXT-X-MEDIA-SEQUENCE:2680
#EXT-X-DISCONTINUITY-SEQUENCE:3
#EXT-X-PROGRAM-DATE-TIME:2024-05-04T18:20:00.000Z
#EXTINF:10.000,
https://edge2.example.net/live/ch1/media_2680.ts?wowzasessionid=77
#EXTINF:10.000,
media_2681.ts
#EXT-X-KEY:METHOD=AES-128,URI="../keys/2682.key",IV=0x00000000000000000000000000000A7A
#EXTINF:10.000,
media_2682.ts
#EXT-X-DISCONTINUITY
#EXT-X-KEY:METHOD=NONE
#EXTINF:9.960,
media_2683.ts
)",
        .targetDuration = 10,
        .mediaSequence = 2680,
        .uris = {{.uri = "https://edge2.example.net/live/ch1/media_2680.ts?wowzasessionid=77",
                  .absolute = "https://edge2.example.net/live/ch1/media_2680.ts?wowzasessionid=77",
                  .duration = 10,
                  .sequence = 2680},
                 {.uri = "media_2681.ts",
                  .absolute = "https://edge1.example.net/live/ch1/media_2681.ts",
                  .duration = 10,
                  .sequence = 2681},
                 {.kind = K::Key,
                  .uri = "../keys/2682.key",
                  .absolute = "https://edge1.example.net/live/keys/2682.key"},
                 {.uri = "media_2682.ts",
                  .absolute = "https://edge1.example.net/live/ch1/media_2682.ts",
                  .duration = 10,
                  .sequence = 2682,
                  .encrypted = true},
                 {.uri = "media_2683.ts",
                  .absolute = "https://edge1.example.net/live/ch1/media_2683.ts",
                  .duration = 9.96,
                  .sequence = 2683}},
        .addEndList = true,
        .rewritten = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:10
#EXT-X-MEDIA-SEQUENCE:2680
#EXT-X-DISCONTINUITY-SEQUENCE:3
#EXT-X-PROGRAM-DATE-TIME:2024-05-04T18:20:00.000Z
#EXTINF:10.000,
relay/0
#EXTINF:10.000,
relay/1
#EXT-X-KEY:METHOD=AES-128,URI="relay/2",IV=0x00000000000000000000000000000A7A
#EXTINF:10.000,
relay/3
#EXT-X-DISCONTINUITY
#EXT-X-KEY:METHOD=NONE
#EXTINF:9.960,
relay/4
#EXT-X-ENDLIST
)",
    });
    return cases;
}

} // namespace

// Covers packager samples of both kinds. Notable traced values: in the Bento4 sample, offsets left
// out continue from the previous range (1104 + 1526380 = 1527484, then + 1421832 = 2949316). In
// the Shaka sample, the first segment starts at 954 rather than at 886, the end of the init
// section, because a segment index lies between them. In the live sample, METHOD=NONE ends
// encryption, so the last segment is not encrypted.
TEST(Playlist, PackagersOutputIsReadAndRewritten) {
    for (const TPackagerCase& c : PackagerCases()) {
        SCOPED_TRACE(c.name);
        const TPlaylist parsed = ParsePlaylist(c.text, c.base);
        EXPECT_TRUE(parsed.valid);
        EXPECT_EQ(parsed.master, c.master);
        EXPECT_EQ(parsed.endList, c.endList);
        // Exact double comparison holds because each expected duration is written in the text as a
        // small integer.
        EXPECT_EQ(parsed.targetDuration, c.targetDuration);
        EXPECT_EQ(parsed.mediaSequence, c.mediaSequence);
        EXPECT_EQ(Describe(parsed.uris), Describe(c.uris));
        EXPECT_EQ(parsed.segments, SegmentIndexes(c.uris));
        // For media playlists best is -1; it is still passed as keepVariant below, where it keeps
        // everything.
        EXPECT_EQ(BestVariant(parsed), c.best);

        TRewriteOptions options;
        options.keepVariant = c.best;
        options.addEndList = c.addEndList;
        std::vector<int> asked;
        // The callback records each index it is asked for, so the test can check below that the
        // relay is asked only for what the rewrite keeps.
        const std::string rewritten = RewritePlaylist(
            c.text, parsed,
            [&](int i) {
                asked.push_back(i);
                return Relay(i);
            },
            options);
        EXPECT_EQ(rewritten, c.rewritten);
        // The relay is asked for an id only for what stays, in order: nothing of the other
        // variants is fetched.
        std::vector<int> inText;
        // Collects the indexes whose replacement appears in the expected text followed by a quote,
        // LF or CR; the suffix stops "relay/1" from matching inside "relay/10".
        for (std::size_t i = 0; i < parsed.uris.size(); ++i)
            if (c.rewritten.find(Relay(int(i)) + "\"") != std::string::npos ||
                c.rewritten.find(Relay(int(i)) + "\n") != std::string::npos ||
                c.rewritten.find(Relay(int(i)) + "\r") != std::string::npos)
                inText.push_back(int(i));
        // asked must hold exactly those indexes, once each and ascending. In the Apple-style
        // sample that is {0, 2, 3, 6}: the session key, the aud3 and sub1 renditions, and variant
        // 6, which beats variant 5 at the same 1920x1080 through its higher bandwidth, 8256900
        // against 8001098.
        EXPECT_EQ(asked, inText);
    }
}

// Each text is rewritten twice: once with its own URIs, to show line ends, blanks, the byte order
// mark and NUL survive, and once with R<i> and an added end list.
TEST(Playlist, LineEndsAndByteOrderMark) {
    const struct {
        const char* name;
        std::string text;
        // The added EXT-X-ENDLIST takes the line end used last in the text: LF in the mixed case,
        // where the final line first receives that line end too.
        std::string closed; // with addEndList
    } cases[] = {
        {"LF", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n",
         "#EXTM3U\n#EXTINF:2,\nR0\n#EXTINF:2,\nR1\n#EXT-X-ENDLIST\n"},
        {"CR LF", "#EXTM3U\r\n#EXTINF:2,\r\na.ts\r\n#EXTINF:2,\r\nb.ts\r\n",
         "#EXTM3U\r\n#EXTINF:2,\r\nR0\r\n#EXTINF:2,\r\nR1\r\n#EXT-X-ENDLIST\r\n"},
        {"lone CR", "#EXTM3U\r#EXTINF:2,\ra.ts\r#EXTINF:2,\rb.ts\r",
         "#EXTM3U\r#EXTINF:2,\rR0\r#EXTINF:2,\rR1\r#EXT-X-ENDLIST\r"},
        {"mixed, no final line end", "#EXTM3U\n#EXTINF:2,\r\na.ts\r#EXTINF:2,\nb.ts",
         "#EXTM3U\n#EXTINF:2,\r\nR0\r#EXTINF:2,\nR1\n#EXT-X-ENDLIST\n"},
        {"blank lines and blanks around URIs",
         "#EXTM3U\n\n#EXTINF:2,\n  a.ts\t\n\r\n#EXTINF:2,\nb.ts\n\n",
         "#EXTM3U\n\n#EXTINF:2,\n  R0\t\n\r\n#EXTINF:2,\nR1\n\n#EXT-X-ENDLIST\n"},
        {"byte order mark", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n",
         "\xEF\xBB\xBF#EXTM3U\n#EXTINF:2,\nR0\n#EXTINF:2,\nR1\n#EXT-X-ENDLIST\n"},
        // ffmpeg ends a line at a NUL, so what follows one is a URI line of its own.
        {"NUL", "#EXTM3U\n#EXTINF:2,\0a.ts\n#EXTINF:2,\nb.ts\n"s,
         "#EXTM3U\n#EXTINF:2,\0R0\n#EXTINF:2,\nR1\n#EXT-X-ENDLIST\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every line-end style must give the same two URIs; the blanks case shows a URI is trimmed
        // for reading while the rewrite keeps the blanks around it.
        const TPlaylist parsed = ParsePlaylist(c.text, "http://h/p/list.m3u8");
        EXPECT_TRUE(parsed.valid);
        ASSERT_EQ(parsed.uris.size(), 2u);
        EXPECT_EQ(parsed.uris[0].uri, "a.ts");
        EXPECT_EQ(parsed.uris[0].absolute, "http://h/p/a.ts");
        EXPECT_EQ(parsed.uris[0].duration, 2.0);
        EXPECT_EQ(parsed.uris[1].uri, "b.ts");
        // Rewriting with each URI unchanged must reproduce the input exactly, byte order mark and
        // NUL included.
        EXPECT_EQ(RewritePlaylist(c.text, parsed, [&](int i) { return Identity(parsed, i); }),
                  c.text);
        EXPECT_EQ(RewritePlaylist(c.text, parsed,
                                  [](int i) { return std::string("R").append(std::to_string(i)); },
                                  {.addEndList = true}),
                  c.closed);
    }
}

// In each text, #EXTM3U is not the very start of the first line after an optional full byte order
// mark: a leading newline, a cut-off tag, "#EXTM3U8", the tag on a later line, a two-byte partial
// mark, or HTML.
TEST(Playlist, WhatIsNoPlaylistIsLeftAlone) {
    const std::string cases[] = {
        "",
        "#EXTM3",
        "\n#EXTM3U\nseg.ts\n",
        "#EXTM3U8\nseg.ts\n",
        "#EXTINF:2,\nseg.ts\n#EXTM3U\n",
        "\xEF\xBB#EXTM3U\nseg.ts\n",
        "<html><body>403 Forbidden</body></html>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const TPlaylist parsed = ParsePlaylist(text, "http://h/list.m3u8");
        EXPECT_FALSE(parsed.valid);
        EXPECT_TRUE(parsed.uris.empty());
        // An invalid body is returned untouched even with addEndList, and the replacement is never
        // used.
        EXPECT_EQ(RewritePlaylist(text, parsed, [](int) { return std::string("X"); },
                                  {.addEndList = true}),
                  text);
    }
    // The tag alone is enough, and so is the tag followed by blanks and CR LF.
    EXPECT_TRUE(ParsePlaylist("#EXTM3U", "http://h/").valid);
    EXPECT_TRUE(ParsePlaylist("#EXTM3U \r\n", "http://h/").valid);
}

// Tags one at a time, as the attribute-list reader and the rewrite see them.
TEST(Playlist, TagsAndAttributeLists) {
    using K = TUriKind;
    const char* const base = "http://h/p/list.m3u8";
    // Rules these cases pin down: an EXT-X-MAP loses its BYTERANGE attribute, the comma and the
    // blanks before it; only the last of two URI attributes is read and replaced; numbers that
    // overflow, are negative or are malformed leave the field at its default; and a tag name must
    // match exactly, so EXT-X-MAPX and EXT-X-KEYS carry no URI.
    const struct {
        const char* name;
        std::string lines; // after #EXTM3U
        std::vector<TPlaylistUri> uris;
        std::string rewritten; // lines after #EXTM3U with R<i>
    } cases[] = {
        {"a comma inside quotes",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"key?a=1,b=2\",IV=0x1\n",
         {{.kind = K::Key, .uri = "key?a=1,b=2", .absolute = "http://h/p/key?a=1,b=2"}},
         "#EXT-X-KEY:METHOD=AES-128,URI=\"R0\",IV=0x1\n"},
        {"attributes in any order",
         "#EXT-X-KEY:IV=0x1,URI=\"k\",METHOD=AES-128\n",
         {{.kind = K::Key, .uri = "k", .absolute = "http://h/p/k"}},
         "#EXT-X-KEY:IV=0x1,URI=\"R0\",METHOD=AES-128\n"},
        {"METHOD=NONE takes no URI",
         "#EXT-X-KEY:METHOD=NONE,URI=\"k\"\n#EXT-X-KEY:METHOD=NONE\n",
         {},
         "#EXT-X-KEY:METHOD=NONE,URI=\"k\"\n#EXT-X-KEY:METHOD=NONE\n"},
        {"a session key",
         "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"/keys/s.key\"\n",
         {{.kind = K::SessionKey, .uri = "/keys/s.key", .absolute = "http://h/keys/s.key"}},
         "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"R0\"\n"},
        {"a rendition without URI, and one with an empty URI",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Main, stereo\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"\"\n",
         {},
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Main, stereo\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"\"\n"},
        {"an unquoted URI is read, and replaced without quotes",
         "#EXT-X-MAP:URI=init.mp4,BYTERANGE=720@0\n",
         {{.kind = K::Map,
           .uri = "init.mp4",
           .absolute = "http://h/p/init.mp4",
           .rangeOffset = 0,
           .rangeLength = 720}},
         "#EXT-X-MAP:URI=R0\n"},
        {"an unterminated quote runs to the end",
         "#EXT-X-MAP:URI=\"init.mp4\n",
         {{.kind = K::Map, .uri = "init.mp4", .absolute = "http://h/p/init.mp4"}},
         "#EXT-X-MAP:URI=\"R0\n"},
        {"a repeated attribute: the last one counts, as in ffmpeg",
         "#EXT-X-MAP:URI=\"a.mp4\",URI=\"b.mp4\"\n",
         {{.kind = K::Map, .uri = "b.mp4", .absolute = "http://h/p/b.mp4"}},
         "#EXT-X-MAP:URI=\"a.mp4\",URI=\"R0\"\n"},
        {"blanks around names and values, junk after a closing quote",
         "#EXT-X-MAP: BYTERANGE = \"10@5\"x , URI = \"i.mp4\" \n",
         {{.kind = K::Map,
           .uri = "i.mp4",
           .absolute = "http://h/p/i.mp4",
           .rangeOffset = 5,
           .rangeLength = 10}},
         "#EXT-X-MAP:  URI = \"R0\" \n"},
        {"BYTERANGE between other attributes",
         "#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"10@5\",X-Y=1\n",
         {{.kind = K::Map,
           .uri = "i.mp4",
           .absolute = "http://h/p/i.mp4",
           .rangeOffset = 5,
           .rangeLength = 10}},
         "#EXT-X-MAP:URI=\"R0\",X-Y=1\n"},
        {"words without values and a tag without attributes",
         "#EXT-X-I-FRAME-STREAM-INF:junk,BANDWIDTH=5,,URI=\"i.m3u8\"\n#EXT-X-MAP\n",
         {{.kind = K::IFrame, .uri = "i.m3u8", .absolute = "http://h/p/i.m3u8", .bandwidth = 5}},
         "#EXT-X-I-FRAME-STREAM-INF:junk,BANDWIDTH=5,,URI=\"R0\"\n#EXT-X-MAP\n"},
        {"numbers out of range or malformed are left out",
         "#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999,RESOLUTION=99999999999x2\nv1.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=1920*1080\nv2.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1e6,RESOLUTION=x\nv3.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=7,RESOLUTION=1920x-1080\nv4.m3u8\n",
         {{.kind = K::Variant, .uri = "v1.m3u8", .absolute = "http://h/p/v1.m3u8"},
          {.kind = K::Variant, .uri = "v2.m3u8", .absolute = "http://h/p/v2.m3u8"},
          {.kind = K::Variant, .uri = "v3.m3u8", .absolute = "http://h/p/v3.m3u8"},
          {.kind = K::Variant, .uri = "v4.m3u8", .absolute = "http://h/p/v4.m3u8", .bandwidth = 7}},
         "#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999,RESOLUTION=99999999999x2\nR0\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=1920*1080\nR1\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1e6,RESOLUTION=x\nR2\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=7,RESOLUTION=1920x-1080\nR3\n"},
        {"a variant's tags may be apart from its URI; the last EXT-X-STREAM-INF counts",
         "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2,VIDEO=\"v\"\n"
         "# a comment\nvariant.m3u8\nsegment.ts\n",
         {{.kind = K::Variant,
           .uri = "variant.m3u8",
           .absolute = "http://h/p/variant.m3u8",
           .bandwidth = 2,
           .videoGroup = "v"},
          {.uri = "segment.ts", .absolute = "http://h/p/segment.ts", .sequence = 0}},
         "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2,VIDEO=\"v\"\n"
         "# a comment\nR0\nR1\n"},
        {"durations: decimals, integers, a title, and what is no duration",
         "#EXTINF:9.97663,Title, with comma\na.ts\n#EXTINF:10\nb.ts\n#EXTINF:inf,\nc.ts\n"
         "#EXTINF:nan,\nd.ts\n#EXTINF:-1,\ne.ts\n#EXTINF:1e999,\nf.ts\n#EXTINF:0x10,\ng.ts\n",
         {{.uri = "a.ts", .absolute = "http://h/p/a.ts", .duration = 9.97663, .sequence = 0},
          {.uri = "b.ts", .absolute = "http://h/p/b.ts", .duration = 10, .sequence = 1},
          {.uri = "c.ts", .absolute = "http://h/p/c.ts", .sequence = 2},
          {.uri = "d.ts", .absolute = "http://h/p/d.ts", .sequence = 3},
          {.uri = "e.ts", .absolute = "http://h/p/e.ts", .sequence = 4},
          {.uri = "f.ts", .absolute = "http://h/p/f.ts", .sequence = 5},
          {.uri = "g.ts", .absolute = "http://h/p/g.ts", .sequence = 6}},
         "#EXTINF:9.97663,Title, with comma\nR0\n#EXTINF:10\nR1\n#EXTINF:inf,\nR2\n"
         "#EXTINF:nan,\nR3\n#EXTINF:-1,\nR4\n#EXTINF:1e999,\nR5\n#EXTINF:0x10,\nR6\n"},
        {"a media sequence after the first segment renumbers nothing",
         "#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1,\na.ts\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\nb.ts\n",
         {{.uri = "a.ts", .absolute = "http://h/p/a.ts", .duration = 1, .sequence = 5},
          {.uri = "b.ts", .absolute = "http://h/p/b.ts", .duration = 1, .sequence = 6}},
         "#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1,\nR0\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\nR1\n"},
        {"unknown tags, comments and lookalike tags pass untouched",
         "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2024-01-01T00:00:00Z\",X-ASSET-URI=\"http://x/"
         "\"\n"
         "#EXT-X-MAPX:URI=\"no.mp4\"\n#EXT-X-KEYS:METHOD=AES-128,URI=\"no.key\"\n"
         "#EXTINF2:3,\n#comment URI=\"no\"\n",
         {},
         "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2024-01-01T00:00:00Z\",X-ASSET-URI=\"http://x/"
         "\"\n"
         "#EXT-X-MAPX:URI=\"no.mp4\"\n#EXT-X-KEYS:METHOD=AES-128,URI=\"no.key\"\n"
         "#EXTINF2:3,\n#comment URI=\"no\"\n"},
    };
    // Each case's lines follow a single #EXTM3U line, so its URIs are numbered from 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "#EXTM3U\n" + c.lines;
        const TPlaylist parsed = ParsePlaylist(text, base);
        EXPECT_EQ(Describe(parsed.uris), Describe(c.uris));
        // The replacement takes the place of the URI value only, keeping whatever quoting the text
        // used, whether a closing quote or none at all.
        EXPECT_EQ(RewritePlaylist(text, parsed,
                                  [](int i) { return std::string("R").append(std::to_string(i)); }),
                  "#EXTM3U\n" + c.rewritten);
    }
}

// Offsets left out continue from where the last range of the same absolute resource ended: a.ts at
// 0 for 100, then at 100 for 200, so "./a.ts" starts at 300 even though b.ts and an a.ts without a
// range came in between.
TEST(Playlist, ByteRangeOffsets) {
    const std::string text = R"(#EXTM3U
#EXTINF:1,
#EXT-X-BYTERANGE:100
a.ts
#EXTINF:1,
#EXT-X-BYTERANGE:50@1000
b.ts
#EXTINF:1,
#EXT-X-BYTERANGE:200
a.ts
#EXTINF:1,
#EXT-X-BYTERANGE:30
b.ts
#EXTINF:1,
a.ts
#EXT-X-BYTERANGE:10
#EXTINF:1,
./a.ts
#EXT-X-MAP:URI="c.mp4",BYTERANGE="500"
#EXTINF:1,
#EXT-X-BYTERANGE:40
c.mp4
#EXTINF:1,
#EXT-X-BYTERANGE:9223372036854775807@1
c.mp4
#EXTINF:1,
#EXT-X-BYTERANGE:5
c.mp4
#EXT-X-MAP:URI="c.mp4",BYTERANGE="8"
#EXTINF:1,
#EXT-X-BYTERANGE:0@4
c.mp4
#EXTINF:1,
#EXT-X-BYTERANGE:99999999999999999999
c.mp4
#EXTINF:1,
#EXT-X-BYTERANGE:5@-1
c.mp4
#EXTINF:1,
#EXT-X-BYTERANGE:abc
c.mp4
)";
    const TPlaylist parsed = ParsePlaylist(text, "http://h/list.m3u8");
    // Offset 0 with length -1 means no range. For c.mp4, the init section covers 0 to 500, the
    // next segment starts at 500, and a range whose end would pass the largest offset is left out
    // and clears what was known of c.mp4.
    const struct {
        const char* uri;
        std::int64_t offset, length;
    } expected[] = {
        {"a.ts", 0, 100}, // the first of its resource starts at 0
        {"b.ts", 1000, 50},
        {"a.ts", 100, 200}, // after a's last sub-range, whatever came between
        {"b.ts", 1050, 30},
        {"a.ts", 0, -1},     // a whole resource: the range applies to one segment only
        {"./a.ts", 300, 10}, // the same resource by another name
        {"c.mp4", 0, 500},   // an init section without offset starts its resource
        {"c.mp4", 500, 40},  // and the first segment follows it
        {"c.mp4", 0, -1},    // would run past the largest offset: left out
        {"c.mp4", 0, 5},     // after which nothing is known of c.mp4
        {"c.mp4", 0, 8},     // an init section starts at 0, whatever came before
        {"c.mp4", 0, -1},    // empty
        {"c.mp4", 0, -1},    // too large
        {"c.mp4", 0, -1},    // negative offset
        {"c.mp4", 0, -1},    // not a number
    };
    ASSERT_EQ(parsed.uris.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parsed.uris[i].uri, expected[i].uri);
        EXPECT_EQ(parsed.uris[i].rangeOffset, expected[i].offset);
        EXPECT_EQ(parsed.uris[i].rangeLength, expected[i].length);
    }
    // With every URI unchanged, the only changes are that each BYTERANGE line and attribute is
    // gone and the MAP keeps just its URI.
    const std::string rewritten =
        RewritePlaylist(text, parsed, [&](int i) { return Identity(parsed, i); });
    EXPECT_EQ(rewritten.find("BYTERANGE"), std::string::npos);
    EXPECT_NE(rewritten.find("#EXT-X-MAP:URI=\"c.mp4\"\n"), std::string::npos);
}

TEST(Playlist, HostileInputStaysBounded) {
    // A long VOD: every segment read, numbered and rewritten.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n";
    // 100000 segments numbered from 7, so the last one is s99999.ts with sequence 7 + 100000 − 1 =
    // 100006; the identity rewrite must still return the text unchanged.
    const int count = 100000;
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n";
    const TPlaylist parsed = ParsePlaylist(text, "http://h/p/list.m3u8");
    ASSERT_EQ(parsed.segments.size(), std::size_t(count));
    EXPECT_EQ(parsed.uris.back().absolute, "http://h/p/s99999.ts");
    EXPECT_EQ(parsed.uris.back().sequence, 7 + count - 1);
    EXPECT_EQ(RewritePlaylist(text, parsed, [&](int i) { return Identity(parsed, i); }), text);

    // Numbers past every range, and a media sequence at the very top.
    const TPlaylist huge = ParsePlaylist(
        "#EXTM3U\n#EXT-X-TARGETDURATION:1e400\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n"
        "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n",
        "http://h/");
    // 1e400 overflows a double, so the target duration stays 0.
    EXPECT_EQ(huge.targetDuration, 0.0);
    EXPECT_EQ(huge.mediaSequence, 9223372036854775807);
    ASSERT_EQ(huge.uris.size(), 2u);
    EXPECT_EQ(huge.uris[0].sequence, 9223372036854775807);
    // The first segment takes the largest int64 value; the one after it would overflow and is
    // reported as -1 instead of wrapping.
    EXPECT_EQ(huge.uris[1].sequence, -1);
    // A media sequence that does not fit in int64 stays 0, and an empty base is accepted.
    EXPECT_EQ(
        ParsePlaylist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999\n", "").mediaSequence,
        0);

    // An endless attribute list, and a quote that never closes, on a megabyte line each.
    std::string endless = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128";
    // The line grows past 1 MiB of attribute pairs whose quoted values contain commas, which must
    // not end an attribute.
    while (endless.size() < (1u << 20))
        endless += ",X-A=\"1,2\",B=3";
    // The MAP's quote never closes, so all 1 MiB of commas up to the line end become its URI.
    endless += ",URI=\"k\"\n#EXT-X-MAP:URI=\"" + std::string(1u << 20, ',') + "\n";
    const TPlaylist longLines = ParsePlaylist(endless, "http://h/");
    ASSERT_EQ(longLines.uris.size(), 2u);
    EXPECT_EQ(longLines.uris[0].uri, "k");
    EXPECT_EQ(longLines.uris[1].uri.size(), std::size_t(1u << 20));
    EXPECT_EQ(RewritePlaylist(endless, longLines, [&](int i) { return Identity(longLines, i); }),
              endless);
}

// BestVariant returns an index into uris, not a count of variants, with -1 when no Variant exists.
// Area decides first (1080×1920 beats 1920×200), then bandwidth, then the earliest; a missing
// resolution or bandwidth ranks below any given value.
TEST(BestVariant, ResolutionThenBandwidthThenFirst) {
    const struct {
        const char* name;
        std::string master;
        int best;
    } cases[] = {
        {"no variant", "#EXTM3U\n#EXTINF:1,\na.ts\n", -1},
        {"I-frame streams are no variants",
         "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x1080,URI=\"i.m3u8\"\n",
         -1},
        {"resolution before bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=1280x720\na\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nb\n",
         1},
        {"area, not width",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x200\na\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1080x1920\nb\n",
         1},
        {"same resolution: bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=640x360\na\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000,RESOLUTION=640x360\nb\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000,RESOLUTION=640x360\nc\n",
         1},
        {"all equal: the first",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\na\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nb\n", 0},
        {"no resolution counts as none",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=8000000\na\n#EXT-X-STREAM-INF:RESOLUTION=2x2\nb\n",
         1},
        {"no bandwidth loses to any",
         "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=2x2\na\n"
         "#EXT-X-STREAM-INF:RESOLUTION=2x2,BANDWIDTH=0\nb\n",
         1},
        {"renditions before the variants",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
         1},
    };
    // Each master is parsed with a base that has no file part, since only the choice is checked.
    for (const auto& c : cases)
        EXPECT_EQ(BestVariant(ParsePlaylist(c.master, "http://h/")), c.best) << c.name;
}

TEST(RewritePlaylist, KeepingOneVariant) {
    const std::string master = R"(#EXTM3U
#EXT-X-SESSION-DATA:DATA-ID="com.example.title",VALUE="Film"
#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="angles",NAME="Stage",URI="stage/v.m3u8"
#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="other",NAME="Other",URI="other/v.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",NAME="Main",DEFAULT=YES
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",URI="en.m3u8"
#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID="cc",NAME="CC1",INSTREAM-ID="CC1"
#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,VIDEO="other"
low.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,VIDEO="angles",AUDIO="aac",CLOSED-CAPTIONS=NONE
high.m3u8
)";
    const TPlaylist parsed = ParsePlaylist(master, "http://h/m.m3u8");
    // Index 4 counts URIs only: stage/v at 0, other/v at 1, en.m3u8 at 2, low at 3 and high at 4;
    // the AUDIO and CLOSED-CAPTIONS media have no URI and take no index.
    ASSERT_EQ(BestVariant(parsed), 4);
    std::vector<int> asked;
    const auto replace = [&](int i) {
        asked.push_back(i);
        return std::string("R").append(std::to_string(i));
    };
    // The video and audio groups it names stay; subtitles and captions it does not name go,
    // and so does a group of another variant.
    EXPECT_EQ(RewritePlaylist(master, parsed, replace, {.keepVariant = 4}), R"(#EXTM3U
#EXT-X-SESSION-DATA:DATA-ID="com.example.title",VALUE="Film"
#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="angles",NAME="Stage",URI="R0"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",NAME="Main",DEFAULT=YES
#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,VIDEO="angles",AUDIO="aac",CLOSED-CAPTIONS=NONE
R4
)");
    // Only what stays is asked for: rendition 0 for the angles group and variant 4; "other" at 1
    // and the subtitles at 2 go without a request.
    EXPECT_EQ(asked, (std::vector<int>{0, 4}));

    // An index that names no variant keeps everything.
    for (const int keep : {0, 2, 5, 1000}) {
        asked.clear();
        EXPECT_EQ(RewritePlaylist(master, parsed, replace, {.keepVariant = keep}),
                  RewritePlaylist(master, parsed, replace))
            << keep;
    }
}

// Closing a playlist: an existing EXT-X-ENDLIST is not added again, an unterminated last line
// first gets the text's line end, a trailing BYTERANGE with no URI is dropped, and a lone
// "#EXTM3U" gets LF.
TEST(RewritePlaylist, ClosingALivePlaylist) {
    const struct {
        std::string text, closed;
    } cases[] = {
        {"#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n",
         "#EXTM3U\n#EXTINF:4,\nR0\n#EXT-X-ENDLIST\n"},
        {"#EXTM3U\r\n#EXTINF:4,\r\na.ts", "#EXTM3U\r\n#EXTINF:4,\r\nR0\r\n#EXT-X-ENDLIST\r\n"},
        {"#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:5@0", "#EXTM3U\n#EXTINF:4,\n#EXT-X-ENDLIST\n"},
        {"#EXTM3U", "#EXTM3U\n#EXT-X-ENDLIST\n"},
    };
    for (const auto& c : cases) {
        const TPlaylist parsed = ParsePlaylist(c.text, "http://h/");
        EXPECT_EQ(RewritePlaylist(c.text, parsed,
                                  [](int i) { return std::string("R").append(std::to_string(i)); },
                                  {.addEndList = true}),
                  c.closed);
    }
}

// --------------------------------------------------------------------------------------------

namespace {

// Each int becomes one char, so values from 0x80 to 0xFF keep their bit pattern as negative chars.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (const int b : bytes)
        out += char(b);
    return out;
}

// count packets of size bytes, each starting with the sync byte after prefix bytes.
std::string Packets(std::size_t size, int count, std::size_t prefix = 0) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // Filler bytes, so that only the sync byte at prefix can make a packet look like one.
        std::string packet(size, '\x11');
        // With size 192 and prefix 4, the sync byte sits 4 bytes into each packet, as the M2TS
        // case below uses.
        packet[prefix] = '\x47';
        out += packet;
    }
    return out;
}

// A 10-byte header whose body size is split into four 7-bit groups, high first: 73 gives 0,0,0,73
// and 200 gives 0,0,1,72. With footer, flag 0x10 is set and 10 more bytes follow the body, which
// the sniffer has to skip as well.
std::string Id3(std::size_t bodySize, bool footer = false) {
    std::string tag =
        Bytes({'I', 'D', '3', 4, 0, footer ? 0x10 : 0, int(bodySize >> 21) & 0x7F,
               int(bodySize >> 14) & 0x7F, int(bodySize >> 7) & 0x7F, int(bodySize) & 0x7F});
    tag += std::string(bodySize + (footer ? 10 : 0), '\0');
    return tag;
}

// Two ADTS frames of 16 bytes: AAC LC, 44.1 kHz, stereo, no CRC.
std::string Adts() {
    const std::string header = Bytes({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC});
    // The 7-byte header plus 9 filler bytes make each of the 16-byte frames named above.
    const std::string frame = header + std::string(9, '\x21');
    return frame + frame;
}

// A 24-byte box: a 4-byte size of 24, the four-character type, then 16 zero bytes; Box("ftyp") +
// Box("moov") is 48 bytes.
std::string Box(const char* type) {
    return Bytes({0, 0, 0, 24}) + type + std::string(16, '\0');
}

} // namespace

TEST(SniffExtension, KindsOfMediaByTheirFirstBytes) {
    // The result is the extension found, or "" when nothing is recognised. TS needs at least two
    // packets in step, so a single packet or one stray byte breaking the stride gives "". ID3 tags
    // are skipped only when their size is syncsafe and fits in the data. A box whose size is
    // smaller than its own header is rejected.
    const struct {
        const char* name;
        std::string data;
        const char* expected;
    } cases[] = {
        {"MPEG-TS", Packets(188, 3), "ts"},
        {"MPEG-TS, two packets", Packets(188, 2), "ts"},
        {"MPEG-TS, one packet is too few", Packets(188, 1), ""},
        {"MPEG-TS with a third packet out of step", Packets(188, 2) + "x" + Packets(188, 1), ""},
        {"M2TS", Packets(192, 3, 4), "ts"},
        {"MPEG-TS after ID3", Id3(73) + Packets(188, 3), "ts"},
        {"MPEG-TS after two ID3 tags, one with a footer", Id3(20, true) + Id3(5) + Packets(188, 2),
         "ts"},
        {"ADTS", Adts(), "aac"},
        {"ADTS after ID3 (packed audio)", Id3(53) + Adts(), "aac"},
        {"ADTS frame alone", Adts().substr(0, 16), "aac"},
        {"ADTS with a broken second frame", Adts().substr(0, 16) + "xx" + Adts(), ""},
        {"ADTS sync with a reserved sampling rate",
         Bytes({0xFF, 0xF1, 0x74, 0x80, 0x02, 0x1F, 0xFC}) + std::string(9, '\x21'), ""},
        {"MP3 is not ADTS", Bytes({0xFF, 0xFB, 0x90, 0x64}) + std::string(400, '\0'), ""},
        {"an ID3 tag longer than the data", Id3(4000).substr(0, 200), ""},
        {"an ID3 header cut short", std::string("ID3\x04", 4), ""},
        {"an ID3 size that is not syncsafe", Bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0x80, 0}), ""},
        {"fMP4 init section", Box("ftyp") + Box("moov"), "mp4"},
        {"CMAF segment", Box("styp") + Box("moof"), "m4s"},
        {"fragment", Box("moof") + Box("mdat"), "m4s"},
        {"segment index first", Box("sidx"), "m4s"},
        {"event message first", Box("emsg"), "m4s"},
        {"producer reference time first", Box("prft"), "m4s"},
        {"a box size below its header", Bytes({0, 0, 0, 4}) + "moof", ""},
        {"WebVTT", "WEBVTT\n\n00:00.000 --> 00:02.000\nHello\n", "vtt"},
        {"WebVTT with a header text", "WEBVTT - captions\r\n", "vtt"},
        {"WebVTT after a byte order mark", "\xEF\xBB\xBFWEBVTT\n", "vtt"},
        {"WebVTT alone", "WEBVTT", "vtt"},
        {"not WebVTT", "WEBVTTX\n", ""},
        {"playlist", "#EXTM3U\n#EXT-X-VERSION:3\n", "m3u8"},
        {"playlist after a byte order mark", "\xEF\xBB\xBF#EXTM3U\n", "m3u8"},
        {"PNG", Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}) + std::string(400, '\0'), ""},
        {"HTML", "<!DOCTYPE html><html>", ""},
        {"nothing", "", ""},
        {"one byte", "\x47", ""},
    };
    // The case name is printed on failure, since several cases share an expected result.
    for (const auto& c : cases)
        EXPECT_EQ(SniffExtension(c.data), c.expected) << c.name;
}
