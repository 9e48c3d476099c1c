/*
 * Tests the LLP block type HL7SocketBlock in both directions. In one direction a block is built
 * from a type, protocol ID, data and form, and the tests check the exact bytes getEncoded writes.
 * In the other, raw bytes are decoded in tolerant or strict mode, and the tests check the status,
 * type, data, form and the notes decode returns. Parameter tables drive the encoding, decoding and
 * protocol-ID cases; each row prints and names itself, so a failure shows the row name. Log output
 * is captured from hl7netLogger, so tests can check both the lines a construction logs and that
 * decoding logs none.
 */
#include "HL7NetTestSupport.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7NetConditions.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"

#include "support/OflogCapture.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace {

using testing_support::wire;

using hl7_testing::decodedBlock;

// The name a captured log line gives the level of a note.
std::string levelName(HL7SocketBlock::Note::Level level) {
    // Uses the same level words the log capture reports, so a table row can give a note's level
    // with the string it would pass to log.hasLine.
    switch (level) {
        case HL7SocketBlock::Note::Level::Trace:
            return "TRACE";
        case HL7SocketBlock::Note::Level::Warning:
            return "WARN";
        case HL7SocketBlock::Note::Level::Error:
            return "ERROR";
    }
    // Reached only for a value outside the three levels; no row names an empty level.
    return "";
}

// True when a note of that level (as a log line names it) reads exactly text.
bool hasNote(const HL7SocketBlock::Notes& notes, const std::string& level, const std::string& text) {
    // A note counts only when both its level and its whole text match; a note that merely contains
    // the text does not.
    return std::any_of(notes.begin(), notes.end(),
                       [&](const HL7SocketBlock::Note& n) { return levelName(n.level) == level && n.text == text; });
}

// ---------------------------------------------------------------- encoding

struct EncodeCase {
    const char* name;
    HL7SocketBlock::BlockType type;
    // Null selects the default ID '23', as the NormalDataMessage row shows.
    const char* protocolId;
    std::string data;
    // True for the simple form (SB, data, EB, CR); false for the normal form, which adds type
    // character, protocol ID, size and checksum.
    bool simple;
    std::string expected;  // the wire bytes
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Fixture for the encoding table; the plain TEST cases below share its suite name.
class BlockEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(BlockEncoding, WritesTheExactBytes) {
    const EncodeCase& c = GetParam();
    HL7SocketBlock block(c.type, c.protocolId, c.data, c.simple);
    // A construction that fails here would make the byte comparison meaningless, so the test
    // stops.
    ASSERT_TRUE(block.getStatus().good()) << block.getStatus().text();
    // Compared as printable dumps so a mismatch shows control bytes as <0x..> instead of raw
    // bytes.
    EXPECT_EQ(hl7PrintableDump(block.getEncoded()), hl7PrintableDump(c.expected));
    // Reading the encoded bytes must not change the status.
    EXPECT_TRUE(block.getStatus().good());

    // What was written decodes to the same block.
    const HL7SocketBlock decoded = decodedBlock(c.expected);
    ASSERT_TRUE(decoded.getStatus().good()) << decoded.getStatus().text();
    // The decoded block must carry the same type, data, form and protocol ID as the one that was
    // encoded; for SimpleNakLowerX this means a one-byte simple block reads back as a NAK.
    EXPECT_EQ(decoded.getBlockType(), block.getBlockType());
    EXPECT_EQ(decoded.getData(), block.getData());
    EXPECT_EQ(decoded.isSimpleEncoding(), c.simple);
    EXPECT_EQ(decoded.getProtocolID(), block.getProtocolID());
}

// Normal form: SB, type character, two ID digits, CR, data, five-digit size, three-digit checksum,
// EB, CR. The size counts SB through the data, so 'abc' gives 1 + 1 + 2 + 1 + 3 = 8. The checksum
// is the XOR of those bytes in decimal: 0x0B ^ 'D' ^ '2' ^ '3' ^ 0x0D ^ 'a' ^ 'b' ^ 'c' = 0x23 =
// 35. An empty NAK code is written as 'G'. A one-digit ID '7' becomes '70'. A simple NAK writes
// only its code, upper-cased.
INSTANTIATE_TEST_SUITE_P(
    Forms, BlockEncoding,
    testing::Values(
        // size 00006 = SB + 'N' + "23" + CR + 'X'; checksum 017 = XOR of those six bytes
        EncodeCase{"NormalNakX", HL7SocketBlock::NakBlock, "23", "X", false, wire("<SB>N23<CR>X00006017<EB><CR>")},
        EncodeCase{"NormalNakC", HL7SocketBlock::NakBlock, "23", "C", false, wire("<SB>N23<CR>C00006010<EB><CR>")},
        EncodeCase{"NormalNakEmptyIsG", HL7SocketBlock::NakBlock, "23", "", false,
                   wire("<SB>N23<CR>G00006014<EB><CR>")},
        EncodeCase{"NormalDataAbc", HL7SocketBlock::DataBlock, "23", "abc", false,
                   wire("<SB>D23<CR>abc00008035<EB><CR>")},
        EncodeCase{"NormalDataProtocol7", HL7SocketBlock::DataBlock, "7", "abc", false,
                   wire("<SB>D70<CR>abc00008037<EB><CR>")},
        EncodeCase{"NormalDataMessage", HL7SocketBlock::DataBlock, nullptr, "MSH|^~\\&|A\rPID|1\r", false,
                   wire("<SB>D23<CR>MSH|^~\\&|A<CR>PID|1<CR>00022030<EB><CR>")},
        EncodeCase{"SimpleDataAbc", HL7SocketBlock::DataBlock, "23", "abc", true, wire("<SB>abc<EB><CR>")},
        EncodeCase{"SimpleNakLowerX", HL7SocketBlock::NakBlock, "23", "x", true, wire("<SB>X<EB><CR>")},
        EncodeCase{"SimpleDataMessage", HL7SocketBlock::DataBlock, "23", "MSH|^~\\&|A\rPID|1\r", true,
                   wire("<SB>MSH|^~\\&|A<CR>PID|1<CR><EB><CR>")}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// The size field counts the data plus the five bytes before it. So MaxNormalDataLength bytes of
// data give 99999, and one byte more gives 100000, which five digits cannot hold.
TEST(BlockEncoding, NormalSizeFieldHoldsFiveDigitsAtMost) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    const std::string fits(HL7SocketBlock::MaxNormalDataLength, 'a');
    HL7SocketBlock largest(HL7SocketBlock::DataBlock, "23", fits, false);
    const std::string encoded = largest.getEncoded();
    // Fifteen bytes of framing: SB, type, two ID digits, CR, five size digits, three checksum
    // digits, EB and CR.
    ASSERT_EQ(encoded.size(), fits.size() + 15);
    // The size field ends just before the three checksum digits, EB and CR, so it starts ten bytes
    // from the end.
    EXPECT_EQ(encoded.substr(encoded.size() - 10, 5), "99999");
    EXPECT_TRUE(decodedBlock(encoded).getStatus().good());

    // One byte more cannot be described: refused, not written with a wrong size.
    HL7SocketBlock tooLong(HL7SocketBlock::DataBlock, "23", fits + "a", false);
    // The failure shows as an empty encoding plus a size-error status, not as a block with a
    // truncated size.
    EXPECT_TRUE(tooLong.getEncoded().empty());
    EXPECT_EQ(tooLong.getStatus(), HL7EC_BlockSizeError);
    EXPECT_TRUE(log.hasLine("ERROR", "invalid block size - 100000 bytes do not fit the size field"));

    // The simple form has no size field.
    HL7SocketBlock simple(HL7SocketBlock::DataBlock, "23", fits + "a", true);
    // Only four framing bytes, so the same over-long data is written in full.
    EXPECT_EQ(simple.getEncoded().size(), fits.size() + 4);
}

// With the fifth constructor argument left at its default, an unknown type is only warned about
// and replaced by DataBlock. With false it is an error: the type becomes UnknownBlock, and
// getEncoded writes nothing.
TEST(BlockEncoding, InvalidTypeValueDependsOnTheSwitch) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    const auto invalid = static_cast<HL7SocketBlock::BlockType>(7);
    {
        HL7SocketBlock block(invalid, "23", "abc", true);
        EXPECT_TRUE(block.getStatus().good());
        EXPECT_EQ(block.getBlockType(), HL7SocketBlock::DataBlock);
        EXPECT_TRUE(log.hasLine("WARN", "invalid block type - ignored"));
    }
    {
        HL7SocketBlock block(invalid, "23", "abc", true, false);
        EXPECT_EQ(block.getStatus(), HL7EC_UnknownBlockType);
        EXPECT_EQ(block.getBlockType(), HL7SocketBlock::UnknownBlock);
        EXPECT_TRUE(log.hasLine("ERROR", "invalid block type"));
        // Encoding a block whose type is unknown logs a second error but keeps the first status.
        EXPECT_EQ(block.getEncoded(), "");
        EXPECT_TRUE(log.hasLine("ERROR", "invalid block data"));
        EXPECT_EQ(block.getStatus(), HL7EC_UnknownBlockType);
    }
}

// Each getEncoded call traces once, then once more with the form it picked.
TEST(BlockEncoding, TracesTheForm) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    HL7SocketBlock(HL7SocketBlock::DataBlock, "23", "a", true).getEncoded();
    HL7SocketBlock(HL7SocketBlock::DataBlock, "23", "a", false).getEncoded();
    EXPECT_EQ(log.count("TRACE", "encode LLP block"), 2u);
    EXPECT_TRUE(log.hasLine("TRACE", "use simple encoding"));
    EXPECT_TRUE(log.hasLine("TRACE", "use normal encoding"));
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
    const char* name;
    std::string raw;
    bool tolerant;
    const OFConditionConst* status;  // null: EC_Normal
    // Checked only when status is null, like data and simple; error rows leave them unchecked.
    HL7SocketBlock::BlockType type;
    std::string data;
    bool simple;
    const char* logLevel;  // a line the decoding must log, or null
    const char* logText;
};

// Prints the row by name, as for the encoding table.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockDecoding : public testing::TestWithParam<DecodeCase> {};

// Decoding writes no log: it returns what it found, for its caller to log.
TEST_P(BlockDecoding, ReadsTheBlock) {
    const DecodeCase& c = GetParam();
    testing_support::ScopedOflogCapture log(hl7netLogger);

    HL7SocketBlock block;
    // decode fills the block and also returns the status and notes; the block's own status must
    // equal the returned one.
    const HL7SocketBlock::Decoding decoded = block.decode(c.raw, c.tolerant);
    EXPECT_EQ(block.getStatus(), decoded.status);
    // Type, data and form are compared only for rows that decode cleanly.
    if (c.status == nullptr) {
        ASSERT_TRUE(decoded.status.good()) << decoded.status.text();
        EXPECT_EQ(block.getBlockType(), c.type);
        EXPECT_EQ(hl7PrintableDump(block.getData()), hl7PrintableDump(c.data));
        EXPECT_EQ(block.isSimpleEncoding(), c.simple);
    } else {
        EXPECT_EQ(decoded.status, *c.status) << decoded.status.text();
    }
    if (c.logLevel != nullptr) {
        EXPECT_TRUE(hasNote(decoded.notes, c.logLevel, c.logText)) << c.logText;
    }
    // Every decode, good or bad, starts its notes with the same trace line.
    ASSERT_FALSE(decoded.notes.empty());
    EXPECT_EQ(decoded.notes.front().text, "decode LLP block");
    EXPECT_EQ(decoded.notes.front().level, HL7SocketBlock::Note::Level::Trace);
    EXPECT_EQ(log.count(""), 0u);
}

constexpr auto Data = HL7SocketBlock::DataBlock;
constexpr auto Nak = HL7SocketBlock::NakBlock;
// Rows mostly come in pairs: tolerant mode warns and goes on where strict mode fails with a
// status.
constexpr bool Tolerant = true;
constexpr bool Strict = false;
// Its CRs end segments and stay data; the FinalCRMissingAfterSegmentCRs row relies on them not
// counting as the final delimiter.
const std::string message = "MSH|^~\\&|A|B\rPID|1\r";
// A message whose OBR-4 holds an EB (0x1C).
const std::string fsMessage = "MSH|^~\\&|A|B\rOBR|1|A1||Chest\x1CPA\r";

// A one-byte simple block reads as a NAK with its code upper-cased, and an unknown code is only
// warned about. A missing EB also means a missing final CR, so both warnings come. Checksum '999'
// skips the check. In the strict MSH row the 'size' read is '|1|2|', against the 8 bytes of SB,
// 'MSH', CR and 'PID', so the status is the size error. A received ID '2a' keeps its digit and
// gains a zero, becoming '20'.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockDecoding,
    testing::Values(
        DecodeCase{"EmptyTolerant", "", Tolerant, &HL7EC_FormatError, Data, "", true, "ERROR", "empty block data"},
        DecodeCase{"EmptyStrict", "", Strict, &HL7EC_FormatError, Data, "", true, "ERROR", "empty block data"},
        DecodeCase{"SimpleNakIsUpperCased", wire("<SB>c<EB><CR>"), Strict, nullptr, Nak, "C", true, nullptr, nullptr},
        DecodeCase{"SimpleNakUnknownCode", wire("<SB>q<EB><CR>"), Strict, nullptr, Nak, "Q", true, "WARN",
                   "invalid NAK data 'Q' - ignore"},
        DecodeCase{"SimpleMessage", wire("<SB>") + message + wire("<EB><CR>"), Strict, nullptr, Data, message, true,
                   nullptr, nullptr},
        DecodeCase{"BytesAroundTheBlockIgnored", "noise" + wire("<SB>") + message + wire("<EB><CR>") + "tail", Strict,
                   nullptr, Data, message, true, nullptr, nullptr},
        DecodeCase{"TwoBlocks", wire("<SB>a<EB><CR><SB>b<EB><CR>"), Tolerant, &HL7EC_FormatError, Data, "", true,
                   "ERROR", "multiple delimiter <SB> or <EB> found"},
        DecodeCase{"StartMissingTolerant", wire("abc<EB><CR>"), Tolerant, nullptr, Data, "abc", true, "WARN",
                   "delimiter <SB> missing - ignored"},
        DecodeCase{"StartMissingStrict", wire("abc<EB><CR>"), Strict, &HL7EC_FormatError, Data, "", true, "ERROR",
                   "delimiter <SB> missing"},
        DecodeCase{"EndMissingTolerant", wire("<SB>abcdef"), Tolerant, nullptr, Data, "abcdef", true, "WARN",
                   "delimiter <EB> missing - ignored"},
        DecodeCase{"EndMissingAlsoMissesTheFinalCR", wire("<SB>abcdef"), Tolerant, nullptr, Data, "abcdef", true,
                   "WARN", "final delimiter <CR> missing - ignored"},
        DecodeCase{"EndMissingStrict", wire("<SB>abcdef"), Strict, &HL7EC_FormatError, Data, "", true, "ERROR",
                   "delimiter <EB> missing"},
        DecodeCase{"FinalCRMissingTolerant", wire("<SB>abc<EB>"), Tolerant, nullptr, Data, "abc", true, "WARN",
                   "final delimiter <CR> missing - ignored"},
        DecodeCase{"FinalCRMissingStrict", wire("<SB>abc<EB>"), Strict, &HL7EC_FormatError, Data, "", true, "ERROR",
                   "final delimiter <CR> missing"},
        // The CRs that end the segments are no final delimiter: only the byte after EB counts.
        DecodeCase{"FinalCRMissingAfterSegmentCRsStrict", wire("<SB>") + message + wire("<EB>"), Strict,
                   &HL7EC_FormatError, Data, "", true, "ERROR", "final delimiter <CR> missing"},
        // The block ends at the EB that the final CR follows: an EB inside
        // the data (a value holding 0x1C) stays data, in both forms.
        DecodeCase{"EndByteInsideTheData", wire("<SB>") + fsMessage + wire("<EB><CR>"), Strict, nullptr, Data,
                   fsMessage, true, nullptr, nullptr},
        DecodeCase{"EndByteInsideTheDataTolerant", wire("<SB>") + fsMessage + wire("<EB><CR>"), Tolerant, nullptr, Data,
                   fsMessage, true, nullptr, nullptr},
        DecodeCase{"EndByteInsideTheDataOfANormalBlock",
                   wire("<SB>D23<CR>") + fsMessage + "00037106" + wire("<EB><CR>"), Strict, nullptr, Data, fsMessage,
                   false, nullptr, nullptr},
        DecodeCase{"EndByteInsideShortDataOfANormalBlock", wire("<SB>D23<CR>a<EB>b00008092<EB><CR>"), Strict, nullptr,
                   Data, wire("a<EB>b"), false, nullptr, nullptr},
        // Without an EB right before the last CR the block ends at its last EB.
        DecodeCase{"EndByteInsideTheDataAndTheFinalCRMissingTolerant", wire("<SB>abc<EB>def<EB>"), Tolerant, nullptr,
                   Data, wire("abc<EB>def"), true, "WARN", "final delimiter <CR> missing - ignored"},
        DecodeCase{"EndByteInsideTheDataAndTheFinalCRMissingStrict", wire("<SB>abc<EB>def<EB>"), Strict,
                   &HL7EC_FormatError, Data, "", true, "ERROR", "final delimiter <CR> missing"},
        DecodeCase{"EndByteInsideSegmentsAndTheFinalCRMissingTolerant", wire("<SB>") + fsMessage + wire("<EB>"),
                   Tolerant, nullptr, Data, fsMessage, true, "WARN", "final delimiter <CR> missing - ignored"},
        DecodeCase{"TooShort", wire("<SB><EB><CR>"), Tolerant, &HL7EC_BlockSizeError, Data, "", true, "ERROR",
                   "invalid block size < 3"},
        DecodeCase{"NormalNak", wire("<SB>N23<CR>X00006017<EB><CR>"), Strict, nullptr, Nak, "X", false, nullptr,
                   nullptr},
        DecodeCase{"NormalLowerCaseTypes", wire("<SB>n23<CR>b00006011<EB><CR>"), Strict, nullptr, Nak, "B", false,
                   nullptr, nullptr},
        DecodeCase{"NormalChecksum999", wire("<SB>D23<CR>abc00008999<EB><CR>"), Strict, nullptr, Data, "abc", false,
                   "TRACE", "ignore block checksum '999' - forced by sender"},
        DecodeCase{"WrongChecksumTolerant", wire("<SB>D23<CR>abc00008036<EB><CR>"), Tolerant, nullptr, Data, "abc",
                   false, "WARN", "invalid block checksum - ignored"},
        DecodeCase{"WrongChecksumStrict", wire("<SB>D23<CR>abc00008036<EB><CR>"), Strict, &HL7EC_ChecksumError, Data,
                   "", false, "ERROR", "invalid block checksum"},
        DecodeCase{"WrongSizeTolerant", wire("<SB>D23<CR>abc00009035<EB><CR>"), Tolerant, nullptr, Data, "abc", false,
                   "WARN", "invalid block size - ignored"},
        DecodeCase{"WrongSizeStrict", wire("<SB>D23<CR>abc00009035<EB><CR>"), Strict, &HL7EC_BlockSizeError, Data, "",
                   false, "ERROR", "invalid block size - 00009 != 8"},
        DecodeCase{"NormalEmptyDataTolerant", wire("<SB>D23<CR>00005067<EB><CR>"), Tolerant, &HL7EC_BlockSizeError,
                   Data, "", false, "ERROR", "invalid block size < 15 - normal encoding"},
        DecodeCase{"NormalEmptyDataStrict", wire("<SB>D23<CR>00005067<EB><CR>"), Strict, &HL7EC_BlockSizeError, Data,
                   "", false, "ERROR", "invalid block size < 15 - normal encoding"},
        // A simple block whose first CR stands at index 4 is read as the normal form.
        DecodeCase{"ThreeCharactersAndCRLookNormal", wire("<SB>MSH<CR>PID|1|2|3|4<EB><CR>"), Tolerant, nullptr, Data,
                   "PID", false, "WARN", "invalid block type - ignored"},
        DecodeCase{"ThreeCharactersAndCRStrict", wire("<SB>MSH<CR>PID|1|2|3|4<EB><CR>"), Strict, &HL7EC_BlockSizeError,
                   Data, "", false, "ERROR", "invalid block size - |1|2| != 8"},
        DecodeCase{"UnknownTypeCharacterStrict", wire("<SB>Q23<CR>abc00008054<EB><CR>"), Strict,
                   &HL7EC_UnknownBlockType, Data, "", false, "ERROR", "invalid block type character 'Q'"},
        DecodeCase{"ControlTypeCharacterIsShown", wire("<SB><LF>23<CR>abc00008109<EB><CR>"), Strict,
                   &HL7EC_UnknownBlockType, Data, "", false, "ERROR", "invalid block type character '<0x0A>'"},
        DecodeCase{"ReceivedProtocolIdIsChecked", wire("<SB>D2a<CR>abc00008113<EB><CR>"), Strict, nullptr, Data, "abc",
                   false, "WARN", "invalid protocol ID - use '20'"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The protocol ID is taken from the received block, not replaced by the default '23'.
TEST(BlockDecoding, KeepsTheProtocolIdOfANormalBlock) {
    const HL7SocketBlock block = decodedBlock(wire("<SB>D70<CR>abc00008037<EB><CR>"));
    ASSERT_TRUE(block.getStatus().good());
    EXPECT_EQ(block.getProtocolID(), "70");
}

// ---------------------------------------------------------------- protocol id

struct ProtocolIdCase {
    const char* name;
    const char* id;
    const char* expected;
    const char* logLevel;
    const char* logText;
};

void PrintTo(const ProtocolIdCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtocolId : public testing::TestWithParam<ProtocolIdCase> {};

// validateProtocolID reports good in every row: a bad ID is corrected and only noted. Non-digits
// are dropped first ('2a3' gives '23'). A single digit gets a '0' after it. No digits, null or
// empty give '23'. More than two digits keep the first two.
TEST_P(ProtocolId, KeepsTwoDigits) {
    const ProtocolIdCase& c = GetParam();
    HL7SocketBlock block;
    HL7SocketBlock::Notes notes;
    EXPECT_TRUE(block.validateProtocolID(c.id, notes).good());
    EXPECT_EQ(block.getProtocolID(), c.expected);
    EXPECT_TRUE(hasNote(notes, c.logLevel, c.logText)) << c.logText;
}

// Each row names the note level and text the correction must produce.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolId,
    testing::Values(ProtocolIdCase{"Null", nullptr, "23", "TRACE", "use default protocol ID '23'"},
                    ProtocolIdCase{"Empty", "", "23", "TRACE", "use default protocol ID '23'"},
                    ProtocolIdCase{"OneDigitGetsAZeroAfterIt", "7", "70", "WARN", "invalid protocol ID - use '70'"},
                    ProtocolIdCase{"NoDigit", "xyz", "23", "WARN", "invalid protocol ID - use default '23'"},
                    ProtocolIdCase{"TooManyDigits", "12345", "12", "WARN", "invalid protocol ID - truncate to '12'"},
                    ProtocolIdCase{"OtherCharactersDropped", "2a3", "23", "TRACE", "protocol ID is '23'"},
                    ProtocolIdCase{"TwoDigits", "45", "45", "TRACE", "protocol ID is '45'"}),
    [](const testing::TestParamInfo<ProtocolIdCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- helpers

TEST(BlockHelpers, PrintableDump) {
    // SB and CR appear as <0x0B> and <0x0D>: bytes outside printable ASCII are shown as two
    // upper-case hex digits.
    EXPECT_EQ(hl7PrintableDump(wire("<SB>A<CR>")), "<0x0B>A<0x0D>");
    // Space and '~' print as themselves; 0x7F and 0xFF are shown in hex. The explicit length keeps
    // the string at four bytes.
    EXPECT_EQ(hl7PrintableDump(std::string("\x7F\xFF ~", 4)), "<0x7F><0xFF> ~");
    EXPECT_EQ(hl7PrintableDump(std::string("a\0b", 3)), "a<0x00>b");
    // A null pointer or a zero length gives an empty string.
    EXPECT_EQ(hl7PrintableDump(nullptr, 0), "");
    EXPECT_EQ(hl7PrintableDump("abc", 0), "");
}

// Each note becomes one log line at its level, in the given order.
TEST(BlockHelpers, NotesAreLoggedInOrderAtTheirLevel) {
    testing_support::ScopedOflogCapture log(hl7netLogger);
    using Level = HL7SocketBlock::Note::Level;
    logBlockNotes({{Level::Trace, "decode LLP block"},
                   {Level::Warning, "invalid block checksum - ignored"},
                   {Level::Error, "invalid block type character '{}'"}});
    // Three notes give exactly three lines. The '{}' text comes out unchanged, so note text is not
    // used as a format pattern.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level + " " + lines[0].text, "TRACE decode LLP block");
    EXPECT_EQ(lines[1].level + " " + lines[1].text, "WARN invalid block checksum - ignored");
    EXPECT_EQ(lines[2].level + " " + lines[2].text, "ERROR invalid block type character '{}'");
}

TEST(BlockHelpers, ChecksumIsTheXorOfUnsignedBytes) {
    // A null pointer gives 0, like an empty string.
    EXPECT_EQ(HL7SocketBlock::checksum(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(HL7SocketBlock::checksum(""), 0);
    // 0xF0 ^ 0x0F = 0xFF: the result is built from unsigned bytes, not negative char values.
    EXPECT_EQ(HL7SocketBlock::checksum("\xF0\x0F"), 0xFF);
    // Equal bytes cancel in pairs, so 'abab' gives 0.
    EXPECT_EQ(HL7SocketBlock::checksum("abab"), 0);
}

TEST(BlockHelpers, ResetRestoresTheDefaults) {
    // A decoded NAK with ID '70' in the normal form, so every checked field differs from its
    // default before reset.
    HL7SocketBlock block = decodedBlock(wire("<SB>N70<CR>X00006017<EB><CR>"));
    block.reset();
    EXPECT_TRUE(block.getStatus().good());
    EXPECT_EQ(block.getBlockType(), HL7SocketBlock::DataBlock);
    EXPECT_EQ(block.getData(), "");
    EXPECT_TRUE(block.isSimpleEncoding());
    EXPECT_EQ(block.getProtocolID(), "23");
}

}  // namespace
