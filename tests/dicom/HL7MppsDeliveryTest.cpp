// The order status message of an MPPS change through the program's HL7
// message queue to a partner listening with MLLP on 127.0.0.1, on the
// process's configuration and the shipped mapping.

#include "dicom/HL7MppsNotification.h"

#include "MppsNotificationFixture.h"

#include "../intake/hl7/QueueTestSupport.h"

#include "intake/hl7/wlHL7MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using dicom_test::fixtureUid;
using queue_test::FacilitySetting;
using queue_test::fieldOf;
using queue_test::MllpListener;

class HL7MppsDeliveryTest : public queue_test::QueueTest {
protected:
    HL7MppsDeliveryTest() {
        raw_->exec(dicom_test::readText(testing_support::testDataDir() / "mpps-notification.sql"));
    }

    // Notifies a completed step of the order whose MSH-16 was msh16 through
    // a running queue; the messages posted.
    int notifyThroughQueue(const std::string& msh16, MllpListener& partner) {
        configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
        raw_->exec("UPDATE hl7_msh SET application_acknowledgement = '" + msh16 +
                   "'; UPDATE performed_procedure_steps SET status = 'COMPLETED';");
        wlHL7MessageQueue queue(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
        EXPECT_TRUE(queue.start());
        std::atomic<int> posted{0};
        HL7MppsNotification notification(
            [&](const HL7Message& message) {
                ++posted;
                return queue.addOutgoing(message);
            },
            dicom_test::orderStatusBuilder());
        notification.notify(fixtureUid, false);
        EXPECT_TRUE(queue.stop(platform::Infinite));
        return posted.load();
    }
};

TEST_F(HL7MppsDeliveryTest, AWantedMessageReachesThePartner) {
    MllpListener partner;
    ASSERT_EQ(notifyThroughQueue("AL", partner), 1);
    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(fieldOf(arrived[0], "MSH", 9), "ORR^O02");
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "ORD123");
    EXPECT_EQ(fieldOf(arrived[0], "ORC", 5), "CM");
    EXPECT_EQ(fieldOf(arrived[0], "PID", 3), "P100");
}

// The partner's settings (applicationAckType ALWAYS, MPPSNotification NO)
// and an order that asked for no message: nothing is posted.
TEST_F(HL7MppsDeliveryTest, AnUnwantedMessageIsNotPosted) {
    MllpListener partner;
    EXPECT_EQ(notifyThroughQueue("NE", partner), 0);
    EXPECT_EQ(notifyThroughQueue("", partner), 0);
    EXPECT_TRUE(log_->hasLine("INFO",
                              "<ORD123> OUTGOING MESSAGE (ORR^O02): no ACK response because its undesired "
                              "(level: configuration)"));
}

}  // namespace
