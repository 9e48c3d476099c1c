#include "hl7tk/HL7Message.h"

#include "hl7tk/detail/HL7ChildList.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include <unistd.h>

using namespace hl7tk::detail;

namespace {

constexpr std::string_view headerName = "MSH";

// Shortest MSH line: "MSH", the field separator and four encoding characters.
constexpr std::size_t minimumHeaderLength = 8;

// The encoding characters a sender leaves out of MSH-2 keep these defaults.
constexpr std::string_view defaultEncodingCharacters = "^~\\&";

// The lines of a text: every CR and every LF ends one, and empty lines are
// none. Walked as often as needed instead of stored, which would cost more
// than the segments of a text of short lines.
class TextLines {
public:
    explicit TextLines(std::string_view text) : text_(text) {}

    // Calls f(line) for each line that begins at or after the position from
    // of the text, in order, until f answers false.
    template <class F>
    void forEach(const F& f, std::size_t from = 0) const {
        std::size_t start = from;
        while (start < text_.size()) {
            const std::size_t end = lineEnd(start);
            if (end > start && !f(text_.substr(start, end - start))) return;
            start = end + 1;
        }
    }

    // Whether there are at least n lines.
    bool hasAtLeast(std::size_t n) const {
        std::size_t count = 0;
        forEach([&](std::string_view) { return ++count < n; });
        return count >= n;
    }

    // The position of line, a view into the text.
    std::size_t offsetOf(std::string_view line) const { return static_cast<std::size_t>(line.data() - text_.data()); }

private:
    std::size_t lineEnd(std::size_t from) const {
        for (std::size_t at = from; at < text_.size(); ++at) {
            if (text_[at] == '\r' || text_[at] == '\n') return at;
        }
        return text_.size();
    }

    std::string_view text_;
};

// What a sender's framing leaves on a line of its own: a block start (0x0B),
// a block end (0x1C) or a blank.
constexpr std::string_view framingBytes = "\x0B\x1C \t";

// The same and the DOS end-of-file byte (0x1A), which editors and text mode
// copies leave where a file ends.
constexpr char endOfFile = '\x1A';
constexpr std::string_view framingOrEndOfFileBytes = "\x0B\x1C \t\x1A";

// Whether a line holds only what framing leaves: at most three bytes, each
// one of bytes.
bool isFramingLeftover(std::string_view line, std::string_view bytes = framingBytes) {
    return line.size() <= 3 && line.find_first_not_of(bytes) == std::string_view::npos;
}

// Whether the header line (from "MSH" on) makes c one of its message's
// delimiters: the field separator, or a character of MSH-2 (HL7 2.7's fifth,
// truncation character included, which marks a value as cut).
bool isDelimiterOf(std::string_view header, char c) {
    if (header.size() < 4) return false;
    const char fieldSeparator = header[3];
    const std::size_t end = header.find(fieldSeparator, 4);
    const std::string_view encoding =
        header.substr(4, end == std::string_view::npos ? std::string_view::npos : end - 4);
    return c == fieldSeparator || encoding.find(c) != std::string_view::npos;
}

// Where the last segment of a text ends. What follows holds nothing of the
// message: line ends, what framing leaves on lines of its own, and an
// end-of-file byte at the very end, on a line of its own or right after the
// last segment's bytes; elsewhere that byte is like any other. A text whose
// delimiters include it (endOfFileIsADelimiter) leaves none over: a final
// one there ends the last field (dropped, that field would be lost on every
// parse), and one on a line of its own is a line that is no segment.
std::size_t endOfLastSegment(std::string_view text, bool endOfFileIsADelimiter) {
    const std::string_view leftovers = endOfFileIsADelimiter ? framingBytes : framingOrEndOfFileBytes;
    std::size_t end = text.size();
    bool endOfFileSeen = false;
    while (end > 0) {
        if (text[end - 1] == '\r' || text[end - 1] == '\n') {
            --end;
            continue;
        }
        std::size_t start = end;
        while (start > 0 && text[start - 1] != '\r' && text[start - 1] != '\n') --start;
        const std::string_view line = text.substr(start, end - start);
        if (!isFramingLeftover(line, leftovers)) break;
        endOfFileSeen = endOfFileSeen || line.find(endOfFile) != std::string_view::npos;
        end = start;
    }
    if (!endOfFileIsADelimiter && !endOfFileSeen && end > 0 && text[end - 1] == endOfFile) --end;
    return end;
}

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether line begins as a segment does: its name (a capital letter, then
// two capitals or digits) and the field separator.
bool beginsASegment(std::string_view line, char fieldSeparator) {
    return line.size() >= 4 && isUpper(line[0]) && (isUpper(line[1]) || isDigit(line[1])) &&
           (isUpper(line[2]) || isDigit(line[2])) && line[3] == fieldSeparator;
}

// The refusal of a line after the header that is no segment: one of four
// characters or more is named by its fourth character, where a segment has
// its field separator; a shorter one has none and is named for what it is.
OFConditionConst refusalOfLine(std::string_view line) {
    return line.size() < 4 ? HL7EC_LineIsNoSegment : HL7EC_BadFieldSeparator;
}

// Whether a text uses CR to end its segments, as the end of its header line
// shows. The header line ends at its first CR, or at a bare LF that a segment
// or the end of the segments follows: a text whose header line ends with a
// bare LF ends its segments with LF, whatever ends its last segment (a CR
// before a block's end byte, CR LF as a file's last line end). An LF that
// the rest of a field follows is a raw LF inside the header line: the line
// goes on to its real end. So CR, CR LF and LF CR texts, and a CR text whose
// header line holds a raw LF, end their segments with CR. fromHeader begins
// with the header and ends with the last segment.
bool endsSegmentsWithCr(std::string_view fromHeader) {
    const char fieldSeparator = fromHeader.size() > 3 ? fromHeader[3] : '|';
    for (std::size_t at = fromHeader.find_first_of("\r\n"); at != std::string_view::npos;
         at = fromHeader.find_first_of("\r\n", at + 1)) {
        if (fromHeader[at] == '\r') return true;
        const std::string_view rest = fromHeader.substr(at + 1);
        if (rest.starts_with('\r')) return true;  // LF CR
        if (rest.empty() || beginsASegment(rest, fieldSeparator)) return false;
    }
    return false;
}

// In a text that ends its segments with CR, a line feed ends a line only
// beside a CR: where the break between two lines (its CRs and LFs, and empty
// lines or framing leftovers inside it) holds a CR (CR LF, LF CR, a blank
// line after them). After the last segment it cuts nothing off; fromHeader
// ends with that segment. Any other LF is a byte inside a field that the
// sender wrote raw: the line after it would be the rest of that field. That
// line, at the first such LF; none when there is none.
std::optional<std::string_view> lineAfterLineFeedInAField(std::string_view fromHeader) {
    if (fromHeader.find('\n') == std::string_view::npos) return std::nullopt;
    bool breakHoldsCr = false;
    bool breakHoldsLf = false;
    std::size_t at = 0;
    while (at < fromHeader.size()) {
        const std::size_t end = std::min(fromHeader.find_first_of("\r\n", at), fromHeader.size());
        const std::string_view line = fromHeader.substr(at, end - at);
        if (!line.empty() && !isFramingLeftover(line)) {
            if (breakHoldsLf && !breakHoldsCr) return line;
            breakHoldsCr = false;
            breakHoldsLf = false;
        }
        if (end < fromHeader.size()) (fromHeader[end] == '\r' ? breakHoldsCr : breakHoldsLf) = true;
        at = end + 1;
    }
    return std::nullopt;
}

// The header line of a text that ends its segments with CR: up to the first
// run of line end bytes that holds a CR, raw line feeds inside it included,
// so that the fields after such a line feed (MSH-10 among them) keep their
// positions.
std::string_view headerUpToItsCr(std::string_view fromHeader) {
    std::size_t end = fromHeader.find('\r');
    if (end == std::string_view::npos) end = fromHeader.size();
    while (end > 0 && fromHeader[end - 1] == '\n') --end;
    return fromHeader.substr(0, end);
}

HL7Message::SegmentList copySegments(const HL7Message::SegmentList& from) {
    HL7Message::SegmentList copy;
    copy.reserve(from.size());
    for (const auto& segment : from) copy.push_back(std::make_unique<HL7Segment>(*segment));
    return copy;
}

// A name findSegment and countSegments can match; null when they answer
// nothing for it.
const char* searchableName(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 4) return nullptr;
    return name;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Runs a parsing step; running out of memory on an oversized input becomes a
// condition instead of an exception escaping into a receiving thread.
template <class Step>
OFCondition withoutThrowing(Step step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}

}  // namespace

HL7Message::HL7Message(int versionCode) : versionCode_(versionCode) {}

HL7Message::HL7Message(const HL7Message& other)
    : HL7Object(other),
      segments_(copySegments(other.segments_)),
      messageTypeCode_(other.messageTypeCode_),
      versionCode_(other.versionCode_),
      fieldSeparator_(other.fieldSeparator_),
      componentSeparator_(other.componentSeparator_),
      subcomponentSeparator_(other.subcomponentSeparator_),
      repetitionSeparator_(other.repetitionSeparator_),
      escapeCharacter_(other.escapeCharacter_) {}

HL7Message& HL7Message::operator=(const HL7Message& other) {
    // A deep copy first, so that a failed copy leaves this message as it was.
    if (this != &other) *this = HL7Message(other);
    return *this;
}

HL7Message::~HL7Message() = default;

std::unique_ptr<HL7Object> HL7Message::clone() const {
    return std::make_unique<HL7Message>(*this);
}

int HL7Message::ident() const {
    return 99;
}

OFCondition HL7Message::clear() {
    segments_.clear();
    return EC_Normal;
}

OFCondition HL7Message::copyFrom(const HL7Object& other) {
    return copyFromSameClass(*this, other);
}

bool HL7Message::isVersionSupported(int version) const {
    return versionCode_ != HL7_UNKNOWN_VERSION && version < versionCode_;
}

OFCondition HL7Message::setVersion(int version) {
    if (!isVersionSupported(version)) return HL7EC_ProtocolVersionNotSupported;
    OFCondition result = loadRules(version);
    if (result.good()) versionCode_ = version;
    return result;
}

OFCondition HL7Message::loadRules(int /*version*/) {
    return HL7EC_RuleNotFound;
}

OFCondition HL7Message::readFile(const char* path) {
    if (path == nullptr) return EC_IllegalParameter;
    if (::access(path, F_OK) != 0) {
        return errno == EACCES ? HL7EC_FileAccessDenied : HL7EC_FileNotFound;
    }
    if (::access(path, R_OK) != 0) return HL7EC_FileAccessDenied;
    FilePointer file(std::fopen(path, "rbe"));
    if (!file) return HL7EC_FileAccessFailed;
    return withoutThrowing([&]() -> OFCondition {
        std::string content;
        char buffer[8192];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, count);
        const bool failed = std::ferror(file.get()) != 0;
        file.reset();
        if (failed) return HL7EC_FailedToReadFile;

        const TextLines lines(content);
        if (!lines.hasAtLeast(2)) return HL7EC_NotEnoughSegments;
        std::string_view header;
        lines.forEach([&](std::string_view line) {
            header = line;
            return false;
        });
        if (!header.starts_with(headerName)) return HL7EC_MessageFormatNotSupported;
        return parseLines(content, header);
    });
}

OFCondition HL7Message::writeFile(const char* path) const {
    if (path == nullptr) return EC_IllegalParameter;
    std::string text;
    OFCondition result = encode(text);
    if (result.bad()) return result;
    std::FILE* file = std::fopen(path, "wbe");
    if (file == nullptr) return HL7EC_FileAccessFailed;
    // A full disk often shows only at the flush or the close: a message file
    // reported as written must be complete.
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    return written ? OFCondition(EC_Normal) : OFCondition(HL7EC_FailedToReadFile);
}

OFCondition HL7Message::parse(std::string_view text) {
    return withoutThrowing([&] { return parseText(text); });
}

OFCondition HL7Message::parseText(std::string_view text) {
    const TextLines lines(text);
    if (!lines.hasAtLeast(2)) return HL7EC_NotEnoughSegments;
    // Lines this short cannot be segments: typically a block end byte left on
    // a line of its own by the sender's framing. The first longer line holds
    // the header.
    std::string_view header;
    lines.forEach([&](std::string_view line) {
        if (line.size() <= 3) return true;
        header = line;
        return false;
    });
    if (header.empty()) return HL7EC_NotEnoughSegments;

    // Bytes before the header on the first line (a block start byte, blanks)
    // are dropped; only the first line is searched.
    const std::size_t start = header.find(headerName);
    if (start == std::string_view::npos) return HL7EC_MessageFormatNotSupported;
    header.remove_prefix(start);
    return parseLines(text, header);
}

OFCondition HL7Message::parseLines(std::string_view text, std::string_view header) {
    if (text.find('\0') != std::string_view::npos) {
        // A NUL has no place in HL7 text: the message was cut or corrupted on
        // its way, and a shortened order must not pass for the whole. Refused;
        // the header up to the NUL, when it can be read, names the message
        // for the answer.
        parseHeaderLine(header.substr(0, header.find('\0')));
        return HL7EC_InvalidMessage;
    }
    // Read up to the end of the last segment: what follows it decides nothing,
    // neither how the segments end nor whether the text is taken.
    text = text.substr(0, endOfLastSegment(text, isDelimiterOf(header, endOfFile)));
    const TextLines lines(text);
    header = header.substr(0, text.size() - lines.offsetOf(header));
    const std::string_view fromHeader = text.substr(lines.offsetOf(header));
    const std::optional<std::string_view> afterLineFeed =
        endsSegmentsWithCr(fromHeader) ? lineAfterLineFeedInAField(fromHeader) : std::nullopt;
    if (afterLineFeed) {
        // The line after such a line feed is the rest of a field; taken for a
        // segment of its own (or dropped as a short one) it would cut the
        // field and carry the fields after it away. Refused as a line that is
        // no segment; the header, read up to its CR, names the message even
        // when the line feed stands inside it.
        const OFCondition read = parseHeaderLine(headerUpToItsCr(fromHeader));
        return read.bad() ? read : OFCondition(refusalOfLine(*afterLineFeed));
    }
    OFCondition result = parseHeaderLine(header);
    if (result.bad()) return result;
    const std::size_t headerCount = segments_.size();
    // From the header on: the lines before it are too short to count.
    result = parseSegmentLines([&](const auto& f) { lines.forEach(f, lines.offsetOf(header)); });
    if (result == HL7EC_BadFieldSeparator || result == HL7EC_LineIsNoSegment) {
        // A line that is no segment, most often the rest of a field that held
        // a raw line feed: what follows cannot be placed, and a message cut
        // short must not pass for the whole. Refused as a NUL is; the header
        // alone stays, to name the message in its answer.
        segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(headerCount), segments_.end());
    }
    return result;
}

OFCondition HL7Message::parseMSH(const std::string& line) {
    return withoutThrowing([&] { return parseHeaderLine(line); });
}

OFCondition HL7Message::parseHeaderLine(std::string_view line) {
    if (line.size() < minimumHeaderLength) return HL7EC_MessageHeaderFormatError;
    const char fieldSeparator = line[3];
    // MSH-2 runs up to the next field separator: usually the four encoding
    // characters; HL7 2.7 adds a fifth (the truncation character), which is
    // not kept, and a sender may write fewer, the rest keeping their defaults.
    const std::size_t end = line.find(fieldSeparator, 4);
    const std::string_view given = line.substr(4, end == std::string_view::npos ? std::string_view::npos : end - 4);
    char encoding[4];
    for (std::size_t i = 0; i < 4; ++i) {
        encoding[i] = i < given.size() ? given[i] : defaultEncodingCharacters[i];
        // A default that is the field separator would make a header that
        // cannot be told apart from its fields.
        if (encoding[i] == fieldSeparator) return HL7EC_MessageHeaderFormatError;
    }
    auto segment = std::make_unique<HL7Segment>(std::string(line.substr(0, 3)), fieldSeparator, encoding[0],
                                                encoding[1], encoding[2], encoding[3]);
    // Nothing after MSH-2 but its field separator: no fields, as the encoder
    // writes a header without them.
    if (end != std::string_view::npos && end + 1 < line.size()) segment->parse(line.substr(end + 1));
    fieldSeparator_ = fieldSeparator;
    componentSeparator_ = encoding[0];
    repetitionSeparator_ = encoding[1];
    escapeCharacter_ = encoding[2];
    subcomponentSeparator_ = encoding[3];
    messageTypeCode_ = hl7MessageTypeFromString(segment->getFieldString(9), componentSeparator_);
    versionCode_ = hl7VersionFromString(segment->getFieldString(12));
    segments_.push_back(std::move(segment));
    return EC_Normal;
}

OFCondition HL7Message::parseSegments(const std::vector<std::string>& lines) {
    return withoutThrowing([&] {
        return parseSegmentLines([&](const auto& f) {
            for (const std::string& line : lines) {
                if (!f(std::string_view(line))) return;
            }
        });
    });
}

template <class ForEachLine>
OFCondition HL7Message::parseSegmentLines(const ForEachLine& forEachLine) {
    // The first MSH line is the header that parseMSH has read. Another one is
    // a second message in the same text: refused as a whole before anything
    // is taken, rather than merged into the first and half acknowledged.
    std::size_t count = 0;
    bool headerSeen = false;
    bool secondHeader = false;
    forEachLine([&](std::string_view line) {
        ++count;
        if (line.size() < 4 || !line.starts_with(headerName)) return true;
        secondHeader = headerSeen;
        headerSeen = true;
        return !secondHeader;
    });
    if (count == 0) return HL7EC_NotEnoughSegments;
    if (secondHeader) return HL7EC_MoreThanOneHeader;

    segments_.reserve(segments_.size() + count);
    OFCondition result = EC_Normal;
    forEachLine([&](std::string_view line) {
        // What the sender's framing left behind holds nothing of the message.
        if (line.empty() || isFramingLeftover(line)) return true;
        // Any other line is a segment or the rest of a field that held a raw
        // line feed: a segment begins with its name (a capital letter, then
        // two capitals or digits) and the field separator.
        if (!beginsASegment(line, fieldSeparator_)) {
            result = refusalOfLine(line);
            return false;
        }
        const std::string_view name = line.substr(0, 3);
        if (name == headerName) return true;
        auto segment = std::make_unique<HL7Segment>(std::string(name), fieldSeparator_, componentSeparator_,
                                                    repetitionSeparator_, escapeCharacter_, subcomponentSeparator_);
        segment->parse(line.substr(4));
        segments_.push_back(std::move(segment));
        return true;
    });
    return result;
}

std::string HL7Message::toString() const {
    std::string text;
    encode(text);
    return text;
}

OFCondition HL7Message::encode(std::string& out) const {
    out.clear();
    for (const auto& segment : segments_) {
        out += segment->getName();
        out += fieldSeparator_;
        segment->appendEncoded(out, true);
        out += '\r';
    }
    return EC_Normal;
}

OFCondition HL7Message::addSegment(std::unique_ptr<HL7Segment> segment) {
    if (!segment) return EC_IllegalParameter;
    segments_.push_back(std::move(segment));
    return EC_Normal;
}

OFCondition HL7Message::setSegment(std::unique_ptr<HL7Segment> segment, int index) {
    if (!segment) return EC_IllegalParameter;
    HL7Segment* target = findSegment(segment->getName().c_str(), index);
    const bool ownedHere =
        std::any_of(segments_.begin(), segments_.end(), [&](const auto& owned) { return owned == segment; });
    if (ownedHere) {
        // The list already owns it; releasing keeps it from being freed twice.
        const HL7Segment* given = segment.release();
        if (target == given) return EC_Normal;
        if (target != nullptr)
            *target = *given;
        else
            segments_.push_back(std::make_unique<HL7Segment>(*given));
        return EC_Normal;
    }
    if (target != nullptr)
        *target = std::move(*segment);
    else
        segments_.push_back(std::move(segment));
    return EC_Normal;
}

HL7Segment* HL7Message::findSegment(const char* name, int index) {
    return const_cast<HL7Segment*>(std::as_const(*this).findSegment(name, index));
}

const HL7Segment* HL7Message::findSegment(const char* name, int index) const {
    name = searchableName(name);
    if (name == nullptr || index < 0) return nullptr;
    int seen = 0;
    for (const auto& segment : segments_) {
        if (segment->getName() == name && seen++ == index) return segment.get();
    }
    return nullptr;
}

int HL7Message::countSegments(const char* name) const {
    name = searchableName(name);
    if (name == nullptr) return 0;
    return static_cast<int>(std::count_if(segments_.begin(), segments_.end(),
                                          [&](const auto& segment) { return segment->getName() == name; }));
}

void HL7Message::setSeparators(const HL7Message& other) {
    clear();
    fieldSeparator_ = other.fieldSeparator_;
    componentSeparator_ = other.componentSeparator_;
    subcomponentSeparator_ = other.subcomponentSeparator_;
    repetitionSeparator_ = other.repetitionSeparator_;
    escapeCharacter_ = other.escapeCharacter_;
}

std::string HL7Message::headerField(unsigned index) const {
    const HL7Segment* header = findSegment("MSH", 0);
    return header != nullptr ? header->getFieldString(index) : std::string();
}

std::string HL7Message::getControlID() const {
    return headerField(10);
}

std::string HL7Message::getMessageType() const {
    return headerField(9);
}

std::string HL7Message::getSender() const {
    if (findSegment("MSH", 0) == nullptr) return {};
    return headerField(4) + ":" + headerField(3);
}

std::string HL7Message::getReceiver() const {
    if (findSegment("MSH", 0) == nullptr) return {};
    return headerField(6) + ":" + headerField(5);
}

std::string HL7Message::getCurrentDateTime() {
    const platform::LocalTime now = platform::localNow();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                  now.second);
    return text;
}
