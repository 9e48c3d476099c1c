#include "stdext/Logging/Log4Cplus.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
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
