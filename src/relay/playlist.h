#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reading and rewriting HLS playlists (master and media) for the relay. Plain functions on
// bytes, no I/O, no threads: safe to call from any thread.
namespace relay {

// RFC 3986 section 5.2 reference resolution of reference against the absolute address base
// (the playlist's final address after redirects). Works on the texts as they are: nothing is
// percent-decoded or re-encoded, so an address the server wrote reaches it byte for byte, bar
// the dot segments and the merge the RFC asks for. A reference with a scheme of its own is
// returned with only its dot segments removed.
std::string ResolveReference(std::string_view base, std::string_view reference);

// What a URI in a playlist names.
enum class TUriKind {
    Variant,    // EXT-X-STREAM-INF: the line after it
    Rendition,  // EXT-X-MEDIA URI attribute
    IFrame,     // EXT-X-I-FRAME-STREAM-INF URI attribute
    Segment,    // a media segment line
    Key,        // EXT-X-KEY URI attribute
    SessionKey, // EXT-X-SESSION-KEY URI attribute
    Map,        // EXT-X-MAP URI attribute
};

// One URI of a playlist, in the order it stands in the text.
struct TPlaylistUri {
    TUriKind kind = TUriKind::Segment;
    std::string uri;      // as written (attribute quotes removed)
    std::string absolute; // resolved against the playlist's address
    // EXT-X-BYTERANGE of a segment, or the BYTERANGE attribute of EXT-X-MAP: offset and length
    // in bytes; length -1 when there is none. An offset left out in the playlist is worked out
    // as RFC 8216 says (the byte after the previous sub-range of the same resource; 0 for an
    // EXT-X-MAP, whose initialization section starts its resource).
    std::int64_t rangeOffset = 0;
    std::int64_t rangeLength = -1;

    // Segments: EXTINF duration in seconds, media sequence number, and whether the segment is
    // under an EXT-X-KEY whose METHOD is not NONE.
    double duration = 0.0;
    std::int64_t sequence = -1;
    bool encrypted = false;
    // Segments: index in uris of the EXT-X-MAP in force, -1 when none.
    int map = -1;

    // Variants and I-frame streams: BANDWIDTH (-1 missing), RESOLUTION (0 missing), and the
    // AUDIO, VIDEO and SUBTITLES group ids they name (empty when not named).
    std::int64_t bandwidth = -1;
    int width = 0;
    int height = 0;
    std::string audioGroup;
    std::string videoGroup;
    std::string subtitlesGroup;
    // Renditions: TYPE and GROUP-ID.
    std::string renditionType;
    std::string groupId;
};

// What a playlist says, as far as the relay needs it.
struct TPlaylist {
    bool valid = false;  // starts with #EXTM3U (a UTF-8 byte order mark before it allowed)
    bool master = false; // has EXT-X-STREAM-INF or EXT-X-MEDIA or EXT-X-I-FRAME-STREAM-INF
    bool endList = false;
    double targetDuration = 0.0;
    std::int64_t mediaSequence = 0;
    std::vector<TPlaylistUri> uris;
    // Segments only, in order: indexes into uris.
    std::vector<int> segments;
};

// Reads text, a playlist whose final address is base. Lines end at LF or CR LF (a lone CR is
// a line end too, and so is a NUL, as ffmpeg reads them). Never throws on bad input: what it
// cannot read it leaves out.
TPlaylist ParsePlaylist(std::string_view text, std::string_view base);

// The variant to save from a master playlist: the highest resolution (width times height),
// then the highest bandwidth, then the first. -1 when there is no variant.
int BestVariant(const TPlaylist& playlist);

struct TRewriteOptions {
    // Master playlists: keep only the variant at this index into uris (its EXT-X-STREAM-INF
    // and URI lines), the renditions of the groups it names, and no I-frame stream. -1 keeps
    // everything.
    int keepVariant = -1;
    // Append "#EXT-X-ENDLIST" when the playlist has none (a live playlist closed by a stop).
    bool addEndList = false;
};

// text with every URI replaced by replace(index into parsed.uris) and every other byte as it
// was, except: EXT-X-BYTERANGE lines and the BYTERANGE attribute of EXT-X-MAP are dropped (the
// replacement stands for the sub-range alone), and what options leave out. parsed is
// ParsePlaylist(text, base). replace is called in order, only for the URIs that stay; what it
// returns goes where the URI stood (inside the quotes of an attribute), so it must hold no line
// end, quote or comma. A text that is no playlist comes back as it is.
std::string RewritePlaylist(std::string_view text, const TPlaylist& parsed,
                            const std::function<std::string(int)>& replace,
                            const TRewriteOptions& options = {});

// The kind of media in data, read from its first bytes: "ts" (MPEG-TS, also after an ID3 tag
// or with 192-byte packets), "mp4" (an MP4 that starts with ftyp: an init section or a whole
// file), "m4s" (a fragment: styp, moof, sidx, emsg or prft first), "aac" (ADTS, also after an
// ID3 tag), "vtt" (WebVTT), "m3u8" (a playlist); empty when it can't tell (too few bytes,
// encrypted, something else).
std::string_view SniffExtension(std::string_view data);

} // namespace relay
