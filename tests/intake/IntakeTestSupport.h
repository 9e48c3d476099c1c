#pragma once

#include "config/WellKnownPaths.h"
#include "hl7tk/HL7Message.h"

#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace intake_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The message of the lines, each ended by CR; its type code comes from MSH-9.
inline HL7Message parseMessage(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + '\r';
    HL7Message message;
    EXPECT_TRUE(message.parse(text).good()) << text;
    return message;
}

// The texts of the log lines of one level ("DEBUG", "INFO", "WARN", "ERROR").
inline std::vector<std::string> linesAt(const testing_support::MemoryLog& log, const std::string& level) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        if (line.level == level) texts.push_back(line.text);
    }
    return texts;
}

// A workspace in a temporary ProgramData with its config folder, where
// mapping.xml and dictionaries.xml are written, and an in-memory log.
class WorkspaceTest : public testing::Test {
protected:
    WorkspaceTest() { fs::create_directories(getConfigDirectory()); }

    static void writeMapping(const std::string& text) { writeFile(getMappingFile(), text); }
    static void writeDictionaries(const std::string& text) { writeFile(getDictionariesFile(), text); }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
};

}  // namespace intake_test
