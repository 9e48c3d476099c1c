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

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Log4CplusTest : public ::testing::Test {
protected:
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
    std::regex layout(R"(^(\d{6}):(\d{9}) \[ *(\d+)\] (WARN   |ERROR  ) (.*)$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    EXPECT_EQ(std::stol(m[3]), static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(m[4], "WARN   ");
    EXPECT_EQ(m[5], "first {} line");
    ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
    EXPECT_EQ(m[4], "ERROR  ");
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout's time stamp, thread and level, then the text up to the line's
// end; '.' takes no CR, so a CR left in the text fails the match.
const std::regex layoutLine(R"(^\d{6}:\d{9} \[ *\d+\] (WARN   |ERROR  |INFO   ) (.*)$)");

struct EscapeCase {
    const char* name;
    std::string message;
    std::string written;
};

class Log4CplusEscapeTest : public Log4CplusTest, public ::testing::WithParamInterface<EscapeCase> {};

// Whatever a message quotes, it is one line that begins with its time stamp.
TEST_P(Log4CplusEscapeTest, AMessageIsOneLineWithItsControlCharactersEscaped) {
    const auto file = dir_ / "worklist.log";
    stdext::Log4Cplus log(file, stdext::Log4Cplus::DefaultPattern);
    log.warning(GetParam().message);
    log.error(GetParam().message);
    log.info(GetParam().message);
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u) << readAll(file);
    const char* levels[] = {"WARN   ", "ERROR  ", "INFO   "};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layoutLine)) << lines[i];
        EXPECT_EQ(m[1], levels[i]);
        EXPECT_EQ(m[2], GetParam().written);
    }
}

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

// Debug lines are the dumps of whole messages and datasets: their lines stay.
TEST_F(Log4CplusTest, DebugMessagesKeepTheirLineBreaks) {
    const auto file = dir_ / "debug.log";
    stdext::Log4Cplus log(file, "%p %m%n");
    log.setLevel(LogLevel::Debug);
    log.debug("dump:\nMSH|^~\\&|RIS\rPID|1\x1b\tx");
    EXPECT_EQ(readAll(file), "DEBUG dump:\nMSH|^~\\&|RIS\rPID|1\x1b\tx\n");
}

// A program's output keeps its lines below the error line that names the
// program; that line itself is escaped.
TEST_F(Log4CplusTest, AnErrorWithOutputKeepsTheLinesOfTheOutputOnly) {
    const auto file = dir_ / "output.log";
    {
        stdext::Log4Cplus log(file, stdext::Log4Cplus::DefaultPattern);
        log.errorWithOutput("'/bin/sh -c cmd sh /out/a\nb.json' failed with exit code 1. Output:",
                            "first line\r\nsecond\x1b line");
        log.setLevel(LogLevel::Off);
        log.errorWithOutput("suppressed", "output");
    }
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u) << readAll(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layoutLine)) << lines[0];
    EXPECT_EQ(m[1], "ERROR  ");
    EXPECT_EQ(m[2], "'/bin/sh -c cmd sh /out/a\\nb.json' failed with exit code 1. Output:");
    EXPECT_EQ(lines[1], "first line\r");
    EXPECT_EQ(lines[2], "second\x1b line");
}

TEST_F(Log4CplusTest, LevelFiltering) {
    struct Case {
        LogLevel level;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {LogLevel::Off, {}},
        {LogLevel::Info, {"w", "e", "i"}},
        {LogLevel::Debug, {"w", "e", "i", "d"}},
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
        EXPECT_EQ(readLines(file), c.written);
        log4cplus::Logger::getRoot().removeAllAppenders();
    }
}

TEST_F(Log4CplusTest, LevelMapping) {
    stdext::Log4Cplus log(dir_ / "map.log", "%m%n");
    EXPECT_EQ(log.level(), LogLevel::Info);  // the constructor sets INFO
    log.setLevel(static_cast<LogLevel>(7));
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::INFO_LOG_LEVEL);
    struct Case {
        log4cplus::LogLevel root;
        LogLevel facade;
    };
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
    EXPECT_LE(std::filesystem::file_size(file), 10485760u + big.size() + 1);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(std::filesystem::exists(dir_ / ("worklist.log." + std::to_string(i)))) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "worklist.log.6"));
}

}  // namespace
