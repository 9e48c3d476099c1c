#pragma once

#include "config/HL7Facility.h"
#include "config/WellKnownPaths.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/mapping/MappingConfiguration.h"
#include "platform/Resource.h"
#include "resources/DefaultDocuments.h"

#include "../IntakeTestSupport.h"

#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace answer_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Config::AckType;
using Config::FacilityType;
using Config::MPPSNotificationType;

using intake_test::linesAt;
using intake_test::parseMessage;
using intake_test::writeFile;

// The encoded message with MSH-7 and MSH-10 replaced by "<time>" and "<id>",
// segments separated by '\n' for readable failures. MSH-7 must be 14 digits
// and MSH-10 a generated control ID.
inline std::string withoutTimeAndId(const HL7Message& message) {
    std::string text = message.toString();
    const HL7Segment* msh = message.findSegment("MSH", 0);
    if (msh != nullptr) {
        const std::string time = msh->getFieldString(7);
        const std::string id = msh->getFieldString(10);
        EXPECT_TRUE(std::regex_match(time, std::regex("[0-9]{14}"))) << time;
        EXPECT_TRUE(std::regex_match(id, std::regex("MSG[0-9]{8,17}"))) << id;
        const std::string prefix = "|" + time + "|";
        if (const auto at = text.find(prefix); at != std::string::npos) text.replace(at, prefix.size(), "|<time>|");
        const std::string idField = "|" + id + "|";
        if (const auto at = text.find(idField); at != std::string::npos) text.replace(at, idField.size(), "|<id>|");
    }
    for (char& c : text) {
        if (c == '\r') c = '\n';
    }
    return text;
}

// The names of the segments of a message, in order.
inline Strings segmentNames(const HL7Message& message) {
    Strings names;
    for (const auto& segment : message.getSegments()) names.push_back(segment->getName());
    return names;
}

// A field of the index-th segment of that name ("" when missing).
inline std::string field(const HL7Message& message, const char* name, unsigned index, int occurrence = 0) {
    const HL7Segment* segment = message.findSegment(name, occurrence);
    return segment != nullptr ? segment->getFieldString(index) : "<no " + std::string(name) + ">";
}

inline std::unique_ptr<Config::HL7Facility> makeFacility(const std::string& name, const std::string& appName,
                                                         AckType acceptAckType = AckType::ALWAYS,
                                                         AckType applicationAckType = AckType::ALWAYS,
                                                         MPPSNotificationType mpps = MPPSNotificationType::YES) {
    return std::make_unique<Config::HL7Facility>(name, appName, FacilityType::TCPIP, "/in", "/out", "127.0.0.1", 6666,
                                                 acceptAckType, applicationAckType, mpps);
}

// A workspace in a temporary ProgramData whose config folder holds the
// default mapping.xml and dictionaries.xml (or a mapping.xml of the test),
// loaded into a MappingConfiguration of the test; an in-memory log.
class AnswerTest : public testing::Test {
protected:
    AnswerTest() {
        fs::create_directories(getConfigDirectory());
        writeFile(getDictionariesFile(), std::string(platform::findResource(resources::DefaultDocumentType,
                                                                            resources::DictionariesDocumentId)));
        useMapping(platform::findResource(resources::DefaultDocumentType, resources::MappingDocumentId));
    }

    // Replaces the mapping configuration by one loaded from text.
    void useMapping(std::string_view text) {
        writeFile(getMappingFile(), std::string(text));
        mapping_ = std::make_unique<MappingConfiguration>();
        ASSERT_TRUE(mapping_->isLoaded());
        log_->clear();
    }

    // The context of the test's mapping with these partners (not owned).
    HL7BuilderContext context(std::vector<const Config::HL7Facility*> facilities) const {
        HL7BuilderContext context;
        context.mapping = mapping_.get();
        context.applicationName = "KRVNHL7";
        context.facilityName = "KRVN";
        context.facilities = std::move(facilities);
        return context;
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
    std::unique_ptr<MappingConfiguration> mapping_;
};

}  // namespace answer_test
