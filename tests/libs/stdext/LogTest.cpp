/*
 * Tests the global log holder together with parseLogLevel and logLevelToString. getLog returns a
 * discarding log until setLog installs one, and setLog takes ownership, destroying whatever log it
 * replaces.
 */
#include "stdext/Logging/Log.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using stdext::LogLevel;

// Records its destruction through the given flag, so tests can see when setLog destroys it; it
// reports Debug to tell it apart from the discarding log.
class CountingLog final : public stdext::Log {
public:
    explicit CountingLog(bool* destroyed) : destroyed_(destroyed) {}
    ~CountingLog() override { *destroyed_ = true; }
    LogLevel level() const override { return LogLevel::Debug; }
    void setLevel(LogLevel) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
    void info(const std::string&) override {}
    void debug(const std::string&) override {}

private:
    bool* destroyed_;
};

TEST(Log, DiscardingLogStandsInUntilOneIsInstalled) {
    // Clears any log left by an earlier test, so that getLog falls back to the discarding one.
    stdext::setLog(nullptr);
    stdext::Log& first = stdext::getLog();
    // The same discarding object is returned on every call.
    EXPECT_EQ(&first, &stdext::getLog());
    EXPECT_EQ(first.level(), LogLevel::Off);
    first.setLevel(LogLevel::Debug);
    // setLevel is ignored, and the discarding log stays Off.
    EXPECT_EQ(first.level(), LogLevel::Off);
    first.error("dropped");
}

TEST(Log, SetLogInstallsTheNewOneAndDestroysThePrevious) {
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    stdext::setLog(std::make_unique<CountingLog>(&firstDestroyed));
    EXPECT_EQ(stdext::getLog().level(), LogLevel::Debug);
    stdext::setLog(std::make_unique<CountingLog>(&secondDestroyed));
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    stdext::setLog(nullptr);
    EXPECT_TRUE(secondDestroyed);
    EXPECT_EQ(stdext::getLog().level(), LogLevel::Off);
}

TEST(Log, ParseLogLevel) {
    struct Case {
        const char* text;
        std::optional<LogLevel> level;
    };
    // Matching ignores case but not spaces or extra letters, and only Off, Info and Debug are
    // accepted as names.
    const Case cases[] = {
        {"Info", LogLevel::Info},   {"info", LogLevel::Info},     {"INFO", LogLevel::Info},
        {"dEbUg", LogLevel::Debug}, {"Off", LogLevel::Off},       {"OFF", LogLevel::Off},
        {"", std::nullopt},         {" Info", std::nullopt},      {"Info ", std::nullopt},
        {"Informal", std::nullopt}, {"Debugging", std::nullopt}, {"Warn", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stdext::parseLogLevel(c.text), c.level) << c.text;
}

TEST(Log, LogLevelToString) {
    EXPECT_EQ(stdext::logLevelToString(LogLevel::Off), "Off");
    EXPECT_EQ(stdext::logLevelToString(LogLevel::Info), "Info");
    EXPECT_EQ(stdext::logLevelToString(LogLevel::Debug), "Debug");
    // A value outside the enum gives an empty string.
    EXPECT_EQ(stdext::logLevelToString(static_cast<LogLevel>(3)), "");
}

}  // namespace
