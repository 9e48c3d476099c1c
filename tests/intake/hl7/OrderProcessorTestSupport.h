#pragma once

#include "intake/hl7/wlHL7OrderProcessor.h"
#include "intake/mapping/MappingConfiguration.h"

#include "../IntakeTestSupport.h"

#include "database/JobSettings.h"
#include "database/RawDatabase.h"
#include "database/wlDatasourceSqlite.h"
#include "hl7tk/HL7Message.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace intake_test {

using Strings = std::vector<std::string>;
using Action = MappingConfiguration::Action;

// A segment line: the name, then the given fields at their positions, empty
// ones between them, no separator after the last.
//   segment("PV1", {{3, "WARD1"}}) == "PV1|||WARD1"
inline std::string segment(const std::string& name, const std::map<unsigned, std::string>& fields) {
    std::string line = name;
    unsigned position = 0;
    for (const auto& [index, value] : fields) {
        for (; position < index; ++position) line += '|';
        line += value;
    }
    return line;
}

// The MSH line of a test order from RIS at HOSP: fields 3, 4, 7, 9, 10, 12,
// 15 and 16 as given.
struct Header {
    std::string controlId = "MSG001";
    std::string type = "ORM^O01";
    std::string time = "20240305083000";
    std::string application = "RIS";
    std::string facility = "HOSP";
};

inline Header makeHeader(std::string controlId = "MSG001", std::string type = "ORM^O01",
                         std::string time = "20240305083000", std::string application = "RIS",
                         std::string facility = "HOSP") {
    Header header;
    header.controlId = std::move(controlId);
    header.type = std::move(type);
    header.time = std::move(time);
    header.application = std::move(application);
    header.facility = std::move(facility);
    return header;
}

inline std::string mshLine(const Header& header) {
    return "MSH|^~\\&|" + header.application + "|" + header.facility + "|WL|RAD|" + header.time + "||" + header.type +
           "|" + header.controlId + "|P|2.3.1|||AL|NE";
}

// One order group of a test message.
struct Order {
    std::string control = "NW";
    std::string placer = "A100";     // ORC-2.1
    std::string filler;              // ORC-3.1
    std::string obrPlacer = "A100";  // OBR-2.1
    std::string modality = "CT";
    std::string description = "CT head";
};

// An order group: ORC-1 control, ORC-2.1 placer, OBR-2.1 obrPlacer (the
// placer number when not given), ORC-3.1 filler.
inline Order makeOrder(std::string control = "NW", std::string placer = "A100") {
    Order order;
    order.control = std::move(control);
    order.obrPlacer = placer;
    order.placer = std::move(placer);
    return order;
}
inline Order makeOrder(std::string control, std::string placer, std::string obrPlacer, std::string filler = "") {
    Order order = makeOrder(std::move(control), std::move(placer));
    order.obrPlacer = std::move(obrPlacer);
    order.filler = std::move(filler);
    return order;
}

inline Strings orderLines(const Order& order) {
    return {segment("ORC", {{1, order.control},
                            {2, order.placer},
                            {3, order.filler},
                            {7, "^^^20240305083000"},
                            {12, "0815^HOUSE^GREGORY"},
                            {18, "CT1^Station 1^^" + order.modality}}),
            segment("OBR", {{1, "1"}, {2, order.obrPlacer}, {4, "CT1^" + order.description + "^LOCAL"}})};
}

// A whole order message: MSH, PID of patient P100 (name given), PV1 with
// admission V100, then one ORC/OBR group per order.
inline HL7Message orderMessage(const Header& header, const std::vector<Order>& orders,
                               const std::string& patientName = "DOE^JOHN^^JR^DR") {
    Strings lines = {mshLine(header),
                     segment("PID", {{1, "1"}, {3, "P100^^^HOSP"}, {5, patientName}, {7, "19700101"}, {8, "M"}}),
                     segment("PV1", {{1, "1"}, {2, "O"}, {3, "WARD1"}, {8, "1234^SMITH^ANNA"}, {19, "V100"}})};
    for (const Order& order : orders) {
        for (std::string& line : orderLines(order)) lines.push_back(std::move(line));
    }
    return parseMessage(lines);
}

// A workspace with the test mappings (tests/intake/data/order-mapping.xml and
// order-dictionaries.xml), a worklist.db with the whole schema, a raw
// connection to check it, and job settings that draw accession numbers
// GEN0001, GEN0002, ... and UIDs 1.2.826.0.1.3680043.2.1.<n>.
class OrderProcessorTest : public WorkspaceTest {
protected:
    OrderProcessorTest() {
        std::filesystem::copy_file(testing_support::testDataDir() / "order-mapping.xml", getMappingFile());
        std::filesystem::copy_file(testing_support::testDataDir() / "order-dictionaries.xml", getDictionariesFile());
        mapping_ = std::make_unique<MappingConfiguration>();
        EXPECT_TRUE(mapping_->isLoaded());
        Database::wlDatasourceSqlite setup("setup", databasePath_);
        EXPECT_TRUE(setup.updateDatabaseSchema().good());
        raw_ = std::make_unique<database_test::RawDatabase>(databasePath_);
        settings_.createAccessionNumber = [this] { return nextAccessionNumber(); };
        settings_.createUID = [this] { return "1.2.826.0.1.3680043.2.1." + std::to_string(++uids_); };
        log_->clear();
    }

    virtual std::string nextAccessionNumber() {
        const std::string number = std::to_string(++accessionNumbers_);
        return "GEN" + std::string(4 - number.size(), '0') + number;
    }

    // A processor for the message on its own connection to worklist.db, with
    // the message's header read.
    std::unique_ptr<wlHL7OrderProcessor> processorFor(const HL7Message& message) {
        auto processor = std::make_unique<wlHL7OrderProcessor>(
            settings_, *mapping_,
            std::make_unique<Database::wlDatasourceSqlite>(message.getControlID(), databasePath_));
        processor->context().readMessageHeader(message);
        return processor;
    }

    // The position of the index-th ORC (0 = first) in the message.
    static std::size_t orcPosition(const HL7Message& message, int index = 0) {
        const auto& segments = message.getSegments();
        for (std::size_t position = 0; position < segments.size(); ++position) {
            if (segments[position]->getName() == "ORC" && index-- == 0) return position;
        }
        ADD_FAILURE() << "no ORC " << index;
        return 0;
    }

    int count(const std::string& table) { return std::stoi(raw_->value("SELECT count(*) FROM " + table)); }

    // The row count of every table an order writes, in a fixed order.
    std::vector<int> counts() {
        std::vector<int> all;
        for (const char* table :
             {"patients", "imaging_service_requests", "visits", "requested_procedures", "scheduled_procedure_steps",
              "sps_has_protocol_codes", "protocol_codes", "hl7_msh", "hl7_orders"}) {
            all.push_back(count(table));
        }
        return all;
    }

    std::vector<std::vector<std::string>> rows(const std::string& sql) { return raw_->rows(sql); }

    Database::JobSettings settings_;
    int accessionNumbers_ = 0;
    int uids_ = 0;
    std::unique_ptr<MappingConfiguration> mapping_;
    const std::filesystem::path databasePath_ = programData_.path() / "worklist.db";
    std::unique_ptr<database_test::RawDatabase> raw_;
};

}  // namespace intake_test
