#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One block of the lower layer protocol that carries HL7 messages over TCP.
//
// Two wire forms (SB 0x0B, EB 0x1C, CR 0x0D):
//   simple (MLLP):  SB, data, EB, CR
//   normal (hybrid lower layer protocol):
//                   SB, type 'D' or 'N', protocol id "23", CR, data,
//                   size "%05d", checksum "%03d", EB, CR
// In the normal form the size counts the bytes from SB through the last data
// byte (5 + data length), and the checksum is the XOR of those same bytes; a
// received checksum "999" is not checked. A negative acknowledgement (NAK)
// block carries one character, its code: 'B', 'C', 'G' or 'X'.
//
// The block does no input or output. Decoding and the validation of a part
// take a tolerance switch from their caller: tolerant, format faults become
// warnings ending in "- ignored" and decoding goes on; strict, they fail.
// Neither logs: each hands back what it found as notes (lines with their
// level), which the caller writes with logBlockNotes. Building a block to send
// logs what its validation found, and encoding logs its own lines, through the
// logger "hl7tk.hl7net".
//
// A block is used by one thread at a time. Faults are reported through the
// returned condition and the block's status, never by exceptions.
class HL7SocketBlock final {
public:
    enum BlockType : std::int32_t {
        UnknownBlock = -1,  // only after a failed strict validation
        DataBlock = 0,
        NakBlock = 1,
    };

    static constexpr char StartBlock = 0x0B;  // SB
    static constexpr char EndBlock = 0x1C;    // EB
    static constexpr char CarriageReturn = 0x0D;
    static constexpr const char* DefaultProtocolID = "23";
    // The largest data a normal-form block can carry: its size field has five digits.
    static constexpr std::size_t MaxNormalDataLength = 99999 - 5;

    // One line that decoding or validation found, for the caller's log.
    struct Note {
        enum class Level { Trace, Warning, Error };
        Level level;
        std::string text;
    };
    using Notes = std::vector<Note>;

    // What decode found: its result, and the notes in the order found.
    struct Decoding {
        OFCondition status;
        Notes notes;
    };

    // A data block without data, simple form, protocol id "23", EC_Normal.
    // Received bytes are read into it with decode.
    HL7SocketBlock() = default;

    // Builds a block to send. protocolId may be null (then "23"); the status is
    // the first failing result of validateType, validateProtocolID and
    // validateData (tolerant as given), else EC_Normal. Logs their notes.
    HL7SocketBlock(BlockType type, const char* protocolId, std::string_view data, bool simpleEncoding,
                   bool tolerant = true);

    HL7SocketBlock(const HL7SocketBlock&) = default;
    HL7SocketBlock& operator=(const HL7SocketBlock&) = default;

    // Data block, no data, simple form, protocol id "23", status EC_Normal.
    void reset();

    // Writes the encoded block into out (emptied first). A block whose status
    // is bad is refused with that status ("invalid block data"); data too long
    // for the normal form's size field with HL7EC_BlockSizeError. The block's
    // status does not change.
    OFCondition encode(std::string& out) const;

    // encode into a fresh string; its result becomes the block's status. Empty
    // when encoding failed.
    std::string getEncoded();

    // Fills type, protocol id, data and form from received bytes (any bytes
    // before SB and after the final CR are ignored); the result also becomes
    // the status. The block runs from the last SB to the EB that the last CR
    // follows, so that an EB inside the data (a value holding 0x1C) stays
    // data; without an EB right before the last CR (tolerated: "final
    // delimiter <CR> missing") to the last EB. An EB before the last SB
    // (two blocks) fails. A block that fails keeps what was read up to the fault (a
    // normal-form block says so in isSimpleEncoding, so that a refusal can
    // answer in its form). Writes no log and reads no process-wide state.
    Decoding decode(std::string_view raw, bool tolerant);

    // Check one part and store it (the type character as received: 'D' or 'd',
    // 'N' or 'n'), adding what they find to notes. validateProtocolID never
    // fails: it keeps the decimal digits of id and falls back to "23".
    OFCondition validateType(BlockType type, bool tolerant, Notes& notes);
    OFCondition validateType(char typeCharacter, bool tolerant, Notes& notes);
    OFCondition validateProtocolID(const char* id, Notes& notes);
    OFCondition validateData(std::string_view data, bool tolerant, Notes& notes);

    OFCondition getStatus() const { return status_; }
    BlockType getBlockType() const { return type_; }
    const std::string& getProtocolID() const { return protocolId_; }
    // The payload: the HL7 text, or a NAK block's one-character code.
    const std::string& getData() const { return data_; }
    bool isSimpleEncoding() const { return simpleEncoding_; }

    // True when block (from its SB on) opens with the normal form's header:
    // its first CR is its fifth byte (SB, type, two-character protocol id, CR).
    // Decoding takes such a block for the normal form.
    static bool isNormalForm(std::string_view block);

    // XOR of the bytes as unsigned values, starting from 0; 0 for null or "".
    static int checksum(const char* text);
    static int checksum(std::string_view bytes);

private:
    // decode without keeping the status.
    OFCondition decodeInto(std::string_view raw, bool tolerant, Notes& notes);
    // The parts of a normal-form block, from its SB through its EB.
    OFCondition decodeNormal(std::string_view block, bool tolerant, Notes& notes);
    // Tolerant: warns and takes the block for a data block (true); strict:
    // false, the caller refuses the type.
    bool tolerateInvalidType(bool tolerant, Notes& notes);

    BlockType type_ = DataBlock;
    std::string protocolId_ = DefaultProtocolID;
    std::string data_;
    bool simpleEncoding_ = true;
    OFCondition status_;
};

// Writes notes through the logger "hl7tk.hl7net", in order, each at its level
// (TRACE, WARN or ERROR).
void logBlockNotes(const HL7SocketBlock::Notes& notes);

// The bytes for a log line: printable ASCII (0x20 to 0x7E) as itself, every
// other byte as "<0x%02X>" (SB becomes "<0x0B>"). Length 0 gives "".
std::string hl7PrintableDump(const void* bytes, std::size_t length);
std::string hl7PrintableDump(std::string_view bytes);
