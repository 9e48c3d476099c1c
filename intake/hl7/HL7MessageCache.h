#pragma once

#include "intake/hl7/HL7AnswerFolders.h"
#include "platform/Thread.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HL7Message;
class MappingConfiguration;

namespace Config {
class HL7Facility;
class MappingSettings;
}  // namespace Config

// What the delivery of outgoing HL7 messages reads besides the messages.
// Everything pointed to is only read and must outlive the cache.
struct HL7DeliverySettings {
    // The code page of each outgoing message type (its Mapping's CodePage),
    // and the configured one for types whose Mapping names none. Never null
    // when handed to a cache.
    const MappingConfiguration* mapping = nullptr;
    const Config::MappingSettings* mappingSettings = nullptr;
    // The partners, in configuration order (not owned).
    std::vector<const Config::HL7Facility*> facilities;
    // Connect and answer time-out of a TCP delivery, in milliseconds.
    std::uint32_t timeoutMs = 3000;

    // MappingConfiguration::instance() and the Mapping and HL7 sections of
    // Config::Settings::instance().
    static HL7DeliverySettings fromProcess();
};

// What became of one outgoing message.
enum class HL7Delivery {
    // The partner has it: a TCP partner accepted it (MSA-1 AA or CA), or its
    // file is written.
    Delivered,
    // Not now: no connection, no answer, a negative acknowledgement block
    // (NAK), an invalid answer (one that does not parse, or whose MSA-1 is
    // no code of HL7 table 0008), a file that cannot be written, or a
    // message before it to the same partner not delivered. Worth trying
    // again later.
    NotDelivered,
    // Never: no facility for it, it cannot be converted to its code page, its
    // file name is refused, or it is empty.
    Undeliverable,
    // The TCP partner answered with a refusal (MSA-1 AE, AR, CE or CR);
    // sending it again would only be refused again.
    Refused,
};

// Told once what became of a message; runs on the queue's worker or on a
// sending thread.
using HL7DeliveryDone = std::function<void(HL7Delivery)>;

// The sending threads of TCP deliveries that have not been joined yet.
// Used by the cache's owner thread only.
class HL7SendingThreadList {
public:
    HL7SendingThreadList() = default;
    // Joins what is left (see waitAll for a bounded wait first).
    ~HL7SendingThreadList();
    HL7SendingThreadList(const HL7SendingThreadList&) = delete;
    HL7SendingThreadList& operator=(const HL7SendingThreadList&) = delete;

    // Keeps a started thread, newest first.
    void add(std::unique_ptr<platform::Thread> thread);
    // Joins and forgets every thread whose body has returned; running ones stay.
    void removeFinished();
    int count() const { return static_cast<int>(entries_.size()); }
    // Waits for each thread up to timeoutMs in turn, forgetting finished ones
    // as it goes, then joins the rest (each ends by itself within its
    // client's time-outs).
    void waitAll(std::uint32_t timeoutMs);

private:
    struct Entry {
        std::unique_ptr<platform::Thread> thread;
        std::time_t startTime = 0;  // seconds since 1970, for a debugger
    };
    std::list<Entry> entries_;
};

// The sending half of the HL7 message queue: delivers each outgoing message
// (application responses, order status messages) to its partner.
//
// send() converts the message from UTF-8 into the code page of its type's
// Mapping, picks the facility (the only one configured; among several the
// first whose name or appName equals MSH-5 or MSH-6, byte for byte; no match:
// nothing is sent, with an error line) and delivers it:
// - TCPIP: on a sending thread of its own, over a new connection to the
//   facility's host and port (HL7SocketClient), waiting at most the time-out
//   for the partner's answer; delivered when its answer's MSA-1 is AA or CA,
//   refused when it is AE, AR, CE or CR (an error line names the facility,
//   MSA-1 and the partner's text, at most a short excerpt: the ERR segment's
//   ERR-8, ERR-3 or ERR-1 when one is given, else MSA-3), not delivered when
//   there is no answer or it is anything else (deliveryOf; the client's or an
//   error line). No retry here.
// - FILE: as the file <MSH-9>_<MSH-10>_<MSA-1>.hl7 in the facility's
//   application acknowledgement folder (HL7AnswerFolders: outDir as it led
//   when the cache was made, the facility's folder and the answer folder
//   never through a link, and made again when missing), written under a
//   hidden name and renamed to its own without replacing a file ("_1", "_2",
//   ... added before ".hl7" when the name is taken). Each name part from the
//   message is one path component: '/' and NUL become '_', and a part that
//   is "." or ".." refuses the delivery. A refused folder (a symbolic link)
//   and a failed create, write or close are logged, naming the folder or the
//   file and why, and the message counts as not delivered (nothing is left
//   behind).
// Each message's done callback (when given) is told what became of it.
//
// The texts name the queue the cache delivers for as "Message Queue-<id>",
// id being the kernel thread id of the queue's worker (0 while it does not
// run, and for a cache without a queue); a sending thread names the id its
// run was started with.
//
// Threads: send runs on the queue's worker only; each sending thread works on
// its own copies (message, host, port, time-out). The destructor waits for
// the running sending threads, at most the time-out each, and joins them.
class HL7MessageCache {
public:
    // worker: the worker thread of the queue this cache delivers for (not
    // owned, outlives the cache; it need not run yet), or null. Where the
    // FILE facilities' outDirs lead is recorded now: the cache is made at the
    // program's start.
    explicit HL7MessageCache(HL7DeliverySettings settings, const platform::Thread* worker = nullptr);
    virtual ~HL7MessageCache();
    HL7MessageCache(const HL7MessageCache&) = delete;
    HL7MessageCache& operator=(const HL7MessageCache&) = delete;

    // Delivers one outgoing message (see above); takes it over.
    void send(std::unique_ptr<HL7Message> message, HL7DeliveryDone done = {});

    struct Outgoing {
        std::unique_ptr<HL7Message> message;
        HL7DeliveryDone done;
    };
    // Delivers the messages in their order per facility: a TCPIP facility's
    // one after another on one sending thread (each on a connection of its
    // own), where one not delivered stops the run and the ones behind it are
    // NotDelivered untried, so that none overtakes it (one refused does not
    // stop it); FILE ones at once, in turn.
    void sendInOrder(std::vector<Outgoing> messages);

    // True while a sending thread has not been joined.
    bool hasSendingThreads() const { return sendingThreads_.count() > 0; }

    const HL7DeliverySettings& deliverySettings() const { return settings_; }

    // The name of a FILE delivery without ".hl7": MSH-9, MSH-10 and MSA-1
    // (empty without an MSA segment) joined by '_', each part with '/' and
    // NUL made '_'. Nothing when a part is "." or ".."; refused then names it.
    static std::optional<std::string> fileStemFor(const HL7Message& message, std::string& refused);

    // What a TCP partner's answer to a message says became of it: Delivered
    // for MSA-1 AA or CA; Refused for AE, AR, CE or CR, with refusal set to
    // MSA-1 and the partner's text as the refusal line quotes them ("MSA-1
    // AE, MSA-3 "unknown patient" (15 bytes)"); NotDelivered for any other
    // MSA-1 (no code of HL7 table 0008, compared exactly) or no MSA: such an
    // answer says nothing of the message, which is kept.
    static HL7Delivery deliveryOf(const HL7Message& answer, std::string& refusal);

protected:
    // Waits for the running sending threads (at most the time-out each) and
    // joins them: an owner whose done callbacks use its own members calls it
    // before they go.
    void waitForDeliveries() { sendingThreads_.waitAll(settings_.timeoutMs); }

private:
    enum class FileResult { Saved, Empty, Refused, Failed };

    // A message converted for its partner, with its facility.
    struct Prepared {
        std::unique_ptr<HL7Message> message;
        const Config::HL7Facility* facility = nullptr;
        HL7DeliveryDone done;
    };
    // Converts the message and finds its facility (logged); nothing, the
    // message Undeliverable, when either fails.
    std::optional<Prepared> prepare(Outgoing outgoing) const;
    // The facility of the message, or null (logged) when there is none.
    const Config::HL7Facility* selectFacility(const HL7Message& message) const;
    void startThreadedSending(std::vector<Prepared> run, const Config::HL7Facility& facility);
    void deliverToFile(Prepared prepared) const;
    FileResult writeToDirectory(const HL7Message& message, const Config::HL7Facility& facility) const;
    // Tells done (when given) the result; what it throws is logged.
    static void report(const HL7DeliveryDone& done, HL7Delivery result);

    struct SendingContext;
    static void sendingThreadProc(SendingContext& context);

    // The kernel thread id of the worker, which names the queue; 0 without one.
    pid_t queueId() const;

    HL7SendingThreadList sendingThreads_;
    const platform::Thread* const worker_;
    const HL7DeliverySettings settings_;
    const HL7AnswerFolders answerFolders_;  // of settings_.facilities
};
