/*
 * Runs HL7AckBuilder and HL7ResponseBuilder over one table whose rows fix the builder, the status,
 * the code the message asks for, the facility's ack type, its MPPS notification, the order status
 * and the expected outcome. For each row the test builds an ORM^O01 carrying the code in MSH-15 or
 * MSH-16, supplies the row's facility or two that do not match the sender, runs the builder, and
 * checks either a header in the answer or an empty answer plus the log line giving the reason. Per
 * the rows, a code in the message decides first, then the facility's type, and for the response
 * then MPPSNotification with the order status.
 */
#include "intake/hl7/HL7AckBuilder.h"
#include "intake/hl7/HL7ResponseBuilder.h"

#include "HL7AnswerTestSupport.h"

#include "database/wlDatasource.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace answer_test;

enum class Builder { Ack, Response };
// Respond expects an MSH; the two None outcomes expect an empty answer and the INFO line naming
// the level, and NoFacility expects the WARN line of the response builder.
enum class Outcome { Respond, NoneByMessage, NoneByConfiguration, NoFacility };

// One row of the decision whether an acknowledgement (MSH-15, acceptAckType)
// or an application response (MSH-16, applicationAckType, MPPSNotification,
// order status) is sent.
struct DecisionRow {
    Builder builder;
    std::string status;
    std::string code;                // MSH-15 for the acknowledgement, MSH-16 for the response
    std::optional<AckType> ackType;  // of the facility; none: no facility
    // Varied only in the response rows; every acknowledgement row uses YES.
    MPPSNotificationType mpps;
    std::string orderStatus;  // response only
    Outcome expected;
};

// PrintToString in SCOPED_TRACE uses this, so a failing row shows its fields; a missing facility
// prints as ack type -1 and the enums as their numbers.
std::ostream& operator<<(std::ostream& out, const DecisionRow& row) {
    return out << (row.builder == Builder::Ack ? "ACK" : "response") << " status '" << row.status << "' code '"
               << row.code << "' ackType " << (row.ackType ? static_cast<int>(*row.ackType) : -1) << " mpps "
               << static_cast<int>(row.mpps) << " orderStatus '" << row.orderStatus << "'";
}

// Short names so that each row of the table fits on one line.
constexpr auto A = Builder::Ack;
constexpr auto R = Builder::Response;
constexpr auto respond = Outcome::Respond;
constexpr auto byMessage = Outcome::NoneByMessage;
constexpr auto byConfig = Outcome::NoneByConfiguration;
constexpr auto ALWAYS = AckType::ALWAYS;
constexpr auto ERROR_REJECTED = AckType::ERROR_REJECTED;
constexpr auto NEVER = AckType::NEVER;
constexpr auto SUCCESS = AckType::SUCCESS;
constexpr auto YES = MPPSNotificationType::YES;
constexpr auto NO = MPPSNotificationType::NO;
constexpr auto CD = MPPSNotificationType::COMPLETED_DISCONTINUED;
// An empty optional: the row runs without a facility matching the sender.
const std::optional<AckType> noFacility;

// Rules the rows encode: with a facility, AL answers and NE does not; ER answers only rejected and
// error, SU only accept, so accept with ER is byMessage. Without a code the facility type plays
// the same part and a suppression is byConfig; with no facility the acknowledgement still answers.
// For an accepted response without a code, CD suppresses IN PROGRESS but not COMPLETED,
// DISCONTINUED or an empty status, and NO suppresses COMPLETED but not an empty status; pending
// answers even with NE.
const std::vector<DecisionRow> decisionTable = {
    // The accept acknowledgement: MSH-15 first, the facility's acceptAckType without a code.
    {A, "accept", "ER", ALWAYS, YES, "", byMessage},
    {A, "accept", "NE", ALWAYS, YES, "", byMessage},
    {A, "accept", "AL", NEVER, YES, "", respond},
    {A, "accept", "SU", ERROR_REJECTED, YES, "", respond},
    {A, "accept", "", ERROR_REJECTED, YES, "", byConfig},
    {A, "accept", "", NEVER, YES, "", byConfig},
    {A, "accept", "", ALWAYS, YES, "", respond},
    {A, "accept", "", SUCCESS, YES, "", respond},
    {A, "accept", "al", NEVER, YES, "", byConfig},  // lower case is no code
    {A, "accept", "", noFacility, YES, "", respond},
    {A, "accept", "NE", noFacility, YES, "", byMessage},
    {A, "rejected", "SU", ALWAYS, YES, "", byMessage},
    {A, "rejected", "NE", ALWAYS, YES, "", byMessage},
    {A, "rejected", "AL", SUCCESS, YES, "", respond},
    {A, "rejected", "ER", NEVER, YES, "", respond},
    {A, "rejected", "", SUCCESS, YES, "", byConfig},
    {A, "rejected", "", NEVER, YES, "", byConfig},
    {A, "rejected", "", ALWAYS, YES, "", respond},
    {A, "rejected", "", ERROR_REJECTED, YES, "", respond},
    {A, "rejected", "", noFacility, YES, "", respond},
    {A, "error", "SU", ALWAYS, YES, "", byMessage},
    {A, "error", "NE", ALWAYS, YES, "", byMessage},
    {A, "error", "AL", NEVER, YES, "", respond},
    {A, "error", "ER", SUCCESS, YES, "", respond},
    {A, "error", "", SUCCESS, YES, "", byConfig},
    {A, "error", "", NEVER, YES, "", byConfig},
    {A, "error", "", ALWAYS, YES, "", respond},
    {A, "error", "", ERROR_REJECTED, YES, "", respond},
    {A, "error", "", noFacility, YES, "", respond},

    // The application response: MSH-16 first; without a code applicationAckType,
    // then MPPSNotification with the order status.
    {R, "accept", "AL", NEVER, NO, "", respond},
    {R, "accept", "SU", ERROR_REJECTED, NO, "", respond},
    {R, "accept", "ER", ALWAYS, YES, "", byMessage},
    {R, "accept", "NE", ALWAYS, YES, "", byMessage},
    {R, "accept", "", ERROR_REJECTED, YES, "", byConfig},
    {R, "accept", "", NEVER, YES, "", byConfig},
    {R, "accept", "", ALWAYS, CD, "IN PROGRESS", byConfig},
    {R, "accept", "", SUCCESS, CD, "COMPLETED", respond},
    {R, "accept", "", ALWAYS, CD, "DISCONTINUED", respond},
    {R, "accept", "", ALWAYS, CD, "", respond},
    {R, "accept", "", SUCCESS, YES, "IN PROGRESS", respond},
    {R, "accept", "", ALWAYS, YES, "", respond},
    {R, "accept", "", ALWAYS, NO, "", respond},
    {R, "accept", "", SUCCESS, NO, "COMPLETED", byConfig},
    {R, "accept", "AL", ALWAYS, NO, "IN PROGRESS", respond},  // the message level overrides the configuration
    {R, "accept", "SU", NEVER, CD, "IN PROGRESS", respond},
    {R, "accept", "al", NEVER, YES, "", byConfig},  // lower case is no code
    {R, "rejected", "AL", SUCCESS, YES, "", respond},
    {R, "rejected", "ER", NEVER, YES, "", respond},
    {R, "rejected", "SU", ALWAYS, YES, "", byMessage},
    {R, "rejected", "NE", ALWAYS, YES, "", byMessage},
    {R, "rejected", "", SUCCESS, YES, "", byConfig},
    {R, "rejected", "", NEVER, YES, "", byConfig},
    {R, "rejected", "", ALWAYS, YES, "", respond},
    {R, "rejected", "", ERROR_REJECTED, NO, "", respond},
    {R, "error", "AL", NEVER, YES, "", respond},
    {R, "error", "ER", SUCCESS, YES, "", respond},
    {R, "error", "SU", ALWAYS, YES, "", byMessage},
    {R, "error", "NE", ALWAYS, YES, "", byMessage},
    {R, "error", "", SUCCESS, YES, "", byConfig},
    {R, "error", "", NEVER, YES, "", byConfig},
    {R, "error", "", ALWAYS, YES, "", respond},
    {R, "error", "", ERROR_REJECTED, YES, "", respond},
    {R, "pending", "NE", NEVER, NO, "COMPLETED", respond},  // any other status
    // Nobody to answer: no response, whatever the message asks for.
    {R, "accept", "AL", noFacility, YES, "", Outcome::NoFacility},
};

class HL7AnswerDecisionTest : public AnswerTest {
protected:
    // The order status rows read worklist.db; it holds no order.
    HL7AnswerDecisionTest() {
        // The folder of the database file is made first, then the whole schema is written; EXPECT
        // lets a failed update be reported while the rows still run.
        fs::create_directories(getDatabaseFile().parent_path());
        EXPECT_TRUE(Database::createDatasource("setup")->updateDatabaseSchema().good());
    }
};

TEST_F(HL7AnswerDecisionTest, EveryRowOfBothDecisionTables) {
    for (const DecisionRow& row : decisionTable) {
        SCOPED_TRACE(testing::PrintToString(row));
        // Cleared per row so the log checks below see only this row's lines.
        log_->clear();
        const std::string header = "MSH|^~\\&|RIS|HOSP|WL|DEPT|20260305090000||ORM^O01|123|P|2.3.1|||";
        // The header ends with the separator after MSH-14, so the code fills MSH-15 for the
        // acknowledgement; one more '|' moves it to MSH-16 for the response. ORC and OBR name
        // order A100, which the empty database does not hold.
        const HL7Message incoming =
            parseMessage({row.builder == Builder::Ack ? header + row.code : header + "|" + row.code, "PID|1||P100",
                          "ORC|NW|A100", "OBR|1|A100"});
        // The row's type is passed twice, so one column sets the type for both builders, and the
        // row's MPPS notification goes along with it.
        const auto facility =
            row.ackType ? makeFacility("RIS", "RISAPP", *row.ackType, *row.ackType, row.mpps) : nullptr;
        // Without a match among several there is no facility for the response.
        const auto other = makeFacility("LAB", "LABAPP");
        const auto stranger = makeFacility("PACS", "PACSAPP");
        // The context gets the row's facility alone, otherwise the two facilities whose names
        // differ from the sender's RIS; the acknowledgement builder receives the facility pointer
        // directly, null in that case.
        const std::vector<const Config::HL7Facility*> facilities =
            facility ? std::vector<const Config::HL7Facility*>{facility.get()}
                     : std::vector<const Config::HL7Facility*>{other.get(), stranger.get()};

        HL7Message answer;
        std::string type;
        if (row.builder == Builder::Ack) {
            HL7AckBuilder(&incoming, facility.get(), row.status, "text", &answer, context(facilities));
            type = "ACK^O01";
        } else {
            // An empty order status makes the event an accepted order and any other a status
            // change; the MPPS rows hinge on this pairing.
            const std::string event = row.orderStatus.empty() ? "order accepted" : "status changed";
            HL7ResponseBuilder(&incoming, row.status, event, row.orderStatus, "1.2.3", "", &answer,
                               context(facilities));
            type = "ORR^O02";
        }

        // The text is matched exactly as the builders write it; only the level in parentheses
        // differs between the two kinds of suppression.
        const std::string none = "<123> OUTGOING MESSAGE (" + type + "): no ACK response because its undesired ";
        switch (row.expected) {
            case Outcome::Respond:
                // Respond checks only that a header exists and that no suppression line was
                // logged, not the content of the answer.
                EXPECT_NE(answer.findSegment("MSH", 0), nullptr);
                EXPECT_FALSE(log_->contains("no ACK response"));
                break;
            case Outcome::NoneByMessage:
                EXPECT_TRUE(answer.getSegments().empty());
                EXPECT_TRUE(log_->hasLine("INFO", none + "(level: message)"));
                break;
            case Outcome::NoneByConfiguration:
                EXPECT_TRUE(answer.getSegments().empty());
                EXPECT_TRUE(log_->hasLine("INFO", none + "(level: configuration)"));
                break;
            case Outcome::NoFacility:
                EXPECT_TRUE(answer.getSegments().empty());
                // Without a matching facility the response builder warns instead of logging an
                // INFO suppression, even when MSH-16 asks for AL.
                EXPECT_TRUE(log_->hasLine("WARN",
                                          "<123> OUTGOING MESSAGE (ORR^O02): no response because no "
                                          "configured facility matches the sender"));
                break;
        }
    }
}

}  // namespace
