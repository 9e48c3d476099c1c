#pragma once

#include "OrderProcessorTestSupport.h"

#include "config/HL7Facility.h"
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/RawDatabase.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7MessageCache.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/mapping/MappingConfiguration.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "server/ServerTestSupport.h"

#include "support/MemoryLog.h"
#include "support/MllpListener.h"
#include "support/ScopedProgramData.h"
#include "support/ShippedDocuments.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace queue_test {

namespace fs = std::filesystem;
using intake_test::Header;
using intake_test::makeHeader;
using intake_test::makeOrder;
using intake_test::Order;
using intake_test::orderMessage;
using Rows = std::vector<std::vector<std::string>>;

// How long a test partner or a wait in a test holds out for what the code
// signals: far beyond anything a loaded machine needs, it only ends a hung test.
constexpr int PatienceMs = 60000;

inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file names of a folder, sorted; none for a missing folder.
inline std::vector<std::string> fileNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An order message that asks for its application response (MSH-16 "AL").
inline HL7Message wantingResponse(HL7Message message) {
    (void)message.findSegment("MSH", 0)->setFieldValue(16, "AL");
    return message;
}

// Where a raw byte is written into a test order: the text of the order where
// it is written, and what is written in its place ("<LF>" stands for a line
// feed, "<FS>" for the block end byte 0x1C).
struct RawByteCase {
    const char* name;
    std::string from;
    std::string to;
    // MSA-3 of the error acknowledgement of a text that holds the byte raw.
    std::string refusal = "bad field separator";
};

inline void PrintTo(const RawByteCase& c, std::ostream* os) {
    *os << c.name;
}

// The text of an order (NW, placer A666, MSH-16 "AL") with controlId whose
// first c.from is replaced by c.to, "<LF>" and "<FS>" then by their bytes.
inline std::string orderTextWith(const std::string& controlId, const RawByteCase& c) {
    std::string text = wantingResponse(orderMessage(makeHeader(controlId), {makeOrder("NW", "A666")})).toString();
    const std::size_t at = text.find(c.from);
    if (at == std::string::npos) {
        ADD_FAILURE() << c.from << " is not in " << text;
        return text;
    }
    text.replace(at, c.from.size(), c.to);
    for (const auto& [mark, byte] : {std::pair<std::string, std::string>{"<LF>", "\n"}, {"<FS>", "\x1C"}}) {
        for (std::size_t found = text.find(mark); found != std::string::npos; found = text.find(mark)) {
            text.replace(found, mark.size(), byte);
        }
    }
    return text;
}

// Where a sender writes a raw line feed into an order, in PID
// "PID|1||P100^^^HOSP||DOE^JOHN^^JR^DR||19700101|M|", OBR
// "OBR|1|A666||CT1^CT head^LOCAL|" and the header.
inline std::vector<RawByteCase> lineFeedCases() {
    return {RawByteCase{"InPid5", "DOE^JOHN^^JR^DR", "DOE<LF>X^JOHN"}, RawByteCase{"InObr4", "CT head", "CT<LF>head"},
            // A rest that looks like a segment name used to carry the fields
            // after it away: no birth date, no sex.
            RawByteCase{"InPid5BeforeLaterFields", "DOE^JOHN^^JR^DR||19700101|M|", "DOE^JOHN<LF>Jr.||19800412|F|"},
            // A rest that is a segment name and the field separator.
            RawByteCase{"InObr4BeforeLaterFields", "CT1^CT head^LOCAL|", "KNEE^Knee<LF>MRI|||20240305083000|"},
            // A short rest at the end of its segment used to be dropped. It
            // has no fourth character: it is named as a line that is no
            // segment.
            RawByteCase{"InPid5AtTheEndOfPid", "DOE^JOHN^^JR^DR||19700101|M|", "DOE<LF>X",
                        "invalid HL7 message (a line that is no segment)"},
            // Inside the header line: the answer still names the message.
            RawByteCase{"InMsh4", "|HOSP|", "|HO<LF>SP|"}};
}

// A field of the first segment of that name of an HL7 text ("" when missing;
// CR or LF end segments). MSH counts as the standard does: MSH-10 is field 10.
inline std::string fieldOf(const std::string& text, const std::string& segment, unsigned index) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.compare(0, segment.size() + 1, segment + "|") == 0) {
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (;;) {
                const std::size_t bar = line.find('|', from);
                fields.push_back(line.substr(from, bar - from));
                if (bar == std::string::npos) break;
                from = bar + 1;
            }
            // "MSH|^~\&|..." splits with MSH-1 as the separator itself.
            const unsigned position = segment == "MSH" ? index - 1 : index;
            return position < fields.size() ? fields[position] : std::string();
        }
        start = end + 1;
    }
    return {};
}

using testing_support::MllpListener;

// A test provider factory, ready (the schema made), whose first connection
// for a queue's worker waits until release is set, with entered set first: it
// holds the worker inside the handling of its first message (the one that
// makes the connection) for as long as a test needs.
struct BlockingFactory {
    BlockingFactory()
        : factory([this](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
              if (name == wlProviderFactory::hl7ConnectionName && !entered.isSet()) {
                  entered.set();
                  release.wait(PatienceMs);
              }
              return Database::createDatasource(name);
          }) {
        EXPECT_TRUE(factory.updateDatabaseSchema().good());
    }

    // Starts queue (made on factory), posts first and returns once the worker
    // holds it; false when a step fails.
    bool startHolding(wlHL7MessageQueue& queue, const HL7Message& first) {
        return queue.start() && queue.addIncoming(first) && entered.wait(PatienceMs);
    }

    platform::Event entered{platform::Event::Reset::Manual};
    platform::Event release{platform::Event::Reset::Manual};
    server_test::TestFactory factory;  // after the events, which it uses
};

// One facility element of configuration.xml.
struct FacilitySetting {
    std::string name = "RIS";
    std::string appName = "RISAPP";
    std::string type = "TCPIP";
    std::uint16_t port = 1;
};

// A workspace in a temporary ProgramData with the shipped mapping.xml and
// dictionaries.xml, a worklist.db with the whole schema made through a test
// provider factory (ready), and a raw connection to check it. The process's
// mapping configuration (made once per process) is the shipped one; the
// process's configuration is reloaded by configure.
class QueueTest : public testing::Test {
protected:
    QueueTest() {
        createDirectories(getConfigDirectory());
        createDirectories(getDataDirectory());
        testing_support::writeShippedDocuments();
        EXPECT_TRUE(MappingConfiguration::instance().isLoaded());
        EXPECT_TRUE(factory_.updateDatabaseSchema().good());
        raw_ = std::make_unique<database_test::RawDatabase>(getDatabaseFile());
        configure({FacilitySetting{}});
    }

    // Writes configuration.xml with these facilities (FILE ones write below
    // <workspace>/out, whose application acknowledgement folders are made),
    // further attributes of the HL7 element and further sections, and
    // reloads the process's configuration. Only while no queue exists.
    void configure(const std::vector<FacilitySetting>& facilities, const std::string& hl7Attributes = "",
                   const std::string& sections = "") {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Corvane version="3"><HL7 timeout="5000" )" +
                          hl7Attributes + "><Facilities>";
        for (const FacilitySetting& facility : facilities) {
            xml += "<Facility name=\"" + facility.name + "\" appName=\"" + facility.appName + "\" type=\"" +
                   facility.type + "\" inDir=\"" + (outDir() / "in").string() + "\" outDir=\"" + outDir().string() +
                   "\" host=\"127.0.0.1\" port=\"" + std::to_string(facility.port) +
                   "\" acceptAckType=\"ALWAYS\" applicationAckType=\"ALWAYS\" MPPSNotification=\"NO\"/>";
            createDirectories(outDir() / facility.name / "application acknowledgement");
        }
        xml += "</Facilities></HL7>" + sections + "<General logLevel=\"Debug\"/></Corvane>";
        writeFile(getConfigurationFile(), xml);
        Config::Settings::instance(true);
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }

    fs::path outDir() const { return getWorkspaceDirectory() / "out"; }
    fs::path applicationAckFolder(const std::string& facility = "RIS") const {
        return outDir() / facility / "application acknowledgement";
    }
    fs::path inboxFolder() const { return getDataDirectory() / "hl7-inbox"; }

    int count(const std::string& table) { return std::stoi(raw_->value("SELECT count(*) FROM " + table)); }

    // accession number, step ID and modality of every stored step.
    Rows stepRows() {
        return raw_->rows(
            "SELECT imaging_service_requests.accession_number, procedure_step_id, modality "
            "FROM scheduled_procedure_steps "
            "JOIN requested_procedures ON requested_procedure_fk = requested_procedures.p_id "
            "JOIN imaging_service_requests ON imaging_service_request_fk = imaging_service_requests.p_id "
            "ORDER BY scheduled_procedure_steps.p_id");
    }
    // accession number, message_status and application_acknowledgement_status of every order row.
    Rows orderRows() {
        return raw_->rows(
            "SELECT imaging_service_requests.accession_number, message_status, application_acknowledgement_status "
            "FROM hl7_orders JOIN imaging_service_requests ON isr_fk = imaging_service_requests.p_id "
            "ORDER BY hl7_orders.p_id");
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
    server_test::TestFactory factory_;
    std::unique_ptr<database_test::RawDatabase> raw_;
};

}  // namespace queue_test
