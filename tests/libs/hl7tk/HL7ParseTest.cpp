#include "HL7TestSupport.h"

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Message.h"

#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using hl7_testing::makeSegment;
using hl7_testing::shown;

namespace {

std::string segmentNames(const HL7Message& message) {
    std::string names;
    for (const auto& segment : message.getSegments()) {
        if (!names.empty()) names += ',';
        names += segment->getName();
    }
    return names;
}

struct ParseCase {
    const char* name;
    std::string text;
    OFConditionConst result;
    std::string segments;  // names after parsing, comma-separated
    std::string encoded;   // the text encode gives afterwards
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class HL7MessageParse : public testing::TestWithParam<ParseCase> {};

TEST_P(HL7MessageParse, ResultSegmentsAndEncoding) {
    const ParseCase& c = GetParam();
    HL7Message message;
    const OFCondition result = message.parse(c.text);
    EXPECT_EQ(result, c.result) << result.text();
    EXPECT_EQ(segmentNames(message), c.segments);
    EXPECT_EQ(shown(message.toString()), shown(c.encoded));
}

const std::string header = "MSH|^~\\&|APP|FAC|";

const std::string nul(1, '\0');

// SUB (0x1A), the DOS end-of-file byte, here one of the message's own delimiters.
const std::string sub(1, '\x1A');
const std::string subHeader = "MSH" + sub + "^~\\&" + sub + "APP" + sub;
const std::string subPid = "PID" + sub + "1" + sub;

INSTANTIATE_TEST_SUITE_P(
    Cases, HL7MessageParse,
    testing::Values(ParseCase{"OneLine", header + "\r", HL7EC_NotEnoughSegments, "", ""},
                    ParseCase{"OneLineWithoutEnd", header, HL7EC_NotEnoughSegments, "", ""},
                    ParseCase{"EmptyText", "", HL7EC_NotEnoughSegments, "", ""},
                    ParseCase{"EmptyLinesDoNotCount", header + "\r\r\n\n", HL7EC_NotEnoughSegments, "", ""},
                    ParseCase{"ShortSecondLineIsDropped", header + "\r\x1C\r", EC_Normal, "MSH", header + "\r"},
                    ParseCase{"OnlyShortLines", "\x0B\r\x1C\r", HL7EC_NotEnoughSegments, "", ""},
                    ParseCase{"BytesBeforeHeaderAreCut", "\x0B  " + header + "\rPID|1\r", EC_Normal, "MSH,PID",
                              header + "\rPID|1|\r"},
                    ParseCase{"NoHeaderOnFirstLine", "PID|1\r" + header + "\r", HL7EC_MessageFormatNotSupported, "",
                              ""},
                    ParseCase{"CrLfLikeCr", header + "\r\nPID|1\r\nPV1|1\r\n", EC_Normal, "MSH,PID,PV1",
                              header + "\rPID|1|\rPV1|1|\r"},
                    ParseCase{"LfAlone", header + "\nPID|1", EC_Normal, "MSH,PID", header + "\rPID|1|\r"},
                    ParseCase{"HeaderOfSevenCharacters", "MSH|^~\\\rPID|1\r", HL7EC_MessageHeaderFormatError, "", ""},
                    ParseCase{"HeaderOfEightCharactersHasNoFields", "MSH|^~\\&\rPID|1\r", EC_Normal, "MSH,PID",
                              "MSH|^~\\&|\rPID|1|\r"},
                    ParseCase{"HeaderWithOnlyItsSeparatorAfterMsh2HasNoFields", "MSH|^~\\&|\rPID|1\r", EC_Normal,
                              "MSH,PID", "MSH|^~\\&|\rPID|1|\r"},
                    // A line that is no segment refuses the text; the header alone is kept.
                    ParseCase{"BadFieldSeparatorIsRefused", header + "\rPID|1\rPV1^1\rOBR|1\r", HL7EC_BadFieldSeparator,
                              "MSH", header + "\r"},
                    // A raw line feed inside a field ends its segment there.
                    ParseCase{"LineFeedInAFieldIsRefused", header + "\rPID|1||P1||DOE\nX^JOHN|19700101\rPV1|1\r",
                              HL7EC_BadFieldSeparator, "MSH", header + "\r"},
                    ParseCase{"NameAndSeparatorOnly", header + "\rPID|\r", EC_Normal, "MSH,PID", header + "\rPID||\r"},
                    // A trailing field separator ends the last field; one more is an
                    // empty field.
                    ParseCase{"TrailingSeparators", header + "\rPID|a|\rPV1|a||\r", EC_Normal, "MSH,PID,PV1",
                              header + "\rPID|a|\rPV1|a||\r"},
                    ParseCase{"SeparatorsOfTheHeader", "MSH#!*$%#APP#F!1*F!2%S#\rPID#a!b*c%d\r", EC_Normal, "MSH,PID",
                              "MSH#!*$%#APP#F!1*F!2%S#\rPID#a!b*c%d#\r"},
                    ParseCase{"FiveEncodingCharacters", "MSH|^~\\&#|APP|FAC|20240105||ORM^O01|C1|P|2.7\rPID|1\r",
                              EC_Normal, "MSH,PID", "MSH|^~\\&|APP|FAC|20240105||ORM^O01|C1|P|2.7|\rPID|1|\r"},
                    ParseCase{"FiveEncodingCharactersNoFields", "MSH|^~\\&#\rPID|1\r", EC_Normal, "MSH,PID",
                              "MSH|^~\\&|\rPID|1|\r"},
                    // MSH-2 ends at the field separator; the characters left out keep
                    // their defaults.
                    ParseCase{"ThreeEncodingCharacters", "MSH|^~\\|APP|FAC|20240105||ORM^O01|C1|P|2.3.1\rPID|1\r",
                              EC_Normal, "MSH,PID", "MSH|^~\\&|APP|FAC|20240105||ORM^O01|C1|P|2.3.1|\rPID|1|\r"},
                    ParseCase{"NoEncodingCharacters", "MSH||APP|FAC\rPID|a^b\r", EC_Normal, "MSH,PID",
                              "MSH|^~\\&|APP|FAC|\rPID|a^b|\r"},
                    // MSH-2 leaves the subcomponent separator out, and its default '&' is the
                    // field separator: the header cannot be read.
                    ParseCase{"FieldSeparatorIsADefaultEncodingCharacter", "MSH&^~\\&APP&FAC\rPID&1\r",
                              HL7EC_MessageHeaderFormatError, "", ""},
                    // Two messages in one text: refused, keeping only the first header.
                    ParseCase{"SecondHeaderIsRefused", header + "\rPID|1\rMSH|^~\\&|OTHER\rPID|2\r",
                              HL7EC_MoreThanOneHeader, "MSH", header + "\r"},
                    ParseCase{"SecondHeaderWithOtherSeparatorsIsRefused", header + "\rPID|1\rMSH#!*$%#OTHER\r",
                              HL7EC_MoreThanOneHeader, "MSH", header + "\r"},
                    // A NUL anywhere refuses the text; the header up to it is kept.
                    ParseCase{"NulInASegmentIsRefused", header + "\rPID|1|A" + nul + "B|C\r", HL7EC_InvalidMessage,
                              "MSH", header + "\r"},
                    ParseCase{"NulInTheHeaderIsRefused", "MSH|^~\\&|APP|F" + nul + "AC|\rPID|1\r", HL7EC_InvalidMessage,
                              "MSH", "MSH|^~\\&|APP|F|\r"},
                    ParseCase{"NulBeforeTheHeaderCanBeReadIsRefused", "MSH|^~" + nul + "&|APP\rPID|1\r",
                              HL7EC_InvalidMessage, "", ""},
                    ParseCase{"NulAfterTheLastSegmentIsRefused", header + "\rPID|1\r" + nul, HL7EC_InvalidMessage,
                              "MSH", header + "\r"},
                    // A 0x1A that is one of the message's delimiters is no leftover
                    // end-of-file byte: at the end it ends the last field, and the
                    // message encodes as it was sent.
                    ParseCase{"SubAsFieldSeparatorEndsAnEmptyField", subHeader + "\r" + subPid + sub + "\r", EC_Normal,
                              "MSH,PID", subHeader + "\r" + subPid + sub + "\r"},
                    ParseCase{"SubAsFieldSeparatorAtTheVeryEnd", subHeader + "\r" + subPid + sub, EC_Normal, "MSH,PID",
                              subHeader + "\r" + subPid + sub + "\r"},
                    // On a line of its own it is a line that is no segment (see
                    // SubLines below).
                    ParseCase{"SubAsFieldSeparatorOnALineOfItsOwn", subHeader + "\r" + subPid + "\r" + sub,
                              HL7EC_LineIsNoSegment, "MSH", subHeader + "\r"},
                    // HL7 2.7's truncation character, passed over as a separator, is
                    // a delimiter all the same: a value it ends was cut by the sender.
                    ParseCase{"SubAsTruncationCharacterAtTheVeryEnd", "MSH|^~\\&" + sub + "|APP|\rPID|1|ABC" + sub,
                              EC_Normal, "MSH,PID", "MSH|^~\\&|APP|\rPID|1|ABC" + sub + "|\r"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Where a raw line feed, or a line the sender's framing left behind, stands
// in a text, and what the parser makes of it: a refusal that keeps the header
// (so that the answer names the message by MSH-10), or every field whole.
// "<LF>" stands for a raw line feed inside a field, "\n" elsewhere for one
// that ends a segment.
struct LineCase {
    const char* name;
    std::string text;
    OFConditionConst result;
    // Positions ("PID-5") and their field texts after a good parse.
    std::vector<std::pair<std::string, std::string>> fields;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

std::string withLineFeeds(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find("<LF>"); at != std::string::npos; at = text.find("<LF>", from)) {
        out.append(text, from, at - from).push_back('\n');
        from = at + 4;
    }
    return out.append(text, from);
}

// The text of a field at a position such as "PID-5"; "<none>" when the
// segment is missing.
std::string fieldAt(const HL7Message& message, const std::string& position) {
    const HL7Segment* segment = message.findSegment(position.substr(0, 3).c_str(), 0);
    if (segment == nullptr) return "<none>";
    return segment->getFieldString(static_cast<unsigned>(std::stoul(position.substr(4))));
}

class RawLineFeeds : public testing::TestWithParam<LineCase> {
protected:
    // The result the text gave, the message it left behind checked: a
    // refusal keeps the header alone, with MSH-10 read whole.
    void expectTakenOrRefused(const HL7Message& message, const OFCondition& result) {
        const LineCase& c = GetParam();
        EXPECT_EQ(result, c.result) << result.text();
        EXPECT_EQ(message.getControlID(), "C1");
        if (result.bad()) {
            EXPECT_EQ(segmentNames(message), "MSH");
            return;
        }
        for (const auto& [position, value] : c.fields) EXPECT_EQ(fieldAt(message, position), value) << position;
    }
};

TEST_P(RawLineFeeds, ParseTakesEveryFieldWholeOrRefusesTheText) {
    HL7Message message;
    const OFCondition result = message.parse(withLineFeeds(GetParam().text));
    expectTakenOrRefused(message, result);
}

// Reads text as a message file into message.
OFCondition readAsFile(HL7Message& message, const std::string& text) {
    testing_support::TempDir folder;
    const std::filesystem::path path = folder / "message.hl7";
    std::ofstream(path, std::ios::binary) << text;
    return message.readFile(path.c_str());
}

// A message file is taken or refused by the same rules.
TEST_P(RawLineFeeds, ReadFileFollowsTheSameRules) {
    HL7Message message;
    const OFCondition result = readAsFile(message, withLineFeeds(GetParam().text));
    expectTakenOrRefused(message, result);
}

const std::string orderHeader = "MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ORM^O01|C1|P|2.3.1";
const std::string pid = "PID|1||P1||DOE^JOHN||19800412|F";
const std::vector<std::pair<std::string, std::string>> wholePid = {
    {"PID-5", "DOE^JOHN"}, {"PID-7", "19800412"}, {"PID-8", "F"}, {"PV1-2", "O"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RawLineFeeds,
    testing::Values(
        // Segments ended by CR: a line feed that stands beside no CR is a byte
        // inside a field, whatever follows it.
        LineCase{"ShortContinuationOfOneByteAtASegmentsEnd",
                 orderHeader + "\rPID|1||P1||DOE<LF>X\rPV1|1|O\r",
                 HL7EC_LineIsNoSegment,
                 {}},
        LineCase{"ShortContinuationOfTwoBytes",
                 orderHeader + "\rPID|1||P1||DOE<LF>JR\rPV1|1|O\r",
                 HL7EC_LineIsNoSegment,
                 {}},
        LineCase{"ShortContinuationOfThreeBytesAtTheTextsEnd",
                 orderHeader + "\rPID|1||P1||DOE\rOBR|1|A1||CHEST^Chest PA<LF>LAT\r",
                 HL7EC_LineIsNoSegment,
                 {}},
        LineCase{"ContinuationJrBeforeLaterFields",
                 orderHeader + "\rPID|1||P1||DOE^JOHN<LF>Jr.||19800412|F\rPV1|1|O\r",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"ContinuationXJ",
                 orderHeader + "\rPID|1||P1||DOE<LF>X^J|19800412|F\rPV1|1|O\r",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"ContinuationThatLooksLikeASegment",
                 orderHeader + "\rPID|1||P1||DOE\rOBR|1|A1||KNEE^Knee<LF>MRI|||20240305083000\r",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"InsideTheHeaderLine",
                 "MSH|^~\\&|RIS|HO<LF>SP|WL|RAD|20240305083000||ORM^O01|C1|P|2.3.1\rPID|1\r",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"InsideTheHeaderLineOfACrLfText",
                 "MSH|^~\\&|RIS|HO<LF>SP|WL|RAD|20240305083000||ORM^O01|C1|P|2.3.1\r\nPID|1\r\n",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"InAFieldOfACrLfText",
                 orderHeader + "\r\nPID|1||P1||DOE^JOHN<LF>Jr.||19800412|F\r\nPV1|1|O\r\n",
                 HL7EC_BadFieldSeparator,
                 {}},
        LineCase{"InAFieldOfALfCrText",
                 orderHeader + "\n\rPID|1||P1||DOE^JOHN<LF>MRI|||19800412|F\n\rPV1|1|O\n\r",
                 HL7EC_BadFieldSeparator,
                 {}},
        // Segments ended by LF: a line after the header that is no segment
        // shows the line feed inside a field.
        LineCase{
            "ShortContinuationInALfText", orderHeader + "\nPID|1||P1||DOE\nX\nPV1|1|O\n", HL7EC_LineIsNoSegment, {}},
        LineCase{"ContinuationJrInALfText",
                 orderHeader + "\nPID|1||P1||DOE^JOHN\nJr.||19800412|F\nPV1|1|O\n",
                 HL7EC_BadFieldSeparator,
                 {}},
        // A segment's name is a capital letter, then two capitals or digits.
        LineCase{"NameInSmallLetters", orderHeader + "\r" + pid + "\rPv1|1|O\r", HL7EC_BadFieldSeparator, {}},
        LineCase{"NameBeginningWithADigit", orderHeader + "\r" + pid + "\r1V1|1|O\r", HL7EC_BadFieldSeparator, {}},
        LineCase{"NameWithDigits",
                 orderHeader + "\r" + pid + "\rZ01|x\rPV1|1|O\r",
                 EC_Normal,
                 {{"Z01-1", "x"}, {"PV1-2", "O"}}},
        // Texts that parse as they always have.
        LineCase{"CrText", orderHeader + "\r" + pid + "\rPV1|1|O\r", EC_Normal, wholePid},
        LineCase{"LfText", orderHeader + "\n" + pid + "\nPV1|1|O\n", EC_Normal, wholePid},
        LineCase{"CrLfText", orderHeader + "\r\n" + pid + "\r\nPV1|1|O\r\n", EC_Normal, wholePid},
        LineCase{"LfCrText", orderHeader + "\n\r" + pid + "\n\rPV1|1|O\n\r", EC_Normal, wholePid},
        LineCase{"BlankLinesBetweenSegments", orderHeader + "\r\n\n" + pid + "\r\r\nPV1|1|O\r\n", EC_Normal, wholePid},
        LineCase{"LineFeedEndingTheText", orderHeader + "\r" + pid + "\rPV1|1|O<LF>", EC_Normal, wholePid},
        // What framing leaves behind on a line of its own: block bytes and
        // blanks, at most three.
        LineCase{"FramingLeftovers", orderHeader + "\r" + pid + "\r\x1C\r \rPV1|1|O\r\x0B\x1C \r\t\r", EC_Normal,
                 wholePid},
        LineCase{"FramingLeftoverAfterALineFeed", orderHeader + "\r\n" + pid + "\n\x1C\r\nPV1|1|O\r\n", EC_Normal,
                 wholePid},
        LineCase{"FramingLeftoversInALfText", orderHeader + "\n" + pid + "\n\x1C\n \nPV1|1|O\n\x0B\n", EC_Normal,
                 wholePid},
        // Four such bytes are more than framing leaves.
        LineCase{"FourBlanks", orderHeader + "\r" + pid + "\r    \rPV1|1|O\r", HL7EC_BadFieldSeparator, {}},
        // A header line that ends with a bare LF: the segments end with LF,
        // and a CR after the last one changes nothing (the CR before an MLLP
        // block's end byte, an editor's last line end).
        LineCase{"LfSegmentsTheLastEndedByCr", orderHeader + "\n" + pid + "\nPV1|1|O\r", EC_Normal, wholePid},
        LineCase{"LfFileWhoseLastLineEndsCrLf", orderHeader + "\n" + pid + "\nPV1|1|O\r\n", EC_Normal, wholePid},
        // Only the header line's end decides: CR LF after the later segments
        // changes nothing either.
        LineCase{"CrLfSegmentsAfterAHeaderLineEndedByABareLf", orderHeader + "\n" + pid + "\r\nPV1|1|O\r\n",
                 EC_Normal, wholePid},
        // A DOS end-of-file byte (0x1A) at the very end is left over, as
        // framing bytes are, on a line of its own or right after the last
        // segment.
        LineCase{"CrLfFileEndingWithAnEndOfFileByte", orderHeader + "\r\n" + pid + "\r\nPV1|1|O\r\n\x1A", EC_Normal,
                 wholePid},
        LineCase{"EndOfFileByteAfterTheLastSegmentOfACrText", orderHeader + "\r" + pid + "\rPV1|1|O\r\x1A", EC_Normal,
                 wholePid},
        LineCase{"EndOfFileByteOnALineOfItsOwnAtTheEndOfACrLfText",
                 orderHeader + "\r\n" + pid + "\r\nPV1|1|O\r\n\x1A\r\n", EC_Normal, wholePid},
        LineCase{"EndOfFileByteOnALineOfItsOwnAtTheEndOfALfText", orderHeader + "\n" + pid + "\nPV1|1|O\n\x1A\n",
                 EC_Normal, wholePid},
        LineCase{"EndOfFileByteRightAfterTheLastField", orderHeader + "\r" + pid + "\rPV1|1|O\x1A", EC_Normal,
                 wholePid},
        // Unless the header makes 0x1A a delimiter: then it is the last
        // field's (here an empty repetition after "O").
        LineCase{"EndOfFileByteThatIsTheRepetitionSeparator",
                 "MSH|^\x1A\\&" + orderHeader.substr(8) + "\r" + pid + "\rPV1|1|O\x1A",
                 EC_Normal,
                 {{"PID-5", "DOE^JOHN"}, {"PV1-2", "O\x1A"}}},
        // Anywhere else it is data, or a line that is no segment.
        LineCase{"EndOfFileByteAtTheEndOfAnotherSegmentIsData",
                 orderHeader + "\r" + pid + "\x1A\rPV1|1|O\r",
                 EC_Normal,
                 {{"PID-8", "F\x1A"}, {"PV1-2", "O"}}},
        LineCase{"EndOfFileByteOnALineBeforeTheLastSegment",
                 orderHeader + "\r" + pid + "\r\x1A\rPV1|1|O\r",
                 HL7EC_LineIsNoSegment,
                 {}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A line of 0x1A bytes in a text whose header makes 0x1A a delimiter is no
// leftover end-of-file byte, wherever it stands: the text is refused as for
// any other short line after the header that is no segment ("x" here), in
// the same condition, which names a line that is no segment, not a field
// separator; the header alone is kept to name the message in the answer.
struct SubLineCase {
    const char* name;
    std::string text;  // "<LINE>" marks where the line stands
    std::string line;  // its 0x1A bytes
};

void PrintTo(const SubLineCase& c, std::ostream* os) {
    *os << c.name;
}

class SubLines : public testing::TestWithParam<SubLineCase> {
protected:
    static std::string textWith(const std::string& line) {
        std::string text = GetParam().text;
        return text.replace(text.find("<LINE>"), 6, line);
    }
};

TEST_P(SubLines, ParseRefusesTheTextAsForAnyLineThatIsNoSegment) {
    HL7Message other;
    const OFCondition otherResult = other.parse(textWith("x"));
    ASSERT_EQ(otherResult, HL7EC_LineIsNoSegment) << otherResult.text();

    HL7Message message;
    const OFCondition result = message.parse(textWith(GetParam().line));
    EXPECT_EQ(result, otherResult) << result.text();
    EXPECT_EQ(segmentNames(message), "MSH");
    EXPECT_EQ(shown(message.toString()), shown(other.toString()));
}

TEST_P(SubLines, ReadFileRefusesTheTextAlike) {
    HL7Message message;
    const OFCondition result = readAsFile(message, textWith(GetParam().line));
    EXPECT_EQ(result, HL7EC_LineIsNoSegment) << result.text();
    EXPECT_EQ(segmentNames(message), "MSH");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubLines,
    testing::Values(
        SubLineCase{"FieldSeparatorOnTheLastLine", subHeader + "\r" + subPid + "\r<LINE>", sub},
        SubLineCase{"FieldSeparatorOnTheLastLineOfACrLfFile", subHeader + "\r\n" + subPid + "\r\n<LINE>\r\n", sub},
        SubLineCase{"FieldSeparatorOnTheLastLineOfALfText", subHeader + "\n" + subPid + "\n<LINE>\n", sub},
        SubLineCase{"ThreeFieldSeparatorsOnTheLastLine", subHeader + "\r" + subPid + "\r<LINE>\r", sub + sub + sub},
        SubLineCase{"FieldSeparatorBeforeASegment", subHeader + "\r<LINE>\r" + subPid + "\r", sub},
        SubLineCase{"ComponentSeparatorOnTheLastLine", "MSH|" + sub + "~\\&|APP|\rPID|1\r<LINE>", sub},
        SubLineCase{"TruncationCharacterOnTheLastLine", "MSH|^~\\&" + sub + "|APP|\rPID|1\r<LINE>", sub}),
    [](const testing::TestParamInfo<SubLineCase>& info) { return std::string(info.param.name); });

TEST(HL7MessageParse, FieldsComponentsAndCodes) {
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage).good());
    EXPECT_EQ(message.getMessageTypeCode(), HL7_ORM_O01);
    EXPECT_EQ(message.getVersionCode(), HL7_VERSION_2_3_1);
    EXPECT_EQ(message.getControlID(), "MSG00001");
    EXPECT_EQ(message.getMessageType(), "ORM^O01");
    EXPECT_EQ(message.getSender(), "HOSP:HIS");
    EXPECT_EQ(message.getReceiver(), "KRVN:KRVNHL7");

    const HL7Segment* msh = message.findSegment("MSH", 0);
    EXPECT_EQ(msh->getFieldString(1), "");
    EXPECT_EQ(msh->getFieldString(2), "");
    EXPECT_EQ(msh->getFieldString(3), "HIS");
    EXPECT_EQ(msh->getFieldString(12), "2.3.1");

    const HL7Segment* pid = message.findSegment("PID", 0);
    EXPECT_EQ(pid->getFieldCount(), 11u);
    const HL7Field* id = pid->getField(3);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->getRepetition(1)->getComponentString(4), "HOSP");
    EXPECT_EQ(id->getRepetition(1)->getComponentCount(), 5u);
    // Every parsed element has children down to a subcomponent.
    const HL7Field* empty = pid->getField(2);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->getRepetitionCount(), 1u);
    ASSERT_EQ(empty->getRepetition(1)->getComponentCount(), 1u);
    ASSERT_EQ(empty->getRepetition(1)->getComponent(1)->getSubcomponentCount(), 1u);
    EXPECT_EQ(empty->getRepetition(1)->getComponent(1)->getSubcomponent(1)->getValue(), "");
}

TEST(HL7MessageParse, VersionAndTypeFromOtherSeparators) {
    HL7Message message;
    ASSERT_TRUE(message.parse("MSH#!*$%#A#B#C#D#E#F#ADT!A08#1#P#2.5.1\rPID#1\r").good());
    EXPECT_EQ(message.getMessageTypeCode(), HL7_ADT_A08);
    EXPECT_EQ(message.getVersionCode(), HL7_VERSION_2_5_1);
    EXPECT_EQ(message.findSegment("PID", 0)->getFieldString(1), "1");
}

TEST(HL7MessageParse, UnknownTypeAndVersionAreNoFailure) {
    HL7Message message;
    ASSERT_TRUE(message.parse("MSH|^~\\&|A|B|C|D|E||ZZZ^Z01|1|P|9.9\rPID|1\r").good());
    EXPECT_EQ(message.getMessageTypeCode(), HL7_UNKNOWN_MESSAGE_TYPE);
    EXPECT_EQ(message.getVersionCode(), HL7_UNKNOWN_VERSION);
}

TEST(HL7MessageParse, RepetitionSeparatorAloneGivesTwoEmptyRepetitions) {
    HL7Message message;
    ASSERT_TRUE(message.parse(header + "\rPID|~\r").good());
    const HL7Field* field = message.findSegment("PID", 0)->getField(1);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->getRepetitionCount(), 2u);
    EXPECT_EQ(field->getRepetitionString(1), "");
    EXPECT_EQ(field->getRepetitionString(2), "");
}

TEST(HL7MessageParse, FailuresLeaveTheMessageUnchanged) {
    for (const std::string text : {"MSH#!*$%#A\r", "PID#1\rMSH#!*$%#A\r", "MSH#!*\rPID#1\r"}) {
        HL7Message message;
        message.addSegment(makeSegment("ZZZ"));
        EXPECT_TRUE(message.parse(text).bad()) << shown(text);
        EXPECT_EQ(segmentNames(message), "ZZZ");
        EXPECT_EQ(message.getFieldSeparator(), '|');
        EXPECT_EQ(message.getComponentSeparator(), '^');
    }
}

TEST(HL7MessageParse, ParseAppendsToSegmentsAlreadyThere) {
    HL7Message message;
    message.addSegment(makeSegment("ZZZ"));
    ASSERT_TRUE(message.parse(header + "\rPID|1\r").good());
    EXPECT_EQ(segmentNames(message), "ZZZ,MSH,PID");
}

TEST(HL7MessageParse, TrailingFieldSeparatorStartsNoField) {
    for (const std::string line : {"PID|a|b|c", "PID|a|b|c|"}) {
        HL7Message first;
        ASSERT_TRUE(first.parse(header + "\r" + line + "\r").good());
        EXPECT_EQ(first.findSegment("PID", 0)->getFieldCount(), 3u) << line;
        const std::string encoded = first.toString();
        EXPECT_EQ(shown(encoded), shown(header + "\rPID|a|b|c|\r"));

        HL7Message second;
        ASSERT_TRUE(second.parse(encoded).good());
        EXPECT_EQ(second.findSegment("PID", 0)->getFieldCount(), 3u) << line;
        EXPECT_EQ(second.toString(), encoded);
    }
}

// Every element of a message, one line each with its position, so that two
// messages compare element by element (absent entries included).
std::string structure(const HL7Message& message) {
    std::string out =
        fmt::format("separators {}{}{}{}{} type {} version {}\n", message.getFieldSeparator(),
                    message.getComponentSeparator(), message.getRepetitionSeparator(), message.getEscapeCharacter(),
                    message.getSubcomponentSeparator(), message.getMessageTypeCode(), message.getVersionCode());
    for (const auto& segment : message.getSegments()) {
        out += fmt::format("{} fields {}\n", segment->getName(), segment->getFieldCount());
        for (unsigned f = 1; f <= segment->getFieldCount(); ++f) {
            const HL7Field* field = segment->getField(f);
            if (field == nullptr) {
                out += fmt::format(" {} absent\n", f);
                continue;
            }
            for (unsigned r = 1; r <= field->getRepetitionCount(); ++r) {
                const HL7RepetitionField* repetition = field->getRepetition(r);
                for (unsigned c = 1; repetition != nullptr && c <= repetition->getComponentCount(); ++c) {
                    const HL7Component* component = repetition->getComponent(c);
                    for (unsigned s = 1; component != nullptr && s <= component->getSubcomponentCount(); ++s) {
                        const HL7Subcomponent* sub = component->getSubcomponent(s);
                        out += fmt::format(" {}.{}.{}.{} {}\n", f, r, c, s,
                                           sub != nullptr ? "= " + sub->getValue() : std::string("absent"));
                    }
                }
            }
        }
    }
    return out;
}

class HL7MessageRoundTrip : public testing::TestWithParam<std::string> {};

// parse(encode(parse(x))) is parse(x), element for element, and a second
// round of encoding writes the same text.
TEST_P(HL7MessageRoundTrip, EncodingAndParsingAgainChangesNothing) {
    HL7Message first;
    ASSERT_TRUE(first.parse(GetParam()).good()) << shown(GetParam());
    const std::string once = first.toString();
    HL7Message second;
    ASSERT_TRUE(second.parse(once).good()) << shown(once);
    EXPECT_EQ(structure(second), structure(first)) << shown(once);
    EXPECT_EQ(shown(second.toString()), shown(once));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HL7MessageRoundTrip,
    testing::Values(hl7_testing::ormMessage,
                    "MSH|^~\\&|H|F|||||ADT^A08|A1|P|2.5\rEVN|A08\rPID|1||P1~P2^^^H&1.2&ISO||Doe^J||||||\r",
                    "MSH|^~\\&|H|F|||||ADT^A40^ADT_A39|A2|P|2.4|||AL|NE|\r\nPID|1||N1\r\nMRG|O1||\r\n",
                    "\x0BMSH|^~\\&|K|K|H|H|||ACK^O01|K1|P|2.3.1\rMSA|AA|M1|\r\x1C\r",
                    "MSH#!*$%#A#B#####OMG!O19#1#P#2.5.1\rPID#1##X!Y%Z*W\rORC#NW\r",
                    "MSH|^~\\&#|A|F|||||ORM^O01|T1|P|2.7\nPID|1\nOBR|1|||||\n",
                    "MSH|^~\\|A|F|||||ORM^O01|T2|P|2.3.1\rPID|1||a&b\r", "MSH|^~\\&\rPID|\rPV1||\r",
                    "MSH|^~\\&|\rZZZ|~|^|&|\r"));

// Changing one element leaves every other one as it was parsed.
TEST(HL7MessageParse, ChangingOneElementKeepsTheRest) {
    HL7Message message;
    ASSERT_TRUE(message.parse(hl7_testing::ormMessage).good());
    HL7Segment* pid = message.findSegment("PID", 0);
    ASSERT_TRUE(pid->getField(5)->getRepetition(1)->setComponentValue(2, "Jane").good());
    HL7Message copy(message);
    copy.findSegment("PV1", 0)->setFieldValue(2, "O");

    std::string expected = hl7_testing::ormMessage;
    expected.replace(expected.find("Doe^John"), 8, "Doe^Jane");
    std::string encoded;
    for (const char c : expected) {
        if (c == '\r') encoded += '|';
        encoded += c;
    }
    EXPECT_EQ(shown(message.toString()), shown(encoded));
    std::string copyEncoded = encoded;
    copyEncoded.replace(copyEncoded.find("PV1|1|I|"), 8, "PV1|1|O|");
    EXPECT_EQ(shown(copy.toString()), shown(copyEncoded));
}

// Field texts read straight after parsing, in any order, are the pieces of
// the line, also past the first few and past the end.
TEST(HL7MessageParse, FieldTextsInAnyOrder) {
    std::string line = "PID";
    for (int i = 1; i <= 40; ++i) line += fmt::format("|f{}", i);
    for (const std::vector<unsigned>& order :
         {std::vector<unsigned>{3, 1, 16, 17, 40, 41, 2}, std::vector<unsigned>{41, 40, 17, 16, 3, 2, 1}}) {
        HL7Message message;
        ASSERT_TRUE(message.parse(header + "\r" + line + "\r").good());
        const HL7Segment* pid = message.findSegment("PID", 0);
        for (unsigned index : order) {
            EXPECT_EQ(pid->getFieldString(index), index <= 40 ? fmt::format("f{}", index) : "") << index;
        }
        EXPECT_EQ(pid->getFieldCount(), 40u);
    }
}

// Inputs made of nothing but separators parse into the elements they stand
// for.
TEST(HL7MessageParse, LongRunsOfSeparators) {
    const std::size_t count = 1 << 20;
    HL7Message message;
    ASSERT_TRUE(message
                    .parse("MSH|^~\\&|" + std::string(count, '|') + "\rPID|" + std::string(count, '~') + "\rPV1|" +
                           std::string(count, '^') + "\rOBR|" + std::string(count, '&') + "\r")
                    .good());
    // count separators after MSH-3 (the trailing one ends the last field).
    EXPECT_EQ(message.findSegment("MSH", 0)->getFieldCount(), count + 2);
    EXPECT_EQ(message.findSegment("PID", 0)->getField(1)->getRepetitionCount(), count + 1);
    EXPECT_EQ(message.findSegment("PV1", 0)->getField(1)->getRepetition(1)->getComponentCount(), count + 1);
    EXPECT_EQ(message.findSegment("OBR", 0)->getField(1)->getRepetition(1)->getComponent(1)->getSubcomponentCount(),
              count + 1);
    EXPECT_EQ(message.findSegment("PID", 0)->getField(1)->getRepetitionString(count + 1), "");

    std::string segments;
    segments.reserve(5 * count);
    for (std::size_t i = 0; i < count; ++i) segments += "ZZZ|\r";
    HL7Message many;
    ASSERT_TRUE(many.parse("MSH|^~\\&|A\r" + segments).good());
    EXPECT_EQ(many.getSegments().size(), count + 1);
    EXPECT_EQ(many.countSegments("ZZZ"), static_cast<int>(count));
}

TEST(HL7MessageEncode, HeaderWithOnlyMsh3) {
    HL7Message message;
    auto msh = makeSegment("MSH");
    msh->setFieldValue(3, "APP");
    message.addSegment(std::move(msh));
    std::string text;
    EXPECT_TRUE(message.encode(text).good());
    EXPECT_EQ(shown(text), "MSH|^~\\&|APP|<CR>");
}

TEST(HL7MessageEncode, SeparatorsInsideValuesStayRaw) {
    HL7Message message;
    message.addSegment(makeSegment("MSH"));
    auto pid = makeSegment("PID");
    pid->setFieldValue(5, "Doe^John");
    pid->getField(5)->getRepetition(1)->getComponent(1)->setSubcomponentValue(1, "a|b");
    message.addSegment(std::move(pid));
    EXPECT_EQ(shown(message.toString()), "MSH|^~\\&|<CR>PID|||||a|b^John|<CR>");
}

struct ControlCase {
    const char* name;
    std::string value;
    std::string written;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class HL7MessageEncodeControls : public testing::TestWithParam<ControlCase> {};

TEST_P(HL7MessageEncodeControls, AreHexEscapedOnTheWireOnly) {
    const ControlCase& c = GetParam();
    HL7Message message;
    message.addSegment(makeSegment("MSH"));
    auto obx = makeSegment("OBX");
    obx->setFieldValue(5, c.value);
    message.addSegment(std::move(obx));

    EXPECT_EQ(shown(message.toString()), shown("MSH|^~\\&|\rOBX|||||" + c.written + "|\r"));
    // The model and its text getters keep the raw value.
    EXPECT_EQ(message.findSegment("OBX", 0)->getFieldString(5), c.value);

    // The wire text stays one segment per line; the escape is not decoded.
    HL7Message reparsed;
    ASSERT_TRUE(reparsed.parse(message.toString()).good());
    EXPECT_EQ(segmentNames(reparsed), "MSH,OBX");
    EXPECT_EQ(reparsed.findSegment("OBX", 0)->getFieldString(5), c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, HL7MessageEncodeControls,
                         testing::Values(ControlCase{"CarriageReturn", "line1\rline2", "line1\\X0D\\line2"},
                                         ControlCase{"LineFeed", "a\nb", "a\\X0A\\b"},
                                         ControlCase{"BlockStartAndEnd",
                                                     "\x0B"
                                                     "x\x1C",
                                                     "\\X0B\\x\\X1C\\"},
                                         ControlCase{"OtherControlsStay", "a\tb\x7F", "a\tb\x7F"}));

TEST(HL7MessageEncode, EscapeUsesTheMessagesEscapeCharacter) {
    HL7Message message;
    ASSERT_TRUE(message.parse("MSH#!*$%#A\rPID#1\r").good());
    message.findSegment("MSH", 0)->setFieldValue(3, "a\rb");
    EXPECT_EQ(shown(message.toString()), "MSH#!*$%#a$X0D$b#<CR>PID#1#<CR>");
}

TEST(HL7MessageParse, SegmentLinesAndHeaderLineDirectly) {
    HL7Message message;
    EXPECT_EQ(message.parseSegments({}), HL7EC_NotEnoughSegments);
    EXPECT_EQ(message.parseMSH("MSH|^~"), HL7EC_MessageHeaderFormatError);
    ASSERT_TRUE(message.parseMSH("MSH|^~\\&|A|B|C|D|E||ADT^A40|X|P|2.4").good());
    EXPECT_EQ(message.getMessageTypeCode(), HL7_ADT_A40);
    EXPECT_EQ(message.getVersionCode(), HL7_VERSION_2_4);
    // Short lines are skipped; the header line is not read twice.
    ASSERT_TRUE(message.parseSegments({"MSH|^~\\&|A", "\x1C", "", "PID|1"}).good());
    EXPECT_EQ(segmentNames(message), "MSH,PID");
    EXPECT_EQ(message.parseSegments({"PV1|1", "ORC-1", "OBR|1"}), HL7EC_BadFieldSeparator);
    EXPECT_EQ(segmentNames(message), "MSH,PID,PV1");
    // A short line that holds data, or a line without a segment name, is no
    // segment; one without a fourth character is named for what it is.
    EXPECT_EQ(message.parseSegments({"X", "OBR|1"}), HL7EC_LineIsNoSegment);
    EXPECT_EQ(message.parseSegments({"Jr.|x", "OBR|1"}), HL7EC_BadFieldSeparator);
    EXPECT_EQ(segmentNames(message), "MSH,PID,PV1");
    // A second header takes nothing, even before it.
    EXPECT_EQ(message.parseSegments({"MSH|^~\\&|A", "OBR|1", "MSH|^~\\&|B"}), HL7EC_MoreThanOneHeader);
    EXPECT_EQ(segmentNames(message), "MSH,PID,PV1");
}

}  // namespace
