/*
 * Tests the order status message that HL7ResponseBuilder builds when a performed procedure step
 * changes status. The fixture creates the worklist schema and loads order-status.sql. Each test
 * then builds an ORR^O02 response from a fixed ORM^O01 header and checks both the message and the
 * hl7_orders rows the builder updates. statusMessage hands the builder the status, the performed
 * step UID and the service request key, together with the fixture's facility. The cases cover one
 * ORC/OBR group per scheduled step, an unknown step, statuses the facility does not want, quoted
 * and hostile SQL values, unreadable order data, the Data section of a mapping and mapping faults.
 */
#include "intake/hl7/HL7ResponseBuilder.h"

#include "HL7AnswerTestSupport.h"

#include "database/RawDatabase.h"
#include "database/wlDatasource.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace answer_test;
using Rows = std::vector<std::vector<std::string>>;

// Default performed step UID for statusMessage; the tests expect it to reach the scheduled steps
// of order 1 in order-status.sql.
constexpr const char* mppsUid = "1.2.826.0.1.3680043.2.9.1";

// Reads the whole file as bytes so the SQL script reaches exec unchanged; a file that cannot be
// opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The header of the order message as the MPPS notification rebuilds it from
// its hl7_msh row: MSH-3, 4, 7, 9, 10, 11 "P", 12, 15 and 16, no MSH-5 or 6.
HL7Message orderHeader(const std::string& msh16 = "") {
    HL7Message header;
    auto msh = std::make_unique<HL7Segment>("MSH", '|', '^', '~', '\\', '&');
    msh->setFieldValue(3, "RIS");
    msh->setFieldValue(4, "HOSP");
    msh->setFieldValue(7, "20260305090000");
    msh->setFieldValue(9, "ORM^O01");
    msh->setFieldValue(10, "ORD123");
    msh->setFieldValue(11, "P");
    msh->setFieldValue(12, "2.3.1");
    msh->setFieldValue(16, msh16);
    header.addSegment(std::move(msh));
    // The type code is set apart from the MSH-9 text; both name ORM^O01 here.
    header.setMessageTypeCode(HL7_ORM_O01);
    return header;
}

// worklist.db of the workspace with the orders of order-status.sql.
class HL7OrderStatusTest : public AnswerTest {
protected:
    HL7OrderStatusTest() {
        // The folder of worklist.db must exist before the schema update creates the file in it.
        fs::create_directories(getDatabaseFile().parent_path());
        EXPECT_TRUE(Database::createDatasource("setup")->updateDatabaseSchema().good());
        // A second, raw connection to the same file runs the script and reads rows back,
        // independent of the code under test.
        database_ = std::make_unique<database_test::RawDatabase>(getDatabaseFile());
        database_->exec(readText(testing_support::testDataDir() / "order-status.sql"));
        // Setup lines are dropped so the ERROR and WARN checks see only what each test's own calls
        // logged.
        log_->clear();
    }

    HL7Message statusMessage(const std::string& status, const std::string& uid = mppsUid,
                             const std::string& serviceRequestId = "1") {
        const HL7Message order = orderHeader();
        HL7Message response;
        // The builder fills response in its constructor. MSA-2 becomes the header's MSH-10
        // "ORD123" and MSA-3 becomes "accept", as the expected text of the first test shows.
        HL7ResponseBuilder(&order, "accept", "status changed", status, uid, serviceRequestId, &response,
                           context({facility_.get()}));
        return response;
    }

    static int countNamed(const HL7Message& message, const std::string& name) {
        return HL7ResponseBuilder::countNamedSegments(name, message);
    }

    // Sorted by isr_fk so row comparisons do not depend on the order of storage.
    Rows orderRows() {
        return database_->rows(
            "SELECT isr_fk, message_status, accept_acknowledgement_status, application_acknowledgement_status, "
            "order_status FROM hl7_orders ORDER BY isr_fk");
    }

    // Built once per test; a test may replace it before calling statusMessage, because the context
    // is made anew on each call.
    std::unique_ptr<Config::HL7Facility> facility_ = makeFacility("RIS", "RISAPP");
    std::unique_ptr<database_test::RawDatabase> database_;
};

TEST_F(HL7OrderStatusTest, OneGroupPerScheduledStepAndThePatientOnce) {
    const HL7Message message = statusMessage("IN PROGRESS");
    EXPECT_EQ(withoutTimeAndId(message),
              "MSH|^~\\&|KRVNHL7|KRVN|RIS|HOSP|<time>||ORR^O02|<id>|P|2.3.1|||NE|NE|\n"
              "MSA|CA|ORD123|accept|\n"
              "PID|1|P100|P100||Doe^John^Paul^Jr^Dr||19700101|M|\n"
              "PV1|1|I|WARD1|||||^Smith^Anna^^^|||WARD1||||A2||||V100|\n"
              "ORC|SC|A100^^1.2.826.0.1.3680043.2.1.1|A100||IP||^^^20260305100000|||||^House^Gregory^^^|Room 1||||"
              "St. Mary's|CT1^Station 1^^CT|||RAD|\n"
              "OBR|1|A100^^1.2.826.0.1.3680043.2.1.1||CTHEAD^CT head plain^^SPS1^CT head^LOCAL|HIGH|20260305100000|"
              "|||||Latex|urgent||||||||||||||^^^20260305100000|^^^^^||||||^Jones^Tom^^^|\n"
              "ORC|SC|A100^^1.2.826.0.1.3680043.2.1.2|A100||IP||^^^20260305103000|||||^House^Gregory^^^|Room 1||||"
              "St. Mary's|CT1^Station 1^^CT|||RAD|\n"
              "OBR|2|A100^^1.2.826.0.1.3680043.2.1.2||CTNECK^CT neck plain^^SPS2^CT neck^LOCAL|ROUTINE|"
              "20260305103000||||||Latex|urgent||||||||||||||^^^20260305103000|^^^^^||||||^Jones^Tom^^^|\n");
    EXPECT_EQ(field(message, "PID", 5), "Doe^John^Paul^Jr^Dr");
    // The second index picks the occurrence, so OBR-1 numbers the repeated OBR segments 1 and 2.
    EXPECT_EQ(field(message, "OBR", 1, 0), "1");
    EXPECT_EQ(field(message, "OBR", 1, 1), "2");

    // Only order 1 (isr_fk 1) is set to SC with the new status; order 2 keeps NW and an empty
    // status.
    EXPECT_EQ(orderRows(), (Rows{{"1", "SC", "AA", "CA", "IN PROGRESS"}, {"2", "NW", "AA", "CA", ""}}));
    EXPECT_TRUE(linesAt(*log_, "ERROR").empty());
    // The empty ethnic group (PID) and transport arrangements (OBR) go
    // through their reverse dictionaries without a warning about nothing.
    EXPECT_EQ(linesAt(*log_, "WARN"), Strings{});
}

TEST_F(HL7OrderStatusTest, AnUnknownPerformedStepGivesOneGroupOfEmptyValues) {
    // "9.9.9" matches no performed step, yet one group of empty values is still built.
    const HL7Message message = statusMessage("COMPLETED", "9.9.9");
    EXPECT_EQ(segmentNames(message), (Strings{"MSH", "MSA", "PID", "PV1", "ORC", "OBR"}));
    // A converted name is never empty, so no default stands in for it.
    EXPECT_EQ(field(message, "PID", 5), "^^^^");
    EXPECT_EQ(field(message, "PV1", 8), "^^^^^");
    EXPECT_EQ(field(message, "PV1", 3), "");
    EXPECT_EQ(field(message, "ORC", 1), "SC");
    // COMPLETED is written as CM in ORC-5; DISCONTINUED becomes DC in the test below.
    EXPECT_EQ(field(message, "ORC", 5), "CM");
    EXPECT_EQ(field(message, "OBR", 1), "1");
    EXPECT_EQ(field(message, "OBR", 4), "");
    // Order 1 is still updated because the service request key "1" selects the order, not the
    // unknown UID.
    EXPECT_EQ(orderRows(), (Rows{{"1", "SC", "AA", "CA", "COMPLETED"}, {"2", "NW", "AA", "CA", ""}}));
}

TEST_F(HL7OrderStatusTest, AStatusTheFacilityDoesNotWantIsNeitherBuiltNorRecorded) {
    // This facility wants only COMPLETED and DISCONTINUED notifications, so IN PROGRESS yields an
    // empty message and leaves the rows untouched.
    facility_ =
        makeFacility("RIS", "RISAPP", AckType::ALWAYS, AckType::ALWAYS, MPPSNotificationType::COMPLETED_DISCONTINUED);
    EXPECT_TRUE(statusMessage("IN PROGRESS").getSegments().empty());
    EXPECT_EQ(orderRows(), (Rows{{"1", "NW", "AA", "CA", ""}, {"2", "NW", "AA", "CA", ""}}));
    EXPECT_EQ(field(statusMessage("DISCONTINUED"), "ORC", 5), "DC");
    EXPECT_EQ(orderRows(), (Rows{{"1", "SC", "AA", "CA", "DISCONTINUED"}, {"2", "NW", "AA", "CA", ""}}));
}

// Every value reaches SQL as a quoted literal: the performed step's UID and
// the request's key match only themselves.
TEST_F(HL7OrderStatusTest, QuotesInTheUidAndTheRequestKeyStayValues) {
    // The doubled quote stores the UID 1.2.3'4 and links it to scheduled step 3.
    database_->exec(
        "INSERT INTO performed_procedure_steps (sop_instance_uid, status) VALUES ('1.2.3''4', 'COMPLETED');"
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) VALUES ('1.2.3''4', 3);");
    // Request key "2" and the quoted UID find Jane Roe's MR knee step, and only order 2 is
    // updated.
    const HL7Message quoted = statusMessage("COMPLETED", "1.2.3'4", "2");
    EXPECT_EQ(segmentNames(quoted), (Strings{"MSH", "MSA", "PID", "PV1", "ORC", "OBR"}));
    EXPECT_EQ(field(quoted, "PID", 5), "Roe^Jane^^^");
    EXPECT_EQ(field(quoted, "OBR", 4), "MRKNEE^MR knee^^SPS3^MR knee^LOCAL");
    EXPECT_EQ(orderRows(), (Rows{{"1", "NW", "AA", "CA", ""}, {"2", "SC", "AA", "CA", "COMPLETED"}}));

    // Both values are compared as whole literals and match nothing: the names stay empty, one
    // group is built and no row changes.
    const HL7Message hostile = statusMessage("IN PROGRESS", "x' OR '1'='1", "1' OR '1'='1");
    EXPECT_EQ(field(hostile, "PID", 5), "^^^^");
    EXPECT_EQ(countNamed(hostile, "ORC"), 1);
    EXPECT_EQ(orderRows(), (Rows{{"1", "NW", "AA", "CA", ""}, {"2", "SC", "AA", "CA", "COMPLETED"}}));

    statusMessage("IN PROGRESS", "'); DROP TABLE hl7_msh; --", "1); DROP TABLE hl7_orders; --");
    // hl7_msh still holds its one row and both orders remain, so neither statement ran.
    EXPECT_EQ(database_->value("SELECT COUNT(*) FROM hl7_msh"), "1");
    EXPECT_EQ(orderRows().size(), 2u);
}

// A message without the order's data could not be matched to the order by
// its receiver: it is not built.
TEST_F(HL7OrderStatusTest, OrderDataThatCannotBeReadGivesNoMessage) {
    // Without the link table the order data query fails; the builder logs the error and leaves the
    // message empty.
    database_->exec("DROP TABLE pps_has_sps;");
    EXPECT_TRUE(statusMessage("COMPLETED").getSegments().empty());
    EXPECT_TRUE(log_->hasLine("ERROR", std::string("<ORD123> OUTGOING MESSAGE (ORR^O02): no order status message, the "
                                                   "order data of performed procedure step ") +
                                           mppsUid + " cannot be read"));
}

TEST_F(HL7OrderStatusTest, TheRulesOfTheDataSection) {
    useMapping(R"(<MappingConfiguration><Mapping ID="ORR^O02">
  <Data>
    <DCMTag group="0010" element="0020" default="NOID">PID-3</DCMTag>
    <DCMTag group="0010" element="1000" default="">PID-4</DCMTag>
    <DCMTag group="0010" element="1000" default="NONE">PID-19</DCMTag>
    <DCMTag element="0010">PID-9</DCMTag>
    <DCMTag group="10" element="40" dictionary="HL7 Table 0001">PID-8</DCMTag>
    <DCMTag group="0038" element="0300">PV1-03</DCMTag>
    <DCMTag group="0010" element="0010">ZPI-1.2|ZPI-2|ZPI</DCMTag>
    <DCMTag group="0040" element="0100" sequence="true">
      <DCMTag group="0040" element="0009">OBR-4.4</DCMTag>
      <DCMTag group="0040" element="0001">ORC-18.1.2</DCMTag>
    </DCMTag>
  </Data>
  <Actions ID="event acknowledgement"><Trigger>ORC-1</Trigger>
    <ExpectedValues><Value action="status changed">SC</Value></ExpectedValues></Actions>
</Mapping></MappingConfiguration>)");
    const HL7Message message = statusMessage("COMPLETED");
    // The values go into the segment that the first rule naming it appended.
    EXPECT_EQ(segmentNames(message), (Strings{"MSH", "MSA", "PID", "PV1", "ORC", "OBR", "ZPI", "ORC", "OBR"}));
    EXPECT_EQ(field(message, "PID", 3), "P100");
    EXPECT_EQ(field(message, "PID", 4), "");       // value and default empty: nothing written
    EXPECT_EQ(field(message, "PID", 19), "NONE");  // the default of an empty value
    EXPECT_EQ(field(message, "PID", 9), "");       // a rule without group is passed over
    EXPECT_EQ(field(message, "PID", 8), "M");      // hexadecimal without leading zeros
    EXPECT_EQ(field(message, "PV1", 3), "WARD1");  // "03" is field 3
    // ZPI-1.2 writes into component 2, so one separator comes before the name.
    EXPECT_EQ(field(message, "ZPI", 1), "^Doe^John^Paul^Jr^Dr");
    EXPECT_EQ(field(message, "ZPI", 2), "Doe^John^Paul^Jr^Dr");
    EXPECT_EQ(field(message, "OBR", 4, 0), "^^^SPS1");  // looked up within (0040,0100)
    EXPECT_EQ(field(message, "OBR", 4, 1), "^^^SPS2");
    // ORC-18.1.2 is subcomponent 2 of component 1, hence the leading "&".
    EXPECT_EQ(field(message, "ORC", 18, 0), "&CT1");
    EXPECT_EQ(field(message, "ORC", 5), "");  // no "event notification" in this mapping
    EXPECT_TRUE(linesAt(*log_, "ERROR").empty());
}

TEST_F(HL7OrderStatusTest, AMappingFaultIsReportedAndWhatWasWrittenStays) {
    const std::vector<std::pair<const char*, const char*>> faults = {
        {"a Data section without rules", "<Data><Other/></Data>"},
        {"a last sequence without rules",
         R"(<Data><DCMTag group="0010" element="0020">PID-3</DCMTag>
            <DCMTag group="0040" element="0100" sequence="true"><DCMTag group="0040" element="0009">OBR-4.4</DCMTag></DCMTag>
            <DCMTag group="0008" element="1110" sequence="true"></DCMTag></Data>)"},
    };
    for (const auto& [name, data] : faults) {
        SCOPED_TRACE(name);
        useMapping(std::string(R"(<MappingConfiguration><Mapping ID="ORR^O02">)") + data +
                   "</Mapping></MappingConfiguration>");
        // An empty service request key is passed for every fault case.
        const HL7Message message = statusMessage("COMPLETED", mppsUid, "");
        EXPECT_TRUE(log_->hasLine("ERROR", "<ORD123> OUTGOING MESSAGE (ORR^O02): error with mapping.xml file"));
        // Both groups built before the fault stay in the message.
        EXPECT_EQ(countNamed(message, "ORC"), 2);
    }
    // The second fault's PID-3 rule comes before the empty sequence, so its value is still
    // written.
    EXPECT_EQ(field(statusMessage("COMPLETED", mppsUid, ""), "PID", 3), "P100");
}

}  // namespace
