#pragma once

#include "hl7tk/HL7MessageType.h"
#include "hl7tk/HL7Object.h"
#include "hl7tk/HL7Segment.h"
#include "hl7tk/HL7Version.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// An HL7 v2 message: its segments in order, the message type code of MSH-9,
// the version code of MSH-12 and the five separators.
//
// The text form: each segment is its name, the field separator, its fields
// each followed by the field separator, and a carriage return (no line feed).
// The MSH segment writes the field separator and the four encoding characters
// (component, repetition, escape, subcomponent) in place of MSH-1 and MSH-2.
//
// The parser reads what senders write: segments ended by CR, LF, CR LF or
// LF CR, bytes before "MSH" on the first line (a block start byte), with or
// without a field separator after the last field (one there starts no empty
// field, so a message encoded and parsed again is the message it was), MSH-2
// up to the next field separator (HL7 2.7's fifth, truncation character is
// read past; encoding characters left out take their defaults). It never
// throws and never reads past its input; a text it cannot read gives a
// condition, and a text that is no single message (a NUL byte, a second MSH
// segment, a line that is no segment, a raw line feed inside a field) is
// refused, so that no message is taken cut short.
//
// Parsing costs a bounded multiple of the text's size and time in proportion
// to it, whatever the text: each segment keeps its text, and the elements
// below are made when first asked for (see detail/HL7ChildList.h).
//
// One thread uses a message at a time, also for reading; pass copies between
// threads.
class HL7Message final : public HL7Object {
public:
    using SegmentList = std::vector<std::unique_ptr<HL7Segment>>;

    // No segments, message type code HL7_UNKNOWN_MESSAGE_TYPE, the given
    // version code (this system builds every message with HL7_VERSION_2_3_1)
    // and the default separators | ^ & ~ \.
    explicit HL7Message(int versionCode = HL7_VERSION_2_3_1);
    HL7Message(const HL7Message& other);
    HL7Message(HL7Message&& other) noexcept = default;
    HL7Message& operator=(const HL7Message& other);
    HL7Message& operator=(HL7Message&& other) noexcept = default;
    ~HL7Message() override;

    std::unique_ptr<HL7Object> clone() const override;
    int ident() const override;  // 99
    // Destroys every segment; separators and codes stay.
    OFCondition clear() override;
    // Takes separators, codes and segments of another message.
    OFCondition copyFrom(const HL7Object& other) override;

    // True when the version code is known and version is lower than it.
    bool isVersionSupported(int version) const;

    // There are no rule sets to switch to: HL7EC_ProtocolVersionNotSupported
    // when isVersionSupported(version) is false, otherwise the result of
    // loadRules (HL7EC_RuleNotFound). The version code never changes here.
    OFCondition setVersion(int version);

    // Always HL7EC_RuleNotFound: the toolkit has no rule sets.
    OFCondition loadRules(int version);

    // Reads a message file and parses it into this message. Lines end at CR
    // or LF, empty lines are dropped, every other byte is kept; the first line
    // must begin with "MSH" (nothing is cut from it); the lines after it, and
    // a NUL byte, a second MSH line, a line that is no segment or a raw line
    // feed inside a field, are taken or refused as by parse. Results: null path
    // EC_IllegalParameter; nothing at path HL7EC_FileNotFound; not readable
    // HL7EC_FileAccessDenied; cannot be opened HL7EC_FileAccessFailed; read
    // error (also: path is a folder) HL7EC_FailedToReadFile; fewer than two
    // lines HL7EC_NotEnoughSegments; no "MSH" at the start
    // HL7EC_MessageFormatNotSupported; else as parseMSH and parseSegments.
    OFCondition readFile(const char* path);

    // Writes the encoded message to path, creating or emptying the file.
    // Null path EC_IllegalParameter; cannot be opened HL7EC_FileAccessFailed;
    // a failed write, flush or close HL7EC_FailedToReadFile.
    OFCondition writeFile(const char* path) const;

    // Parses a whole message text and appends its segments (callers parse
    // into an empty message):
    // 1. lines end at CR or LF; empty lines are dropped;
    // 2. fewer than two lines: HL7EC_NotEnoughSegments;
    // 3. lines of three characters or fewer before the header are dropped
    //    (leftover frame bytes); none left: HL7EC_NotEnoughSegments;
    // 4. everything before "MSH" on the first line is cut; no "MSH" in it:
    //    HL7EC_MessageFormatNotSupported;
    // 5. parseMSH of the first line, then parseSegments of all lines.
    // The message is unchanged when steps 2 to 5 fail before the MSH segment
    // is appended. Refusals: a text holding a NUL byte anywhere gives
    // HL7EC_InvalidMessage, a second MSH line HL7EC_MoreThanOneHeader, and
    // HL7EC_BadFieldSeparator (HL7EC_LineIsNoSegment for a line of one to
    // three bytes)
    // - a line after the header that is no segment (see parseSegments),
    //   typically the rest of a field that held a raw line feed;
    // - a raw line feed inside a field of a text that ends its segments with
    //   CR (below).
    // The end of the header line decides how the text ends its segments. The
    // header line ends at its first CR or, before that, at the first bare LF
    // that a segment follows right away (a capital letter, two capitals or
    // digits, the field separator); an LF followed by anything else (the
    // rest of a field, another line end, a framing leftover) does not end it.
    // A text whose header line ends at a CR ends its segments with CR: CR,
    // CR LF and LF CR texts, and a CR text whose header line holds a raw LF.
    // In it an LF ends a line only where the break between two lines (its CR
    // and LF bytes, and the empty lines and framing leftovers within it)
    // holds a CR, or after the last segment; any other LF is a byte inside a
    // field, whatever the line after it looks like ("Jr.", "MRI|..."), and
    // the text is refused. Any other text (its header line ends at a bare
    // LF, or it holds no CR) ends its segments with LF, whatever ends the
    // later ones (CR LF, the CR before a block's end byte): there only the
    // line after a raw LF can show it, as a line that is no segment.
    // What follows the last segment holds nothing of the message, is dropped
    // and plays no part in how the segments end: line ends, lines of at most
    // three bytes each 0x0B, 0x1C, a blank, a tab or 0x1A, and, when none of
    // those lines held a 0x1A, one 0x1A right after the last segment's bytes
    // (the DOS end-of-file byte that editors and text mode copies leave). Any
    // other 0x1A is a byte like any other (inside a field, or on a line of
    // its own a line that is no segment), and so is every 0x1A of a text
    // whose header makes it a delimiter (the field separator or a character
    // of MSH-2): a final one there ends the last field.
    // Of a refused text the message takes only the header (when it can be
    // read), so that the refusal can name the message (MSH-10) in its answer;
    // in a text that ends its segments with CR the header runs up to its CR,
    // raw line feeds inside it included, so that MSH-10 keeps its position.
    // Memory exhaustion gives EC_MemoryExhausted.
    OFCondition parse(std::string_view text);

    // The text of encode.
    std::string toString() const;

    // out becomes the message text (empty without segments). Values are raw,
    // but CR, LF, 0x0B and 0x1C inside a value are written as \X0D\, \X0A\,
    // \X0B\ and \X1C\, since raw they would end the segment or the block on
    // the wire. EC_Normal.
    OFCondition encode(std::string& out) const;

    // Appends segment after the last one. Null: EC_IllegalParameter.
    OFCondition addSegment(std::unique_ptr<HL7Segment> segment);

    // When findSegment(segment's name, index) finds a segment, that segment
    // keeps its place and takes segment's name, separators and fields;
    // otherwise segment is appended. A segment that this message already owns
    // (a pointer from findSegment) stays owned by the message: given onto
    // itself nothing changes, otherwise its content is copied. Null:
    // EC_IllegalParameter; else EC_Normal.
    OFCondition setSegment(std::unique_ptr<HL7Segment> segment, int index);

    // The index-th (0 = first) segment whose name equals name exactly
    // (case-sensitive); null for a null, empty or longer-than-4 name, a
    // negative index, or too few such segments. The message keeps ownership.
    HL7Segment* findSegment(const char* name, int index);
    const HL7Segment* findSegment(const char* name, int index) const;

    // Number of segments named name; 0 for a null, empty or too long name.
    int countSegments(const char* name) const;

    // Destroys every segment, then takes other's five separators.
    void setSeparators(const HL7Message& other);

    // Reads an MSH line: character 4 becomes the field separator, the
    // characters of MSH-2 up to the next field separator the component,
    // repetition, escape and subcomponent separators (one left out keeps its
    // default ^ ~ \ &; a fifth is not kept); a segment named after the first
    // three characters is appended with the fields after MSH-2 (none when
    // nothing follows MSH-2 but a field separator); the message type and
    // version codes are taken from MSH-9 and MSH-12 (unknown: -1). Shorter
    // than 8 characters: HL7EC_MessageHeaderFormatError, no change.
    OFCondition parseMSH(const std::string& line);

    // Appends a segment for every line but the first MSH line (the header
    // parseMSH reads), with this message's separators. Empty lines and what
    // a sender's framing leaves on a line of its own (at most three bytes,
    // each 0x0B, 0x1C, a blank or a tab) are skipped. No lines:
    // HL7EC_NotEnoughSegments. A second line beginning with "MSH":
    // HL7EC_MoreThanOneHeader, and nothing is appended. Any other line that
    // does not begin with a segment name (a capital letter, then two capitals
    // or digits) and the field separator: HL7EC_BadFieldSeparator, or
    // HL7EC_LineIsNoSegment for a line of one to three bytes, which has no
    // fourth character; the lines after it are not read (the segments before
    // it stay).
    OFCondition parseSegments(const std::vector<std::string>& lines);

    // The segments in message order (no null entries). The list is changed
    // only through the message's operations; the segments themselves may be
    // changed in place.
    const SegmentList& getSegments() const { return segments_; }

    // HL7MessageType code; HL7_UNKNOWN_MESSAGE_TYPE when unknown.
    int getMessageTypeCode() const { return messageTypeCode_; }
    // Sets the code of a message that is built rather than parsed.
    void setMessageTypeCode(int code) { messageTypeCode_ = code; }

    // HL7Version code.
    int getVersionCode() const { return versionCode_; }

    char getFieldSeparator() const { return fieldSeparator_; }
    char getComponentSeparator() const { return componentSeparator_; }
    char getSubcomponentSeparator() const { return subcomponentSeparator_; }
    char getRepetitionSeparator() const { return repetitionSeparator_; }
    char getEscapeCharacter() const { return escapeCharacter_; }

    // Header fields of the first MSH segment as encoded text (components with
    // their separators); each is empty when the message has no MSH segment.
    std::string getControlID() const;    // MSH-10
    std::string getMessageType() const;  // MSH-9, e.g. "ORM^O01"
    std::string getSender() const;       // MSH-4 ":" MSH-3
    std::string getReceiver() const;     // MSH-6 ":" MSH-5

    // The local time now as YYYYMMDDHHMMSS (14 digits), for MSH-7 of built
    // messages. Reads platform::now(); any thread.
    static std::string getCurrentDateTime();

private:
    OFCondition parseText(std::string_view text);
    // parseHeaderLine of header (a line of text), then parseSegmentLines of
    // the lines from it on; a text that holds a NUL is refused after its
    // header.
    OFCondition parseLines(std::string_view text, std::string_view header);
    OFCondition parseHeaderLine(std::string_view line);
    // The lines come from forEachLine(f), which calls f(line) for each line
    // in order until f answers false; it is called twice.
    template <class ForEachLine>
    OFCondition parseSegmentLines(const ForEachLine& forEachLine);
    std::string headerField(unsigned index) const;

    SegmentList segments_;
    int messageTypeCode_ = HL7_UNKNOWN_MESSAGE_TYPE;
    int versionCode_;
    char fieldSeparator_ = '|';
    char componentSeparator_ = '^';
    char subcomponentSeparator_ = '&';
    char repetitionSeparator_ = '~';
    char escapeCharacter_ = '\\';
};
