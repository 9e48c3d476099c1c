#pragma once

// A workspace in a temporary ProgramData whose worklist.db holds the orders
// and the performed step of data/mpps-notification.sql, an in-memory log,
// and helpers for the MPPS observers' tests.

#include "config/WellKnownPaths.h"
#include "database/RawDatabase.h"
#include "database/wlDatasource.h"
#include "dicom/HL7MppsNotification.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7ResponseBuilder.h"

#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"
#include "support/TempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace dicom_test {

// The performed step of the fixture, linked to SPS1 and SPS2 of order A100.
inline constexpr const char* fixtureUid = "1.2.826.0.1.3680043.2.9.1";

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry of a folder (hidden ones too), sorted; none for a missing one.
inline std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The program's builder of order status messages, the HL7 intake's response
// builder, reading what context gives (by default the process's mapping and
// HL7 settings).
inline HL7MppsNotification::StatusMessageBuilder orderStatusBuilder(std::function<HL7BuilderContext()> context = [] {
    return HL7BuilderContext::fromProcess();
}) {
    return [context = std::move(context)](const HL7Message& order, const std::string& status,
                                          const std::string& sopInstanceUid, const std::string& serviceRequestId,
                                          HL7Message& message) {
        HL7ResponseBuilder::buildOrderStatus(order, status, sopInstanceUid, serviceRequestId, message, context());
    };
}

class MppsNotificationTest : public testing::Test {
protected:
    MppsNotificationTest() {
        std::filesystem::create_directories(getDataDirectory());
        EXPECT_TRUE(Database::createDatasource("setup")->updateDatabaseSchema().good());
        db_ = std::make_unique<database_test::RawDatabase>(getDatabaseFile());
        db_->exec(readText(testing_support::testDataDir() / "mpps-notification.sql"));
        std::filesystem::create_directories(outDir_);
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    // An executable shell script in the test's folder.
    std::filesystem::path script(const std::string& name, const std::string& body) const {
        const std::filesystem::path path = dir_.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // A command that writes the path it was given to received().
    std::string recordingCommand() const {
        return script("record.sh", "printf '%s' \"$1\" > '" + received().string() + "'").string();
    }
    std::filesystem::path received() const { return dir_.path() / "received"; }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
    testing_support::TempDir dir_;
    std::filesystem::path outDir_ = dir_.path() / "mpps";
    std::unique_ptr<database_test::RawDatabase> db_;
};

}  // namespace dicom_test
