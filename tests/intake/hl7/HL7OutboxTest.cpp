// The HL7 outbox: an application response or order status message is kept in
// <workspace>/data/hl7-outbox until its partner has it, and what a run could
// not deliver is delivered at the next start, in order per facility.

#include "QueueTestSupport.h"

#include "config/HL7Facility.h"
#include "hl7tk/HL7Globals.h"
#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "platform/Event.h"

#include "support/OflogCapture.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace queue_test;

class OutboxTest : public QueueTest {
protected:
    std::unique_ptr<wlHL7MessageQueue> makeQueue() {
        return std::make_unique<wlHL7MessageQueue>(factory_, inboxFolder(), HL7DeliverySettings::fromProcess());
    }
    fs::path outboxFolder() const { return getDataDirectory() / "hl7-outbox"; }

    // A port on 127.0.0.1 that is taken but not listened on, for as long as
    // it lives: a connection to it is refused.
    struct RefusingPort {
        RefusingPort() {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
            EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
            port = ntohs(address.sin_port);
        }
        ~RefusingPort() { ::close(fd); }
        RefusingPort(const RefusingPort&) = delete;
        RefusingPort& operator=(const RefusingPort&) = delete;

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::uint16_t port = 0;
    };

    // An application response as the order processor builds one.
    static std::string response(const std::string& controlId, const std::string& receiver) {
        return "MSH|^~\\&|KRVNHL7|KRVN|" + receiver + "|HOSP|20240305083000||ORR^O02|" + controlId +
               "|P|2.3.1\rMSA|CA|ORDER" + controlId + "\rORC|OK|A100\r";
    }
};

// The partner is down when the response of an order is due: the response
// stays in the outbox when the queue stops. Once the partner is back, the
// next start delivers it, once; a further start sends nothing again.
TEST_F(OutboxTest, AResponseNotDeliveredBeforeTheStopIsDeliveredAfterTheRestartOnce) {
    {
        RefusingPort down;
        configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", down.port}});
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(queue->addIncoming(wantingResponse(orderMessage(makeHeader("MSG001"), {makeOrder()}))));
    }
    EXPECT_EQ(stepRows(), (Rows{{"A100", "A100", "CT"}}));
    const std::vector<std::string> kept = fileNames(outboxFolder());
    ASSERT_EQ(kept, (std::vector<std::string>{"00000000000000000001.hl7"}));
    EXPECT_EQ(fieldOf(readFile(outboxFolder() / kept[0]), "MSA", 2), "MSG001");
    EXPECT_TRUE(log_->contains("OUTGOING MESSAGE (ORR^O02): Message Queue-", "WARN"));
    EXPECT_TRUE(log_->contains("not delivered; it stays in the HL7 outbox (" + (outboxFolder() / kept[0]).string() +
                                   ") and is sent again at the next start",
                               "WARN"));

    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    for (int start = 0; start < 2; ++start) {
        auto queue = makeQueue();
        ASSERT_TRUE(queue->start());
        if (start == 0) {
            ASSERT_EQ(partner.waitForMessages(1).size(), 1U);
        }
    }
    const std::vector<std::string> arrived = partner.waitForMessages(1);
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(fieldOf(arrived[0], "MSH", 9), "ORR^O02");
    EXPECT_EQ(fieldOf(arrived[0], "MSA", 2), "MSG001");
    EXPECT_TRUE(fileNames(outboxFolder()).empty());
    EXPECT_EQ(count("scheduled_procedure_steps"), 1);
}

// What a run left in the outbox (it was stopped or died before delivering)
// goes first at the next start: a TCP facility's messages one after another
// in their order, a FILE facility's as files, and one that no facility takes
// is set aside in hl7-outbox/failed.
TEST_F(OutboxTest, MessagesLeftInTheOutboxAreDeliveredInTheirOrderPerFacility) {
    MllpListener partner;
    // Two partners (the program's configuration serves one; the queue can
    // deliver to several).
    const auto partnerOf = [this](const std::string& name, Config::FacilityType type, std::uint16_t port) {
        auto facility = std::make_unique<Config::HL7Facility>(
            name, name + "APP", type, outDir() / "in", outDir(), "127.0.0.1", port, Config::AckType::ALWAYS,
            Config::AckType::ALWAYS, Config::MPPSNotificationType::NO);
        createDirectories(facility->getApplicationAckDirectory());
        return facility;
    };
    const auto ris = partnerOf("RIS", Config::FacilityType::TCPIP, partner.port());
    const auto archive = partnerOf("ARCHIVE", Config::FacilityType::FILE, 1);
    HL7DeliverySettings delivery = HL7DeliverySettings::fromProcess();
    delivery.facilities = {ris.get(), archive.get()};
    {
        HL7Inbox left(outboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        for (const auto& [controlId, receiver] : std::vector<std::pair<std::string, std::string>>{
                 {"R1", "RIS"}, {"F1", "ARCHIVE"}, {"R2", "RIS"}, {"X1", "NOBODY"}, {"R3", "RIS"}}) {
            ASSERT_TRUE(left.store(response(controlId, receiver), error)) << error;
        }
    }
    {
        auto queue = std::make_unique<wlHL7MessageQueue>(factory_, inboxFolder(), delivery);
        ASSERT_TRUE(queue->start());
        EXPECT_TRUE(log_->contains("5 message(s) left in the HL7 outbox are sent first", "INFO"));
        ASSERT_EQ(partner.waitForMessages(3).size(), 3U);
    }
    std::vector<std::string> order;
    for (const std::string& text : partner.waitForMessages(3)) order.push_back(fieldOf(text, "MSH", 10));
    EXPECT_EQ(order, (std::vector<std::string>{"R1", "R2", "R3"}));
    EXPECT_EQ(fileNames(applicationAckFolder("ARCHIVE")), (std::vector<std::string>{"ORR^O02_F1_CA.hl7"}));
    EXPECT_TRUE(fileNames(outboxFolder()).empty());
    const fs::path failed = outboxFolder() / "failed" / "00000000000000000004.hl7";
    EXPECT_EQ(fieldOf(readFile(failed), "MSH", 10), "X1");
    EXPECT_TRUE(log_->contains("<X1> OUTGOING MESSAGE (ORR^O02): Message Queue-", "ERROR"));
    EXPECT_TRUE(log_->contains("the message cannot be delivered; moved to " + failed.string() + " and not sent again",
                               "ERROR"));
}

// A partner's refusal (MSA-1 AE, AR, CE or CR) is its last word on a
// message: the message is set aside in hl7-outbox/failed, with two lines
// naming the queue that sent it, one the facility, MSA-1 and the partner's
// text (an excerpt), one where the message went, and the message behind it
// still goes out. An acceptance (AA, CA) removes it. Any other MSA-1 (HL7
// table 0008 codes are exact) is an invalid answer: like no answer, it keeps
// the message, and the one behind it, for the next start.
TEST_F(OutboxTest, APartnersRefusalSetsTheMessageAsideAndTheNextStillGoesOut) {
    enum class Outcome { Refused, Delivered, Invalid, NoAnswer };
    struct Case {
        Outcome outcome;
        std::string code;     // MSA-1 of the answer to the first message
        std::string more;     // what the answer holds after MSA-2
        std::string refusal;  // how the refusal line describes it (Refused), or MSA-1 as logged (Invalid)
    };
    const Case cases[] = {
        {Outcome::Refused, "AE", "|unknown patient", "MSA-1 AE, MSA-3 \"unknown patient\" (15 bytes)"},
        {Outcome::Refused, "AR", "", "MSA-1 AR, no text"},
        // v2.5: the user message, else the error code.
        {Outcome::Refused, "CE",
         "|ignored\rERR||PID^1^3|207^Application internal error^HL70357|E||||Patient P100 is merged",
         "MSA-1 CE, ERR-8 \"Patient P100 is merged\" (22 bytes)"},
        {Outcome::Refused, "CR", "\rERR||PID^1^3|207^Application internal error^HL70357|E",
         "MSA-1 CR, ERR-3 \"207^Application internal error^HL70357\" (38 bytes)"},
        // v2.3: the error code and location.
        {Outcome::Refused, "AE", "|rejected\rERR|PID^1^3^204&Unknown key identifier",
         "MSA-1 AE, ERR-1 \"PID^1^3^204&Unknown key identifier\" (34 bytes)"},
        // Never logged whole.
        {Outcome::Refused, "AR", "|" + std::string(100, 'x'),
         "MSA-1 AR, MSA-3 \"" + std::string(64, 'x') + "...\" (100 bytes)"},
        {Outcome::Delivered, "AA", "|ok", ""},
        {Outcome::Delivered, "CA", "", ""},
        // A refusal written in lower case or padded is no code of the table:
        // neither delivered nor refused.
        {Outcome::Invalid, "ae", "|unknown patient", "'ae'"},
        {Outcome::Invalid, " AE ", "", "' AE '"},
        {Outcome::Invalid, "XX", "|ok", "'XX'"},
        {Outcome::Invalid, "", "|ok", "''"},
        // At most 16 bytes of MSA-1 are shown: 16 whole, 17 cut.
        {Outcome::Invalid, std::string(16, 'A'), "", "'" + std::string(16, 'A') + "'"},
        {Outcome::Invalid, std::string(17, 'A'), "", "'" + std::string(16, 'A') + "...' (17 bytes)"},
        {Outcome::Invalid, std::string(40, 'A'), "", "'" + std::string(16, 'A') + "...' (40 bytes)"},
        {Outcome::NoAnswer, "", "", ""},
    };
    testing_support::ScopedOflogCapture hl7net(hl7netLogger);
    MllpListener partner;
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    std::size_t arrived = 0;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("MSA-1 '" + c.code + "'" + c.more);
        const std::string first = "T" + std::to_string(++number) + "A";
        const std::string second = "T" + std::to_string(number) + "B";
        const bool answered = c.outcome != Outcome::NoAnswer;
        const bool goesOn = c.outcome == Outcome::Refused || c.outcome == Outcome::Delivered;
        partner.answerWith([&](const std::string& controlId) {
            if (controlId != first) return MllpListener::acknowledgement(controlId);
            return answered ? MllpListener::acknowledgement(controlId, c.code, c.more) : std::string();
        });
        fs::remove_all(outboxFolder());
        log_->clear();
        {
            HL7Inbox left(outboxFolder());
            std::string error;
            ASSERT_TRUE(left.open(error));
            ASSERT_TRUE(left.store(response(first, "RIS"), error)) << error;
            ASSERT_TRUE(left.store(response(second, "RIS"), error)) << error;
        }
        HL7DeliverySettings delivery = HL7DeliverySettings::fromProcess();
        // Silence is waited for to its end.
        if (!answered) delivery.timeoutMs = 300;
        std::string queue;  // "Message Queue-<worker's thread id>"
        {
            wlHL7MessageQueue sender(factory_, inboxFolder(), delivery);
            ASSERT_TRUE(sender.start());
            queue = "Message Queue-" + std::to_string(sender.threadId());
            // The second is sent only after the first was delivered or refused.
            arrived += goesOn ? 2 : 1;
            ASSERT_EQ(partner.waitForMessages(arrived).size(), arrived);
        }
        const std::vector<std::string> messages = partner.waitForMessages(arrived);
        EXPECT_EQ(fieldOf(messages.back(), "MSH", 10), goesOn ? second : first);
        const fs::path failed = outboxFolder() / "failed" / "00000000000000000001.hl7";
        const std::string prefix = "<" + first + "> OUTGOING MESSAGE (ORR^O02): " + queue + ": ";
        switch (c.outcome) {
            case Outcome::Refused:
                EXPECT_TRUE(fileNames(outboxFolder()).empty());
                EXPECT_EQ(fileNames(outboxFolder() / "failed"), std::vector<std::string>{failed.filename().string()});
                EXPECT_EQ(fieldOf(readFile(failed), "MSH", 10), first);
                // Both lines of the refusal name the queue whose worker sent it.
                EXPECT_TRUE(
                    log_->hasLine("ERROR", prefix + "the facility RIS refused the message (" + c.refusal + ")"));
                EXPECT_TRUE(log_->hasLine("ERROR", prefix + "the partner refused the message; moved to " +
                                                       failed.string() + " and not sent again"));
                EXPECT_EQ(log_->countContaining("refused", "ERROR"), 2U);
                break;
            case Outcome::Delivered:
                EXPECT_TRUE(fileNames(outboxFolder()).empty());
                EXPECT_TRUE(fileNames(outboxFolder() / "failed").empty());
                EXPECT_FALSE(log_->contains("refused"));
                break;
            case Outcome::Invalid:
            case Outcome::NoAnswer:
                EXPECT_EQ(fileNames(outboxFolder()),
                          (std::vector<std::string>{"00000000000000000001.hl7", "00000000000000000002.hl7"}));
                EXPECT_TRUE(fileNames(outboxFolder() / "failed").empty());
                EXPECT_TRUE(log_->contains(prefix + "not delivered; it stays in the HL7 outbox", "WARN"));
                EXPECT_FALSE(log_->contains("refused"));
                EXPECT_EQ(hl7net.hasLine("ERROR", "invalid response received for message ID '" + first +
                                                      "' (unknown acknowledge code " + c.refusal + ")"),
                          c.outcome == Outcome::Invalid);
                break;
        }
    }
}

// A refusal that arrives while the queue stops (its worker has ended, its
// sending thread not yet) is reported under the queue that sent the message,
// like any other.
TEST_F(OutboxTest, TheLinesOfARefusalAfterTheStopNameTheQueueThatSentIt) {
    platform::Event asked{platform::Event::Reset::Manual};
    platform::Event release{platform::Event::Reset::Manual};
    MllpListener partner;
    partner.answerWith([&](const std::string& controlId) {
        asked.set();
        (void)release.wait(PatienceMs);
        return MllpListener::acknowledgement(controlId, "AR");
    });
    configure({FacilitySetting{"RIS", "RISAPP", "TCPIP", partner.port()}});
    {
        HL7Inbox left(outboxFolder());
        std::string error;
        ASSERT_TRUE(left.open(error));
        ASSERT_TRUE(left.store(response("R1", "RIS"), error)) << error;
    }
    HL7DeliverySettings delivery = HL7DeliverySettings::fromProcess();
    delivery.timeoutMs = PatienceMs;
    std::string queue;
    {
        wlHL7MessageQueue sender(factory_, inboxFolder(), delivery);
        ASSERT_TRUE(sender.start());
        queue = "Message Queue-" + std::to_string(sender.threadId());
        ASSERT_TRUE(asked.wait(PatienceMs));
        EXPECT_TRUE(sender.stop(platform::Infinite));
        release.set();
    }
    const fs::path failed = outboxFolder() / "failed" / "00000000000000000001.hl7";
    EXPECT_EQ(fieldOf(readFile(failed), "MSH", 10), "R1");
    const std::string prefix = "<R1> OUTGOING MESSAGE (ORR^O02): " + queue + ": ";
    EXPECT_TRUE(log_->hasLine("ERROR", prefix + "the facility RIS refused the message (MSA-1 AR, no text)"));
    EXPECT_TRUE(log_->hasLine(
        "ERROR", prefix + "the partner refused the message; moved to " + failed.string() + " and not sent again"));
}

}  // namespace
