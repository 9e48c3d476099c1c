#include "hl7tk/hl7net/HL7SocketBlock.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7NetConditions.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

bool tolerant() { return hl7TolerantBlockDecoding.get(); }

// A size or checksum field read as C's atol reads it: leading blanks and a
// sign allowed, reading stops at the first other character, no digits is 0.
long fieldValue(std::string_view field) { return std::strtol(std::string(field).c_str(), nullptr, 10); }

bool isNakCode(char code) { return code == 'B' || code == 'C' || code == 'G' || code == 'X'; }

}  // namespace

HL7SocketBlock::HL7SocketBlock(std::string_view received) { status_ = decode(received); }

HL7SocketBlock::HL7SocketBlock(BlockType type, const char* protocolId, std::string_view data, bool simpleEncoding) {
    simpleEncoding_ = simpleEncoding;
    status_ = validateType(type);
    if (status_.good()) status_ = validateProtocolID(protocolId);
    if (status_.good()) status_ = validateData(data);
}

void HL7SocketBlock::reset() {
    status_ = EC_Normal;
    type_ = DataBlock;
    data_.clear();
    simpleEncoding_ = true;
    protocolId_ = DefaultProtocolID;
}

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
        std::snprintf(trailer, sizeof trailer, "%05d%03d", static_cast<int>(out.size()), checksum(out));
        out += trailer;
    }
    out += EndBlock;
    out += CarriageReturn;
    return EC_Normal;
}

std::string HL7SocketBlock::getEncoded() {
    std::string out;
    status_ = encode(out);
    return out;
}

OFCondition HL7SocketBlock::decode(std::string_view raw) {
    HL7NET_TRACE("decode LLP block");
    if (raw.empty()) {
        HL7NET_ERROR("empty block data");
        return HL7EC_FormatError;
    }
    const std::size_t sb = raw.rfind(StartBlock);
    const std::size_t eb = raw.find(EndBlock);
    const bool sbAssumed = sb == std::string_view::npos;
    const bool ebAssumed = eb == std::string_view::npos;
    if (sbAssumed) {
        if (!tolerant()) {
            HL7NET_ERROR("delimiter <SB> missing");
            return HL7EC_FormatError;
        }
        HL7NET_WARN("delimiter <SB> missing - ignored");
    }
    if (ebAssumed) {
        if (!tolerant()) {
            HL7NET_ERROR("delimiter <EB> missing");
            return HL7EC_FormatError;
        }
        HL7NET_WARN("delimiter <EB> missing - ignored");
    }
    if (!sbAssumed && !ebAssumed && sb > eb) {
        HL7NET_ERROR("multiple delimiter <SB> or <EB> found");
        return HL7EC_FormatError;
    }
    const std::size_t lastCr = raw.rfind(CarriageReturn);
    if (ebAssumed || lastCr == std::string_view::npos || lastCr != eb + 1) {
        if (!tolerant()) {
            HL7NET_ERROR("final delimiter <CR> missing");
            return HL7EC_FormatError;
        }
        HL7NET_WARN("final delimiter <CR> missing - ignored");
    }

    // The block from SB through EB, with an assumed delimiter standing in
    // for a missing one.
    const std::size_t begin = sbAssumed ? 0 : sb + 1;
    const std::size_t end = ebAssumed ? raw.size() : eb;
    std::string w;
    w.reserve(end - begin + 2);
    w += StartBlock;
    w.append(raw.substr(begin, end - begin));
    w += EndBlock;
    const std::size_t n = w.size();

    if (n < 3) {
        HL7NET_ERROR("invalid block size < 3");
        return HL7EC_BlockSizeError;
    }
    if (n == 3) {
        // SB, one character, EB: a NAK in the simple form.
        type_ = NakBlock;
        simpleEncoding_ = true;
        protocolId_ = DefaultProtocolID;
        return validateData(std::string_view(w).substr(1, 1));
    }
    if (isNormalForm(w)) {
        simpleEncoding_ = false;
        if (n < 15) {
            HL7NET_ERROR("invalid block size < 15 - normal encoding");
            return HL7EC_BlockSizeError;
        }
        const std::string_view block(w);
        const char typeCharacter = block[1];
        const std::string protocolId(block.substr(2, 2));
        const std::string_view sizeText = block.substr(n - 9, 5);
        const std::string_view checksumText = block.substr(n - 4, 3);
        const std::string_view data = block.substr(5, n - 14);

        HL7NET_TRACE("validate block size");
        if (fieldValue(sizeText) != static_cast<long>(n - 9)) {
            if (!tolerant()) {
                HL7NET_ERROR("invalid block size - {} != {}", hl7PrintableDump(sizeText), n - 9);
                return HL7EC_BlockSizeError;
            }
            HL7NET_WARN("invalid block size - ignored");
        }
        HL7NET_TRACE("validate block checksum");
        if (checksumText == "999") {
            HL7NET_TRACE("ignore block checksum '999' - forced by sender");
        } else if (fieldValue(checksumText) != checksum(block.substr(0, n - 9))) {
            if (!tolerant()) {
                HL7NET_ERROR("invalid block checksum");
                return HL7EC_ChecksumError;
            }
            HL7NET_WARN("invalid block checksum - ignored");
        }
        OFCondition result = validateType(typeCharacter);
        if (result.good()) result = validateProtocolID(protocolId.c_str());
        if (result.good()) result = validateData(data);
        return result;
    }
    simpleEncoding_ = true;
    return validateData(std::string_view(w).substr(1, n - 2));
}

OFCondition HL7SocketBlock::validateType(BlockType type) {
    HL7NET_TRACE("validate block type");
    if (type == DataBlock || type == NakBlock) {
        type_ = type;
        return EC_Normal;
    }
    if (tolerant()) {
        HL7NET_WARN("invalid block type - ignored");
        return EC_Normal;
    }
    HL7NET_ERROR("invalid block type");
    type_ = UnknownBlock;
    return HL7EC_UnknownBlockType;
}

OFCondition HL7SocketBlock::validateType(char typeCharacter) {
    HL7NET_TRACE("validate block type");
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
    if (tolerateInvalidType()) return EC_Normal;
    // The character comes from the peer: a control byte is shown, not written.
    HL7NET_ERROR("invalid block type character '{}'", hl7PrintableDump(&typeCharacter, 1));
    type_ = UnknownBlock;
    return HL7EC_UnknownBlockType;
}

OFCondition HL7SocketBlock::validateProtocolID(const char* id) {
    HL7NET_TRACE("validate protocol ID");
    if (id == nullptr || *id == '\0') {
        HL7NET_TRACE("use default protocol ID '{}'", DefaultProtocolID);
        protocolId_ = DefaultProtocolID;
        return EC_Normal;
    }
    std::string digits;
    for (const char* p = id; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') digits += *p;
    }
    if (digits.empty()) {
        HL7NET_WARN("invalid protocol ID - use default '{}'", DefaultProtocolID);
        protocolId_ = DefaultProtocolID;
    } else if (digits.size() == 1) {
        protocolId_ = digits + '0';
        HL7NET_WARN("invalid protocol ID - use '{}'", protocolId_);
    } else if (digits.size() == 2) {
        HL7NET_TRACE("protocol ID is '{}'", digits);
        protocolId_ = digits;
    } else {
        protocolId_ = digits.substr(0, 2);
        HL7NET_WARN("invalid protocol ID - truncate to '{}'", protocolId_);
    }
    return EC_Normal;
}

OFCondition HL7SocketBlock::validateData(std::string_view data) {
    HL7NET_TRACE("validate block data");
    switch (type_) {
    case NakBlock: {
        const char code =
            data.empty() ? 'G' : static_cast<char>(std::toupper(static_cast<unsigned char>(data.front())));
        if (!isNakCode(code)) HL7NET_WARN("invalid NAK data '{}' - ignore", hl7PrintableDump(&code, 1));
        data_.assign(1, code);
        return EC_Normal;
    }
    case DataBlock:
        data_.assign(data);
        return EC_Normal;
    default:
        break;
    }
    if (tolerateInvalidType()) {
        data_.assign(data);
        return EC_Normal;
    }
    HL7NET_ERROR("invalid block type");
    return HL7EC_UnknownBlockType;
}

bool HL7SocketBlock::tolerateInvalidType() {
    if (!tolerant()) return false;
    HL7NET_WARN("invalid block type - ignored");
    type_ = DataBlock;
    return true;
}

bool HL7SocketBlock::isNormalForm(std::string_view block) {
    return block.substr(0, 5).find(CarriageReturn) == 4;
}

int HL7SocketBlock::checksum(const char* text) { return text ? checksum(std::string_view(text)) : 0; }

int HL7SocketBlock::checksum(std::string_view bytes) {
    unsigned value = 0;
    for (char c : bytes) value ^= static_cast<unsigned char>(c);
    return static_cast<int>(value);
}

std::string hl7PrintableDump(const void* bytes, std::size_t length) {
    if (bytes == nullptr) return {};
    return hl7PrintableDump(std::string_view(static_cast<const char*>(bytes), length));
}

std::string hl7PrintableDump(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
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
