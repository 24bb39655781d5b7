#include "relay/playlist.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace relay {
namespace {

using std::string_view;
constexpr std::size_t npos = string_view::npos;
constexpr string_view kBom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------------------------
// Addresses

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The five parts of a URI reference. Whether a part is there at all matters ("?" is an empty
// query, not none), hence the optionals.
struct TUriParts {
    std::optional<string_view> scheme;
    std::optional<string_view> authority;
    string_view path;
    std::optional<string_view> query;
    std::optional<string_view> fragment;
};

TUriParts SplitUri(string_view s) {
    TUriParts parts;
    // Only a well-formed scheme counts: "a_b:c" is a path, as the strict grammar has it.
    if (!s.empty() && IsAlpha(s[0])) {
        std::size_t i = 1;
        while (i < s.size() &&
               (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
            ++i;
        if (i < s.size() && s[i] == ':') {
            parts.scheme = s.substr(0, i);
            s.remove_prefix(i + 1);
        }
    }
    if (s.starts_with("//")) {
        const std::size_t end = s.find_first_of("/?#", 2);
        parts.authority = s.substr(2, end == npos ? npos : end - 2);
        s = end == npos ? string_view() : s.substr(end);
    }
    const std::size_t pathEnd = s.find_first_of("?#");
    parts.path = s.substr(0, pathEnd);
    s = pathEnd == npos ? string_view() : s.substr(pathEnd);
    if (s.starts_with('?')) {
        const std::size_t end = s.find('#');
        parts.query = s.substr(1, end == npos ? npos : end - 1);
        s = end == npos ? string_view() : s.substr(end);
    }
    if (s.starts_with('#'))
        parts.fragment = s.substr(1);
    return parts;
}

// Drops the last segment of out and the "/" before it. Each byte it scans is erased, so the
// whole removal stays linear in the path's length.
void PopSegment(std::string& out) {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == npos ? 0 : slash);
}

std::string RemoveDotSegments(string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = in.substr(0, 1);
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            PopSegment(out);
        } else if (in == "/..") {
            in = in.substr(0, 1);
            PopSegment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const std::size_t end = in.find('/', 1);
            out.append(in.substr(0, end));
            in = end == npos ? string_view() : in.substr(end);
        }
    }
    return out;
}

std::string Resolve(const TUriParts& base, string_view reference) {
    const TUriParts r = SplitUri(reference);
    std::optional<string_view> scheme, authority, query;
    std::string path;
    if (r.scheme) {
        scheme = r.scheme;
        authority = r.authority;
        path = RemoveDotSegments(r.path);
        query = r.query;
    } else {
        if (r.authority) {
            authority = r.authority;
            path = RemoveDotSegments(r.path);
            query = r.query;
        } else {
            if (r.path.empty()) {
                path = base.path;
                query = r.query ? r.query : base.query;
            } else {
                if (r.path.starts_with('/')) {
                    path = RemoveDotSegments(r.path);
                } else {
                    std::string merged;
                    if (base.authority && base.path.empty()) {
                        merged = "/";
                    } else {
                        const std::size_t slash = base.path.rfind('/');
                        merged = base.path.substr(0, slash == npos ? 0 : slash + 1);
                    }
                    merged += r.path;
                    path = RemoveDotSegments(merged);
                }
                query = r.query;
            }
            authority = base.authority;
        }
        scheme = base.scheme;
    }

    std::string out;
    out.reserve((scheme ? scheme->size() + 1 : 0) + (authority ? authority->size() + 2 : 0) +
                path.size() + (query ? query->size() + 1 : 0) +
                (r.fragment ? r.fragment->size() + 1 : 0));
    if (scheme)
        out.append(*scheme).append(":");
    if (authority)
        out.append("//").append(*authority);
    out += path;
    if (query)
        out.append("?").append(*query);
    if (r.fragment)
        out.append("#").append(*r.fragment);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lines and attribute lists

string_view Trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

struct TLine {
    std::size_t begin = 0; // first byte
    std::size_t end = 0;   // the terminator, or the text's end
    std::size_t next = 0;  // first byte of the following line
};

// A NUL ends a line too: ffmpeg reads lines that way, and a URI it saw behind a NUL that we took
// for the rest of a tag would reach it unreplaced.
bool NextLine(string_view text, std::size_t& at, TLine& line) {
    if (at >= text.size())
        return false;
    std::size_t i = at;
    while (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != '\0')
        ++i;
    line.begin = at;
    line.end = i;
    if (i < text.size())
        i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    line.next = i;
    at = i;
    return true;
}

struct TAttribute {
    string_view name;
    string_view value; // quotes removed
    string_view whole; // NAME=VALUE as written, up to the comma that follows or the end
};

// Calls visit(attribute) for each NAME=VALUE of an attribute list. Lenient where RFC 8216 is
// strict, the way players are: blanks around names, unquoted values, junk after a closing quote
// (skipped to the next comma), an unterminated quote (runs to the end). One pass, no allocation.
template <typename F> void ForEachAttribute(string_view list, F&& visit) {
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (list[at] == ',' || list[at] == ' ' || list[at] == '\t'))
            ++at;
        if (at >= list.size())
            break;
        const std::size_t start = at;
        while (at < list.size() && list[at] != '=' && list[at] != ',')
            ++at;
        if (at >= list.size())
            break;
        if (list[at] == ',')
            continue; // a word without a value
        const string_view name = Trim(list.substr(start, at - start));
        ++at;
        while (at < list.size() && (list[at] == ' ' || list[at] == '\t'))
            ++at;
        string_view value;
        if (at < list.size() && list[at] == '"') {
            const std::size_t close = list.find('"', at + 1);
            if (close == npos) {
                value = list.substr(at + 1);
                at = list.size();
            } else {
                value = list.substr(at + 1, close - at - 1);
                at = close + 1;
                while (at < list.size() && list[at] != ',')
                    ++at;
            }
        } else {
            const std::size_t valueStart = at;
            while (at < list.size() && list[at] != ',')
                ++at;
            value = Trim(list.substr(valueStart, at - valueStart));
        }
        visit(TAttribute{name, value, list.substr(start, at - start)});
    }
}

// The value of the last attribute called name (players let a repeated attribute overwrite the
// earlier one), nullopt when there is none.
std::optional<string_view> FindAttribute(string_view list, string_view name) {
    std::optional<string_view> found;
    ForEachAttribute(list, [&](const TAttribute& a) {
        if (a.name == name)
            found = a.value;
    });
    return found;
}

std::optional<std::int64_t> ParseCount(string_view s) {
    s = Trim(s);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size() || value < 0)
        return std::nullopt;
    return value;
}

std::optional<double> ParseSeconds(string_view s) {
    s = Trim(s);
    double value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars takes "inf" and "nan" too.
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

struct TByteRange {
    std::int64_t length = 0;
    std::optional<std::int64_t> offset;
};

std::optional<TByteRange> ParseByteRange(string_view s) {
    const std::size_t at = s.find('@');
    const auto length = ParseCount(s.substr(0, at));
    if (!length || *length == 0)
        return std::nullopt;
    TByteRange range{*length, std::nullopt};
    if (at != npos) {
        range.offset = ParseCount(s.substr(at + 1));
        if (!range.offset)
            return std::nullopt;
    }
    return range;
}

enum class TTag {
    Blank,
    Uri,
    Comment, // a "#" line that is no tag, or a tag we have no use for
    Header,
    StreamInf,
    IFrameStreamInf,
    Media,
    Inf,
    ByteRange,
    Key,
    SessionKey,
    Map,
    TargetDuration,
    MediaSequence,
    EndList,
};

TTag TagOf(string_view name) {
    static constexpr struct {
        string_view name;
        TTag tag;
    } kTags[] = {
        {"#EXT-X-STREAM-INF", TTag::StreamInf},
        {"#EXT-X-I-FRAME-STREAM-INF", TTag::IFrameStreamInf},
        {"#EXT-X-MEDIA", TTag::Media},
        {"#EXTINF", TTag::Inf},
        {"#EXT-X-BYTERANGE", TTag::ByteRange},
        {"#EXT-X-KEY", TTag::Key},
        {"#EXT-X-SESSION-KEY", TTag::SessionKey},
        {"#EXT-X-MAP", TTag::Map},
        {"#EXT-X-TARGETDURATION", TTag::TargetDuration},
        {"#EXT-X-MEDIA-SEQUENCE", TTag::MediaSequence},
        {"#EXT-X-ENDLIST", TTag::EndList},
    };
    for (const auto& t : kTags)
        if (t.name == name)
            return t.tag;
    return TTag::Comment;
}

// One line of a playlist, with the URI it holds if any.
struct TItem {
    TLine line;
    TTag tag = TTag::Blank;
    string_view attributes; // tags: what follows the colon
    // A URI line, or the value of the tag's URI attribute (a view into the text, so its place
    // there is known).
    bool hasUri = false;
    string_view uri;
    TUriKind kind = TUriKind::Segment;
    int index = -1; // in TPlaylist::uris
    // Variants: the EXT-X-STREAM-INF line that announced this one.
    std::size_t streamInfBegin = npos;
    string_view streamInfAttributes;
};

// Which lines hold which URIs, in one place, so that parsing and rewriting can never disagree
// on what the index of a URI is. Calls visit(item) for every line after the header; false, with
// nothing visited, when the text is no playlist.
template <typename F> bool Walk(string_view text, F&& visit) {
    std::size_t at = text.starts_with(kBom) ? kBom.size() : 0;
    TLine line;
    if (!NextLine(text, at, line) ||
        Trim(text.substr(line.begin, line.end - line.begin)) != "#EXTM3U")
        return false;
    TItem header;
    header.line = line;
    header.tag = TTag::Header;
    visit(header);

    int count = 0;
    std::size_t streamInfBegin = npos;
    string_view streamInfAttributes;
    while (NextLine(text, at, line)) {
        TItem item;
        item.line = line;
        const string_view body = Trim(text.substr(line.begin, line.end - line.begin));
        if (body.empty()) {
            item.tag = TTag::Blank;
        } else if (body[0] != '#') {
            // Any line that is no tag is a URI, even one without its EXTINF: whatever ffmpeg
            // may fetch has to be ours to replace.
            item.tag = TTag::Uri;
            item.hasUri = true;
            item.uri = body;
            if (streamInfBegin != npos) {
                item.kind = TUriKind::Variant;
                item.streamInfBegin = streamInfBegin;
                item.streamInfAttributes = streamInfAttributes;
                streamInfBegin = npos;
            }
        } else {
            const std::size_t colon = body.find(':');
            item.tag = TagOf(body.substr(0, colon));
            item.attributes = colon == npos ? string_view() : body.substr(colon + 1);
            std::optional<string_view> uri;
            switch (item.tag) {
            case TTag::StreamInf:
                streamInfBegin = line.begin;
                streamInfAttributes = item.attributes;
                break;
            case TTag::IFrameStreamInf:
                item.kind = TUriKind::IFrame;
                uri = FindAttribute(item.attributes, "URI");
                break;
            case TTag::Media:
                item.kind = TUriKind::Rendition;
                uri = FindAttribute(item.attributes, "URI");
                break;
            case TTag::Map:
                item.kind = TUriKind::Map;
                uri = FindAttribute(item.attributes, "URI");
                break;
            case TTag::Key:
            case TTag::SessionKey:
                item.kind = item.tag == TTag::Key ? TUriKind::Key : TUriKind::SessionKey;
                // METHOD=NONE takes no key, so its URI (which it must not have) is not one.
                if (FindAttribute(item.attributes, "METHOD") != "NONE")
                    uri = FindAttribute(item.attributes, "URI");
                break;
            default:
                break;
            }
            if (uri && !uri->empty()) {
                item.hasUri = true;
                item.uri = *uri;
            }
        }
        if (item.hasUri)
            item.index = count++;
        visit(item);
    }
    return true;
}

void ReadResolution(string_view s, int& width, int& height) {
    s = Trim(s);
    const std::size_t x = s.find('x');
    if (x == npos)
        return;
    int w = 0, h = 0;
    const auto [wEnd, wError] = std::from_chars(s.data(), s.data() + x, w);
    const auto [hEnd, hError] = std::from_chars(s.data() + x + 1, s.data() + s.size(), h);
    if (wError != std::errc() || wEnd != s.data() + x || hError != std::errc() ||
        hEnd != s.data() + s.size() || w < 0 || h < 0)
        return;
    width = w;
    height = h;
}

void ReadStreamAttributes(string_view attributes, TPlaylistUri& uri) {
    ForEachAttribute(attributes, [&](const TAttribute& a) {
        if (a.name == "BANDWIDTH") {
            uri.bandwidth = ParseCount(a.value).value_or(-1);
        } else if (a.name == "RESOLUTION") {
            uri.width = uri.height = 0;
            ReadResolution(a.value, uri.width, uri.height);
        } else if (a.name == "AUDIO") {
            uri.audioGroup = a.value;
        } else if (a.name == "VIDEO") {
            uri.videoGroup = a.value;
        } else if (a.name == "SUBTITLES") {
            uri.subtitlesGroup = a.value;
        }
    });
}

// Where the sub-ranges of each resource got to, so that a range without an offset can continue
// from there.
class TRangeTracker {
public:
    // Sets uri's range from range; offsetless ranges continue after the previous sub-range of
    // the same address (or start at 0 when there is none).
    void Apply(const std::optional<TByteRange>& range, TPlaylistUri& uri) {
        if (!range)
            return;
        std::int64_t offset = 0;
        if (range->offset) {
            offset = *range->offset;
        } else if (const auto found = FNext.find(uri.absolute); found != FNext.end()) {
            offset = found->second;
        }
        if (offset > std::numeric_limits<std::int64_t>::max() - range->length) {
            FNext.erase(uri.absolute);
            return;
        }
        uri.rangeOffset = offset;
        uri.rangeLength = range->length;
        FNext[uri.absolute] = offset + range->length;
    }

private:
    std::unordered_map<std::string, std::int64_t> FNext;
};

// The EXT-X-KEY tags in force: one per KEYFORMAT, each until the next of the same format.
class TKeyState {
public:
    void Apply(string_view attributes) {
        const auto method = FindAttribute(attributes, "METHOD");
        if (!method)
            return;
        const bool encrypts = *method != "NONE";
        const std::string format(FindAttribute(attributes, "KEYFORMAT").value_or("identity"));
        const auto [at, added] = FByFormat.try_emplace(format, encrypts);
        if (!added) {
            FEncrypting -= at->second ? 1 : 0;
            at->second = encrypts;
        }
        FEncrypting += encrypts ? 1 : 0;
    }
    bool Encrypted() const { return FEncrypting > 0; }

private:
    std::unordered_map<std::string, bool> FByFormat;
    int FEncrypting = 0;
};

// What an EXT-X-STREAM-INF names that its renditions must match.
struct TKeptGroups {
    string_view audio, video, subtitles, captions;
};

bool KeepRendition(string_view attributes, const TKeptGroups& keep) {
    string_view type, group;
    ForEachAttribute(attributes, [&](const TAttribute& a) {
        if (a.name == "TYPE")
            type = a.value;
        else if (a.name == "GROUP-ID")
            group = a.value;
    });
    if (group.empty())
        return false;
    return (type == "AUDIO" && group == keep.audio) || (type == "VIDEO" && group == keep.video) ||
           (type == "SUBTITLES" && group == keep.subtitles) ||
           (type == "CLOSED-CAPTIONS" && group == keep.captions);
}

} // namespace

std::string ResolveReference(std::string_view base, std::string_view reference) {
    return Resolve(SplitUri(base), reference);
}

TPlaylist ParsePlaylist(std::string_view text, std::string_view base) {
    TPlaylist playlist;
    const TUriParts baseParts = SplitUri(base);
    double duration = 0.0;
    std::optional<TByteRange> range;
    TRangeTracker ranges;
    TKeyState keys;
    int map = -1;

    playlist.valid = Walk(text, [&](const TItem& item) {
        switch (item.tag) {
        case TTag::StreamInf:
        case TTag::IFrameStreamInf:
        case TTag::Media:
            playlist.master = true;
            break;
        case TTag::Inf: {
            const string_view attributes = item.attributes;
            duration = ParseSeconds(attributes.substr(0, attributes.find(','))).value_or(0.0);
            break;
        }
        case TTag::ByteRange:
            range = ParseByteRange(item.attributes);
            break;
        case TTag::Key:
            keys.Apply(item.attributes);
            break;
        case TTag::TargetDuration:
            playlist.targetDuration = ParseSeconds(item.attributes).value_or(0.0);
            break;
        case TTag::MediaSequence:
            // Its place is before the first segment; one later would renumber segments
            // already counted.
            if (playlist.segments.empty())
                playlist.mediaSequence = ParseCount(item.attributes).value_or(0);
            break;
        case TTag::EndList:
            playlist.endList = true;
            break;
        default:
            break;
        }
        if (!item.hasUri)
            return;

        TPlaylistUri& uri = playlist.uris.emplace_back();
        uri.kind = item.kind;
        uri.uri = item.uri;
        uri.absolute = Resolve(baseParts, item.uri);
        switch (item.kind) {
        case TUriKind::Variant:
            ReadStreamAttributes(item.streamInfAttributes, uri);
            break;
        case TUriKind::IFrame:
            ReadStreamAttributes(item.attributes, uri);
            break;
        case TUriKind::Rendition:
            uri.renditionType = FindAttribute(item.attributes, "TYPE").value_or("");
            uri.groupId = FindAttribute(item.attributes, "GROUP-ID").value_or("");
            break;
        case TUriKind::Map: {
            // The initialization section heads its resource: no offset means the start.
            std::optional<TByteRange> mapRange;
            if (const auto value = FindAttribute(item.attributes, "BYTERANGE")) {
                mapRange = ParseByteRange(*value);
                if (mapRange && !mapRange->offset)
                    mapRange->offset = 0;
            }
            ranges.Apply(mapRange, uri);
            map = item.index;
            break;
        }
        case TUriKind::Segment: {
            const auto count = static_cast<std::int64_t>(playlist.segments.size());
            uri.duration = duration;
            if (playlist.mediaSequence <= std::numeric_limits<std::int64_t>::max() - count)
                uri.sequence = playlist.mediaSequence + count;
            uri.encrypted = keys.Encrypted();
            uri.map = map;
            ranges.Apply(range, uri);
            playlist.segments.push_back(item.index);
            break;
        }
        default:
            break;
        }
        if (item.tag == TTag::Uri) {
            duration = 0.0;
            range.reset();
        }
    });
    return playlist;
}

int BestVariant(const TPlaylist& playlist) {
    int best = -1;
    std::int64_t bestArea = 0, bestBandwidth = 0;
    for (std::size_t i = 0; i < playlist.uris.size(); ++i) {
        const TPlaylistUri& uri = playlist.uris[i];
        if (uri.kind != TUriKind::Variant)
            continue;
        const std::int64_t area = std::int64_t(uri.width) * uri.height;
        if (best < 0 || area > bestArea || (area == bestArea && uri.bandwidth > bestBandwidth)) {
            best = static_cast<int>(i);
            bestArea = area;
            bestBandwidth = uri.bandwidth;
        }
    }
    return best;
}

std::string RewritePlaylist(std::string_view text, const TPlaylist& parsed,
                            const std::function<std::string(int)>& replace,
                            const TRewriteOptions& options) {
    // The variant to keep: its EXT-X-STREAM-INF line, found by a first walk since that line
    // comes before the URI that says which variant it is.
    bool pruning = false;
    std::size_t keptStreamInf = npos;
    TKeptGroups keep;
    const int keepVariant = options.keepVariant;
    if (keepVariant >= 0 && std::size_t(keepVariant) < parsed.uris.size() &&
        parsed.uris[std::size_t(keepVariant)].kind == TUriKind::Variant) {
        Walk(text, [&](const TItem& item) {
            if (item.index != keepVariant || item.kind != TUriKind::Variant)
                return;
            pruning = true;
            keptStreamInf = item.streamInfBegin;
            ForEachAttribute(item.streamInfAttributes, [&](const TAttribute& a) {
                if (a.name == "AUDIO")
                    keep.audio = a.value;
                else if (a.name == "VIDEO")
                    keep.video = a.value;
                else if (a.name == "SUBTITLES")
                    keep.subtitles = a.value;
                else if (a.name == "CLOSED-CAPTIONS")
                    keep.captions = a.value;
            });
        });
    }

    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t copied = 0; // text before this is in out, or left out on purpose
    const auto copyTo = [&](std::size_t at) {
        if (at > copied) {
            out.append(text.substr(copied, at - copied));
            copied = at;
        }
    };
    const auto offsetOf = [&](string_view part) { return std::size_t(part.data() - text.data()); };
    const auto replaceUri = [&](const TItem& item) {
        if (std::size_t(item.index) >= parsed.uris.size())
            return; // parsed is of another text: leave what we cannot name
        copyTo(offsetOf(item.uri));
        out += replace(item.index);
        copied = offsetOf(item.uri) + item.uri.size();
    };

    std::string_view lineEnd = "\n";
    bool endList = false;
    const bool valid = Walk(text, [&](const TItem& item) {
        bool drop = false;
        switch (item.tag) {
        case TTag::Header:
            // A closing tag we add ends its line the way the playlist does.
            if (text.substr(item.line.end, item.line.next - item.line.end) == "\r\n")
                lineEnd = "\r\n";
            else if (text.substr(item.line.end, item.line.next - item.line.end) == "\r")
                lineEnd = "\r";
            break;
        case TTag::ByteRange:
            drop = true;
            break;
        case TTag::StreamInf:
            drop = pruning && item.line.begin != keptStreamInf;
            break;
        case TTag::IFrameStreamInf:
            drop = pruning;
            break;
        case TTag::Media:
            drop = pruning && !KeepRendition(item.attributes, keep);
            break;
        case TTag::Uri:
            drop = pruning && item.kind == TUriKind::Variant && item.index != keepVariant;
            break;
        case TTag::EndList:
            endList = true;
            break;
        default:
            break;
        }
        if (drop) {
            copyTo(item.line.begin);
            copied = item.line.next;
            return;
        }
        if (item.tag == TTag::Map) {
            // The relay serves the sub-range alone, so the BYTERANGE attribute goes, with one
            // comma beside it.
            std::size_t previousEnd = npos;
            ForEachAttribute(item.attributes, [&](const TAttribute& a) {
                const std::size_t begin = offsetOf(a.whole);
                const std::size_t end = begin + a.whole.size();
                if (a.name == "BYTERANGE") {
                    const bool commaAfter =
                        end < text.size() && text[end] == ',' &&
                        end < offsetOf(item.attributes) + item.attributes.size();
                    const std::size_t from =
                        commaAfter || previousEnd == npos ? begin : std::max(previousEnd, copied);
                    copyTo(from);
                    copied = std::max(copied, commaAfter ? end + 1 : end);
                } else if (item.hasUri && a.value.data() == item.uri.data()) {
                    replaceUri(item);
                }
                previousEnd = end;
            });
            return;
        }
        if (item.hasUri)
            replaceUri(item);
    });
    if (!valid)
        return std::string(text);
    copyTo(text.size());
    if (options.addEndList && !endList) {
        if (!out.empty() && out.back() != '\n' && out.back() != '\r')
            out += lineEnd;
        out.append("#EXT-X-ENDLIST").append(lineEnd);
    }
    return out;
}

std::string_view SniffExtension(std::string_view data) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };

    const string_view text = data.starts_with(kBom) ? data.substr(kBom.size()) : data;
    if (text.starts_with("#EXTM3U"))
        return "m3u8";
    if (text.starts_with("WEBVTT") && (text.size() == 6 || text[6] == ' ' || text[6] == '\t' ||
                                       text[6] == '\n' || text[6] == '\r'))
        return "vtt";

    if (data.size() >= 8) {
        const std::uint32_t size = std::uint32_t(byte(0)) << 24 | std::uint32_t(byte(1)) << 16 |
                                   std::uint32_t(byte(2)) << 8 | byte(3);
        const string_view type = data.substr(4, 4);
        // 0 runs to the end of the file, 1 has a 64-bit size after the type.
        if (size == 0 || size == 1 || size >= 8) {
            if (type == "ftyp")
                return "mp4";
            if (type == "styp" || type == "moof" || type == "sidx" || type == "emsg" ||
                type == "prft")
                return "m4s";
        }
    }

    // Packed audio and some transport streams carry their timestamps in ID3 tags first.
    std::size_t at = 0;
    while (data.size() - at >= 3 && data.substr(at, 3) == "ID3") {
        if (data.size() - at < 10)
            return {};
        if (byte(at + 3) == 0xFF || byte(at + 4) == 0xFF)
            return {};
        std::size_t size = 0;
        for (std::size_t i = at + 6; i < at + 10; ++i) {
            if (byte(i) & 0x80)
                return {};
            size = size << 7 | byte(i);
        }
        size += 10;
        if (byte(at + 5) & 0x10)
            size += 10; // a footer
        if (size > data.size() - at)
            return {};
        at += size;
    }

    // Transport stream packets of 188 bytes, or 192 with a 4-byte time code first (M2TS).
    for (const std::size_t packet : {std::size_t(188), std::size_t(192)}) {
        const std::size_t first = at + (packet == 192 ? 4 : 0);
        if (first + packet >= data.size())
            continue;
        if (byte(first) != 0x47 || byte(first + packet) != 0x47)
            continue;
        if (first + 2 * packet < data.size() && byte(first + 2 * packet) != 0x47)
            continue;
        return "ts";
    }

    // ADTS: 12 sync bits, then layer 00 (other layers are MPEG audio), a valid sampling rate
    // and a frame length, and where the data reaches that far, the next frame's sync.
    const auto adtsAt = [&](std::size_t i) {
        return data.size() - i >= 2 && byte(i) == 0xFF && (byte(i + 1) & 0xF6) == 0xF0;
    };
    if (data.size() - at >= 7 && adtsAt(at) && ((byte(at + 2) >> 2) & 0x0F) < 13) {
        const std::size_t length = std::size_t(byte(at + 3) & 0x03) << 11 |
                                   std::size_t(byte(at + 4)) << 3 | std::size_t(byte(at + 5)) >> 5;
        if (length >= 7 && (data.size() - at < length + 2 || adtsAt(at + length)))
            return "aac";
    }
    return {};
}

} // namespace relay
