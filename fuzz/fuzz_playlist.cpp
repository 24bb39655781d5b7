// The playlist rules of the relay, on any bytes a server may send as a playlist:
// - what the parser reports is consistent (segment list, map and range fields, numbers);
// - rewriting with each URI as it was and no options gives back the text minus the byte-range
//   tags and attributes (exactly the text when it names no BYTERANGE), and reads back to the
//   same URIs with their ranges gone;
// - rewriting with markers reads back to exactly those markers, in order, with the same kinds:
//   no URI is missed, none is made up;
// - keeping the best variant leaves that variant alone, with only renditions of its groups;
//   closing adds an end;
// - a reference without a scheme, resolved against an http(s) base, comes back the same when
//   resolved again.
//
// Input: a base address up to the first NUL, then the playlist; with no NUL, all of it is the
// playlist and the base is a fixed https address.

#include "fuzzsupport.h"

#include "relay/playlist.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using relay::TPlaylist;
using relay::TPlaylistUri;
using relay::TUriKind;

QByteArray Q(const std::string& s) {
    return QByteArray::fromStdString(s);
}

bool IsSubsequence(const std::string& part, const std::string& whole) {
    std::size_t at = 0;
    for (const char c : whole)
        if (at < part.size() && part[at] == c)
            ++at;
    return at == part.size();
}

void CheckParsed(const TPlaylist& p, const std::string& base) {
    if (!p.valid) {
        FUZZ_CHECK(p.uris.empty() && p.segments.empty() && !p.master && !p.endList);
        return;
    }
    FUZZ_CHECK(std::isfinite(p.targetDuration) && p.targetDuration >= 0);
    FUZZ_CHECK(p.mediaSequence >= 0);
    std::size_t segments = 0;
    for (std::size_t i = 0; i < p.uris.size(); ++i) {
        const TPlaylistUri& u = p.uris[i];
        FUZZ_CHECK(!u.uri.empty());
        FUZZ_CHECK(u.uri.find_first_of("\r\n", 0) == std::string::npos);
        FUZZ_CHECK_EQ(Q(u.absolute), Q(relay::ResolveReference(base, u.uri)));
        FUZZ_CHECK(u.rangeLength == -1 || u.rangeLength > 0);
        FUZZ_CHECK(u.rangeOffset >= 0);
        FUZZ_CHECK(u.rangeLength == -1 ||
                   u.rangeOffset <= std::numeric_limits<std::int64_t>::max() - u.rangeLength);
        FUZZ_CHECK(u.rangeLength != -1 || u.rangeOffset == 0);
        FUZZ_CHECK(u.rangeLength == -1 || u.kind == TUriKind::Segment || u.kind == TUriKind::Map);
        if (u.kind == TUriKind::Segment) {
            FUZZ_CHECK(segments < p.segments.size());
            FUZZ_CHECK_EQ(p.segments[segments], int(i));
            ++segments;
            FUZZ_CHECK(std::isfinite(u.duration) && u.duration >= 0);
            const auto position = std::int64_t(segments - 1);
            FUZZ_CHECK_EQ(u.sequence,
                          p.mediaSequence <= std::numeric_limits<std::int64_t>::max() - position
                              ? p.mediaSequence + position
                              : -1);
            FUZZ_CHECK(u.map == -1 ||
                       (u.map < int(i) && p.uris[std::size_t(u.map)].kind == TUriKind::Map));
        } else {
            FUZZ_CHECK(u.duration == 0.0 && u.sequence == -1 && !u.encrypted && u.map == -1);
        }
        FUZZ_CHECK(u.width >= 0 && u.height >= 0 && u.bandwidth >= -1);
    }
    FUZZ_CHECK_EQ(segments, p.segments.size());
    const int best = relay::BestVariant(p);
    FUZZ_CHECK(best == -1 || p.uris[std::size_t(best)].kind == TUriKind::Variant);
}

// Two parses agree on everything but the byte ranges.
void CheckSameButRanges(const TPlaylist& a, const TPlaylist& b) {
    FUZZ_CHECK_EQ(a.uris.size(), b.uris.size());
    FUZZ_CHECK(a.segments == b.segments);
    FUZZ_CHECK(a.master == b.master && a.endList == b.endList);
    FUZZ_CHECK(a.targetDuration == b.targetDuration && a.mediaSequence == b.mediaSequence);
    for (std::size_t i = 0; i < a.uris.size(); ++i) {
        const TPlaylistUri& x = a.uris[i];
        const TPlaylistUri& y = b.uris[i];
        FUZZ_CHECK(x.kind == y.kind);
        FUZZ_CHECK_EQ(Q(x.uri), Q(y.uri));
        FUZZ_CHECK(y.rangeLength == -1 && y.rangeOffset == 0);
        FUZZ_CHECK(x.duration == y.duration && x.sequence == y.sequence);
        FUZZ_CHECK(x.encrypted == y.encrypted && x.map == y.map);
        FUZZ_CHECK(x.bandwidth == y.bandwidth && x.width == y.width && x.height == y.height);
        FUZZ_CHECK(x.audioGroup == y.audioGroup && x.videoGroup == y.videoGroup &&
                   x.subtitlesGroup == y.subtitlesGroup);
        FUZZ_CHECK(x.renditionType == y.renditionType && x.groupId == y.groupId);
    }
}

std::string Marker(int i) {
    return std::string("u").append(std::to_string(i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::TInput input(data, size);
    QByteArray baseBytes;
    std::string base = "https://cdn.example.com/live/ch1/index.m3u8?token=1";
    if (input.UpToNul(baseBytes))
        base = baseBytes.toStdString();
    const std::string text = input.Rest().toStdString();

    const TPlaylist parsed = relay::ParsePlaylist(text, base);
    CheckParsed(parsed, base);

    const auto identity = [&](int i) { return parsed.uris[std::size_t(i)].uri; };
    const std::string same = relay::RewritePlaylist(text, parsed, identity);
    if (!parsed.valid || text.find("BYTERANGE") == std::string::npos)
        FUZZ_CHECK_EQ(Q(same), Q(text));
    FUZZ_CHECK(IsSubsequence(same, text));
    const TPlaylist reread = relay::ParsePlaylist(same, base);
    CheckSameButRanges(parsed, reread);
    FUZZ_CHECK_EQ(Q(relay::RewritePlaylist(same, reread,
                                           [&](int i) { return reread.uris[std::size_t(i)].uri; })),
                  Q(same));

    int asked = 0;
    const std::string marked = relay::RewritePlaylist(text, parsed, [&](int i) {
        FUZZ_CHECK_EQ(i, asked);
        ++asked;
        return Marker(i);
    });
    FUZZ_CHECK_EQ(std::size_t(asked), parsed.uris.size());
    const TPlaylist markedParsed = relay::ParsePlaylist(marked, base);
    FUZZ_CHECK_EQ(markedParsed.uris.size(), parsed.uris.size());
    for (std::size_t i = 0; i < parsed.uris.size(); ++i) {
        FUZZ_CHECK_EQ(Q(markedParsed.uris[i].uri), Q(Marker(int(i))));
        FUZZ_CHECK(markedParsed.uris[i].kind == parsed.uris[i].kind);
    }

    const int best = relay::BestVariant(parsed);
    if (best >= 0) {
        const TPlaylistUri& kept = parsed.uris[std::size_t(best)];
        int last = -1;
        const std::string pruned = relay::RewritePlaylist(text, parsed,
                                                          [&](int i) {
                                                              FUZZ_CHECK(i > last);
                                                              last = i;
                                                              return Marker(i);
                                                          },
                                                          {.keepVariant = best});
        const TPlaylist prunedParsed = relay::ParsePlaylist(pruned, base);
        int variants = 0;
        for (const TPlaylistUri& u : prunedParsed.uris) {
            FUZZ_CHECK(u.kind != TUriKind::IFrame);
            if (u.kind == TUriKind::Variant) {
                ++variants;
                FUZZ_CHECK_EQ(Q(u.uri), Q(Marker(best)));
            }
            if (u.kind == TUriKind::Rendition && u.renditionType != "CLOSED-CAPTIONS") {
                FUZZ_CHECK(!u.groupId.empty());
                FUZZ_CHECK((u.renditionType == "AUDIO" && u.groupId == kept.audioGroup) ||
                           (u.renditionType == "VIDEO" && u.groupId == kept.videoGroup) ||
                           (u.renditionType == "SUBTITLES" && u.groupId == kept.subtitlesGroup));
            }
        }
        FUZZ_CHECK_EQ(variants, 1);
    }

    const std::string closed = relay::RewritePlaylist(text, parsed, identity, {.addEndList = true});
    FUZZ_CHECK(relay::ParsePlaylist(closed, base).endList == parsed.valid);

    if (base.starts_with("http://") || base.starts_with("https://")) {
        for (const TPlaylistUri& u : parsed.uris) {
            if (u.uri.find(':') != std::string::npos || base.find("/.") != std::string::npos)
                continue;
            FUZZ_CHECK_EQ(Q(relay::ResolveReference(base, u.absolute)), Q(u.absolute));
        }
    }

    const std::string_view kind = relay::SniffExtension(text);
    FUZZ_CHECK(kind.empty() || kind == "ts" || kind == "mp4" || kind == "m4s" || kind == "aac" ||
               kind == "vtt" || kind == "m3u8");
    return 0;
}
