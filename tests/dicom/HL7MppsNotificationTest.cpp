/*
 * Drives the MPPS order status notification with a recording queue in place of the HL7 queue, on
 * the fixture's worklist.db and the shipped mapping written into the workspace. Each test sets the
 * stored order's MSH fields and the performed step's status with SQL, then builds a notification
 * whose builder reads this fixture's mapping and one facility of the test's settings. After
 * notify, the test checks the posted message text and the log lines. Messages and log are cleared
 * before each notify, so a check only sees that call's output.
 */
#include "dicom/HL7MppsNotification.h"

#include "MppsNotificationFixture.h"

#include "config/HL7Facility.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "intake/mapping/MappingConfiguration.h"
#include "support/ShippedDocuments.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Config::AckType;
using Config::MPPSNotificationType;
using dicom_test::fixtureUid;

// The messages posted, as text.
struct RecordingQueue {
    // Guards messages, because the queue function may be called from a thread other than the
    // test's.
    std::mutex mutex;
    std::vector<std::string> messages;

    // The returned function captures this, so the RecordingQueue must outlive every notification
    // built on it; it accepts every message by returning true.
    HL7MppsNotification::OutgoingQueue function() {
        return [this](const HL7Message& message) {
            std::lock_guard lock(mutex);
            messages.push_back(message.toString());
            return true;
        };
    }
};

std::string fieldOf(const std::string& text, const std::string& segment, unsigned index) {
    HL7Message message;
    if (message.parse(text).bad()) return "<unparsable>";
    const HL7Segment* found = message.findSegment(segment.c_str(), 0);
    return found != nullptr ? found->getFieldString(index) : "<none>";
}

// The shipped mapping in the workspace, one facility of the test's settings.
class HL7NotificationTest : public dicom_test::MppsNotificationTest {
protected:
    // The shipped documents must be written before MappingConfiguration is built, because that is
    // what it loads. The log is cleared afterwards so setup lines cannot satisfy a later check.
    HL7NotificationTest() {
        testing_support::writeShippedDocuments();
        mapping_ = std::make_unique<MappingConfiguration>();
        EXPECT_TRUE(mapping_->isLoaded());
        log_->clear();
    }

    // Replaces facility_ on each call. The context lambda reads mapping_ and facility_ only when
    // the builder runs, so a notification sees the facility of the latest call.
    std::unique_ptr<HL7MppsNotification> notification(AckType applicationAck, MPPSNotificationType mpps) {
        facility_ = std::make_unique<Config::HL7Facility>("RIS", "RISAPP", Config::FacilityType::TCPIP, "/in", "/out",
                                                          "127.0.0.1", 6666, AckType::ALWAYS, applicationAck, mpps);
        auto context = [this] {
            HL7BuilderContext context;
            context.mapping = mapping_.get();
            context.facilities = {facility_.get()};
            return context;
        };
        return std::make_unique<HL7MppsNotification>(queue_.function(), dicom_test::orderStatusBuilder(context));
    }

    std::unique_ptr<MappingConfiguration> mapping_;
    std::unique_ptr<Config::HL7Facility> facility_;
    RecordingQueue queue_;
};

// MSH-16 of the order first, then the facility's applicationAckType and
// MPPSNotification.
TEST_F(HL7NotificationTest, TheOrderAndTheFacilityDecideWhetherAMessageIsSent) {
    // One row per decision: the order's MSH-16 value, the facility's applicationAckType and
    // MPPSNotification, the step status, and whether a message is expected.
    struct Case {
        const char* msh16;
        AckType applicationAck;
        MPPSNotificationType mpps;
        const char* status;
        bool sent;
        const char* level;  // of the info line when none is sent
    };
    // Per the table, "AL" and "SU" send even with NEVER or ERROR_REJECTED and NO, and "ER" and
    // "NE" refuse at level message. With an empty MSH-16 or "XX", the facility decides at level
    // configuration. COMPLETED_DISCONTINUED sends only for COMPLETED or DISCONTINUED, and NO sends
    // nothing.
    const Case cases[] = {
        {"AL", AckType::NEVER, MPPSNotificationType::NO, "IN PROGRESS", true, ""},
        {"SU", AckType::ERROR_REJECTED, MPPSNotificationType::NO, "COMPLETED", true, ""},
        {"ER", AckType::ALWAYS, MPPSNotificationType::YES, "COMPLETED", false, "message"},
        {"NE", AckType::ALWAYS, MPPSNotificationType::YES, "IN PROGRESS", false, "message"},
        {"", AckType::ERROR_REJECTED, MPPSNotificationType::YES, "COMPLETED", false, "configuration"},
        {"", AckType::NEVER, MPPSNotificationType::YES, "COMPLETED", false, "configuration"},
        {"", AckType::ALWAYS, MPPSNotificationType::YES, "IN PROGRESS", true, ""},
        {"", AckType::SUCCESS, MPPSNotificationType::YES, "COMPLETED", true, ""},
        {"", AckType::ALWAYS, MPPSNotificationType::COMPLETED_DISCONTINUED, "IN PROGRESS", false, "configuration"},
        {"", AckType::ALWAYS, MPPSNotificationType::COMPLETED_DISCONTINUED, "COMPLETED", true, ""},
        {"", AckType::ALWAYS, MPPSNotificationType::COMPLETED_DISCONTINUED, "DISCONTINUED", true, ""},
        {"", AckType::ALWAYS, MPPSNotificationType::NO, "COMPLETED", false, "configuration"},
        {"XX", AckType::ALWAYS, MPPSNotificationType::NO, "COMPLETED", false, "configuration"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.msh16) + "/" + c.status;
        // Updates every row of both tables, so the single fixture order and its step take the
        // case's values.
        db_->exec(std::string("UPDATE hl7_msh SET application_acknowledgement = '") + c.msh16 + "';" +
                  "UPDATE performed_procedure_steps SET status = '" + c.status + "';");
        queue_.messages.clear();
        log_->clear();
        // The second argument false is what yields the "updated" debug line checked below; true
        // yields "created".
        notification(c.applicationAck, c.mpps)->notify(fixtureUid, false);
        ASSERT_EQ(queue_.messages.size(), c.sent ? 1u : 0u) << name;
        if (c.sent) {
            const std::string& message = queue_.messages.front();
            EXPECT_EQ(fieldOf(message, "MSH", 9), "ORR^O02") << name;
            EXPECT_EQ(fieldOf(message, "MSA", 2), "ORD123") << name;
            EXPECT_EQ(fieldOf(message, "PID", 3), "P100") << name;
        } else {
            EXPECT_TRUE(
                log_->hasLine("INFO", std::string("<ORD123> OUTGOING MESSAGE (ORR^O02): no ACK response because "
                                                  "its undesired (level: ") +
                                          c.level + ")"))
                << name;
        }
        // The debug line is expected whether or not a message is posted.
        EXPECT_TRUE(log_->hasLine(
            "DEBUG", std::string("[] OUTGOING MESSAGE: the mpps instance ") + fixtureUid + " has been  updated."))
            << name;
    }
}

TEST_F(HL7NotificationTest, AnOmgOrderIsAnsweredWithOrg) {
    // An OMG^O19 order is expected to be answered with ORG^O20 instead of ORR^O02.
    db_->exec("UPDATE hl7_msh SET message_type = 'OMG^O19', application_acknowledgement = 'AL'");
    notification(AckType::ALWAYS, MPPSNotificationType::NO)->notify(fixtureUid, true);
    ASSERT_EQ(queue_.messages.size(), 1u);
    EXPECT_EQ(fieldOf(queue_.messages.front(), "MSH", 9), "ORG^O20");
    EXPECT_TRUE(log_->hasLine(
        "DEBUG", std::string("[] OUTGOING MESSAGE: the mpps instance ") + fixtureUid + " has been  created."));
}

// Orders from plain-text files and steps without a link to a scheduled step
// have no HL7 order to answer.
TEST_F(HL7NotificationTest, NoHL7OrderNoMessage) {
    db_->exec(
        "INSERT INTO performed_procedure_steps (sop_instance_uid, status) VALUES ('1.2.3.4', 'COMPLETED'), "
        "('1.2.3.5', 'COMPLETED');"
        "INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk) VALUES ('1.2.3.4', 3);");
    // The quoted UID would match every row if it were pasted into query text, so it must also find
    // no order; it appears verbatim in the debug line.
    for (const char* uid : {"1.2.3.4", "1.2.3.5", "x' OR '1'='1"}) {
        log_->clear();
        notification(AckType::ALWAYS, MPPSNotificationType::YES)->notify(uid, false);
        EXPECT_TRUE(log_->hasLine(
            "DEBUG", std::string("[] OUTGOING MESSAGE: no notification sent because there is no HL7 order for "
                                 "instance UID: ") +
                         uid))
            << uid;
    }
    EXPECT_TRUE(queue_.messages.empty());
}

TEST_F(HL7NotificationTest, AnUnreadableDatabaseIsAnSqlError) {
    // Without hl7_orders the order lookup fails, which is expected to log an SQL error and post
    // nothing.
    db_->exec("DROP TABLE hl7_orders");
    notification(AckType::ALWAYS, MPPSNotificationType::YES)->notify(fixtureUid, true);
    EXPECT_TRUE(log_->hasLine("ERROR", "[] OUTGOING MESSAGE: internal sql query error"));
    EXPECT_TRUE(queue_.messages.empty());
}

}  // namespace
