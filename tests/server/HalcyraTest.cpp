// The central server: alone, and in the process with its modules on a
// workspace of its own, on free ports of 127.0.0.1.
#include "server/Halcyra.h"

#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/RawDatabase.h"
#include "intake/hl7/QueueTestSupport.h"
#include "intake/mapping/MappingConfiguration.h"
#include "platform/Event.h"
#include "server/wlServiceEnvironment.h"
#include "support/LeftTemporaryLines.h"
#include "support/MemoryLog.h"
#include "support/QtApplication.h"
#include "support/ScopedProgramData.h"
#include "support/TcpPort.h"
#include "support/TempDir.h"
#include "support/UnlinkRefusal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using queue_test::fieldOf;
using queue_test::fileNames;
using queue_test::readFile;
using queue_test::writeFile;

[[maybe_unused]] const auto* const qtApplication = testing_support::addQtApplication();

TEST(HalcyraTest, StoppingAServerThatNeverStartedSucceedsAtOnce) {
    testing_support::ScopedMemoryLog log;
    Halcyra server;
    EXPECT_TRUE(server.stop(0));
    EXPECT_TRUE(server.stop(0));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    // The request is logged once, the result at every call.
    EXPECT_EQ(lines[0].text, "Stopping worklist server ...");
    EXPECT_EQ(lines[1].text, "Worklist server stopped");
    EXPECT_EQ(lines[2].text, "Worklist server stopped");
    EXPECT_TRUE(server.lastError().good());
}

// A workspace as the service leaves it before it makes the server: the
// folders and documents of a first start, a configuration with one HL7
// facility of type FILE whose files are handed over without delay, and the
// exchange folders. Every suite runs in a process of its own, so the
// process's modules are this suite's.
class HalcyraRunTest : public testing::Test {
protected:
    void SetUp() override {
        wlServiceEnvironment::prepareEnvironment();
        const std::array<std::uint16_t, 2> ports = testing_support::freeTcpPorts<2>();
        const fs::path exchange = getWorkspaceDirectory() / "exchange";
        writeFile(getConfigurationFile(),
                  fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
  <DICOM AETitle="CORVANE" port="{}" MPPSOutDir="{}">
    <Entities><Entity name="CT" AETitle="MODALITY" characterSet="ISO_IR 100"/></Entities>
  </DICOM>
  <HL7 port="{}" bindAddress="127.0.0.1"><Facilities><Facility name="FILERIS" type="FILE" inDir="{}" outDir="{}"
     acceptAckType="ALWAYS" applicationAckType="NEVER"/></Facilities></HL7>
  <Mapping timeOut="0"/>
  <General logLevel="Info" inDir="{}" maintenanceInterval="0"/>
</Corvane>
)",
                              ports[0], (exchange / "mpps").string(), ports[1], (exchange / "filein").string(),
                              (exchange / "fileout").string(), (exchange / "import").string()));
        ::chmod(getConfigurationFile().c_str(), 0640);
        ASSERT_TRUE(Config::Settings::instance(true)->isLoaded());
        ASSERT_TRUE(MappingConfiguration::instance().isLoaded());
        wlServiceEnvironment::createFacilityDirectories();
        ASSERT_EQ(Config::Settings::instance()->getHL7Settings()->getFacilities().size(), 1u);
        facility_ = Config::Settings::instance()->getHL7Settings()->getFacilities().front().get();
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedEnv dicomBindAddress_{"CORVANE_DICOM_BIND_ADDRESS", "127.0.0.1"};
    testing_support::ScopedMemoryLog log_{stdext::LogLevel::Info};
    const Config::HL7Facility* facility_ = nullptr;
};

// How often worklist.db holds the order of accession number ACC-STOP-1, and
// how many messages wait in the HL7 inbox.
std::string storedOrders() {
    database_test::RawDatabase database(getDatabaseFile());
    return database.value("SELECT count(*) FROM imaging_service_requests WHERE accession_number = 'ACC-STOP-1'");
}
std::size_t waitingInInbox() {
    return fileNames(getDataDirectory() / "hl7-inbox").size();
}

// An HL7 file still in its handler when the server stops: the watcher is
// stopped while the HL7 module still takes its message. The file's handler
// is held at its first line until the stop has either stopped the HL7 module
// or come to the watcher. The file is accepted (AA, never AE) and moved to
// done, so the next start finds nothing to hand over again; its message is
// stored once, in that run or from the inbox at the next start, and nothing
// more is answered for it.
TEST_F(HalcyraRunTest, AnHl7FileInHandAtTheStopIsAcceptedOnceAndStoredOnce) {
    const fs::path file = facility_->getInDir() / "order.hl7";
    const std::string order =
        "MSH|^~\\&|FILERIS|HOSP|KRVN|DEPT|20260105090000||ORM^O01|MSGSTOP1|P|2.3.1\r"
        "PID|1||PAT-STOP-1^^^HOSP||Roe^Richard||19800412|F\r"
        "ORC|NW|ACC-STOP-1^RIS|||||^^^20260105093000|||||||||||CR_ROOM_1^Room 1^^CR\r"
        "OBR|1|ACC-STOP-1||CHEST^Chest PA and lateral^L|R|20260105093000\r";
    const std::string detected = "INCOMING MESSAGE: new message file detected: " + file.string();
    log_->holdAt(detected, {"Stopping file watcher ...", "HL7 module stopped"});
    // MSA-1 and MSA-2 of every acknowledgement written.
    const auto answers = [this] {
        std::vector<std::string> found;
        for (const std::string& name : fileNames(facility_->getAcceptAckDirectory())) {
            const std::string ack = readFile(facility_->getAcceptAckDirectory() / name);
            found.push_back(fieldOf(ack, "MSA", 1) + " " + fieldOf(ack, "MSA", 2));
        }
        return found;
    };
    {
        Halcyra server;
        ASSERT_TRUE(server.start()) << server.lastError().text();
        // Written under a hidden name and renamed, as senders do.
        const fs::path hidden = facility_->getInDir() / ".order.hl7";
        writeFile(hidden, order);
        fs::rename(hidden, file);
        ASSERT_TRUE(log_->waitUntilHeld(queue_test::PatienceMs)) << "the file was not handed over";
        EXPECT_TRUE(server.stop(platform::Infinite));
    }
    EXPECT_EQ(answers(), std::vector<std::string>{"AA MSGSTOP1"});
    EXPECT_EQ(log_->countContaining("failed to handle HL7 message"), 0u);
    EXPECT_EQ(fileNames(facility_->getInDir()), std::vector<std::string>{});
    const std::vector<std::string> done = fileNames(facility_->getDoneDirectory());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(readFile(facility_->getDoneDirectory() / done.front()), order);
    // Stored, or waiting in the inbox: once.
    EXPECT_EQ(std::stoul(storedOrders()) + waitingInInbox(), 1u);

    {
        Halcyra server;
        ASSERT_TRUE(server.start()) << server.lastError().text();
        EXPECT_TRUE(testing_support::waitUntil([] { return waitingInInbox() == 0; },
                                               std::chrono::milliseconds(queue_test::PatienceMs)));
        EXPECT_TRUE(server.stop(platform::Infinite));
    }
    EXPECT_EQ(storedOrders(), "1");
    EXPECT_EQ(answers(), std::vector<std::string>{"AA MSGSTOP1"});
    EXPECT_EQ(log_->countContaining(detected), 1u);
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0u);
}

// The start removes what writes of the last run left in the partners'
// folders. One it cannot remove (marked immutable) is a warning with the
// system's reason, and the others go all the same: the one refused is
// whichever the start meets first.
TEST_F(HalcyraRunTest, AStartNamesALeftTemporaryFileItCannotRemoveAndRemovesTheOthers) {
    const fs::path acks = facility_->getAcceptAckDirectory();
    const fs::path mpps = Config::Settings::instance()->getDicomSettings()->getMPPSOutDir();
    const std::vector<fs::path> left = {acks / ".ACK_MSG1_AA.hl7.tmp", acks / ".ACK_MSG2_AA.hl7.tmp",
                                        acks / ".ACK_MSG3_AA.hl7.2.tmp",
                                        mpps / ".{6f1b0c52-8a3e-4b53-9d1c-0e4b9f3a2d71}.json.tmp"};
    for (const fs::path& file : left) writeFile(file, "MSH|part");
    fs::path refused;
    {
        const testing_support::ScopedUnlinkRefusal refusal(testing_support::ScopedUnlinkRefusal::FirstOf{".ACK_"},
                                                           EPERM);
        Halcyra server;
        ASSERT_TRUE(server.start()) << server.lastError().text();
        EXPECT_TRUE(server.stop(platform::Infinite));
        EXPECT_EQ(refusal.refusals(), 1);
        refused = acks / refusal.refusedName();
    }
    testing_support::expectAllButTheRefusedRemoved(*log_, left, refused);
    EXPECT_EQ(log_->countContaining("", "ERROR"), 0u);
}

}  // namespace
