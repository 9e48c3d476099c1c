#pragma once

#include "../IntakeTestSupport.h"

#include "intake/files/wlPlainTextProcessor.h"
#include "intake/mapping/MappingConfiguration.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/JobTestSupport.h"
#include "database/RawDatabase.h"
#include "database/wlDatasource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace intake_test {

// The message id of the processors of these tests: a file handed over at
// 09:05:03.007, eight digits.
inline constexpr std::uint32_t MessageId = 9050307;
inline const std::string P = "<9050307>";

// A plain-text mapping of order lines
//   action|patient ID|patient's name|accession number|description|modality|station AE title
// one order per line. Parts can be replaced: the ID, the DataSets element,
// the Data rules and the Actions element.
struct LineMapping {
    std::string id = "Line";
    std::string codePage = "0";
    std::string dataSets = R"(<DataSets multipledatasets="true">([^\n]+)</DataSets>)";
    std::string data = R"(<Data>
      <DCMTag group="0010" element="0020" format="$1">^(?:[^|\n]*\|){1}([^|\n]*)</DCMTag>
      <DCMTag group="0010" element="0010" format="$1">^(?:[^|\n]*\|){2}([^|\n]*)</DCMTag>
      <DCMTag group="0008" element="0050" format="$1">^(?:[^|\n]*\|){3}([^|\n]*)</DCMTag>
      <DCMTag group="0040" element="1001" format="$1">^(?:[^|\n]*\|){3}([^|\n]*)</DCMTag>
      <DCMTag group="0032" element="1060" format="$1">^(?:[^|\n]*\|){4}([^|\n]*)</DCMTag>
      <DCMTag group="0040" element="0100" sequence="true">
        <DCMTag group="0040" element="0001" format="$1">^(?:[^|\n]*\|){6}([^|\n]*)</DCMTag>
        <DCMTag group="0008" element="0060" format="$1">^(?:[^|\n]*\|){5}([^|\n]*)</DCMTag>
        <DCMTag group="0040" element="0007" format="$1">^(?:[^|\n]*\|){4}([^|\n]*)</DCMTag>
        <DCMTag group="0040" element="0009" format="$1">^(?:[^|\n]*\|){3}([^|\n]*)</DCMTag>
      </DCMTag>
    </Data>)";
    std::string actions = R"(<Actions>
      <Trigger>^([A-Z]*)\|</Trigger>
      <ExpectedValues>
        <Value action="new">NEW</Value><Value action="delete">DEL</Value><Value action="modify">MOD</Value>
        <Value action="">BAD</Value>
      </ExpectedValues>
    </Actions>)";

    std::string text() const {
        return R"(<Mapping ID=")" + id + R"(">
    <Format>line</Format>
    <MappingType>RegexPCRE</MappingType>
    <CodePage>)" +
               codePage +
               R"(</CodePage>
    <FileExtensions><Extension>line</Extension></FileExtensions>
    <ContentIdentifier>^(NEW|DEL|MOD)\|</ContentIdentifier>
    )" + dataSets +
               "\n    " + data + "\n    " + actions + "\n  </Mapping>";
    }
};

inline std::string mappingDocument(const std::vector<std::string>& mappings) {
    std::string text = "<MappingConfiguration>\n";
    for (const std::string& mapping : mappings) text += "  " + mapping + "\n";
    return text + "</MappingConfiguration>\n";
}

// One order line.
inline std::string orderLine(const std::string& action, const std::string& patientId, const std::string& name,
                             const std::string& accession) {
    return action + "|" + patientId + "|" + name + "|" + accession + "|Chest PA|CR|CR_ROOM_1\n";
}

// A workspace with worklist.db (the whole schema), configuration.xml,
// mapping.xml and dictionaries.xml, on which the test makes processors; the
// log in memory at debug level.
class PlainTextTest : public WorkspaceTest {
protected:
    PlainTextTest() {
        std::filesystem::create_directories(getDataDirectory());
        EXPECT_TRUE(Database::createDatasource("setup")->updateDatabaseSchema().good());
    }

    // configuration.xml whose Mapping element has these attributes.
    static void configure(const std::string& mappingAttributes) {
        writeFile(getConfigurationFile(),
                  "<Corvane version=\"3\"><Mapping " + mappingAttributes + "/><General logLevel=\"Info\"/></Corvane>");
    }

    // Reads configuration.xml (the defaults when the test wrote none),
    // mapping.xml and dictionaries.xml; the log then starts empty.
    void load() {
        settings_ = std::make_unique<Config::Settings>();
        mapping_ = std::make_unique<MappingConfiguration>();
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    std::unique_ptr<wlPlainTextProcessor> processor(std::uint32_t messageId = MessageId) const {
        return std::make_unique<wlPlainTextProcessor>(
            messageId,
            wlPlainTextProcessor::Environment{*mapping_, *settings_->getMappingSettings(),
                                              database_test::testJobSettings()},
            Database::createDatasource(std::to_string(messageId)));
    }

    // prepare and parse on this thread, as the file handler's steps.
    bool run(const std::string& content, const std::string& extension) const {
        auto made = processor();
        made->prepare(content, extension);
        return made->parse();
    }

    // The log lines above debug level, as "LEVEL text".
    std::vector<std::string> reported() const {
        std::vector<std::string> lines;
        for (const auto& line : log_->lines()) {
            if (line.level != "DEBUG") lines.push_back(line.level + " " + line.text);
        }
        return lines;
    }

    static std::vector<std::vector<std::string>> rows(const std::string& sql) {
        return database_test::RawDatabase(getDatabaseFile()).rows(sql);
    }

    std::unique_ptr<Config::Settings> settings_;
    std::unique_ptr<MappingConfiguration> mapping_;
};

}  // namespace intake_test
