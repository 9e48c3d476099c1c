/*
 * Checks the hl7tk and hl7net condition constants for the expected module, code, error status and
 * text. It also exercises the shared globals: the simple-block encoding flag, and the network
 * logger's name, verbatim output and lazy formatting. Each table of ConditionCase rows is walked
 * by expectConditions. The logger tests attach a ScopedOflogCapture before any line is written, so
 * only lines from the test itself are seen.
 */
#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7NetConditions.h"

#include "support/OflogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// One expected condition: a pointer to the constant under test, its expected code, and its exact
// text, which also labels failures.
struct ConditionCase {
    const OFConditionConst* condition;
    unsigned short code;
    const char* text;
};

// Takes the array by reference so N is deduced and the loop sees every row; each row's constant is
// wrapped in an OFCondition and checked for the given module, its own code, OF_error status, bad()
// and exact text.
template <std::size_t N>
void expectConditions(unsigned short module, const ConditionCase (&cases)[N]) {
    for (const auto& c : cases) {
        const OFCondition condition(*c.condition);
        // The row's text is streamed into each failure message, so a failing row can be told apart
        // in the output.
        EXPECT_EQ(condition.module(), module) << c.text;
        EXPECT_EQ(condition.code(), c.code) << c.text;
        EXPECT_EQ(condition.status(), OF_error) << c.text;
        EXPECT_TRUE(condition.bad()) << c.text;
        EXPECT_STREQ(condition.text(), c.text);
    }
}

TEST(HL7Conditions, CodesAndTexts) {
    // Codes are sparse rather than consecutive, e.g. 0x0A is followed by 0x15 and 0x25 by 0x32, so
    // every row names its code explicitly.
    const ConditionCase cases[] = {
        {&HL7EC_RuleNotLoaded, 0x02, "rule not loaded"},
        {&HL7EC_RuleNotFound, 0x03, "rule not found"},
        {&HL7EC_FileNotFound, 0x04, "file not found"},
        {&HL7EC_FileAccessDenied, 0x05, "file access denied"},
        {&HL7EC_FileAccessFailed, 0x06, "file access failed"},
        {&HL7EC_FailedToReadFile, 0x07, "failed to read file"},
        {&HL7EC_ProtocolVersionNotSupported, 0x08, "protocol version not supported"},
        {&HL7EC_MessageFormatNotSupported, 0x09, "message format not supported"},
        {&HL7EC_MessageTypeNotSupported, 0x0A, "message type not supported"},
        {&HL7EC_MessageHeaderFormatError, 0x15, "message header format error"},
        {&HL7EC_MSHVersionError, 0x16, "MSH version error"},
        {&HL7EC_MSHVersionUnknown, 0x17, "MSH version unknown"},
        {&HL7EC_NotEnoughSegments, 0x21, "not enough segments"},
        {&HL7EC_BadFieldSeparator, 0x22, "bad field separator"},
        {&HL7EC_InvalidMessage, 0x23, "invalid HL7 message"},
        {&HL7EC_MoreThanOneHeader, 0x24, "invalid HL7 message (more than one MSH segment)"},
        {&HL7EC_LineIsNoSegment, 0x25, "invalid HL7 message (a line that is no segment)"},
        {&HL7EC_IllegalCall, 0x32, "Illegal Call, perhaps wrong parameters"},
        {&HL7EC_IllegalMessagePath, 0x3C, "Illegal message path"},
        {&HL7EC_InvalidMessagePath, 0x3D, "Invalid message path"},
    };
    expectConditions(OFM_hl7tk, cases);
}

// The net module reuses low codes that hl7tk also uses, such as 0x0A and 0x21; only the module
// number tells them apart.
TEST(HL7NetConditions, CodesAndTexts) {
    // InvalidResponse and ResponseTimeout share the text "Failed to receive message", so only
    // their codes differ here.
    const ConditionCase cases[] = {
        {&HL7EC_NoSocket, 0x0A, "No socket"},
        {&HL7EC_InvalidResponse, 0x0B, "Failed to receive message"},
        {&HL7EC_ResponseTimeout, 0x0C, "Failed to receive message"},
        {&HL7EC_SendFailed, 0x0D, "Failed to send message"},
        {&HL7EC_EmptyMessage, 0x0E, "Empty message (no data)"},
        {&HL7EC_ApplicationError, 0x0F, "Application Error"},
        {&HL7EC_ApplicationReject, 0x10, "Application Reject"},
        {&HL7EC_SocketError, 0x11, "Socket error"},
        {&HL7EC_FormatError, 0x1E, "Format Error"},
        {&HL7EC_ChecksumError, 0x1F, "Checksum Error"},
        {&HL7EC_BlockSizeError, 0x20, "Block Size Error"},
        {&HL7EC_UnknownBlockType, 0x21, "Unknown Block type"},
        {&HL7EC_NetworkTimeout, 0x65, "network operation timed out"},
        {&HL7EC_WrongAcknowledgeFormat, 0x66, "wrong acknowledge format"},
        {&HL7EC_UnknownAcknowledgeCode, 0x67, "unknown acknowledge code"},
    };
    // Pins the module number itself, since expectConditions only compares against OFM_hl7net and
    // would still pass if that constant changed.
    EXPECT_EQ(OFM_hl7net, 101);
    expectConditions(OFM_hl7net, cases);
}

TEST(HL7Conditions, ParseOfOneLineAnswersNotEnoughSegments) {
    HL7Message message;
    // A lone MSH line ending in a carriage return is a single segment; parse answers with code 33,
    // which is 0x21, the same as HL7EC_NotEnoughSegments in the table above.
    const OFCondition result = message.parse("MSH|^~\\&|APP|FAC|\r");
    EXPECT_EQ(result.module(), OFM_hl7tk);
    EXPECT_EQ(result.code(), 33);
    EXPECT_EQ(result.status(), OF_error);
    EXPECT_STREQ(result.text(), "not enough segments");
    EXPECT_TRUE(result.bad());
}

TEST(HL7Globals, SimpleEncodingStartsTrue) {
    // The flag is read before this test sets anything; ScopedSimpleEncoding in the net test
    // support puts it back to true after use.
    EXPECT_TRUE(hl7SimpleBlockEncoding.get());
}

TEST(HL7Globals, NetworkLoggerIsNamedAndWritable) {
    EXPECT_STREQ(hl7netLogger.getName().c_str(), "hl7tk.hl7net");

    // The capture is attached before the warning, so the single line it records is the one written
    // below.
    testing_support::ScopedOflogCapture capture(hl7netLogger);
    // The argument holds a brace pair and a printf-style %s; the expected line shows both come out
    // verbatim, so argument text is not reinterpreted as a format string.
    const std::string peerText = "{} %s from the peer";
    HL7NET_WARN("warning with {}", peerText);

    // ASSERT stops the test if zero or several lines were captured, before hasLine is checked.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.hasLine("WARN", "warning with {} %s from the peer"));
}

// Counts how often it is formatted.
struct Counted {
    // Points at a counter owned by the test; the formatter below increments it each time a Counted
    // value is formatted.
    int* formatted;
};

}  // namespace

// Declared between the anonymous namespaces as a specialisation of fmt::formatter; it reuses the
// string_view formatter so every Counted prints as "dump".
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& value, fmt::format_context& context) const {
        // Counting inside format, not at construction, shows whether the log macro actually
        // reached formatting.
        ++*value.formatted;
        return fmt::formatter<std::string_view>::format("dump", context);
    }
};

namespace {

TEST(HL7Globals, NetworkLinesAreComposedOnlyWhenWritten) {
    testing_support::ScopedOflogCapture capture(hl7netLogger);
    // At debug level DEBUG lines are written and TRACE lines are dropped; the test relies on that
    // split.
    hl7netLogger.setLogLevel(dcmtk::log4cplus::DEBUG_LOG_LEVEL);
    int formatted = 0;
    // Dropped at debug level, so its argument must never be formatted and the counter stays at 0
    // after this line.
    HL7NET_TRACE("left out: {}", Counted{&formatted});
    HL7NET_DEBUG("written: {}", Counted{&formatted});

    // 1 and not 2: only the DEBUG line formatted its argument, showing that lines are composed
    // only when the level lets them through.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.hasLine("DEBUG", "written: dump"));
}

}  // namespace
