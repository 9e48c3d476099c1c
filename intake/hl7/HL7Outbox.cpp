/*
 * Keeps outgoing HL7 messages as files in an HL7Inbox folder until their delivery is settled, and
 * gives back at the next start what an earlier run left there. open and readLeft recover the left
 * entries, keep stores new messages with one store call, and delivered removes, leaves or moves an
 * entry's file by the delivery result. rememberKeptAnswers builds, from the recovered messages, a
 * list of earlier responses to begun inbox messages; answerAsBefore consumes that list under
 * keptAnswersMutex_, so a repeated response takes the first one's control ID.
 */
#include "intake/hl7/HL7Outbox.h"

#include "hl7tk/HL7Message.h"
#include "platform/Thread.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

HL7Outbox::HL7Outbox(std::filesystem::path folder, const platform::Thread& worker)
    : folder_(std::move(folder)), worker_(worker) {}

// The id of the worker held by reference; it names the queue in every log line here except those
// of delivered.
pid_t HL7Outbox::threadId() const {
    return worker_.id();
}

std::optional<std::vector<HL7Inbox::Entry>> HL7Outbox::open(std::string& error) {
    return folder_.open(error);
}

// Entries are handled in the order given, so the result keeps that order; each failure is logged
// and left out.
std::vector<HL7Outbox::Message> HL7Outbox::readLeft(const std::vector<HL7Inbox::Entry>& left) {
    stdext::Log& log = stdext::getLog();
    std::vector<Message> read;
    for (const HL7Inbox::Entry& entry : left) {
        std::string text;
        std::string error;
        auto message = std::make_unique<HL7Message>(HL7_VERSION_2_3_1);
        if (!folder_.read(entry, text, error)) {
            // Its file may come readable again (permissions): it stays.
            log.error(fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: {}", threadId(), error));
            continue;
        }
        const OFCondition parsed = message->parse(text);
        // A text that parses but has no MSH segment is treated like a parse failure.
        if (parsed.bad() || message->findSegment("MSH", 0) == nullptr) {
            if (const std::optional<std::filesystem::path> moved = folder_.moveToFailed(entry, error)) {
                log.error(
                    fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: the kept message cannot be read ({}); "
                                "moved to {} and not sent",
                                threadId(), parsed.text(), moved->string()));
            } else {
                // The move itself failed, so the file stays in the outbox and is among the entries
                // left at the next start.
                log.error(fmt::format("[] OUTGOING MESSAGE: Message Queue-{}: {}", threadId(), error));
            }
            continue;
        }
        read.push_back(Message{std::move(message), entry});
    }
    return read;
}

std::vector<HL7Outbox::Message> HL7Outbox::keep(std::vector<std::unique_ptr<HL7Message>> messages) {
    std::vector<Message> kept;
    // Nothing to keep means no store call at all.
    if (messages.empty()) return kept;
    std::vector<std::string> texts;
    // The texts are held in a vector of their own because storeAll only gets string_views into
    // them.
    for (const std::unique_ptr<HL7Message>& message : messages) texts.push_back(message->toString());
    std::string error;
    const std::optional<std::vector<HL7Inbox::Entry>> entries =
        folder_.storeAll(std::vector<std::string_view>(texts.begin(), texts.end()), error);
    // A failed store is not fatal: every message is still returned, without an entry, so it cannot
    // be recovered after a restart.
    if (!entries) {
        for (const std::unique_ptr<HL7Message>& message : messages) {
            stdext::getLog().error(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; the message is sent without "
                            "being kept",
                            message->getControlID(), message->getMessageType(), threadId(), error));
        }
    }
    // The i-th stored entry is paired with the i-th message.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        kept.push_back(Message{std::move(messages[i]), entries ? std::optional((*entries)[i]) : std::nullopt});
    }
    return kept;
}

// A missing MSH or MSA gives empty strings in those places, so such keys still compare: {type,
// MSA-2, MSH-5, MSH-6}.
HL7Outbox::AnswerKey HL7Outbox::answerKey(const HL7Message& message) {
    const HL7Segment* header = message.findSegment("MSH", 0);
    const HL7Segment* acknowledgement = message.findSegment("MSA", 0);
    return {message.getMessageType(), acknowledgement != nullptr ? acknowledgement->getFieldString(2) : std::string(),
            header != nullptr ? header->getFieldString(5) : std::string(),
            header != nullptr ? header->getFieldString(6) : std::string()};
}

// A kept message answers a begun one when its MSA-2 equals that message's control ID; one without
// MSA never matches. The list is built without the lock and swapped in under it.
void HL7Outbox::rememberKeptAnswers(const std::vector<Message>& kept, const std::vector<Begun>& begun) {
    std::vector<KeptAnswer> remembered;
    // Begun messages outer, kept messages inner: for one entry number the answers keep the order
    // of kept, which answerAsBefore's first match relies on.
    for (const Begun& message : begun) {
        for (const Message& outgoing : kept) {
            const HL7Segment* acknowledgement = outgoing.message->findSegment("MSA", 0);
            if (acknowledgement == nullptr || acknowledgement->getFieldString(2) != message.controlId) continue;
            remembered.push_back(
                KeptAnswer{message.number, answerKey(*outgoing.message), outgoing.message->getControlID()});
        }
    }
    const std::lock_guard lock(keptAnswersMutex_);
    keptAnswers_ = std::move(remembered);
}

void HL7Outbox::answerAsBefore(const std::vector<std::unique_ptr<HL7Message>>& responses, std::uint64_t number) {
    const std::lock_guard lock(keptAnswersMutex_);
    if (keptAnswers_.empty()) return;
    for (const std::unique_ptr<HL7Message>& response : responses) {
        const AnswerKey key = answerKey(*response);
        // The oldest first: the response of the first handling.
        const auto kept = std::find_if(keptAnswers_.begin(), keptAnswers_.end(), [&](const KeptAnswer& answer) {
            return answer.answers == number && answer.key == key;
        });
        HL7Segment* header = response->findSegment("MSH", 0);
        // Without a match, or without an MSH to write into, the response keeps its own new control
        // ID.
        if (kept == keptAnswers_.end() || header == nullptr) continue;
        stdext::getLog().info(
            fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: the message {} is handled again after an "
                        "interruption; its response keeps the control ID of the response kept before (not {})",
                        kept->controlId, response->getMessageType(), threadId(), key[1], response->getControlID()));
        (void)header->setFieldValue(10, kept->controlId);
        // Erasing makes each kept answer serve one response; a second identical response finds the
        // next one, if any.
        keptAnswers_.erase(kept);
    }
}

void HL7Outbox::delivered(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType,
                          HL7Delivery result, pid_t queue) {
    stdext::Log& log = stdext::getLog();
    std::string error;
    switch (result) {
        case HL7Delivery::Delivered:
            // The file stays, so the message is delivered once more after a restart; this is only
            // logged.
            if (!folder_.remove(entry, error)) {
                log.error(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; the message is sent again "
                                "at the next start",
                                controlId, messageType, queue, error));
            }
            return;
        case HL7Delivery::NotDelivered:
            log.warning(
                fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: not delivered; it stays in the "
                            "HL7 outbox ({}) and is sent again at the next start",
                            controlId, messageType, queue, folder_.pathOf(entry).string()));
            return;
        case HL7Delivery::Undeliverable:
        // Both end the same way; only the reason in the log line differs.
        case HL7Delivery::Refused:
            if (const std::optional<std::filesystem::path> moved = folder_.moveToFailed(entry, error)) {
                log.error(
                    fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}; moved to {} and not sent again",
                                controlId, messageType, queue,
                                result == HL7Delivery::Refused ? "the partner refused the message"
                                                               : "the message cannot be delivered",
                                moved->string()));
            } else {
                log.error(fmt::format("<{}> OUTGOING MESSAGE ({}): Message Queue-{}: {}", controlId, messageType, queue,
                                      error));
            }
            return;
    }
}
