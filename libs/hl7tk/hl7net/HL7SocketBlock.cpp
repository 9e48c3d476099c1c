/*
 * Encodes and decodes lower-layer blocks in two forms: simple (SB, data, EB, CR) and normal, where
 * a type character, a two-character protocol id and a CR come before the data and a five-digit
 * size and a three-digit checksum come after it. Decoding first runs frame to cut SB through EB
 * out of the received bytes. It then picks the one-byte NAK case, the normal form or the simple
 * form, and validates type, protocol id and data in that order, each step setting type_,
 * protocolId_ or data_. Each step records Notes instead of logging them: the constructor logs them
 * at once, and decode hands them back in Decoding. The tolerant flag turns most format faults into
 * warnings.
 */
#include "hl7tk/hl7net/HL7SocketBlock.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7NetConditions.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

using Notes = HL7SocketBlock::Notes;
using Level = HL7SocketBlock::Note::Level;

// A size or checksum field read as C's atol reads it: leading blanks and a
// sign allowed, reading stops at the first other character, no digits is 0.
long fieldValue(std::string_view field) {
    // The copy supplies the terminating NUL that a string_view need not have. For example, "00042"
    // gives 42, " 7x" gives 7 and "abc" gives 0.
    return std::strtol(std::string(field).c_str(), nullptr, 10);
}

// validateData keeps any code but warns for one outside this set; 'G' is also what it uses for
// empty NAK data.
bool isNakCode(char code) {
    return code == 'B' || code == 'C' || code == 'G' || code == 'X';
}

void note(Notes& notes, Level level, std::string text) {
    notes.push_back({level, std::move(text)});
}

// Notes the error and returns result.
OFCondition fail(Notes& notes, std::string text, OFCondition result) {
    note(notes, Level::Error, std::move(text));
    return result;
}

// A format fault: tolerated, the warning "<fault> - ignored" and true;
// otherwise the error "<fault>" and false.
bool tolerated(bool tolerant, Notes& notes, std::string_view fault) {
    if (!tolerant) {
        note(notes, Level::Error, std::string(fault));
        return false;
    }
    note(notes, Level::Warning, fmt::format("{} - ignored", fault));
    return true;
}

// The block from SB through EB in received bytes, with an assumed delimiter
// standing in for a missing one when that is tolerated.
OFCondition frame(std::string_view raw, bool tolerant, Notes& notes, std::string& block) {
    constexpr char SB = HL7SocketBlock::StartBlock;
    constexpr char EB = HL7SocketBlock::EndBlock;
    constexpr char CR = HL7SocketBlock::CarriageReturn;
    if (raw.empty()) return fail(notes, "empty block data", HL7EC_FormatError);
    // The last SB and the first EB are used, so bytes before a restarted block are skipped. For
    // "x<SB>a<EB><CR>", sb is 1.
    const std::size_t sb = raw.rfind(SB);
    const std::size_t firstEb = raw.find(EB);
    const bool sbAssumed = sb == std::string_view::npos;
    const bool ebAssumed = firstEb == std::string_view::npos;
    if (sbAssumed && !tolerated(tolerant, notes, "delimiter <SB> missing")) return HL7EC_FormatError;
    if (ebAssumed && !tolerated(tolerant, notes, "delimiter <EB> missing")) return HL7EC_FormatError;
    // An SB after the first EB is refused even when tolerant. For "<SB>a<EB><SB>b<EB><CR>", the
    // last SB is at 3 and the first EB is at 2.
    if (!sbAssumed && !ebAssumed && sb > firstEb) {
        return fail(notes, "multiple delimiter <SB> or <EB> found", HL7EC_FormatError);
    }
    // The block ends at the EB that the final CR follows: an EB before it
    // is a byte of the data (a sender's value holding 0x1C), and so are the
    // CRs that end the segments. Without an EB right before the last CR
    // (tolerated) the block ends at the last EB (an assumed EB has no CR
    // after it).
    const std::size_t lastCr = raw.rfind(CR);
    // lastCr > firstEb makes lastCr at least 1, so lastCr - 1 is a valid index. For
    // "<SB>A<EB>B<EB><CR>", eb is 4 and the data is "A<EB>B".
    const bool finalCr = !ebAssumed && lastCr != std::string_view::npos && lastCr > firstEb && raw[lastCr - 1] == EB;
    if (!finalCr && !tolerated(tolerant, notes, "final delimiter <CR> missing")) return HL7EC_FormatError;
    // When the EB is assumed, eb holds npos but is not used, because end takes raw.size() instead.
    const std::size_t eb = finalCr ? lastCr - 1 : raw.rfind(EB);

    const std::size_t begin = sbAssumed ? 0 : sb + 1;
    const std::size_t end = ebAssumed ? raw.size() : eb;
    // The block always gets an SB and an EB, even assumed ones, and drops the CR, so later steps
    // can count on block[0] and block[n-1]. For example, "ab<EB><CR>" decoded tolerantly gives
    // "<SB>ab<EB>".
    block.reserve(end - begin + 2);
    block += SB;
    block.append(raw.substr(begin, end - begin));
    block += EB;
    return EC_Normal;
}

// The size and checksum fields of a normal-form block (SB through EB, at
// least 15 bytes).
OFCondition checkTrailer(std::string_view block, bool tolerant, Notes& notes) {
    const std::size_t n = block.size();
    // The size field sits nine bytes from the end and the checksum four bytes from the end, just
    // before EB. This needs the n >= 15 that decodeNormal checks first.
    const std::string_view sizeText = block.substr(n - 9, 5);
    const std::string_view checksumText = block.substr(n - 4, 3);

    note(notes, Level::Trace, "validate block size");
    // The size field counts every byte before it, from SB through the data. A 17-byte block
    // carrying "ABC" must say "00008".
    if (fieldValue(sizeText) != static_cast<long>(n - 9)) {
        if (!tolerant) {
            return fail(notes, fmt::format("invalid block size - {} != {}", hl7PrintableDump(sizeText), n - 9),
                        HL7EC_BlockSizeError);
        }
        note(notes, Level::Warning, "invalid block size - ignored");
    }
    note(notes, Level::Trace, "validate block checksum");
    // The fields are compared as text, so only exactly "999" skips the check; " 999" is still
    // checked.
    if (checksumText == "999") {
        note(notes, Level::Trace, "ignore block checksum '999' - forced by sender");
    } else if (fieldValue(checksumText) != HL7SocketBlock::checksum(block.substr(0, n - 9))) {
        if (!tolerated(tolerant, notes, "invalid block checksum")) return HL7EC_ChecksumError;
    }
    return EC_Normal;
}

}  // namespace

HL7SocketBlock::HL7SocketBlock(BlockType type, const char* protocolId, std::string_view data, bool simpleEncoding,
                               bool tolerant) {
    simpleEncoding_ = simpleEncoding;
    Notes notes;
    // validateData reads the type_ that validateType sets, so the order matters; the first failure
    // stops the later steps.
    status_ = validateType(type, tolerant, notes);
    if (status_.good()) status_ = validateProtocolID(protocolId, notes);
    if (status_.good()) status_ = validateData(data, tolerant, notes);
    logBlockNotes(notes);
}

void HL7SocketBlock::reset() {
    status_ = EC_Normal;
    type_ = DataBlock;
    data_.clear();
    simpleEncoding_ = true;
    protocolId_ = DefaultProtocolID;
}

// out is cleared first, so any failure returns an empty out. A bad status_ from earlier is
// returned again without encoding.
OFCondition HL7SocketBlock::encode(std::string& out) const {
    HL7NET_TRACE("encode LLP block");
    HL7NET_TRACE("use {} encoding", simpleEncoding_ ? "simple" : "normal");
    out.clear();
    if (status_.bad()) {
        HL7NET_ERROR("invalid block data");
        return status_;
    }
    if (!simpleEncoding_ && data_.size() > MaxNormalDataLength) {
        // Five digits cannot say the size; a peer would refuse the block or,
        // worse, cut the message at a wrong place.
        HL7NET_ERROR("invalid block size - {} bytes do not fit the size field", data_.size() + 5);
        return HL7EC_BlockSizeError;
    }
    out.reserve(data_.size() + 15);
    out += StartBlock;
    if (!simpleEncoding_) {
        out += type_ == DataBlock ? 'D' : 'N';
        out += protocolId_;
        out += CarriageReturn;
    }
    out += data_;
    if (!simpleEncoding_) {
        char trailer[16];
        // The size field holds SB, type, the protocol id, CR and the data, and the checksum covers
        // those same bytes. With id "21" and data "ABC", it is "00008" followed by the checksum. A
        // checksum never exceeds 255, so three digits hold it.
        std::snprintf(trailer, sizeof trailer, "%05d%03d", static_cast<int>(out.size()), checksum(out));
        out += trailer;
    }
    out += EndBlock;
    out += CarriageReturn;
    return EC_Normal;
}

// The status is stored, so a BlockSizeError here makes every later encode fail until reset, the
// constructor or a good decode replaces status_.
std::string HL7SocketBlock::getEncoded() {
    std::string out;
    status_ = encode(out);
    return out;
}

// The notes are returned, not logged; the caller passes them to logBlockNotes.
HL7SocketBlock::Decoding HL7SocketBlock::decode(std::string_view raw, bool tolerant) {
    Decoding result;
    result.status = decodeInto(raw, tolerant, result.notes);
    status_ = result.status;
    return result;
}

OFCondition HL7SocketBlock::decodeInto(std::string_view raw, bool tolerant, Notes& notes) {
    note(notes, Level::Trace, "decode LLP block");
    std::string block;
    const OFCondition framed = frame(raw, tolerant, notes, block);
    if (framed.bad()) return framed;

    const std::size_t n = block.size();
    // frame always adds SB and EB, so n is at least 2; n == 2 means empty data.
    if (n < 3) return fail(notes, "invalid block size < 3", HL7EC_BlockSizeError);
    if (n == 3) {
        // SB, one character, EB: a NAK in the simple form.
        type_ = NakBlock;
        simpleEncoding_ = true;
        protocolId_ = DefaultProtocolID;
        // Any one-byte simple block is read as a NAK. For example, "<SB>x<EB><CR>" gives data "X",
        // and "<SB>a<EB>" gives "A" with a warning.
        return validateData(std::string_view(block).substr(1, 1), tolerant, notes);
    }
    if (isNormalForm(block)) return decodeNormal(block, tolerant, notes);
    simpleEncoding_ = true;
    return validateData(std::string_view(block).substr(1, n - 2), tolerant, notes);
}

OFCondition HL7SocketBlock::decodeNormal(std::string_view block, bool tolerant, Notes& notes) {
    simpleEncoding_ = false;
    const std::size_t n = block.size();
    if (n < 15) return fail(notes, "invalid block size < 15 - normal encoding", HL7EC_BlockSizeError);
    // SB, type, protocol id (two characters), CR, data, size (five digits),
    // checksum (three digits), EB.
    OFCondition result = checkTrailer(block, tolerant, notes);
    if (result.good()) result = validateType(block[1], tolerant, notes);
    if (result.good()) result = validateProtocolID(std::string(block.substr(2, 2)).c_str(), notes);
    // 14 bytes are not data: SB, type, two id characters, CR, five size digits, three checksum
    // digits and EB. A 17-byte block yields three data bytes from index 5.
    if (result.good()) result = validateData(block.substr(5, n - 14), tolerant, notes);
    return result;
}

// When tolerant, an unknown type is accepted and type_ keeps its previous value.
OFCondition HL7SocketBlock::validateType(BlockType type, bool tolerant, Notes& notes) {
    note(notes, Level::Trace, "validate block type");
    if (type == DataBlock || type == NakBlock) {
        type_ = type;
        return EC_Normal;
    }
    if (tolerant) {
        note(notes, Level::Warning, "invalid block type - ignored");
        return EC_Normal;
    }
    type_ = UnknownBlock;
    return fail(notes, "invalid block type", HL7EC_UnknownBlockType);
}

// Matching is case-insensitive. When tolerant, an unknown character makes the block a data block
// through tolerateInvalidType.
OFCondition HL7SocketBlock::validateType(char typeCharacter, bool tolerant, Notes& notes) {
    note(notes, Level::Trace, "validate block type");
    switch (typeCharacter) {
        case 'D':
        case 'd':
            type_ = DataBlock;
            return EC_Normal;
        case 'N':
        case 'n':
            type_ = NakBlock;
            return EC_Normal;
        default:
            break;
    }
    if (tolerateInvalidType(tolerant, notes)) return EC_Normal;
    type_ = UnknownBlock;
    // The character comes from the peer: a control byte is shown, not written.
    return fail(notes, fmt::format("invalid block type character '{}'", hl7PrintableDump(&typeCharacter, 1)),
                HL7EC_UnknownBlockType);
}

// Only digits are kept, and this step never fails. For example, "2a3" gives "23", "7" gives "70",
// "123" gives "12", and "ab" or "" gives the default.
OFCondition HL7SocketBlock::validateProtocolID(const char* id, Notes& notes) {
    note(notes, Level::Trace, "validate protocol ID");
    if (id == nullptr || *id == '\0') {
        note(notes, Level::Trace, fmt::format("use default protocol ID '{}'", DefaultProtocolID));
        protocolId_ = DefaultProtocolID;
        return EC_Normal;
    }
    std::string digits;
    for (const char* p = id; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') digits += *p;
    }
    if (digits.empty()) {
        note(notes, Level::Warning, fmt::format("invalid protocol ID - use default '{}'", DefaultProtocolID));
        protocolId_ = DefaultProtocolID;
    } else if (digits.size() == 1) {
        protocolId_ = digits + '0';
        note(notes, Level::Warning, fmt::format("invalid protocol ID - use '{}'", protocolId_));
    } else if (digits.size() == 2) {
        note(notes, Level::Trace, fmt::format("protocol ID is '{}'", digits));
        protocolId_ = digits;
    } else {
        protocolId_ = digits.substr(0, 2);
        note(notes, Level::Warning, fmt::format("invalid protocol ID - truncate to '{}'", protocolId_));
    }
    return EC_Normal;
}

OFCondition HL7SocketBlock::validateData(std::string_view data, bool tolerant, Notes& notes) {
    note(notes, Level::Trace, "validate block data");
    switch (type_) {
        case NakBlock: {
            // Only the first byte counts, upper-cased. Empty data becomes 'G', and an unknown code
            // is stored anyway after a warning.
            const char code =
                data.empty() ? 'G' : static_cast<char>(std::toupper(static_cast<unsigned char>(data.front())));
            if (!isNakCode(code)) {
                note(notes, Level::Warning, fmt::format("invalid NAK data '{}' - ignore", hl7PrintableDump(&code, 1)));
            }
            data_.assign(1, code);
            return EC_Normal;
        }
        case DataBlock:
            data_.assign(data);
            return EC_Normal;
        default:
            break;
    }
    // A tolerated unknown type stores the data as given, because tolerateInvalidType has made
    // type_ a data block.
    if (tolerateInvalidType(tolerant, notes)) {
        data_.assign(data);
        return EC_Normal;
    }
    return fail(notes, "invalid block type", HL7EC_UnknownBlockType);
}

bool HL7SocketBlock::tolerateInvalidType(bool tolerant, Notes& notes) {
    if (!tolerant) return false;
    note(notes, Level::Warning, "invalid block type - ignored");
    type_ = DataBlock;
    return true;
}

bool HL7SocketBlock::isNormalForm(std::string_view block) {
    // The first CR must be at index 4, right after SB, type and the two id characters. A CR
    // earlier, or a block of fewer than five bytes, means the simple form; for example,
    // "<SB>A<CR>..." is read as simple.
    return block.substr(0, 5).find(CarriageReturn) == 4;
}

int HL7SocketBlock::checksum(const char* text) {
    return text ? checksum(std::string_view(text)) : 0;
}

// XOR of all bytes, so the result lies in 0..255. For example, "AB" gives 0x41 ^ 0x42 = 3.
int HL7SocketBlock::checksum(std::string_view bytes) {
    unsigned value = 0;
    for (char c : bytes) value ^= static_cast<unsigned char>(c);
    return static_cast<int>(value);
}

std::string hl7PrintableDump(const void* bytes, std::size_t length) {
    // A null pointer gives an empty text whatever the length is.
    if (bytes == nullptr) return {};
    return hl7PrintableDump(std::string_view(static_cast<const char*>(bytes), length));
}

std::string hl7PrintableDump(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII is kept and every other byte is written as "<0xHH>", so byte 0x0D
        // becomes "<0x0D>". The six characters plus NUL fit in hex[8].
        if (byte >= 0x20 && byte <= 0x7E) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<0x%02X>", byte);
            out += hex;
        }
    }
    return out;
}

// Logs the notes in the order they were recorded, each at its own level.
void logBlockNotes(const HL7SocketBlock::Notes& notes) {
    for (const HL7SocketBlock::Note& note : notes) {
        switch (note.level) {
            case Level::Trace:
                HL7NET_TRACE("{}", note.text);
                break;
            case Level::Warning:
                HL7NET_WARN("{}", note.text);
                break;
            case Level::Error:
                HL7NET_ERROR("{}", note.text);
                break;
        }
    }
}
