/*
 * Tests the Log4Cplus file log by writing through it and reading the file back. Each test builds a
 * Log4Cplus on a file in the fixture's temporary folder, using either the fixed default layout or
 * a short pattern such as "%p %m%n". It then calls the log's level and write methods and compares
 * the file's lines with a regex or with exact strings. The log writes through log4cplus's root
 * logger, so the fixture removes the root appenders after each test, and the level tests read the
 * root's level directly. Parameterized suites cover how messages and dumps with control characters
 * and line ends are escaped and marked.
 */
#include "stdext/Logging/Log4Cplus.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

namespace {

using stdext::LogLevel;
using testing_support::TempDir;

// Splits on LF only, so a CR left in the file stays at the end of its string and shows in
// comparisons; a file that cannot be opened reads as no lines.
std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Log4CplusTest : public ::testing::Test {
protected:
    // Without this, the file appender of one test would stay on the root logger and would go on
    // receiving the next test's messages.
    ~Log4CplusTest() override { log4cplus::Logger::getRoot().removeAllAppenders(); }
    TempDir dir_;
};

TEST_F(Log4CplusTest, WritesTheFixedLayoutWithTheKernelThreadId) {
    auto file = dir_ / "sub" / "worklist.log";  // missing folders are created
    stdext::Log4Cplus log(file, stdext::Log4Cplus::DefaultPattern);
    log.warning("first {} line");
    log.error("second");
    auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    // Group 1 and group 2 are the six-digit and nine-digit halves of the time stamp, group 3 is
    // the thread id padded inside the brackets, group 4 is the level padded to seven characters,
    // and group 5 is the message; for example, group 4 of the first line is "WARN" plus three
    // spaces.
    std::regex layout(R"(^(\d{6}):(\d{9}) \[ *(\d+)\] (WARN   |ERROR  ) (.*)$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    // The id in the line must equal the kernel id of this thread, which is the thread that called
    // warning.
    EXPECT_EQ(std::stol(m[3]), static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(m[4], "WARN   ");
    // The braces arrive as text and are not treated as a format placeholder.
    EXPECT_EQ(m[5], "first {} line");
    ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
    EXPECT_EQ(m[4], "ERROR  ");
}

// Binary mode keeps CR bytes, so the failure output shows the file exactly as written.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout's time stamp, thread and level, then the text up to the line's
// end; '.' takes no CR, so a CR left in the text fails the match.
const std::regex layoutLine(R"(^\d{6}:\d{9} \[ *\d+\] (WARN   |ERROR  |INFO   |DEBUG  ) (.*)$)");

// name becomes the gtest test name through the lambda given to INSTANTIATE_TEST_SUITE_P; message
// is logged as it is, and written is the text expected after the level.
struct EscapeCase {
    const char* name;
    std::string message;
    std::string written;
};

class Log4CplusEscapeTest : public Log4CplusTest, public ::testing::WithParamInterface<EscapeCase> {};

// Whatever a message quotes, it is one line that begins with its time stamp,
// at every level.
TEST_P(Log4CplusEscapeTest, AMessageIsOneLineWithItsControlCharactersEscaped) {
    const auto file = dir_ / "worklist.log";
    stdext::Log4Cplus log(file, stdext::Log4Cplus::DefaultPattern);
    // Debug is needed so that the fourth call, debug(), writes a line; the constructor sets Info.
    log.setLevel(LogLevel::Debug);
    log.warning(GetParam().message);
    log.error(GetParam().message);
    log.info(GetParam().message);
    log.debug(GetParam().message);
    const auto lines = readLines(file);
    // Exactly four lines show that no message split into lines of its own; readAll prints the raw
    // bytes when this fails.
    ASSERT_EQ(lines.size(), 4u) << readAll(file);
    const char* levels[] = {"WARN   ", "ERROR  ", "INFO   ", "DEBUG  "};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layoutLine)) << lines[i];
        EXPECT_EQ(m[1], levels[i]);
        EXPECT_EQ(m[2], GetParam().written);
    }
}

// LF, CR and tab become \n, \r and \t; other bytes below 0x20 and the byte 0x7F become \x with two
// upper-case hex digits; backslashes and multi-byte UTF-8 text pass unchanged. The Nul row builds
// its string with length 3 so that the NUL byte is kept.
const EscapeCase escapeCases[] = {
    {"LineFeed", "nl\nname.csv", "nl\\nname.csv"},
    {"CarriageReturn", "a\rb", "a\\rb"},
    {"CarriageReturnLineFeed", "a\r\n261213:195055123 [ 1] INFO    forged",
     "a\\r\\n261213:195055123 [ 1] INFO    forged"},
    {"Escape", "a\x1b[2Jb", "a\\x1B[2Jb"},
    {"Tab", "a\tb", "a\\tb"},
    {"Delete", "a\x7f", "a\\x7F"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"OtherC0", "\x01\x1f", "\\x01\\x1F"},
    // A backslash stays: it breaks no line, and DICOM values are full of them.
    {"Backslash", "\\ISO 2022 IR 87\\n", "\\ISO 2022 IR 87\\n"},
    {"Utf8", "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0", "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0"},
    {"Plain", "first {} line", "first {} line"},
};

INSTANTIATE_TEST_SUITE_P(Messages, Log4CplusEscapeTest, ::testing::ValuesIn(escapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// written lists the expected dump lines, each of them prefixed with the mark "  | ".
struct DumpCase {
    const char* name;
    std::string dump;
    std::vector<std::string> written;  // the lines below the message
};

class Log4CplusDumpTest : public Log4CplusTest, public ::testing::WithParamInterface<DumpCase> {};

// A dump (debugWithDump) and a program's output (errorWithOutput) keep their
// lines below their message, each marked, so that none passes for a line of
// the log's own; the message itself stays one line.
TEST_P(Log4CplusDumpTest, EachLineOfADumpOrOutputIsMarkedAndEscaped) {
    const auto file = dir_ / "dump.log";
    // The pattern "%p %m%n" leaves out the time stamp and the thread, so the lines can be compared
    // exactly.
    stdext::Log4Cplus log(file, "%p %m%n");
    log.setLevel(LogLevel::Debug);
    // Both calls use the same dump: the LF and CR inside the messages are escaped as in any
    // message, while the line ends in the dump split it into marked lines.
    log.debugWithDump("dump of in\nfile.hl7:", GetParam().dump);
    log.errorWithOutput("'cmd a\rb.json' failed with exit code 1. Output:", GetParam().dump);
    std::vector<std::string> expected{"DEBUG dump of in\\nfile.hl7:"};
    expected.insert(expected.end(), GetParam().written.begin(), GetParam().written.end());
    expected.emplace_back("ERROR 'cmd a\\rb.json' failed with exit code 1. Output:");
    expected.insert(expected.end(), GetParam().written.begin(), GetParam().written.end());
    // getline takes LF only: a CR left in a line would show in the comparison.
    EXPECT_EQ(readLines(file), expected) << readAll(file);
}

// CR, LF and CR LF each end a dump line. Line ends at the start or the end are dropped, while an
// empty line inside stays as a bare mark. An empty dump, or one made only of line ends, writes
// nothing below the message. A line that already starts with the mark gets a second one, and other
// control characters are escaped as in a message.
const DumpCase dumpCases[] = {
    // HL7 ends its segments with CR; files and programs end lines with LF or
    // CR LF.
    {"LineEnds",
     "MSH|^~\\&|RIS\rPID|1\r\nPV1|1\nORC|NW",
     {"  | MSH|^~\\&|RIS", "  | PID|1", "  | PV1|1", "  | ORC|NW"}},
    {"ForgedStampedLine",
     "failed\n261213:195055123 [    1] ERROR   forged\n",
     {"  | failed", "  | 261213:195055123 [    1] ERROR   forged"}},
    {"OtherControlCharacters", std::string("a\x1b[2Jb\tc\x7f\x0b\0", 11), {"  | a\\x1B[2Jb\\tc\\x7F\\x0B\\x00"}},
    {"EmptyLineInside", "first\n\nthird", {"  | first", "  | ", "  | third"}},
    {"LineEndsAtEitherEnd", "\r\n\nonly\n\r\n", {"  | only"}},
    {"Empty", "", {}},
    {"OnlyLineEnds", "\n\r\n", {}},
    {"MarkInside", "  | x\n\\ISO 2022 IR 87", {"  |   | x", "  | \\ISO 2022 IR 87"}},
};

INSTANTIATE_TEST_SUITE_P(Dumps, Log4CplusDumpTest, ::testing::ValuesIn(dumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// Every line of a log with dumps begins with its time stamp or with the mark.
TEST_F(Log4CplusTest, ADumpInTheFixedLayoutStartsNoLineOfItsOwn) {
    const auto file = dir_ / "worklist.log";
    stdext::Log4Cplus log(file, stdext::Log4Cplus::DefaultPattern);
    log.setLevel(LogLevel::Debug);
    // The dump has a leading and a trailing LF and a CR LF before a line shaped like a stamped log
    // line; the expected output is the message, three marked lines and "after", five lines in all.
    log.debugWithDump("SCP-1: N-CREATE Request Identifiers:",
                      "\n# Dicom-Data-Set\n(0010,0010) PN [DOE\r\n261213:195055123 [ 1] INFO    forged]\n");
    log.info("after");
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 5u) << readAll(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layoutLine)) << lines[0];
    EXPECT_EQ(m[2], "SCP-1: N-CREATE Request Identifiers:");
    EXPECT_EQ(lines[1], "  | # Dicom-Data-Set");
    EXPECT_EQ(lines[2], "  | (0010,0010) PN [DOE");
    EXPECT_EQ(lines[3], "  | 261213:195055123 [ 1] INFO    forged]");
    ASSERT_TRUE(std::regex_match(lines[4], m, layoutLine)) << lines[4];
    EXPECT_EQ(m[2], "after");
}

// A text with its own heading (a DIMSE dump, a DCMTK debug event): the first
// line is the debug line, the rest its dump; one line is a plain debug line.
TEST_F(Log4CplusTest, ATextWithItsOwnHeadingIsItsFirstLineAndADump) {
    const auto file = dir_ / "heading.log";
    stdext::Log4Cplus log(file, "%p %m%n");
    // Called before setLevel, while the constructor's Info is still in force, so nothing is
    // written.
    stdext::debugWithOwnHeading(log, "suppressed at Info\nline");
    log.setLevel(LogLevel::Debug);
    // The trailing LF and the CR of the CR LF after the heading leave exactly one marked line.
    stdext::debugWithOwnHeading(log, "=== OUTGOING DIMSE MESSAGE ===\r\nMessage Type : C-FIND RSP\n");
    stdext::debugWithOwnHeading(log, "one line \x1b");
    // An empty first line still yields a debug line, "DEBUG " with nothing after it, and the rest
    // follows as a dump.
    stdext::debugWithOwnHeading(log, "\nafter an empty heading");
    EXPECT_EQ(readAll(file),
              "DEBUG === OUTGOING DIMSE MESSAGE ===\n  | Message Type : C-FIND RSP\n"
              "DEBUG one line \\x1B\n"
              "DEBUG \n  | after an empty heading\n");
}

TEST_F(Log4CplusTest, LevelFiltering) {
    struct Case {
        LogLevel level;
        std::vector<std::string> written;
    };
    // At Info, the warning, error and info calls and errorWithOutput write, with the output marked
    // below its message; debug and debugWithDump need Debug; Off writes nothing.
    const Case cases[] = {
        {LogLevel::Off, {}},
        {LogLevel::Info, {"w", "e", "i", "eo", "  | output"}},
        {LogLevel::Debug, {"w", "e", "i", "d", "eo", "  | output", "dd", "  | dump"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto file = dir_ / ("level" + std::to_string(index++) + ".log");
        stdext::Log4Cplus log(file, "%m%n");
        log.setLevel(c.level);
        EXPECT_EQ(log.level(), c.level);
        log.warning("w");
        log.error("e");
        log.info("i");
        log.debug("d");
        log.errorWithOutput("eo", "output");
        log.debugWithDump("dd", "dump");
        EXPECT_EQ(readLines(file), c.written);
        // Each case builds a new Log4Cplus on its own file; removing the appenders keeps this
        // case's file from receiving the next case's lines.
        log4cplus::Logger::getRoot().removeAllAppenders();
    }
}

TEST_F(Log4CplusTest, LevelMapping) {
    stdext::Log4Cplus log(dir_ / "map.log", "%m%n");
    EXPECT_EQ(log.level(), LogLevel::Info);  // the constructor sets INFO
    // A value outside the enum leaves the root logger at INFO.
    log.setLevel(static_cast<LogLevel>(7));
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::INFO_LOG_LEVEL);
    struct Case {
        log4cplus::LogLevel root;
        LogLevel facade;
    };
    // level() reads back the root logger's level: TRACE and DEBUG read as Debug, INFO through
    // FATAL read as Info, and OFF reads as Off.
    const Case cases[] = {
        {log4cplus::TRACE_LOG_LEVEL, LogLevel::Debug}, {log4cplus::DEBUG_LOG_LEVEL, LogLevel::Debug},
        {log4cplus::INFO_LOG_LEVEL, LogLevel::Info},   {log4cplus::WARN_LOG_LEVEL, LogLevel::Info},
        {log4cplus::ERROR_LOG_LEVEL, LogLevel::Info},  {log4cplus::FATAL_LOG_LEVEL, LogLevel::Info},
        {log4cplus::OFF_LOG_LEVEL, LogLevel::Off},
    };
    for (const auto& c : cases) {
        log4cplus::Logger::getRoot().setLogLevel(c.root);
        EXPECT_EQ(log.level(), c.facade) << c.root;
    }
}

TEST_F(Log4CplusTest, ADestroyedLogNoLongerWritesItsFile) {
    const auto first = dir_ / "first.log";
    { stdext::Log4Cplus(first, "%m%n").info("while alive"); }
    stdext::Log4Cplus second(dir_ / "second.log", "%m%n");
    second.info("later");
    EXPECT_EQ(readLines(first), std::vector<std::string>{"while alive"});
    EXPECT_EQ(readLines(dir_ / "second.log"), std::vector<std::string>{"later"});
}

TEST_F(Log4CplusTest, AppendsAndRollsOverKeepingFiveBackups) {
    auto file = dir_ / "worklist.log";
    { std::ofstream(file) << "earlier content\n"; }
    stdext::Log4Cplus log(file, "%m%n");
    log.info("appended");
    auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier content");

    // 70 MiB in 64 KiB lines: more than six files' worth.
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 70 * 16; ++i) log.info(big);
    // The live file may exceed 10485760 bytes by at most one big line and its newline.
    EXPECT_LE(std::filesystem::file_size(file), 10485760u + big.size() + 1);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(std::filesystem::exists(dir_ / ("worklist.log." + std::to_string(i)))) << i;
    }
    // With more than six files' worth written, worklist.log.1 to worklist.log.5 exist and no
    // worklist.log.6 does, so at most five backups are kept.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "worklist.log.6"));
}

}  // namespace
