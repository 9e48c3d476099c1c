#pragma once

#include "dicom/wlDicomScp.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "platform/Thread.h"
#include "server/wlProviderFactory.h"

#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"
#include "support/TestScu.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace dicom_test {

inline constexpr const char* verification = UID_VerificationSOPClass;
inline constexpr const char* worklistFind = UID_FINDModalityWorklistInformationModel;
inline constexpr const char* mpps = UID_ModalityPerformedProcedureStepSOPClass;
inline constexpr const char* mppsRetrieve = UID_ModalityPerformedProcedureStepRetrieveSOPClass;

// The SCP with its C-FIND, MPPS and MPPS N-GET providers made by the test
// when findProviders, mppsProviders or mppsRetrieveProviders is set (called
// on the association thread; before the server starts they are only
// written).
class TestScp : public wlDicomScp {
public:
    std::function<std::unique_ptr<wlProviderDicomFind>(int assocId)> findProviders;
    std::function<std::unique_ptr<wlProviderDicomMPPS>(int assocId)> mppsProviders;
    std::function<std::unique_ptr<wlProviderDicomMPPSRetrieve>(int assocId)> mppsRetrieveProviders;

protected:
    std::unique_ptr<wlProviderDicomFind> CreateFindProvider(int assocId) override {
        return findProviders ? findProviders(assocId) : wlDicomScp::CreateFindProvider(assocId);
    }
    std::unique_ptr<wlProviderDicomMPPS> CreateMppsProvider(int assocId) override {
        return mppsProviders ? mppsProviders(assocId) : wlDicomScp::CreateMppsProvider(assocId);
    }
    std::unique_ptr<wlProviderDicomMPPSRetrieve> CreateMppsRetrieveProvider(int assocId) override {
        return mppsRetrieveProviders ? mppsRetrieveProviders(assocId) : wlDicomScp::CreateMppsRetrieveProvider(assocId);
    }
};

// A provider factory of the test's own on the workspace's worklist.db, made
// ready by its updateDatabaseSchema like the program's.
class ReadyFactory : public wlProviderFactory {
public:
    ReadyFactory() : wlProviderFactory(createWorklistDatasource) {}
};

// The index of the first line of log that holds text, or -1.
inline int indexOf(const testing_support::MemoryLog& log, const std::string& level, const std::string& text) {
    const auto lines = log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].level == level && lines[i].text == text) return static_cast<int>(i);
    }
    return -1;
}

// A configuration in a temporary ProgramData, the program log in memory and
// the SCP, which a test starts on its own thread.
class DicomScpTest : public testing::Test {
protected:
    static constexpr const char* defaultEntities =
        R"(<Entity name="Remote" AETitle="REMOTEAE" characterSet="ISO_IR 100"/>)"
        R"(<Entity name="Other" AETitle="OTHERAE" characterSet="ISO_IR 100"/>)"
        R"(<Entity name="Third" AETitle="THIRDAE" characterSet="ISO_IR 100"/>)";

    DicomScpTest() : port_(testing_support::freeTcpPort()) {}

    ~DicomScpTest() override { stop(); }

    // Writes configuration.xml with the DICOM attributes (after the port and
    // the time-outs, acseTimeout_ and dimseTimeout_) and the entities, and
    // loads it.
    void configure(const std::string& attributes = R"(AETitle="KRVN")", const char* entities = defaultEntities) {
        std::filesystem::create_directories(getConfigDirectory());
        std::string entityList = entities == nullptr ? "" : fmt::format("<Entities>{}</Entities>", entities);
        std::ofstream(getConfigurationFile())
            << fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
  <DICOM port="{}" ACSETimeout="{}" DIMSETimeout="{}" MPPSOutDir="{}" {}>{}</DICOM>
  <General logLevel="Info" inDir="{}"/>
</Corvane>
)",
                           port_, acseTimeout_, dimseTimeout_, (programData_.path() / "mpps").string(), attributes,
                           entityList, (programData_.path() / "in").string());
        ::chmod(getConfigurationFile().c_str(), 0640);
        ASSERT_TRUE(Config::Settings::instance(true)->isLoaded());
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    void start() {
        scp_.SetBindAddress("127.0.0.1");
        ASSERT_TRUE(thread_.start("test-scp", [this] { scp_.Run(); }));
        ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(port_)));
    }

    void stop() {
        if (!thread_.joinable()) return;
        EXPECT_TRUE(scp_.Stop(10000));
        thread_.join();
    }

    std::unique_ptr<testing_support::TestScu> scu(const char* calling = "REMOTEAE", const char* called = "KRVN") {
        auto result = std::make_unique<testing_support::TestScu>(calling, called, port_, 10);
        result->propose(1, verification);
        return result;
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
    const char* acseTimeout_ = "5";
    const char* dimseTimeout_ = "5";
    int port_;
    TestScp scp_;
    platform::Thread thread_;
};

}  // namespace dicom_test
