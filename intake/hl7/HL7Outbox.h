#pragma once

#include "intake/hl7/HL7Inbox.h"
#include "intake/hl7/HL7MessageCache.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HL7Message;

namespace platform {
class Thread;
}

// The durable outbox of the HL7 message queue (<workspace>/data/hl7-outbox,
// an HL7Inbox): an outgoing message is kept here before it is delivered,
// and its file goes once the partner has it. What an earlier run left here
// is read at the next start and delivered again. It also remembers the
// responses an earlier run kept for messages that are handled again, so
// that a copy keeps the first one's control ID (MSH-10).
//
// Its lines name the queue's worker thread ("Message Queue-<id>", 0 while it
// does not run), which it is given at construction and which must outlive it;
// those of delivered name the worker it is told.
//
// Threads: open and readLeft on the queue's start (the owner's thread);
// keep on any thread; rememberKeptAnswers on the owner's thread while the
// worker may run, answerAsBefore on the worker (the kept answers are guarded
// by a mutex); delivered on the worker or on a sending thread, each for an
// entry of its own.
class HL7Outbox {
public:
    // An outgoing message and its outbox entry (none when it could not be kept).
    struct Message {
        std::unique_ptr<HL7Message> message;
        std::optional<HL7Inbox::Entry> kept;
    };

    // A message an earlier run left in the inbox whose handling had begun:
    // its handling may have been committed, and its responses kept, before
    // the process died.
    struct Begun {
        std::uint64_t number = 0;  // its inbox entry
        std::string controlId;     // its MSH-10
    };

    HL7Outbox(std::filesystem::path folder, const platform::Thread& worker);
    HL7Outbox(const HL7Outbox&) = delete;
    HL7Outbox& operator=(const HL7Outbox&) = delete;

    const HL7Inbox& folder() const { return folder_; }

    // Opens the folder (see HL7Inbox::open) and gives the entries an earlier
    // run left, oldest first.
    std::optional<std::vector<HL7Inbox::Entry>> open(std::string& error);

    // Reads the entries an earlier run left. One that cannot be read stays
    // (its file may come readable again); one that cannot be parsed is moved
    // to failed/; each with an error line.
    std::vector<Message> readLeft(const std::vector<HL7Inbox::Entry>& left);

    // Keeps the messages, in their order, with one folder sync. When that
    // fails none is kept, and each is logged as sent without being kept.
    std::vector<Message> keep(std::vector<std::unique_ptr<HL7Message>> messages);

    // Notes which of the messages read by readLeft answer a begun message;
    // replaces what was noted before.
    void rememberKeptAnswers(const std::vector<Message>& kept, const std::vector<Begun>& begun);

    // Gives each response of the handling of the inbox entry number that the
    // message had already (the same type, answered control ID and receiver)
    // that response's control ID, with an info line, so that the partner
    // recognises the copy. Each kept answer serves once.
    void answerAsBefore(const std::vector<std::unique_ptr<HL7Message>>& responses, std::uint64_t number);

    // What follows a delivery of a kept message: delivered, its file goes;
    // not delivered, it stays for the next start (a warning); undeliverable
    // or refused, it is moved to failed/ (an error line). Its lines name
    // queue, the worker that sent it (which may have ended since).
    void delivered(const HL7Inbox::Entry& entry, const std::string& controlId, const std::string& messageType,
                   HL7Delivery result, pid_t queue);

private:
    // What makes two responses answers to one message: their type, the
    // control ID they answer (MSA-2) and their receiver (MSH-5, MSH-6).
    using AnswerKey = std::array<std::string, 4>;
    static AnswerKey answerKey(const HL7Message& message);

    struct KeptAnswer {
        std::uint64_t answers = 0;  // the number of the inbox entry it may answer
        AnswerKey key;
        std::string controlId;
    };

    pid_t threadId() const;

    HL7Inbox folder_;
    const platform::Thread& worker_;
    std::mutex keptAnswersMutex_;  // guards keptAnswers_
    std::vector<KeptAnswer> keptAnswers_;
};
