#pragma once

#include "config/Settings.h"
#include "config/WellKnownPaths.h"

#include "stdext/StringUtils.h"
#include "support/LocalTime.h"
#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace config_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// text with every "$W" replaced by the workspace folder.
inline std::string withWorkspace(std::string text) {
    replaceAll(text, "$W", getWorkspaceDirectory().string(), true);
    return text;
}

using testing_support::localTime;

// A workspace in a temporary ProgramData with its config folder, and an
// in-memory log.
class ConfigTest : public testing::Test {
protected:
    ConfigTest() { fs::create_directories(getConfigDirectory()); }

    // Writes configuration.xml; "$W" stands for the workspace folder.
    void writeConfig(const std::string& text) {
        writeFile(getConfigurationFile(), withWorkspace(text));
        ::chmod(getConfigurationFile().c_str(), 0640);
    }

    std::string configText() const { return readFile(getConfigurationFile()); }

    // Loads the configuration, then opens the log for debug lines again (the
    // configuration sets the level).
    std::unique_ptr<Config::Settings> load() {
        auto settings = std::make_unique<Config::Settings>();
        log_->setLevel(stdext::LogLevel::Debug);
        return settings;
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
};

}  // namespace config_test
