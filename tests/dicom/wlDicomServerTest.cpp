// The DICOM module over 127.0.0.1: start and stop with their log lines, the
// observers it attaches as the configuration says, and two modalities whose
// MPPS are reported at the same time.

#include "dicom/wlDicomServer.h"

#include "DicomScpFixture.h"
#include "MppsDatasets.h"
#include "MppsNotificationFixture.h"

#include "dicom/DimseStatus.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "intake/mapping/MappingConfiguration.h"
#include "support/MppsScu.h"
#include "support/NoReplaceRefusal.h"
#include "support/ShippedDocuments.h"
#include "support/TcpPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using dicom_test::entriesOf;
using dicom_test::indexOf;
using dicom_test::readText;
using testing_support::MppsScu;

// MSH-9 of an HL7 message text.
std::string fieldOf(const std::string& text) {
    HL7Message message;
    if (message.parse(text).bad()) return "<unparsable>";
    const HL7Segment* msh = message.findSegment("MSH", 0);
    return msh != nullptr ? msh->getFieldString(9) : "<none>";
}

// A configuration with the DICOM port, MPPSOutDir and MPPSCommand, one
// entity, and one HL7 facility that wants every order status message; the
// shipped mapping; a ready provider factory.
class DicomServerTest : public dicom_test::MppsNotificationTest {
protected:
    void configure(const std::string& command) {
        testing_support::writeShippedDocuments();
        std::ofstream(getConfigurationFile()) << fmt::format(
            R"(<?xml version="1.0" encoding="UTF-8"?>
<Corvane version="3">
  <DICOM AETitle="KRVN" port="{}" ACSETimeout="5" DIMSETimeout="5" MPPSOutDir="{}" MPPSCommand="{}">
    <Entities><Entity name="Remote" AETitle="REMOTEAE" characterSet="ISO_IR 100"/></Entities>
  </DICOM>
  <HL7><Facilities><Facility name="RIS" appName="RISAPP" type="TCPIP" inDir="{}" outDir="{}" host="127.0.0.1"
     port="1" acceptAckType="ALWAYS" applicationAckType="ALWAYS" MPPSNotification="YES"/></Facilities></HL7>
  <General logLevel="Debug" inDir="{}"/>
</Corvane>
)",
            port_, outDir_.string(), command, (dir_.path() / "hl7in").string(), (dir_.path() / "hl7out").string(),
            (dir_.path() / "in").string());
        ::chmod(getConfigurationFile().c_str(), 0640);
        ASSERT_TRUE(Config::Settings::instance(true)->isLoaded());
        ASSERT_TRUE(MappingConfiguration::instance().isLoaded());
        ASSERT_TRUE(factory_.updateDatabaseSchema().good());
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    std::unique_ptr<wlDicomServer> makeServer(std::unique_ptr<dicom_test::TestScp> scp = nullptr) {
        if (!scp) scp = std::make_unique<dicom_test::TestScp>();
        scp->SetBindAddress("127.0.0.1");
        scp->mppsProviders = [this](int assocId) {
            return factory_.createMppsProvider(static_cast<unsigned int>(assocId));
        };
        return std::make_unique<wlDicomServer>(
            std::move(scp),
            [this](const HL7Message& message) {
                std::lock_guard lock(mutex_);
                posted_.push_back(message.toString());
                postedWithFiles_.push_back(entriesOf(outDir_).size());
                return true;
            },
            dicom_test::orderStatusBuilder());
    }

    // Starts the module, which listens once its start has returned.
    void startListening(wlDicomServer& server) {
        const OFCondition started = server.start();
        ASSERT_TRUE(started.good()) << started.text();
        ASSERT_TRUE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
    }

    std::vector<std::string> posted() {
        std::lock_guard lock(mutex_);
        return posted_;
    }

    int port_ = testing_support::freeTcpPort();
    dicom_test::ReadyFactory factory_;
    std::mutex mutex_;  // guards posted_ and postedWithFiles_
    std::vector<std::string> posted_;
    std::vector<std::size_t> postedWithFiles_;  // the JSON files there were when each was posted
};

TEST_F(DicomServerTest, StartAndStopWithTheirLines) {
    configure("");
    auto server = makeServer();
    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_TRUE(log_->hasLine("INFO", "DICOM Server already stopped"));
    log_->clear();

    startListening(*server);
    EXPECT_TRUE(server->isRunning());
    EXPECT_LT(indexOf(*log_, "INFO", "Starting DICOM server ..."), indexOf(*log_, "INFO", "DICOM server started"));
    EXPECT_GE(indexOf(*log_, "INFO", "Starting DICOM server ..."), 0);

    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->exitCode(), 1u);
    log_->clear();
    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_TRUE(log_->hasLine("INFO", "DICOM Server already stopped"));
    server.reset();
    EXPECT_TRUE(log_->hasLine("DEBUG", "DICOM server object destroyed"));
}

// With an MPPSCommand the plain-text observer runs first, then the HL7 one;
// without, only the HL7 one.
TEST_F(DicomServerTest, TheObserversTheConfigurationAsksFor) {
    for (const bool withCommand : {true, false}) {
        std::filesystem::remove_all(outDir_);
        std::filesystem::create_directories(outDir_);
        std::filesystem::remove(received());
        configure(withCommand ? recordingCommand() : "");
        auto server = makeServer();
        startListening(*server);
        {
            MppsScu modality("REMOTEAE", "KRVN", port_);
            ASSERT_TRUE(modality.connect().good());
            DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
            const std::string uid = withCommand ? "1.2.3.100" : "1.2.3.101";
            EXPECT_EQ(modality.nCreate(uid, create).status, DimseStatus::Success);
        }
        EXPECT_TRUE(server->stop(platform::Infinite));
        const auto files = entriesOf(outDir_);
        ASSERT_EQ(posted().size(), 1u) << withCommand;
        EXPECT_EQ(fieldOf(posted().front()), "ORR^O02");
        if (withCommand) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(readText(received()), (outDir_ / files.front()).string());
            // The file and its command were done when the HL7 message was posted.
            EXPECT_EQ(postedWithFiles_.front(), 1u);
        } else {
            EXPECT_TRUE(files.empty());
            EXPECT_FALSE(std::filesystem::exists(received()));
        }
        posted_.clear();
        postedWithFiles_.clear();
    }
}

struct OutDirLinkCase {
    const char* name;
    bool linkAtStart;  // MPPSOutDir is a link to "disk" when the module is made
    bool linkSince;    // and is replaced by a link to "outside" while it runs
    // MPPSOutDir is missing when the module is made, and a folder before the
    // first request (a share mounted after the start).
    bool missingAtStart = false;
    // The file system refuses a rename that keeps what exists (NFS, FUSE, ZFS
    // before 2.2).
    bool noReplaceRefused = false;
};

class MppsOutDirLinks : public DicomServerTest, public testing::WithParamInterface<OutDirLinkCase> {};

// MPPSOutDir is the site's exchange folder. A link it was at the start (a
// folder moved to another disk) is followed; a link put in its place while
// the program runs is not: nothing is written through it and the command
// does not run, with an error naming the folder and why, while the
// modality's N-CREATE and N-SET COMPLETED are answered as before.
TEST_P(MppsOutDirLinks, NoNotificationFileIsWrittenThroughALinkMadeSinceTheStart) {
    const OutDirLinkCase& c = GetParam();
    const std::filesystem::path disk = dir_.path() / "disk";
    const std::filesystem::path outside = dir_.path() / "outside";
    std::filesystem::create_directories(disk);
    std::filesystem::create_directories(outside);
    if (c.linkAtStart) {
        std::filesystem::remove_all(outDir_);
        std::filesystem::create_symlink(disk, outDir_);
    }
    if (c.missingAtStart) std::filesystem::remove_all(outDir_);
    configure(recordingCommand());
    auto server = makeServer();
    startListening(*server);
    if (c.linkSince) {
        std::filesystem::remove_all(outDir_);
        std::filesystem::create_symlink(outside, outDir_);
    }
    if (c.missingAtStart) std::filesystem::create_directory(outDir_);
    std::optional<testing_support::ScopedNoReplaceRefusal> refusal;
    if (c.noReplaceRefused) refusal.emplace();
    {
        MppsScu modality("REMOTEAE", "KRVN", port_);
        ASSERT_TRUE(modality.connect().good());
        DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
        EXPECT_EQ(modality.nCreate("1.2.3.100", create).status, DimseStatus::Success);
        DcmDataset completed = dicom_test::nSetCompletedDataset();
        EXPECT_EQ(modality.nSet("1.2.3.100", completed).status, DimseStatus::Success);
    }
    EXPECT_TRUE(server->stop(platform::Infinite));
    if (refusal) {
        EXPECT_EQ(refusal->refusals(), 2);
    }
    refusal.reset();
    // The order status messages are posted either way.
    EXPECT_EQ(posted().size(), 2u);

    EXPECT_TRUE(entriesOf(outside).empty());
    if (c.linkSince) {
        EXPECT_FALSE(std::filesystem::exists(received()));
        const std::string why = "refused folder " + outDir_.string() +
                                ": its path passes through a symbolic link made since the start, when it led to " +
                                (c.linkAtStart ? disk : outDir_).string();
        EXPECT_EQ(log_->countContaining(why, "ERROR"), 2u);
        EXPECT_TRUE(log_->contains("Failed to create MPPS notification file '" + outDir_.string() + "/{", "ERROR"));
        EXPECT_FALSE(log_->contains("Running '", "DEBUG"));
    } else {
        const auto files = entriesOf(c.linkAtStart ? disk : outDir_);
        ASSERT_EQ(files.size(), 2u);
        // The command is handed the file under the configured path.
        const std::filesystem::path handed = readText(received());
        EXPECT_EQ(handed.parent_path(), outDir_);
        EXPECT_NE(std::find(files.begin(), files.end(), handed.filename().string()), files.end()) << handed;
        EXPECT_FALSE(log_->contains("", "ERROR"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MppsOutDirLinks,
                         testing::Values(OutDirLinkCase{"ALinkAtTheStartIsFollowed", true, false},
                                         OutDirLinkCase{"ALinkSinceTheStartIsRefused", false, true},
                                         OutDirLinkCase{"ALinkAtTheStartReplacedSinceIsRefused", true, true},
                                         OutDirLinkCase{"AFolderMissingAtTheStartIsFollowedWhereItIsFirstFound", false,
                                                        false, true},
                                         OutDirLinkCase{"OnAFileSystemThatRefusesNoReplace", false, false, false, true}),
                         [](const testing::TestParamInfo<OutDirLinkCase>& info) { return info.param.name; });

TEST_F(DicomServerTest, AnEmptyOutputFolderAttachesNoPlainTextObserver) {
    EXPECT_EQ(wlDicomServer::createPlainTextNotification("", "/usr/bin/true"), nullptr);
    EXPECT_TRUE(log_->hasLine("ERROR",
                              "The MPPSCommand is not run: MPPSOutDir is empty, so there is no folder for "
                              "the MPPS notification files"));
    EXPECT_NE(wlDicomServer::createPlainTextNotification(outDir_, "/usr/bin/true"), nullptr);
}

// The port is taken: the start fails with the reason, the thread has
// ended, and stop returns at once.
TEST_F(DicomServerTest, APortInUseFailsTheStartWithItsReason) {
    testing_support::PortHolder taken(static_cast<std::uint16_t>(port_));
    configure("");
    auto server = makeServer();
    EXPECT_EQ(std::string(server->start().text()),
              "Cannot listen on 127.0.0.1:" + std::to_string(port_) + " (Address already in use)");
    EXPECT_FALSE(server->isRunning());
    EXPECT_FALSE(log_->hasLine("INFO", "DICOM server started"));
    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_TRUE(log_->contains("SCP: Cannot initialize default network", "ERROR"));
}

class ThrowingScp : public dicom_test::TestScp {
protected:
    OFCondition Initialize() override { throw std::runtime_error("broken"); }
};

// An exception that leaves the SCP before it accepts fails the start and
// ends the thread; stop still returns.
TEST_F(DicomServerTest, AnScpThatThrowsBeforeItAcceptsFailsTheStart) {
    configure("");
    auto server = makeServer(std::make_unique<ThrowingScp>());
    EXPECT_EQ(std::string(server->start().text()), "The server ended before it accepted connections");
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_EQ(server->exitCode(), 0u);
    EXPECT_TRUE(log_->hasLine("ERROR", "Exception in wlDicomServer::__mainThreadProc"));
}

// Destroying a started module with a modality still connected ends the
// association and joins every thread before the observers go.
TEST_F(DicomServerTest, DestroyingAStartedModuleJoinsEverything) {
    configure(recordingCommand());
    auto server = makeServer();
    startListening(*server);
    MppsScu modality("REMOTEAE", "KRVN", port_);
    ASSERT_TRUE(modality.connect().good());
    DcmDataset create = dicom_test::nCreateDataset("SPS1", "RP1");
    EXPECT_EQ(modality.nCreate("1.2.3.102", create).status, DimseStatus::Success);
    server.reset();
    EXPECT_TRUE(log_->hasLine("DEBUG", "DICOM server object destroyed"));
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(port_)));
}

// Two modalities report at once: each step gets its own file and its own
// message.
TEST_F(DicomServerTest, TwoAssociationsNotifyingAtOnce) {
    configure(recordingCommand());
    auto server = makeServer();
    startListening(*server);
    const std::vector<std::pair<std::string, std::string>> steps{{"1.2.3.201", "SPS1"}, {"1.2.3.202", "SPS2"}};
    std::vector<std::thread> modalities;
    std::vector<std::uint16_t> statuses(steps.size(), 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        modalities.emplace_back([&, i] {
            MppsScu modality("REMOTEAE", "KRVN", port_);
            if (modality.connect().bad()) return;
            DcmDataset create = dicom_test::nCreateDataset(steps[i].second, i == 0 ? "RP1" : "RP2");
            statuses[i] = modality.nCreate(steps[i].first, create).status;
        });
    }
    for (auto& modality : modalities) modality.join();
    EXPECT_TRUE(server->stop(platform::Infinite));
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{DimseStatus::Success, DimseStatus::Success}));

    std::vector<std::string> uids;
    for (const std::string& name : entriesOf(outDir_)) {
        const std::string text = readText(outDir_ / name);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, std::regex(R"re("sop_instance_uid": "([0-9.]+)")re"))) << text;
        uids.push_back(match[1]);
    }
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"1.2.3.201", "1.2.3.202"}));
    const auto messages = posted();
    ASSERT_EQ(messages.size(), 2u);
    for (const std::string& message : messages) EXPECT_EQ(fieldOf(message), "ORR^O02");
}

}  // namespace
