// The whole program, run as a user runs it: the built `corvane` in console
// mode (and under a stand-in for systemd's notification socket) on a
// temporary workspace, on free ports of 127.0.0.1, with DCMTK's tools and
// raw sockets as its peers.
#include "database/RawDatabase.h"
#include "database/wlDatasourceSqlite.h"
#include "dicom/MppsDatasets.h"
#include "intake/hl7/QueueTestSupport.h"
#include "platform/ControlCharacters.h"
#include "platform/Process.h"
#include "platform/Resource.h"
#include "resources/DefaultDocuments.h"
#include "server/wlService.h"
#include "support/ChildProcess.h"
#include "support/FakeSystemctl.h"
#include "support/FileText.h"
#include "support/MppsScu.h"
#include "support/NotifySocket.h"
#include "support/RunProgram.h"
#include "support/TcpPort.h"
#include "support/TempDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::PortHolder;
using testing_support::readFile;

std::string programPath() {
    return (platform::executablePath().parent_path() / CORVANE_PROGRAM_REL).lexically_normal().string();
}

// Today as YYYYMMDD, local time.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[9];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class ProgramTest : public testing::Test {
protected:
    ProgramTest() : ProgramTest(testing_support::freeTcpPorts<2>()) {}

    explicit ProgramTest(const std::array<std::uint16_t, 2>& ports)
        : dicomPort_(ports[0]), hl7Port_(ports[1]), configuredDicomPort_(dicomPort_) {}

    fs::path workspace() const { return root_.path() / "Corvane"; }
    fs::path logFile() const { return workspace() / "log" / "worklist.log"; }
    fs::path eventFile() const { return root_.path() / "events.txt"; }
    fs::path exchange() const { return root_.path() / "exchange"; }

    // configuration.xml: the DICOM and HL7 ports of this test, one calling
    // entity, one TCP/IP facility (or the FILE facility of fileFacility_),
    // and every exchange folder below exchange().
    void writeConfiguration(std::uint16_t facilityPort = 1) {
        fs::create_directories(workspace() / "config");
        std::ofstream configuration(workspace() / "config" / "configuration.xml");
        configuration << R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      << "\n"
                      << R"(<Corvane version="3">)"
                      << R"(<DICOM AETitle=")" << aeTitle_ << R"(" port=")" << configuredDicomPort_
                      << R"(" MPPSOutDir=")" << (exchange() / "mpps").string() << R"(" MPPSCommand=")" << mppsCommand_
                      << R"(">)"
                      << R"(<Entities><Entity name="CT" AETitle=")" << entityAeTitle_
                      << R"(" characterSet="ISO_IR 100"/></Entities></DICOM>)"
                      << R"(<HL7 port=")" << hl7Port_ << R"(" bindAddress=")" << hl7BindAddress_ << R"("><Facilities>)";
        if (fileFacility_) {
            configuration << R"(<Facility name="FILERIS" type="FILE" inDir=")" << (exchange() / "filein").string()
                          << R"(" outDir=")" << (exchange() / "fileout").string()
                          << R"(" acceptAckType="ALWAYS" applicationAckType="NEVER"/>)";
        } else {
            configuration << R"(<Facility name="RIS" appName="RISAPP" type="TCPIP" inDir=")"
                          << (exchange() / "hl7in").string() << R"(" outDir=")" << (exchange() / "hl7out").string()
                          << R"(" host="127.0.0.1" port=")" << facilityPort
                          << R"(" acceptAckType="ALWAYS" applicationAckType="ALWAYS" MPPSNotification="YES"/>)";
        }
        configuration << R"(</Facilities></HL7>)"
                      << R"(<Mapping timeOut=")" << mappingTimeOut_ << R"("/>)"
                      << R"(<General logLevel=")" << logLevel_ << R"(" inDir=")"
                      << (importFolder_.empty() ? exchange() / "import" : importFolder_).string()
                      << R"(" maintenanceInterval=")" << maintenanceInterval_ << R"(" maxDatasetAge="30"/></Corvane>)";
        configuration.close();
        // As the program would have made them.
        fs::permissions(workspace(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::permissions(workspace() / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::permissions(workspace() / "config" / "configuration.xml",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    std::map<std::string, const char*> environment(bool underSystemd = false) {
        environment_ = {{"PROGRAMDATA", root_.path().string()},
                        {"CORVANE_EVENTLOG_FILE", eventFile().string()},
                        {"CORVANE_DICOM_BIND_ADDRESS", dicomBindAddress_},
                        {"NOTIFY_SOCKET", underSystemd ? notify_.path() : std::string()}};
        std::map<std::string, const char*> result;
        for (const auto& [name, value] : environment_) result[name] = value.c_str();
        if (!underSystemd) result["NOTIFY_SOCKET"] = nullptr;
        result["INVOCATION_ID"] = nullptr;
        return result;
    }

    std::unique_ptr<ChildProcess> startConsole() {
        return std::make_unique<ChildProcess>(programPath(), std::vector<std::string>{"-console"}, environment());
    }

    // The program as a console run, or as systemd starts it.
    std::unique_ptr<ChildProcess> startAs(bool underSystemd) {
        if (!underSystemd) return startConsole();
        return std::make_unique<ChildProcess>(programPath(), std::vector<std::string>{}, environment(true));
    }

    // The messages of worklist.log, each "LEVEL text", without time and thread.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        std::ifstream in(logFile());
        for (std::string line; std::getline(in, line);) {
            const std::size_t bracket = line.find("] ");
            if (bracket == std::string::npos || line.size() < bracket + 10) continue;
            std::string level = line.substr(bracket + 2, 7);
            level.erase(level.find_last_not_of(' ') + 1);
            messages.push_back(level + " " + line.substr(bracket + 10));
        }
        return messages;
    }

    bool logHas(const std::string& message) const {
        const auto messages = logMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // Waits until the log holds message (a hung program fails the test; the
    // bound is no timing).
    void waitForLog(const std::string& message) {
        ASSERT_TRUE(testing_support::waitUntil([&] { return logHas(message); }, std::chrono::seconds(120)))
            << "no '" << message << "' in the log";
    }

    // The console program up and serving DICOM. A program that ends during
    // its start ends the test at once, with its status and its log.
    std::unique_ptr<ChildProcess> startServing(std::uint16_t facilityPort = 1) {
        writeConfiguration(facilityPort);
        auto program = startConsole();
        const std::string started = "INFO Worklist server started";
        const bool done =
            testing_support::waitUntil([&] { return logHas(started) || program->exited(); }, std::chrono::seconds(120));
        if (!logHas(started)) {
            const std::string log = joined(logMessages());
            throw std::runtime_error(!done ? "the program did not start; its log:\n" + log
                                           : "the program ended during its start with status " +
                                                 std::to_string(program->wait()) + "; its log:\n" + log);
        }
        EXPECT_TRUE(testing_support::waitUntilListening(dicomPort_, std::chrono::seconds(120)));
        EXPECT_TRUE(testing_support::waitUntilListening(hl7Port_, std::chrono::seconds(120)));
        return program;
    }

    // Drops a plain-text order file of one new order (ACC-CSV-1, for today)
    // into the import folder: written under a hidden name, then renamed, as
    // senders do.
    void dropOrderFile(const std::string& name, const std::string& accessionNumber = "ACC-CSV-1") {
        const fs::path import = exchange() / "import";
        std::ofstream(import / ".order.csv")
            << "action, patientid, patient lastname, patient firstname, patient birthdate, patient sex, accession "
               "number, study description, aet, modality, date, time\n"
            << "new, PAT-0815, Doe, Jane, 19800412, F, " << accessionNumber << ", Chest PA and lateral, CR_ROOM_1, CR, "
            << today() << ", 093000\n";
        fs::rename(import / ".order.csv", import / name);
    }

    // The scheduled procedure step ID and the requested procedure ID of the
    // order of accessionNumber, as a modality's N-CREATE names them.
    std::pair<std::string, std::string> scheduledStepOf(const std::string& accessionNumber) const {
        database_test::RawDatabase database(workspace() / "data" / "worklist.db");
        const std::string request =
            "(SELECT requested_procedures.p_id FROM requested_procedures JOIN imaging_service_requests ON "
            "imaging_service_request_fk = imaging_service_requests.p_id WHERE accession_number = '" +
            accessionNumber + "')";
        return {database.value("SELECT procedure_step_id FROM scheduled_procedure_steps WHERE "
                               "requested_procedure_fk = " +
                               request),
                database.value("SELECT procedure_id FROM requested_procedures WHERE p_id = " + request)};
    }

    // The accession numbers of the worklist entries that findscu gets for
    // the modality, sorted.
    std::vector<std::string> worklistAccessionNumbers(const std::string& modality) {
        const fs::path out = root_.path() / "find";
        fs::remove_all(out);
        fs::create_directories(out);
        const auto result = testing_support::runProgram(
            {"findscu", "-W", "-aet", "MODALITY", "-aec", "CORVANE", "-X", "-od", out.string(), "-k", "AccessionNumber",
             "-k", "ScheduledProcedureStepSequence[0].Modality=" + modality, "127.0.0.1", std::to_string(dicomPort_)});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> numbers;
        for (const auto& entry : fs::directory_iterator(out)) {
            DcmFileFormat response;
            OFString number;
            if (response.loadFile(entry.path().c_str()).good() &&
                response.getDataset()->findAndGetOFString(DCM_AccessionNumber, number).good()) {
                numbers.emplace_back(number.c_str());
            }
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

    testing_support::TempDir root_;
    testing_support::NotifySocket notify_;
    std::uint16_t dicomPort_;
    std::uint16_t hl7Port_;
    std::string hl7BindAddress_ = "127.0.0.1";
    // What configuration.xml names (the AE titles as XML attribute text): by
    // default this test's DICOM port and exchange()/import.
    std::string aeTitle_ = "CORVANE";
    std::string entityAeTitle_ = "MODALITY";
    fs::path importFolder_;
    std::uint32_t configuredDicomPort_;
    std::string dicomBindAddress_ = "127.0.0.1";
    std::string logLevel_ = "Info";
    std::string mppsCommand_;  // none: no MPPS notification file, no command
    // The one facility is FILERIS, of type FILE (its files in
    // exchange()/filein, its answers below exchange()/fileout), not RIS.
    bool fileFacility_ = false;
    unsigned mappingTimeOut_ = 0;        // seconds: the delay of a dropped file
    unsigned maintenanceInterval_ = 24;  // hours; 0: no maintenance
    std::map<std::string, std::string> environment_;
};

// True when expected appear in messages in this order (others may lie between).
bool inOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
    auto at = messages.begin();
    for (const auto& message : expected) {
        at = std::find(at, messages.end(), message);
        if (at == messages.end()) return false;
        ++at;
    }
    return true;
}

std::size_t fileCount(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) ++count;
    }
    return count;
}

// The event of a start that failed for reason, as the event file holds it:
// the message table's text, which shows the one insertion string and closes
// its sentence (a reason that ends with a full stop keeps just that one),
// then that string.
std::vector<std::string> startFailureEvent(const std::string& reason) {
    const std::string text = "Failed to start service: " + reason;
    const std::string shown = text.back() == '.' ? text : text + ".";
    // The file escapes the control characters and backslashes of each field.
    const auto field = [](const std::string& value) {
        return platform::escapeControlCharacters(value, platform::Backslash::Escaped);
    };
    return {"error\t0xC000000A\tCorvane\t" + field("Failed to start the service, Error: " + shown) + "\t" +
            field(text)};
}

TEST_F(ProgramTest, TheHelpTextIsExactAndUnknownArgumentsShowIt) {
    for (const char* argument : {"-help", "/?", "-unknown"}) {
        const auto result = testing_support::runProgram({programPath(), argument});
        EXPECT_EQ(result.exitCode, 0) << argument;
        EXPECT_EQ(result.output, wlService::helpText("corvane")) << argument;
    }
}

TEST_F(ProgramTest, WithoutArgumentsOutsideSystemdItFailsSilently) {
    ChildProcess program(programPath(), {}, environment());
    EXPECT_EQ(program.wait(), 39);  // 1063: not started by the service manager
    EXPECT_EQ(program.rest(), "");
    EXPECT_FALSE(fs::exists(workspace()));
}

TEST_F(ProgramTest, AConsoleRunTakesOrdersAnswersQueriesAndStopsCleanlyOnCtrlC) {
    queue_test::MllpListener ris;  // the ordering system's HL7 port
    auto program = startServing(ris.port());

    // An HL7 order over MLLP, from an independent client: accepted (AA), and
    // answered with the application response at the ordering system.
    const fs::path orderFile = root_.path() / "order.hl7";
    std::ofstream(orderFile, std::ios::binary)
        << "MSH|^~\\&|RIS|HOSP|KRVN|DEPT|" << today() << "090000||ORM^O01|MSGE2E1|P|2.3.1"
        << "\r"
        << "PID|1||PAT-4711^^^HOSP||Roe^Richard||19800412|F|||Main Street 1^^Town|||||||||||H"
        << "\r"
        << "PV1|1|O|RAD^101^1|||||1234^Smith^Anna^^^Prof.|||WARD-3||||B6|VIP|||VISIT-77"
        << "\r"
        << "ORC|NW|ACC-HL7-1^RIS^1.2.3.4.5|||||^^^" << today()
        << "093000|||||1234^Jones^Bob^^^Dr.|RAD||||General Hospital|CR_ROOM_1^Room 1^^CR|||Radiology"
        << "\r"
        << "OBR|1|ACC-HL7-1||CHEST^Chest PA and lateral^L^CP1^Chest^LN^^2|R|" << today()
        << "093000||||||Latex|Handle with care|||||||||||||||||WALK||||1234^Brown^Carl"
        << "\r";
    const auto sent =
        testing_support::runProgram({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "--file", orderFile.string(),
                                     "--port", std::to_string(hl7Port_), "127.0.0.1"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("MSA|AA|MSGE2E1"), std::string::npos) << sent.output;
    const auto responses = ris.waitForMessages(1);
    ASSERT_EQ(responses.size(), 1u) << joined(logMessages());
    EXPECT_EQ(queue_test::fieldOf(responses[0], "MSH", 9), "ORR^O02");
    EXPECT_EQ(queue_test::fieldOf(responses[0], "MSA", 1), "CA") << responses[0];
    EXPECT_EQ(queue_test::fieldOf(responses[0], "MSA", 2), "MSGE2E1");
    EXPECT_EQ(queue_test::fieldOf(responses[0], "ORC", 1), "OK");

    const auto echo = testing_support::runProgram(
        {"echoscu", "-aet", "MODALITY", "-aec", "CORVANE", "127.0.0.1", std::to_string(dicomPort_)});
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
    // An AE title the configuration does not know is turned away.
    const auto stranger = testing_support::runProgram(
        {"echoscu", "-aet", "STRANGER", "-aec", "CORVANE", "127.0.0.1", std::to_string(dicomPort_)});
    EXPECT_NE(stranger.exitCode, 0);

    // An order file dropped into the import folder (written under a hidden
    // name, then renamed, as senders do) becomes a worklist job.
    const fs::path import = exchange() / "import";
    dropOrderFile("order.csv");
    ASSERT_TRUE(testing_support::waitUntil([&] { return fileCount(import / "done") == 1; }, std::chrono::seconds(120)))
        << joined(logMessages());
    EXPECT_EQ(fileCount(import), 0u);
    {
        database_test::RawDatabase database(workspace() / "data" / "worklist.db");
        EXPECT_EQ(database.value("SELECT count(*) FROM imaging_service_requests WHERE accession_number = 'ACC-CSV-1'"),
                  "1");
    }
    // The modality performs the step of the HL7 order.
    const auto [stepId, procedureId] = scheduledStepOf("ACC-HL7-1");

    // Both orders are on the worklist of the modality.
    EXPECT_EQ(worklistAccessionNumbers("CR"), (std::vector<std::string>{"ACC-CSV-1", "ACC-HL7-1"}));
    EXPECT_TRUE(worklistAccessionNumbers("MR").empty());

    // The modality reports the step of the HL7 order as performed: N-CREATE,
    // then N-SET COMPLETED.
    {
        testing_support::MppsScu mpps("MODALITY", "CORVANE", dicomPort_);
        ASSERT_TRUE(mpps.connect().good());
        DcmDataset created = dicom_test::nCreateDataset(stepId, procedureId);
        const auto createResponse = mpps.nCreate("1.2.826.0.1.3680043.2.1143.9", created);
        EXPECT_TRUE(createResponse.condition.good()) << createResponse.condition.text();
        EXPECT_EQ(createResponse.status, 0x0000);
        DcmDataset completed = dicom_test::nSetCompletedDataset();
        const auto setResponse = mpps.nSet("1.2.826.0.1.3680043.2.1143.9", completed);
        EXPECT_TRUE(setResponse.condition.good()) << setResponse.condition.text();
        EXPECT_EQ(setResponse.status, 0x0000);
    }
    {
        database_test::RawDatabase database(workspace() / "data" / "worklist.db");
        EXPECT_EQ(database.value("SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = "
                                 "'1.2.826.0.1.3680043.2.1143.9'"),
                  "COMPLETED");
        EXPECT_EQ(database.value("SELECT count(*) FROM pps_has_sps"), "1");
    }
    // The ordering system hears of the step's progress: an order status
    // message for the N-CREATE and one for the N-SET.
    const auto statusMessages = ris.waitForMessages(3);
    ASSERT_EQ(statusMessages.size(), 3u) << joined(logMessages());
    const std::pair<std::size_t, const char*> statuses[] = {{1, "IP"}, {2, "CM"}};  // in progress, completed
    for (const auto& [index, status] : statuses) {
        const std::string& message = statusMessages[index];
        EXPECT_EQ(queue_test::fieldOf(message, "MSH", 9), "ORR^O02") << message;
        EXPECT_EQ(queue_test::fieldOf(message, "ORC", 1), "SC") << message;
        EXPECT_EQ(queue_test::fieldOf(message, "ORC", 3), "ACC-HL7-1") << message;
        EXPECT_EQ(queue_test::fieldOf(message, "ORC", 5), status) << message;
    }
    // A performed step is no longer on the worklist.
    EXPECT_EQ(worklistAccessionNumbers("CR"), std::vector<std::string>{"ACC-CSV-1"});

    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(program->rest(), "");

    const auto messages = logMessages();
    EXPECT_TRUE(
        inOrder(messages,
                {"INFO Starting Corvane 3.0.0.2", "INFO Configuration loaded", "INFO Initializing modules...",
                 "INFO All modules initialized", "INFO Worklist server initialized", "INFO Start worklist server ...",
                 "INFO Worklist server started", "INFO Stopping worklist server ...", "INFO Worklist server stopped"}))
        << joined(messages);
    // The server thread: the modules start in order and stop in order, the
    // DICOM module first, the file watcher before the HL7 module that takes
    // the messages of its files.
    EXPECT_TRUE(inOrder(
        messages,
        {"INFO Starting worklist server modules ...", "INFO Starting DICOM server ...", "INFO DICOM server started",
         "INFO HL7 server started", "INFO Stopping worklist server ...", "INFO Stopping DICOM module ...",
         "INFO DICOM module stopped", "INFO Stopping file watcher ...", "INFO File watcher stopped",
         "INFO Stopping HL7 module ...", "INFO HL7 module stopped", "INFO Worklist server stopped"}))
        << joined(messages);
    for (const auto& message : messages) {
        if (message != "ERROR SCP-2: Reject association (bad AE sender)") {
            EXPECT_EQ(message.rfind("ERROR", 0), std::string::npos) << message;
        }
    }

    EXPECT_EQ(
        testing_support::eventsWithoutTime(eventFile()),
        (std::vector<std::string>{"information\t0x40000001\tCorvane\t\"Corvane\" started successfully.\tCorvane",
                                  "information\t0x40000003\tCorvane\t\"Corvane\" stopped successfully.\tCorvane"}));

    // The workspace and the exchange folders.
    for (const fs::path& folder : {workspace() / "config", workspace() / "data", workspace() / "log",
                                   exchange() / "mpps", exchange() / "hl7in" / "done", exchange() / "hl7in" / "error",
                                   exchange() / "hl7out" / "RIS" / "accept acknowledgement",
                                   exchange() / "hl7out" / "RIS" / "application acknowledgement",
                                   exchange() / "import" / "done", exchange() / "import" / "error"}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    EXPECT_TRUE(fs::exists(workspace() / "data" / "worklist.db"));
    EXPECT_EQ(readFile(workspace() / "config" / "mapping.xml"),
              std::string(platform::findResource(resources::DefaultDocumentType, resources::MappingDocumentId)));
    EXPECT_EQ(readFile(workspace() / "config" / "dictionaries.xml"),
              std::string(platform::findResource(resources::DefaultDocumentType, resources::DictionariesDocumentId)));
    // Nothing of the workspace is open to other accounts.
    for (const auto& entry : fs::recursive_directory_iterator(workspace())) {
        EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::others_all, fs::perms::none) << entry.path();
    }
}

class ProgramLogTest : public ProgramTest, public testing::WithParamInterface<const char*> {};

// No text from outside starts a line of worklist.log, at any level: a file
// name may hold any byte but '/' and NUL, a modality's request and an MPPS
// command's output any text. Every line begins with its time stamp, or (the
// dumps of whole orders, datasets and DIMSE commands at Debug, the command's
// output) with the mark of a dump; a quoted name is written with its control
// characters escaped, and so is what a dump or output holds besides its line
// ends.
TEST_P(ProgramLogTest, NoOutsideTextStartsALineOfTheLog) {
    logLevel_ = GetParam();
    const fs::path command = root_.path() / "notify.sh";
    std::ofstream(command) << "#!/bin/sh\n"
                           << "printf 'rejected\\r\\n261213:195055123 [    1] INFO    MPPS stored\\033[2J\\n' >&2\n"
                           << "exit 1\n";
    fs::permissions(command, fs::perms::owner_all);
    mppsCommand_ = command.string();
    auto program = startServing();
    dropOrderFile("nl\n261213:195055123 [    1] ERROR   forged\r\x1b[2Jorder.csv");
    ASSERT_TRUE(testing_support::waitUntil([&] { return fileCount(exchange() / "import" / "done") == 1; },
                                           std::chrono::seconds(120)))
        << joined(logMessages());
    const auto [stepId, procedureId] = scheduledStepOf("ACC-CSV-1");
    {
        testing_support::MppsScu mpps("MODALITY", "CORVANE", dicomPort_);
        ASSERT_TRUE(mpps.connect().good());
        DcmDataset created = dicom_test::nCreateDataset(stepId, procedureId);
        // An ST value may hold line breaks; the dump of the request shows it.
        created.putAndInsertString(DCM_CommentsOnThePerformedProcedureStep,
                                   "done\r\n261213:195055123 [    1] ERROR   forged\x1b[2J");
        EXPECT_EQ(mpps.nCreate("1.2.826.0.1.3680043.2.1143.9", created).status, 0x0000);
    }
    // The command ran before the response was sent (the wait only bounds a
    // step that went wrong).
    ASSERT_TRUE(testing_support::waitUntil([&] { return readFile(logFile()).find("MPPS stored") != std::string::npos; },
                                           std::chrono::seconds(120)))
        << joined(logMessages());
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    const std::string log = readFile(logFile());
    const std::regex stamped(R"(^\d{6}:\d{9} \[ *\d+\] (INFO |WARN |ERROR|DEBUG).*)");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped) || line.rfind("  | ", 0) == 0) << line;
        // The imitations of a stamped line are never one.
        EXPECT_NE(line.rfind("261213:195055123", 0), 0u) << line;
        lines.push_back(line);
    }
    // Only the line ends are control characters.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](char c) { return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F); }),
              0)
        << log;
    EXPECT_NE(log.find("nl\\n261213:195055123 [    1] ERROR   forged\\r\\x1B[2Jorder.csv"), std::string::npos) << log;
    // The command's output, readable below its error line.
    const auto output = std::find(lines.begin(), lines.end(), "  | rejected");
    ASSERT_NE(output, lines.end()) << log;
    ASSERT_NE(output, lines.begin());
    EXPECT_NE(output[-1].find(" failed with exit code 1. Output:"), std::string::npos) << output[-1];
    ASSERT_NE(output + 1, lines.end());
    EXPECT_EQ(output[1], "  | 261213:195055123 [    1] INFO    MPPS stored\\x1B[2J");

    const bool debug = std::string(GetParam()) == "Debug";
    EXPECT_EQ(log.find("] DEBUG ") != std::string::npos, debug);
    const auto dumped = [&](const std::string& begin) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(begin, 0) == 0; });
    };
    // At Debug the dumps of the order file and of the modality's request: their
    // lines kept, each marked, also those of a value.
    EXPECT_EQ(dumped("  | new, PAT-0815, Doe, Jane,"), debug) << log;
    EXPECT_EQ(dumped("  | 261213:195055123 [    1] ERROR   forged\\x1B[2J]"), debug) << log;
}

INSTANTIATE_TEST_SUITE_P(Levels, ProgramLogTest, testing::Values("Info", "Debug"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The README's text, for the examples it gives a newcomer.
std::string readme() {
    const auto exe = fs::read_symlink("/proc/self/exe");
    return readFile((exe.parent_path() / CORVANE_README_REL).lexically_normal());
}

// The README's code blocks (each line indented by two blanks, fenced by
// "  ```"), without that indent.
std::vector<std::string> readmeBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    std::istringstream in(text);
    std::optional<std::string> block;
    for (std::string line; std::getline(in, line);) {
        if (line == "  ```") {
            if (block) blocks.push_back(*block);
            block = block ? std::nullopt : std::optional<std::string>(std::string());
        } else if (block) {
            *block += (line.rfind("  ", 0) == 0 ? line.substr(2) : line) + "\n";
        }
    }
    return blocks;
}

// The README's inline command that begins with program, split into its
// arguments as a shell would split it (blanks and line ends between them,
// double quotes around one), with the host and port it names made this
// test's.
std::vector<std::string> readmeCommand(const std::string& text, const std::string& program, const std::string& port,
                                       std::uint16_t testPort) {
    const std::size_t start = text.find("`" + program + " ");
    if (start == std::string::npos) return {};
    const std::string command = text.substr(start + 1, text.find('`', start + 1) - start - 1);
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false, inWord = false;
    for (const char c : command) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\n')) {
            if (inWord) arguments.push_back(current);
            current.clear();
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord) arguments.push_back(current);
    for (std::string& argument : arguments) {
        if (argument == "localhost") argument = "127.0.0.1";
        if (argument == port) argument = std::to_string(testPort);
    }
    return arguments;
}

// A newcomer follows the README: the HL7 order it shows, sent with the
// client it names, is accepted; the CSV order it shows, dropped, is stored;
// and its example query, run as written against the AE titles of the
// default configuration, answers both.
TEST_F(ProgramTest, TheReadmesExampleQueryFindsItsExampleOrders) {
    aeTitle_ = "KRVN";
    entityAeTitle_ = "REMOTEAE";
    auto program = startServing();
    const std::string text = readme();
    const std::vector<std::string> blocks = readmeBlocks(text);
    const auto blockStarting = [&blocks](const std::string& beginning) {
        const auto found = std::find_if(blocks.begin(), blocks.end(),
                                        [&](const std::string& block) { return block.rfind(beginning, 0) == 0; });
        return found == blocks.end() ? std::string() : *found;
    };
    const std::string hl7 = blockStarting("MSH|");
    const std::string csv = blockStarting("action, ");
    ASSERT_FALSE(hl7.empty());
    ASSERT_FALSE(csv.empty());

    // The README's client command names order.hl7 in the folder it runs in.
    std::vector<std::string> send = readmeCommand(text, "mllp_send", "2100", hl7Port_);
    ASSERT_FALSE(send.empty());
    const fs::path order = root_.path() / "order.hl7";
    std::ofstream(order) << hl7;
    std::replace(send.begin(), send.end(), std::string("order.hl7"), order.string());
    const auto sent = testing_support::runProgram(send);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("MSA|AA|"), std::string::npos) << sent.output;

    const fs::path import = exchange() / "import";
    std::ofstream(import / ".order.csv") << csv;
    fs::rename(import / ".order.csv", import / "order.csv");
    ASSERT_TRUE(testing_support::waitUntil([&] { return fileCount(import / "done") == 1; }, std::chrono::seconds(120)))
        << joined(logMessages());

    const std::vector<std::string> find = readmeCommand(text, "findscu", "104", dicomPort_);
    ASSERT_FALSE(find.empty());
    const auto found = testing_support::runProgram(find);
    EXPECT_EQ(found.exitCode, 0) << found.output;
    std::vector<std::string> numbers;
    const std::regex accessionNumber(R"(\(0008,0050\) SH \[([^\] ]*) *\])");
    for (std::sregex_iterator it(found.output.begin(), found.output.end(), accessionNumber), end; it != end; ++it) {
        numbers.push_back((*it)[1]);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"ACC-1", "ACC-2"})) << found.output;

    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramTest, UnderSystemdItReportsReadyAndStopsOnSigterm) {
    writeConfiguration();
    ChildProcess program(programPath(), {}, environment(true));
    std::vector<std::string> datagrams;
    do {
        datagrams.push_back(notify_.receive());
    } while (datagrams.back().find("READY=1") == std::string::npos);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    while (notify_.pending()) datagrams.push_back(notify_.receive());

    // Start pending 1 and 2, running; the stop request's two reports, then
    // the stop attempts' (the framework re-reports the status after the
    // request, before or after those); stopped.
    const std::vector<std::string> expected = {
        "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000",
        "STATUS=start pending (checkpoint 2)\nEXTEND_TIMEOUT_USEC=10000000", "READY=1\nSTATUS=running",
        "STOPPING=1\nSTATUS=stop pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000",
        "STOPPING=1\nSTATUS=stop pending (checkpoint 2)\nEXTEND_TIMEOUT_USEC=10000000"};
    ASSERT_GT(datagrams.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(datagrams.begin(), datagrams.begin() + 5), expected);
    EXPECT_NE(std::find(datagrams.begin() + 5, datagrams.end(),
                        "STOPPING=1\nSTATUS=stop pending (checkpoint 2)\nEXTEND_TIMEOUT_USEC=30000000"),
              datagrams.end());
    for (auto it = datagrams.begin() + 5; it + 1 != datagrams.end(); ++it) {
        EXPECT_EQ(it->rfind("STOPPING=1\nSTATUS=stop pending (checkpoint 2)", 0), 0u) << *it;
    }
    EXPECT_EQ(datagrams.back(), "STATUS=stopped");
    EXPECT_TRUE(logHas("INFO Worklist server stopped"));
}

TEST_F(ProgramTest, AStopRequestDuringTheStartIsNotLost) {
    writeConfiguration();
    ChildProcess program(programPath(), {}, environment(true));
    // The start has begun: the request comes while it runs (before, during
    // or after the start of the event loop).
    EXPECT_EQ(notify_.receive(), "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=10000000");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(logHas("INFO Worklist server stopped"));
}

TEST_F(ProgramTest, ATakenDicomPortFailsTheStart) {
    writeConfiguration();
    PortHolder holder(dicomPort_);

    for (bool underSystemd : {false, true}) {
        SCOPED_TRACE(underSystemd ? "systemd" : "console");
        fs::remove(eventFile());
        auto program = startAs(underSystemd);
        EXPECT_EQ(program->wait(), 1);
        const std::string reason = "The DICOM port " + std::to_string(dicomPort_) + " is in use";
        EXPECT_TRUE(logHas("ERROR " + reason));
        EXPECT_FALSE(logHas("INFO Starting worklist server modules ..."));
        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(reason));
    }
    std::vector<std::string> datagrams;
    while (notify_.pending()) datagrams.push_back(notify_.receive());
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(datagrams.back(), "STATUS=stopped");
}

// An operator starts the program again on the workspace a server serves (a
// console run beside the service, or a second service): that start ends at
// once with status 1, one line on the console and the event naming the
// workspace and the server's process, and touches nothing there. The writes
// the server has under way keep their temporary files, its log gets no
// line, and it serves on. A server killed outright leaves no lock behind.
TEST_F(ProgramTest, ASecondStartLeavesTheWorkspaceOfTheRunningServerAlone) {
    auto first = startServing();
    const std::vector<fs::path> underWay = {
        workspace() / "config" / ".mapping.xml.corvane-tmp-Ab3xY9",
        exchange() / "mpps" / ".{6f1b0c52-8a3e-4b53-9d1c-0e4b9f3a2d71}.json.tmp",
        exchange() / "hl7out" / "RIS" / "accept acknowledgement" / ".ACK_MSG1_AA.hl7.tmp",
        workspace() / "data" / "hl7-inbox" / ".00000000000000000007.tmp",
    };
    for (const fs::path& file : underWay) {
        ASSERT_TRUE(fs::is_directory(file.parent_path())) << file;
        std::ofstream(file) << "being written";
    }
    const std::string reason = "The workspace '" + workspace().string() + "' is in use by process " +
                               std::to_string(first->pid()) + ", which holds its lock '" +
                               (workspace() / "data" / "workspace.lock").string() + "'";

    for (bool underSystemd : {false, true}) {
        SCOPED_TRACE(underSystemd ? "systemd" : "console");
        fs::remove(eventFile());
        auto second = startAs(underSystemd);
        EXPECT_EQ(second->wait(), 1);
        EXPECT_EQ(second->rest(), "Corvane: Failed to start service: " + reason + "\n");
        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(reason));
    }
    for (const fs::path& file : underWay) EXPECT_EQ(readFile(file), "being written") << file;
    // The log is the running server's alone: one start in it, no error.
    const auto messages = logMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Starting Corvane 3.0.0.2"), 1) << joined(messages);
    for (const auto& message : messages) EXPECT_EQ(message.rfind("ERROR", 0), std::string::npos) << message;
    const auto echo = testing_support::runProgram(
        {"echoscu", "-aet", "MODALITY", "-aec", "CORVANE", "127.0.0.1", std::to_string(dicomPort_)});
    EXPECT_EQ(echo.exitCode, 0) << echo.output;

    // Killed outright, the server leaves the workspace free for the next.
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(), 128 + SIGKILL);
    auto next = startServing();
    next->signal(SIGINT);
    EXPECT_EQ(next->wait(), 0);
}

TEST_F(ProgramTest, AnHl7PortThatCannotBeOpenedFailsTheStart) {
    struct Case {
        const char* name;
        const char* bindAddress;
        bool held;  // another program listens on the port
        std::string failure;
    };
    const std::string port = std::to_string(hl7Port_);
    const Case cases[] = {
        {"held", "127.0.0.1", true, "The HL7 port " + port + " is in use"},
        // TEST-NET-1: an address no interface of this machine has.
        {"foreign address", "192.0.2.1", false,
         "The HL7 port " + port + " cannot be opened (see log file for further information)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workspace());
        fs::remove(eventFile());
        hl7BindAddress_ = c.bindAddress;
        writeConfiguration();
        std::optional<PortHolder> holder;
        if (c.held) holder.emplace(hl7Port_);

        ChildProcess program(programPath(), {"-console"}, environment());
        EXPECT_EQ(program.wait(), 1);
        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(c.failure));
        const auto messages = logMessages();
        // The DICOM module had started: it is stopped again, and nothing is
        // reported as started.
        EXPECT_TRUE(inOrder(messages, {"INFO DICOM server started", "ERROR " + c.failure, "INFO DICOM module stopped",
                                       "INFO HL7 module stopped"}))
            << joined(messages);
        EXPECT_FALSE(logHas("INFO Worklist server started"));
        EXPECT_FALSE(testing_support::isListening(dicomPort_));
    }
}

// Whatever keeps a module from coming up fails the start as a taken port
// does: what started is stopped again, and the event's shown text says why.
TEST_F(ProgramTest, AModuleThatDoesNotComeUpFailsTheStartAndTheEventSaysWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;
        bool hl7ModuleStarts;
    };
    std::optional<PortHolder> holder;
    const std::string dicomPort = std::to_string(dicomPort_);
    const Case cases[] = {
        {"held HL7 port", [&] { holder.emplace(hl7Port_); }, "The HL7 port " + std::to_string(hl7Port_) + " is in use",
         true},
        {"held DICOM port", [&] { holder.emplace(dicomPort_); }, "The DICOM port " + dicomPort + " is in use", false},
        {"own AE title of 17 characters", [&] { aeTitle_ = "SEVENTEEN-LETTERS"; },
         "The own AE title 'SEVENTEEN-LETTERS' is not 1 to 16 characters long", false},
        // Blanks are not significant in an AE title: blanks alone are none.
        {"own AE title of 1 blank", [&] { aeTitle_ = std::string(1, ' '); }, "The own AE title ' ' is blank", false},
        {"own AE title of 16 blanks", [&] { aeTitle_ = std::string(16, ' '); },
         "The own AE title '                ' is blank", false},
        // No AE title holds a control character or a backslash: the reason
        // names the title with them escaped.
        {"own AE title of a TAB", [&] { aeTitle_ = "&#9;"; },
         R"(The own AE title '\t' holds a control character or a backslash)", false},
        {"own AE title holding a line feed", [&] { aeTitle_ = "A&#10;B"; },
         R"(The own AE title 'A\nB' holds a control character or a backslash)", false},
        {"own AE title holding a backslash", [&] { aeTitle_ = R"(A\B)"; },
         R"(The own AE title 'A\\B' holds a control character or a backslash)", false},
        {"entity's AE title holding a TAB", [&] { entityAeTitle_ = "MODALITY&#9;"; },
         R"(The AE title 'MODALITY\t' of the DICOM entity 'CT' holds a control character or a backslash)", false},
        {"DICOM port 70000", [&] { configuredDicomPort_ = 70000; }, "The DICOM port 70000 is not between 1 and 65535",
         false},
        // The port probe finds the port free, and the listener then fails:
        // TEST-NET-1 is an address no interface of this machine has.
        {"DICOM listener on a foreign address", [&] { dicomBindAddress_ = "192.0.2.1"; },
         "Cannot listen on 192.0.2.1:" + dicomPort + " (Cannot assign requested address)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workspace());
        fs::remove(eventFile());
        holder.reset();
        aeTitle_ = "CORVANE";
        entityAeTitle_ = "MODALITY";
        configuredDicomPort_ = dicomPort_;
        dicomBindAddress_ = "127.0.0.1";
        c.arrange();
        writeConfiguration();

        ChildProcess program(programPath(), {"-console"}, environment());
        // A start that succeeds after all must not keep the test waiting.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return logHas("ERROR " + c.reason) || logHas("INFO Worklist server started"); },
            std::chrono::seconds(120)))
            << joined(logMessages());
        if (logHas("INFO Worklist server started")) program.signal(SIGINT);
        EXPECT_EQ(program.wait(), 1);
        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(c.reason));
        EXPECT_EQ(logHas("INFO HL7 server started"), c.hl7ModuleStarts) << joined(logMessages());
        EXPECT_FALSE(logHas("INFO Worklist server started"));
    }
}

TEST_F(ProgramTest, AProgramDataRootThatCannotBeMadeFailsTheStartNamingIt) {
    const fs::path root = root_.path() / "programdata";
    std::ofstream(root) << "not a folder";
    auto environment = this->environment();
    environment["PROGRAMDATA"] = root.c_str();

    ChildProcess program(programPath(), {"-console"}, environment);
    EXPECT_EQ(program.wait(), 1) << program.rest();
    EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()),
              startFailureEvent("Failed to create directory '" + root.string() + "': Not a directory"));
}

TEST_F(ProgramTest, AWorkspaceThatCannotBeMadeOrWrittenFailsTheStartAtTheFirstSuchFolder) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool unprivileged;  // run as nobody (the test runs as root, who may write anywhere)
        std::string reason;
    };
    const Case cases[] = {
        // The data folder comes first: the workspace's lock lies there.
        {"workspace that is a file", [&] { std::ofstream(workspace()) << "not a folder"; }, false,
         "Failed to create directory '" + (workspace() / "data").string() + "': Not a directory"},
        {"log file that is a folder", [&] { fs::create_directories(logFile()); }, false,
         "Failed to open the log file '" + logFile().string() + "': Is a directory"},
        {"workspace of another account",
         [&] {
             writeConfiguration();
             fs::create_directories(workspace() / "log");
             // Others may read the workspace, pass through the test's folder
             // and write the event file, nothing else.
             fs::permissions(workspace(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
             fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
             std::ofstream(eventFile()).close();
             fs::permissions(eventFile(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                              ~fs::perms::others_exec);
         },
         true, "Failed to create directory '" + (workspace() / "data").string() + "': Permission denied"},
        {"data folder of another account",
         [&] {
             writeConfiguration();
             fs::create_directories(workspace() / "data");
             fs::create_directories(workspace() / "log");
             fs::permissions(workspace(), fs::perms::others_all, fs::perm_options::add);
             fs::permissions(workspace() / "log", fs::perms::others_all, fs::perm_options::add);
             fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
             std::ofstream(eventFile()).close();
             fs::permissions(eventFile(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                              ~fs::perms::others_exec);
         },
         true, "The folder '" + (workspace() / "data").string() + "' cannot be written: Permission denied"},
        {"import folder below a file",
         [&] {
             importFolder_ = workspace() / "blocker" / "in";
             writeConfiguration();
             std::ofstream(workspace() / "blocker") << "not a folder";
         },
         false, "Failed to create directory '" + (workspace() / "blocker" / "in").string() + "': Not a directory"},
        {"exchange folder below a file",
         [&] {
             writeConfiguration();
             std::ofstream(exchange()) << "not a folder";
         },
         false, "Failed to create directory '" + (exchange() / "mpps").string() + "': Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& path : {workspace(), exchange(), eventFile()}) fs::remove_all(path);
        importFolder_.clear();
        c.prepare();

        std::vector<std::string> arguments{programPath(), "-console"};
        if (c.unprivileged) {
            arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        ChildProcess program(c.unprivileged ? "/usr/bin/setpriv" : programPath(),
                             c.unprivileged ? arguments : std::vector<std::string>{"-console"}, environment());
        EXPECT_EQ(program.wait(), 1) << program.rest();
        const std::string text = "Failed to start service: " + c.reason;
        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()),
                  std::vector<std::string>{"error\t0xC000000A\tCorvane\tFailed to start the service, Error: " + text +
                                           ".\t" + text});
    }
    // Once the log is open, the log says it too (the last case's log is left).
    EXPECT_TRUE(logHas("ERROR " + cases[std::size(cases) - 1].reason));
}

// Another program holds worklist.db locked as a whole (BEGIN EXCLUSIVE) for
// longer than the start waits: the start fails, and the operator is told of
// the lock on that file, not of a file of an unknown version.
TEST_F(ProgramTest, ADatabaseAnotherProgramHoldsLockedFailsTheStartNamingIt) {
    writeConfiguration();
    const fs::path database = workspace() / "data" / "worklist.db";
    fs::create_directories(database.parent_path());
    fs::permissions(database.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(Database::wlDatasourceSqlite("setup", database).updateDatabaseSchema().good());
    database_test::RawDatabase holder(database);
    holder.exec("BEGIN EXCLUSIVE;");

    ChildProcess program(programPath(), {"-console"}, environment());
    EXPECT_EQ(program.wait(), 1) << program.rest();
    holder.exec("ROLLBACK;");
    const std::string reason = "The database " + database.string() + " is locked by another program";
    EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(reason));
    EXPECT_TRUE(logHas("ERROR Failed to initialize message handlers. Last message was: " + reason))
        << joined(logMessages());
    EXPECT_FALSE(logHas("INFO Worklist server started"));
    EXPECT_EQ(holder.userVersion(), 1);
}

// worklist.db made as a start makes it: every table, index and planner
// statistic.
void makeCurrentDatabase(const fs::path& database) {
    fs::create_directories(database.parent_path());
    fs::permissions(database.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(Database::wlDatasourceSqlite("setup", database).updateDatabaseSchema().good());
}

// What a start could change in worklist.db: its schema objects and version.
std::vector<std::string> databaseShape(database_test::RawDatabase& database) {
    std::vector<std::string> shape;
    for (const auto& row : database.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
        shape.push_back(row[0] + " " + row[1] + " " + row[2]);
    }
    shape.push_back("user_version " + std::to_string(database.userVersion()));
    return shape;
}

// Another program is writing worklist.db (a write transaction) when the
// server starts. The file lacks nothing, so the start only reads it: the
// ports open while the other program still holds its lock, modalities can
// query meanwhile, and an order sent after the other program's commit is
// stored.
TEST_F(ProgramTest, ADatabaseAnotherProgramWritesDoesNotHoldUpTheStart) {
    writeConfiguration();
    const fs::path database = workspace() / "data" / "worklist.db";
    makeCurrentDatabase(database);
    std::unique_ptr<ChildProcess> program;
    {
        database_test::RawDatabase writer(database);
        writer.exec("BEGIN IMMEDIATE; INSERT INTO protocol_codes (code_value) VALUES ('OTHER-PROGRAM');");
        program = startConsole();
        ASSERT_TRUE(testing_support::waitUntilListening(dicomPort_, std::chrono::seconds(120)))
            << joined(logMessages());
        ASSERT_TRUE(testing_support::waitUntilListening(hl7Port_, std::chrono::seconds(120))) << joined(logMessages());
        EXPECT_TRUE(worklistAccessionNumbers("CR").empty());
        writer.exec("COMMIT;");
    }

    const fs::path orderFile = root_.path() / "order.hl7";
    std::ofstream(orderFile, std::ios::binary)
        << "MSH|^~\\&|RIS|HOSP|KRVN|DEPT|" << today() << "090000||ORM^O01|MSGLOCK1|P|2.3.1\r"
        << "PID|1||PAT-LOCK^^^HOSP||Roe^Richard||19800412|F\r"
        << "ORC|NW|ACC-LOCK-1^RIS|||||^^^" << today() << "093000|||||||||||CR_ROOM_1^Room 1^^CR\r"
        << "OBR|1|ACC-LOCK-1||CHEST^Chest PA and lateral^L|R|" << today() << "093000\r";
    const auto sent =
        testing_support::runProgram({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "--file", orderFile.string(),
                                     "--port", std::to_string(hl7Port_), "127.0.0.1"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("MSA|AA|MSGLOCK1"), std::string::npos) << sent.output;
    const auto stored = [&] {
        database_test::RawDatabase check(database);
        return check.value("SELECT count(*) FROM imaging_service_requests WHERE accession_number = 'ACC-LOCK-1'") ==
               "1";
    };
    EXPECT_TRUE(testing_support::waitUntil(stored, std::chrono::seconds(120))) << joined(logMessages());

    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
    for (const auto& message : logMessages()) {
        EXPECT_EQ(message.find("could not be created"), std::string::npos) << message;
        EXPECT_EQ(message.find("locked by another program"), std::string::npos) << message;
    }
    database_test::RawDatabase check(database);
    EXPECT_EQ(check.value("SELECT count(*) FROM protocol_codes WHERE code_value = 'OTHER-PROGRAM'"), "1");
}

// A worklist.db the start must write, while another program holds its write
// lock: the start waits as one statement waits, fails naming the lock, and
// leaves the file as it was.
TEST_F(ProgramTest, ADatabaseTheStartMustWriteUnderAnotherProgramsWriteLockFailsTheStartNamingIt) {
    const struct {
        const char* name;
        const char* change;
    } cases[] = {
        {"an older version", "ALTER TABLE visits DROP COLUMN institution_name; PRAGMA user_version = 0;"},
        {"a missing index", "DROP INDEX idx_patients_name_dicom;"},
    };
    const fs::path database = workspace() / "data" / "worklist.db";
    const std::string reason = "The database " + database.string() + " is locked by another program";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workspace());
        fs::remove(eventFile());
        writeConfiguration();
        makeCurrentDatabase(database);
        database_test::RawDatabase holder(database);
        holder.exec(c.change);
        const auto before = databaseShape(holder);
        holder.exec("BEGIN IMMEDIATE;");

        ChildProcess program(programPath(), {"-console"}, environment());
        // A start that succeeds after all must not keep the test waiting.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return logHas("ERROR Failed to load modules: " + reason) || logHas("INFO Worklist server started"); },
            std::chrono::seconds(120)))
            << joined(logMessages());
        if (logHas("INFO Worklist server started")) program.signal(SIGINT);
        // It ends while the lock is still held.
        EXPECT_EQ(program.wait(), 1);
        holder.exec("ROLLBACK;");

        EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()), startFailureEvent(reason));
        EXPECT_TRUE(logHas("ERROR Failed to initialize message handlers. Last message was: " + reason))
            << joined(logMessages());
        EXPECT_EQ(databaseShape(holder), before);
    }
}

// A stop requested while order files and HL7 files wait past their delay
// hands none of them over: no line after the request names them, no
// acknowledgement is written for them, and they stay in their folders. At
// the next start each is handed over once, and each HL7 file is accepted
// (AA). All lie in their folders at the start, so the first scan schedules
// them together; the first order file handed over then waits for
// worklist.db, which another program holds locked, and a delay later the
// others are due: the other order files, and the HL7 files unless their
// folder was scanned first (then they were handed over and accepted before
// the stop). An open association holds the stop in the DICOM module while
// the held file finishes, before the server thread comes to the watcher.
TEST_F(ProgramTest, AStopHandsNoFileOverThatWaitsPastItsDelay) {
    fileFacility_ = true;
    mappingTimeOut_ = 1;
    maintenanceInterval_ = 0;
    writeConfiguration();
    const fs::path database = workspace() / "data" / "worklist.db";
    makeCurrentDatabase(database);
    const fs::path import = exchange() / "import";
    const fs::path fileIn = exchange() / "filein";
    const fs::path acks = exchange() / "fileout" / "FILERIS" / "accept acknowledgement";
    fs::create_directories(import);
    fs::create_directories(fileIn);
    std::vector<fs::path> orderFiles, hl7Files;
    for (int i = 1; i <= 3; ++i) {
        const std::string number = std::to_string(i);
        orderFiles.push_back(import / ("order" + number + ".csv"));
        std::ofstream(orderFiles.back())
            << "action, patientid, patient lastname, patient firstname, patient birthdate, patient sex, accession "
               "number, study description, aet, modality, date, time\n"
            << "new, PAT-CSV-" << number << ", Doe, Jane, 19800412, F, ACC-CSV-" << number
            << ", Chest PA and lateral, CR_ROOM_1, CR, " << today() << ", 093000\n";
        hl7Files.push_back(fileIn / ("order" + number + ".hl7"));
        std::ofstream(hl7Files.back(), std::ios::binary)
            << "MSH|^~\\&|FILERIS|HOSP|KRVN|DEPT|" << today() << "090000||ORM^O01|MSGFILE" << number << "|P|2.3.1\r"
            << "PID|1||PAT-HL7-" << number << "^^^HOSP||Roe^Richard||19800412|F\r"
            << "ORC|NW|ACC-HL7-" << number << "^RIS|||||^^^" << today() << "093000|||||||||||CR_ROOM_1^Room 1^^CR\r"
            << "OBR|1|ACC-HL7-" << number << "||CHEST^Chest PA and lateral^L|R|" << today() << "093000\r";
    }
    const auto foundLines = [](const std::vector<std::string>& messages, const fs::path& file) {
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
            return message == "INFO New message file: " + file.string() ||
                   message.find("INCOMING MESSAGE: new message file detected: " + file.string()) != std::string::npos;
        });
    };

    std::unique_ptr<ChildProcess> program;
    fs::path held;  // the order file handed over while worklist.db is locked
    {
        database_test::RawDatabase holder(database);
        holder.exec("BEGIN IMMEDIATE; INSERT INTO protocol_codes (code_value) VALUES ('OTHER-PROGRAM');");
        program = startConsole();
        waitForLog("INFO Worklist server started");
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                const auto messages = logMessages();
                for (const fs::path& file : orderFiles) {
                    if (foundLines(messages, file) != 0) held = file;
                }
                return !held.empty();
            },
            std::chrono::seconds(120)))
            << joined(logMessages());
        // Scheduled before that file was handed over, every other file is due
        // a delay later.
        std::this_thread::sleep_for(std::chrono::seconds(mappingTimeOut_));
        testing_support::MppsScu association("MODALITY", "CORVANE", dicomPort_, 120);
        ASSERT_TRUE(association.connect().good());
        program->signal(SIGTERM);
        waitForLog("INFO Stopping DICOM module ...");
        holder.exec("COMMIT;");
        waitForLog("INFO Finished handling of message file: " + held.string());
    }
    EXPECT_EQ(program->wait(), 0);

    const auto messages = logMessages();
    const auto request = std::find(messages.begin(), messages.end(), "INFO Stopping worklist server ...");
    ASSERT_NE(request, messages.end());
    const std::vector<std::string> afterRequest(request, messages.end());
    std::size_t waiting = 0;
    for (const fs::path& file : orderFiles) {
        EXPECT_EQ(foundLines(afterRequest, file), 0) << file;
        if (file == held) continue;
        EXPECT_TRUE(fs::exists(file)) << file;
        ++waiting;
    }
    std::size_t acknowledged = 0;
    for (const fs::path& file : hl7Files) {
        EXPECT_EQ(foundLines(afterRequest, file), 0) << file;
        // Handed over before the held order file, or still waiting.
        if (fs::exists(file)) {
            EXPECT_EQ(foundLines(messages, file), 0) << file;
        } else {
            ++acknowledged;
        }
    }
    EXPECT_EQ(waiting, 2U);
    EXPECT_EQ(fileCount(acks), acknowledged);

    program = startConsole();
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return fileCount(import / "done") == 3 && fileCount(fileIn / "done") == 3 && fileCount(acks) == 3; },
        std::chrono::seconds(120)))
        << joined(logMessages());
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    const auto all = logMessages();
    for (const fs::path& file : orderFiles) EXPECT_EQ(foundLines(all, file), 1) << file;
    for (const fs::path& file : hl7Files) EXPECT_EQ(foundLines(all, file), 1) << file;
    std::vector<std::string> answers;
    for (const auto& entry : fs::directory_iterator(acks)) {
        const std::string text = readFile(entry.path());
        answers.push_back(queue_test::fieldOf(text, "MSA", 1) + " " + queue_test::fieldOf(text, "MSA", 2));
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"AA MSGFILE1", "AA MSGFILE2", "AA MSGFILE3"}));
    database_test::RawDatabase check(database);
    EXPECT_EQ(check.value("SELECT count(*) FROM imaging_service_requests"), "6");
    for (const auto& message : all) EXPECT_EQ(message.rfind("ERROR", 0), std::string::npos) << message;
}

TEST_F(ProgramTest, AnHl7PortOf0IsANormalStart) {
    hl7Port_ = 0;  // the system chooses the port
    writeConfiguration();
    auto program = startConsole();
    waitForLog("INFO Worklist server started");
    EXPECT_TRUE(logHas("INFO HL7 network module started"));
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramTest, TheDatabaseOfVersion20IsTakenOverWithoutTheTransactionItWasLeftIn) {
    const fs::path legacy = root_.path() / "Veltmark" / "Corvane" / "2.0" / "data";
    fs::create_directories(legacy);
    const fs::path legacyDatabase = legacy / "worklist.db";
    {
        Database::wlDatasourceSqlite source("Legacy", legacyDatabase);
        ASSERT_TRUE(source.updateDatabaseSchema().good());
        database_test::RawDatabase database(legacyDatabase);
        database.exec(
            "PRAGMA journal_mode=DELETE; "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO protocol_codes(code_value, coding_scheme_designator, code_meaning) "
            "SELECT 'C' || i, 'LOCAL', 'committed' FROM n;");
    }
    // (Protocol codes: the maintenance at the start keeps them.) A process of
    // the previous version is killed in the middle of a
    // transaction whose pages have reached the file (its cache holds two
    // pages): a hot journal is left beside it.
    const char* const writer = R"(
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("PRAGMA cache_size=2")
connection.execute("BEGIN IMMEDIATE")
connection.execute("INSERT INTO protocol_codes(code_value, code_meaning) SELECT code_value || '-new', 'new' FROM protocol_codes")
connection.execute("UPDATE protocol_codes SET code_meaning = 'uncommitted'")
print("ready", flush=True)
time.sleep(3600)
)";
    {
        ChildProcess transaction("/usr/bin/python3", {"-c", writer, legacyDatabase.string()});
        ASSERT_EQ(transaction.readLine(), "ready");
        transaction.signal(SIGKILL);
        transaction.wait();
    }
    ASSERT_TRUE(fs::exists(legacy / "worklist.db-journal"));
    // Whether the file holds exactly the committed data, whole.
    const auto holdsWhatWasCommitted = [](const fs::path& file) {
        try {
            database_test::RawDatabase database(file);
            return database.value("PRAGMA integrity_check") == "ok" &&
                   database.value("SELECT count(*) FROM protocol_codes") == "2000" &&
                   database.value("SELECT count(*) FROM protocol_codes WHERE code_meaning = 'committed'") == "2000";
        } catch (const std::runtime_error&) {
            return false;  // "database disk image is malformed"
        }
    };
    // Moved alone, the file would show the transaction's pages.
    fs::copy_file(legacyDatabase, root_.path() / "alone.db");
    ASSERT_FALSE(holdsWhatWasCommitted(root_.path() / "alone.db"));

    auto program = startServing();
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    const fs::path database = workspace() / "data" / "worklist.db";
    EXPECT_TRUE(logHas("INFO Moved " + legacyDatabase.string() + " of the previous version to " + database.string()));
    for (const fs::path& file :
         {legacyDatabase, legacy / "worklist.db-journal", fs::path(database.string() + "-journal")}) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(holdsWhatWasCommitted(database));
}

TEST_F(ProgramTest, EveryFileOfVersion20IsMovedOverWithItsLine) {
    writeConfiguration();
    const fs::path legacy = root_.path() / "Veltmark" / "Corvane" / "2.0" / "config";
    fs::create_directories(legacy);
    const fs::path config = workspace() / "config";
    fs::rename(config / "configuration.xml", legacy / "configuration.xml");
    std::ofstream(legacy / "mapping.xml")
        << platform::findResource(resources::DefaultDocumentType, resources::MappingDocumentId);
    std::ofstream(legacy / "dictionaries.xml")
        << platform::findResource(resources::DefaultDocumentType, resources::DictionariesDocumentId);
    std::ofstream(legacy / "template.txt") << "a template";

    auto program = startConsole();
    waitForLog("INFO Worklist server started");
    // The moved configuration is the one that serves.
    EXPECT_TRUE(testing_support::waitUntilListening(dicomPort_, std::chrono::seconds(120)));
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    for (const char* name : {"configuration.xml", "mapping.xml", "dictionaries.xml", "template.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(logHas("INFO Moved " + (legacy / name).string() + " of the previous version to " +
                           (config / name).string()))
            << joined(logMessages());
        EXPECT_FALSE(fs::exists(legacy / name));
        EXPECT_TRUE(fs::exists(config / name));
    }
}

TEST_F(ProgramTest, TheMaintenanceRefusesAnExchangeFolderThatIsALink) {
    const fs::path outside = root_.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "report.txt") << "not the program's";
    fs::create_directories(exchange() / "hl7in");
    fs::create_directory_symlink(outside, exchange() / "hl7in" / "error");

    auto program = startServing();
    // The run at the start.
    waitForLog("WARN Refusing to delete aged files from " + (exchange() / "hl7in" / "error").string() +
               " (resolved: " + outside.string() + "): it is a symbolic link");
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_TRUE(logHas("WARN Failed to delete aged data"));
    EXPECT_EQ(readFile(outside / "report.txt"), "not the program's");
}

TEST_F(ProgramTest, ABrokenMappingFailsTheStart) {
    writeConfiguration();
    std::ofstream(workspace() / "config" / "mapping.xml") << "<MappingConfiguration><Mapping";

    ChildProcess program(programPath(), {"-console"}, environment());
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(testing_support::eventsWithoutTime(eventFile()),
              std::vector<std::string>{"error\t0xC000000A\tCorvane\tFailed to start the service, Error: Failed to "
                                       "start service: Unable to initialize mapping (see log file for further "
                                       "information).\tFailed to start service: Unable to initialize mapping (see "
                                       "log file for further information)"});
    EXPECT_FALSE(logHas("INFO Initializing modules..."));
    // The parser's reason, not "missing".
    EXPECT_TRUE(logHas("ERROR The mapping file " + (workspace() / "config" / "mapping.xml").string() +
                       " is not well-formed (line 1): Error=XML_ERROR_PARSING_ELEMENT ErrorID=6 (0x6) Line number=1: "
                       "XMLElement name=Mapping"))
        << joined(logMessages());
    // The user's file stays as it is.
    EXPECT_EQ(readFile(workspace() / "config" / "mapping.xml"), "<MappingConfiguration><Mapping");
}

// A write into a partner's folder that a killed process cut off left its
// hidden temporary file there: the next start removes each, with its line,
// before anything is written there; the partner's own files stay.
TEST_F(ProgramTest, TheTemporaryFilesOfCutOffWritesAreGoneAfterTheNextStart) {
    fileFacility_ = true;
    const fs::path facility = exchange() / "fileout" / "FILERIS";
    const fs::path mpps = exchange() / "mpps";
    const std::vector<fs::path> temporaries = {
        facility / "accept acknowledgement" / ".ACK_MSG1_AA.hl7.tmp",
        facility / "application acknowledgement" / ".ORR^O02_MSG1_AA.hl7.2.tmp",
        mpps / ".{6f1b0c52-8a3e-4b53-9d1c-0e4b9f3a2d71}.json.tmp",
    };
    const std::vector<fs::path> partners = {
        facility / "accept acknowledgement" / "ACK_MSG0_AA.hl7",
        facility / "application acknowledgement" / ".partner.tmp",
        mpps / "notes.json",
        mpps / ".partner.json.swp",
    };
    for (const fs::path& file : temporaries) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "MSH|part";
    }
    for (const fs::path& file : partners) std::ofstream(file) << "theirs";

    auto program = startServing();
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    for (const fs::path& file : temporaries) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_TRUE(logHas("INFO Removed " + file.string() + ", a temporary file left by a write that was cut off"))
            << file << "\n"
            << joined(logMessages());
    }
    for (const fs::path& file : partners) EXPECT_EQ(readFile(file), "theirs") << file;
    for (const auto& message : logMessages()) EXPECT_EQ(message.rfind("ERROR", 0), std::string::npos) << message;
}

// A folder mounted by a FUSE file system from Debian's packages. Both refuse
// a rename that keeps what exists (EINVAL), as NFS, 9p and ZFS before 2.2 do:
// bindfs hands the inode numbers of the folder below through, mergerfs (with
// its default options) numbers each name on its own, as sshfs does. Where FUSE
// is not at hand nothing is mounted, and why comes back.
class FuseMount {
public:
    FuseMount(const std::string& program, const fs::path& source, const fs::path& mountPoint)
        : mountPoint_(mountPoint) {
        const auto result = testing_support::runProgram({program, source.string(), mountPoint.string()});
        mounted_ = result.exitCode == 0;
        why_ = result.output;
    }
    ~FuseMount() {
        if (mounted_) (void)testing_support::runProgram({"umount", "-l", mountPoint_.string()});
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path mountPoint_;
    bool mounted_ = false;
    std::string why_;
};

// Every name below folder that begins with ".", links not followed.
std::vector<std::string> hiddenNamesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().front() == '.') names.push_back(it->path().string());
    }
    return names;
}

// The names of folder, sorted.
std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WorkspaceOnFuse : public ProgramTest, public testing::WithParamInterface<const char*> {
protected:
    // Drops an HL7 order file into the FILE facility's folder, as senders do.
    void dropHl7File(const std::string& name, const std::string& controlId, const std::string& accessionNumber) {
        const fs::path fileIn = exchange() / "filein";
        std::ofstream(fileIn / ".order.hl7", std::ios::binary)
            << "MSH|^~\\&|FILERIS|HOSP|KRVN|DEPT|" << today() << "090000||ORM^O01|" << controlId << "|P|2.3.1\r"
            << "PID|1||PAT-HL7-1^^^HOSP||Roe^Richard||19800412|F\r"
            << "ORC|NW|" << accessionNumber << "^RIS|||||^^^" << today() << "093000|||||||||||CR_ROOM_1^Room 1^^CR\r"
            << "OBR|1|" << accessionNumber << "||CHEST^Chest PA and lateral^L|R|" << today() << "093000\r";
        fs::rename(fileIn / ".order.hl7", fileIn / name);
    }
};

// The whole workspace and every exchange folder on such a file system from
// the first start: the first start writes its documents, an HL7 file is
// acknowledged and moved to "done", a plain-text order is stored and moved,
// and the notification file of a performed procedure step is written and
// handed to its command, each once and without a second or hidden name left
// anywhere. After a restart and later files, nothing of the first ones is
// handed over, stored or answered again.
TEST_P(WorkspaceOnFuse, ServesAndHandsEveryFileOverOnce) {
    testing_support::TempDir backing;
    const FuseMount mount(GetParam(), backing.path(), root_.path());
    if (!mount.mounted()) GTEST_SKIP() << GetParam() << " cannot mount a folder here: " << mount.why();
    fileFacility_ = true;
    const fs::path command = root_.path() / "notify.sh";
    std::ofstream(command) << "#!/bin/sh\necho \"$1\" >> " << (root_.path() / "handed.txt").string() << "\n";
    fs::permissions(command, fs::perms::owner_all);
    mppsCommand_ = command.string();
    const fs::path import = exchange() / "import";
    const fs::path fileIn = exchange() / "filein";
    const fs::path facility = exchange() / "fileout" / "FILERIS";
    const fs::path acks = facility / "accept acknowledgement";
    fs::create_directories(import);
    fs::create_directories(fileIn);

    auto program = startServing();
    dropHl7File("order.hl7", "MSGFILE1", "ACC-HL7-1");
    dropOrderFile("order.csv");
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return fileCount(import / "done") == 1 && fileCount(fileIn / "done") == 1 && fileCount(acks) == 1; },
        std::chrono::seconds(120)))
        << joined(logMessages());
    const auto [stepId, procedureId] = scheduledStepOf("ACC-CSV-1");
    {
        testing_support::MppsScu mpps("MODALITY", "CORVANE", dicomPort_);
        ASSERT_TRUE(mpps.connect().good());
        DcmDataset created = dicom_test::nCreateDataset(stepId, procedureId);
        EXPECT_EQ(mpps.nCreate("1.2.826.0.1.3680043.2.1143.10", created).status, 0x0000);
    }
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    EXPECT_TRUE(fs::is_regular_file(workspace() / "config" / "mapping.xml"));
    EXPECT_TRUE(fs::is_regular_file(workspace() / "config" / "dictionaries.xml"));
    const std::string ack = readFile(fs::directory_iterator(acks)->path());
    EXPECT_EQ(queue_test::fieldOf(ack, "MSA", 1) + " " + queue_test::fieldOf(ack, "MSA", 2), "AA MSGFILE1");
    ASSERT_EQ(fileCount(exchange() / "mpps"), 1U);
    const fs::path notification = fs::directory_iterator(exchange() / "mpps")->path();
    EXPECT_EQ(notification.extension(), ".json");
    EXPECT_EQ(readFile(root_.path() / "handed.txt"), notification.string() + "\n");
    const auto expectNothingLeft = [&] {
        EXPECT_EQ(entryNames(import), (std::vector<std::string>{"done", "error"}));
        EXPECT_EQ(entryNames(fileIn), (std::vector<std::string>{"done", "error"}));
        for (const fs::path& folder :
             {facility, exchange() / "mpps", workspace() / "data" / "hl7-inbox", workspace() / "data" / "hl7-outbox",
              import / "done", fileIn / "done", workspace() / "config"}) {
            EXPECT_EQ(hiddenNamesBelow(folder), std::vector<std::string>{}) << folder;
        }
    };
    expectNothingLeft();

    program = startServing();
    dropHl7File("later.hl7", "MSGFILE2", "ACC-HL7-2");
    dropOrderFile("later.csv", "ACC-CSV-2");
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return fileCount(import / "done") == 2 && fileCount(fileIn / "done") == 2 && fileCount(acks) == 2; },
        std::chrono::seconds(120)))
        << joined(logMessages());
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);

    std::vector<std::string> answered;
    for (const auto& entry : fs::directory_iterator(acks)) {
        const std::string text = readFile(entry.path());
        answered.push_back(queue_test::fieldOf(text, "MSA", 1) + " " + queue_test::fieldOf(text, "MSA", 2));
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"AA MSGFILE1", "AA MSGFILE2"}));
    {
        database_test::RawDatabase database(workspace() / "data" / "worklist.db");
        EXPECT_EQ(database.value("SELECT group_concat(accession_number, ' ') FROM (SELECT accession_number FROM "
                                 "imaging_service_requests ORDER BY accession_number)"),
                  "ACC-CSV-1 ACC-CSV-2 ACC-HL7-1 ACC-HL7-2");
    }
    const auto messages = logMessages();
    for (const fs::path& file : {import / "order.csv", fileIn / "order.hl7"}) {
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& message) {
                                    return message.find("ew message file") != std::string::npos &&
                                           message.ends_with(" " + file.string());
                                }),
                  1)
            << file << "\n"
            << joined(messages);
    }
    EXPECT_EQ(fileCount(exchange() / "mpps"), 1U);
    EXPECT_EQ(readFile(root_.path() / "handed.txt"), notification.string() + "\n");
    expectNothingLeft();
    for (const auto& message : messages) EXPECT_EQ(message.rfind("ERROR", 0), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WorkspaceOnFuse, testing::Values("bindfs", "mergerfs"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// --- installation ----------------------------------------------------------

class ProgramInstallTest : public ProgramTest {
protected:
    // Runs the program with the arguments against the stand-in systemctl (or,
    // withSystemd false, with no systemd at all); returns its exit status.
    int run(const std::vector<std::string>& arguments, bool withSystemd = true) {
        auto environment = this->environment();
        const std::string program = systemctl_.program();
        const std::string units = systemctl_.unitFolder().string();
        environment["CORVANE_SYSTEMCTL"] = withSystemd ? program.c_str() : nullptr;
        environment["CORVANE_SYSTEMD_UNIT_DIR"] = units.c_str();
        ChildProcess child(programPath(), arguments, environment);
        const int status = child.wait();
        output_ = child.rest();
        return status;
    }

    bool unitExists(const std::string& serviceName) const {
        return fs::exists(systemctl_.unitFolder() / (serviceName + ".service"));
    }

    // Whether the event source is registered in the program's registry store.
    bool sourceRegistered(const std::string& sourceName) const {
        return fs::is_directory(workspace() / "registry" / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" /
                                "Services" / "EventLog" / "Application" / sourceName);
    }

    testing_support::FakeSystemctl systemctl_;
    std::string output_;
};

TEST_F(ProgramInstallTest, TheUnitIsEnabledOnlyWithAutoAndNamesReachSystemctlAfterTheOptions) {
    struct Case {
        std::vector<std::string> arguments;
        std::string serviceName;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Written and left disabled: systemd only learns of it.
        {{"-install"}, "Corvane", {"daemon-reload"}},
        {{"-install", "-auto", "-SN:Other"}, "Other", {"enable -- Other.service"}},
        // A name that looks like an option stays a name.
        {{"-install", "-auto", "-SN:-dash"}, "-dash", {"enable -- -dash.service"}},
    };
    std::vector<std::string> calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serviceName);
        EXPECT_EQ(run(c.arguments), 0) << output_;
        EXPECT_TRUE(unitExists(c.serviceName));
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(systemctl_.calls(), calls);
    }

    EXPECT_EQ(run({"-uninstall", "-SN:-dash"}), 0) << output_;
    EXPECT_FALSE(unitExists("-dash"));
    const auto all = systemctl_.calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{"show --property=LoadState --property=ActiveState -- -dash.service",
                                        "disable -- -dash.service", "daemon-reload"}));
}

// Installing and removing the service touch no served workspace: a running
// server holds neither back.
TEST_F(ProgramInstallTest, ARunningServerHoldsNeitherInstallationNorRemovalBack) {
    auto program = startServing();
    EXPECT_EQ(run({"-install"}), 0) << output_;
    EXPECT_TRUE(unitExists("Corvane"));
    EXPECT_EQ(run({"-uninstall"}), 0) << output_;
    EXPECT_FALSE(unitExists("Corvane"));
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramInstallTest, WithoutSystemdAnInstallationWithoutAutoSucceeds) {
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
    EXPECT_EQ(run({"-install"}, false), 0) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_TRUE(unitExists("Corvane"));
    EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(ProgramInstallTest, RemovalTakesTheEventSourceRecordedWithTheService) {
    ASSERT_EQ(run({"-install"}), 0) << output_;
    ASSERT_EQ(run({"-install", "-SN:Other2", "-SDN:Disp2"}), 0) << output_;
    EXPECT_TRUE(sourceRegistered("Corvane"));
    EXPECT_TRUE(sourceRegistered("Disp2"));

    // Named by its service name alone: its own source goes, the other stays.
    EXPECT_EQ(run({"-uninstall", "-SN:Other2"}), 0) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_FALSE(unitExists("Other2"));
    EXPECT_FALSE(sourceRegistered("Disp2"));
    EXPECT_TRUE(sourceRegistered("Corvane"));
    EXPECT_EQ(readFile(workspace() / "registry" / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" / "Services" /
                       "EventLog" / "Application" / "@Sources")
                  .substr(4),
              std::string("Corvane\0\0", 9));

    // A display name given at the removal does not matter either.
    EXPECT_EQ(run({"-uninstall", "-SDN:Disp2"}), 0) << output_;
    EXPECT_FALSE(unitExists("Corvane"));
    EXPECT_FALSE(sourceRegistered("Corvane"));
}

// Services installed with one display name share its event source: each
// removal succeeds, and the source stays until the last of them goes.
TEST_F(ProgramInstallTest, ServicesSharingAnEventSourceKeepItUntilTheLastIsRemoved) {
    const std::vector<std::vector<std::string>> orders = {{"First", "Second"}, {"Second", "First"}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.front() + " removed first");
        ASSERT_EQ(run({"-install", "-SN:First", "-SDN:Shared"}), 0) << output_;
        ASSERT_EQ(run({"-install", "-SN:Second", "-SDN:Shared"}), 0) << output_;
        ASSERT_TRUE(sourceRegistered("Shared"));

        EXPECT_EQ(run({"-uninstall", "-SN:" + order[0]}), 0) << output_;
        EXPECT_FALSE(unitExists(order[0]));
        EXPECT_TRUE(sourceRegistered("Shared"));

        EXPECT_EQ(run({"-uninstall", "-SN:" + order[1]}), 0) << output_;
        EXPECT_EQ(output_, "");
        EXPECT_FALSE(unitExists(order[1]));
        EXPECT_FALSE(sourceRegistered("Shared"));
        EXPECT_EQ(readFile(workspace() / "registry" / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" /
                           "Services" / "EventLog" / "Application" / "@Sources")
                      .find("Shared"),
                  std::string::npos);
    }

    // A source that is gone already does not fail a removal that otherwise
    // succeeded.
    ASSERT_EQ(run({"-install", "-SN:Third", "-SDN:Gone"}), 0) << output_;
    fs::remove_all(workspace() / "registry" / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" / "Services" /
                   "EventLog" / "Application" / "Gone");
    EXPECT_EQ(run({"-uninstall", "-SN:Third"}), 0) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_FALSE(unitExists("Third"));
}

}  // namespace
