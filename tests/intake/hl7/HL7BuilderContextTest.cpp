/*
 * Checks that HL7BuilderContext::fromProcess takes its mapping, application name, facility name
 * and partner list from the process-wide settings and mapping. It also checks that the
 * acknowledgement and response builders, called without a context, answer an order with that data.
 */
#include "intake/hl7/HL7AckBuilder.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7ResponseBuilder.h"

#include "HL7AnswerTestSupport.h"

#include "config/Settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace answer_test;

// The only test of this executable that uses the process's configuration and
// mapping: the builders' short forms read them.
TEST_F(AnswerTest, TheShortFormsReadTheProcessConfigurationAndMapping) {
    // The settings are set up first because fromProcess reads them.
    Config::Settings::instance(true);  // configuration.xml with its defaults
    const HL7BuilderContext context = HL7BuilderContext::fromProcess();
    EXPECT_EQ(context.mapping, &MappingConfiguration::instance());
    EXPECT_EQ(context.applicationName, "KRVNHL7");
    EXPECT_EQ(context.facilityName, "KRVN");
    ASSERT_EQ(context.facilities.size(), 1u);
    EXPECT_EQ(context.facilities.front(),
              Config::Settings::instance()->getHL7Settings()->getFacilities().front().get());

    const HL7Message order = parseMessage(
        {"MSH|^~\\&|RIS|HOSP|||20260305090000||ORM^O01|123|P|2.3.1|||AL|AL", "PID|1", "ORC|NW|A1", "OBR|1|A1"});
    HL7Message ack;
    HL7AckBuilder(&order, context.facilities.front(), "accept", "", &ack);
    // The ACK swaps sender and receiver: KRVNHL7|KRVN comes first, then RIS|HOSP from MSH-3/4. Its
    // trigger O01 and MSA-2 123 are copied from the order.
    EXPECT_EQ(withoutTimeAndId(ack),
              "MSH|^~\\&|KRVNHL7|KRVN|RIS|HOSP|<time>||ACK^O01|<id>|P|2.3.1|\nMSA|AA|123|Success|\n");

    HL7Message response;
    // Given no context, "accept" yields MSA-1 CA and ORC-1 OK.
    HL7ResponseBuilder(&order, "accept", "order accepted", "", "", "", &response);
    EXPECT_EQ(field(response, "MSA", 1), "CA");
    EXPECT_EQ(field(response, "ORC", 1), "OK");
}

}  // namespace
