#pragma once

#include "intake/files/FileParser.h"
#include "intake/files/HandledFileMover.h"
#include "intake/hl7/HL7AnswerFolders.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7Inbox.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class HL7Message;

namespace Config {
class HL7Facility;
}

// The handler of the incoming folder of the one HL7 partner of type FILE: for
// each message file it does what the network receiver does for a message
// received over TCP. It parses the message, finds the FILE facility, checks
// the message type and MSH-10, hands the message to the HL7 message queue,
// writes the accept acknowledgement as a file into the facility's "accept
// acknowledgement" folder ("ACK_" + MSH-10 of the acknowledgement + "_" +
// MSA-1 + ".hl7") and moves the message file into "done" or "error" below its
// folder (HandledFileMover).
//
// Accepted means stored: the "accept" acknowledgement is written and the file
// goes to "done" only once the queue has taken the message durably. When it
// has not, the acknowledgement is AE "failed to handle HL7 message (internal
// error)" and the file stays where it is until the next start (it is not
// handed over again in this run unless it changes).
//
// | situation                      | acknowledgement                      | file  |
// | a symbolic link, not a regular | none                                 | error |
// |   file, over maxFileSize, or   |                                      |       |
// |   not to be opened for reading |                                      |       |
// | the text is no message (no MSH | none                                 | error |
// |   header to read, or a header  |                                      |       |
// |   alone)                       |                                      |       |
// | no FILE facility               | AR "no FILE facility configured"     | error |
// | the parser refuses the text (a | AE with the refusal's text, such as  | error |
// |   NUL, a second MSH, a line    |   "bad field separator"              |       |
// |   that is no segment, a raw    |                                      |       |
// |   line feed inside a field)    |                                      |       |
// | type not ORM^O01, OMG^O19,     | AR "message type not supported"      | error |
// |   ADT^A08 or ADT^A40           |                                      |       |
// | MSH-10 empty                   | AR "message controle ID is invalid   | error |
// |                                |   (MSH-10)"                          |       |
// | bytes not valid in the set     | AE "invalid characters for MSH-18"   | error |
// |   MSH-18 names                 |                                      |       |
// | the queue does not take it     | AE "failed to handle HL7 message     | stays |
// |                                |   (internal error)"                  |       |
// | accepted                       | AA                                   | done  |
// An acknowledgement is written only when the acknowledgement rules ask for
// one and a facility is known (for a rejection without a facility of its
// own, the facility of an earlier file).
//
// The acknowledgement file goes through HL7AnswerFolders: the facility's
// outDir as it led when the handler was made (at the program's start), its
// folder and accept acknowledgement folder never through a link, and made
// again when missing; the file is written under a hidden name and renamed to
// its own without replacing one. One that cannot be written (a refused or
// unusable folder) is logged as an error naming the folder and why, and kept
// in the kept folder (an HL7Inbox, <workspace>/data/hl7-outbox/accept
// acknowledgement in the program): the kept ones are written when the next
// handler is made (the next start), and after any acknowledgement file that
// could be written again.
//
// A file that cannot be moved (a status folder that is a symbolic link is
// refused and left as it is) is set aside under a hidden name in its folder
// (HandledFileMover).
//
// Every log line begins with "<control ID> INCOMING MESSAGE: ", the control
// ID (MSH-10) of the file's own message once its text is parsed; "<>" before
// that, for a file that is refused unread or does not parse, and for a
// message without one.
//
// Threads: the watcher thread calls parse and refuse, one file at a time; the
// fields need no lock.
class wlHL7DirectoryChangeHandler : public FileParser {
public:
    // Hands an accepted message to the HL7 message queue; true only once the
    // queue holds it durably (wlHL7MessageQueue::addIncoming).
    using IncomingQueue = std::function<bool(const HL7Message& message)>;

    // context: the facilities and the mapping of the acknowledgements
    // (HL7BuilderContext::fromProcess() in the program). keptFolder: where
    // acknowledgements that could not be written are kept. Records where the
    // facilities' outDirs lead, and writes what an earlier run kept.
    wlHL7DirectoryChangeHandler(IncomingQueue queue, HL7BuilderContext context,
                                std::filesystem::path keptFolder = keptAcknowledgementFolder());
    ~wlHL7DirectoryChangeHandler() override;

    // <workspace>/data/hl7-outbox/accept acknowledgement.
    static std::filesystem::path keptAcknowledgementFolder();

    // The HL7 receiver's block limit (HL7SocketServer::MaxBlockSize).
    std::uint64_t maxFileSize() const noexcept override;
    // True: the parser reads a file written with CR LF as one that ends its
    // segments with CR, in which a lone LF is a byte inside a field.
    bool readsLineEndsAsWritten() const noexcept override { return true; }
    void parse(const platform::Folder& folder, const std::filesystem::path& file, const std::string& content) override;
    // A symbolic link, something else than a regular file, a file over
    // maxFileSize or one the system will not open for reading: a line naming
    // it and saying why (an error with the size and the limit or the system's
    // text, a warning for the others), no acknowledgement, and the file goes
    // to "error".
    void refuse(const platform::Folder& folder, const std::filesystem::path& file, const FileRefusal& refusal) override;

    // True, and the facility field set, when a FILE facility matches the
    // message: the only facility when exactly one is configured and it is of
    // type FILE; otherwise the first of type FILE whose name or appName equals
    // MSH-3 or MSH-4. False: the rejection is acknowledged (with the facility
    // field unchanged) and logged.
    bool findFileFacility(const HL7Message& message, HL7Message& ack);

    // Writes ack into a new file in the facility's accept-acknowledgement
    // folder. False, with nothing written, when ack is empty or no facility
    // is known; false, logged and kept for later, when the file cannot be
    // written. An existing file is never replaced: "_1", "_2", ... are added
    // to the name.
    bool writeAckFile(const HL7Message& ack);

    // Moves file, found in the open folder, into the status folder ("done"
    // or "error") below that folder.
    void moveFile(const platform::Folder& folder, const std::filesystem::path& file, const std::string& status);

private:
    std::string prefix() const;
    // True when file is not to be handled: a file left in its folder that
    // has not changed since (a debug line).
    bool leftBehind(const platform::Folder& folder, const std::filesystem::path& file);
    // The rejection or failure acknowledgement, written as a file.
    void acknowledge(const HL7Message& message, const char* status, const char* text);
    // The FILE facility of a message from application and facility (MSH-3
    // and MSH-4): the only facility when exactly one is configured and it is
    // of type FILE; otherwise the first of type FILE whose name or appName
    // equals either. Null when there is none.
    const Config::HL7Facility* fileFacilityFor(const std::string& application, const std::string& facility) const;
    // Writes the acknowledgement text as a file of facility; the folders made
    // again on the way are logged.
    platform::ConfiguredFolder::Written writeAck(const Config::HL7Facility& facility, const std::string& stem,
                                                 const std::string& text, const std::string& prefix) const;
    // Keeps an acknowledgement that could not be written; the rest of its
    // error line: where it is kept, or why it could not be.
    std::string keep(const std::string& text);
    // Opens the kept folder once (made when missing); false (error set) when
    // it cannot be.
    bool openKept(std::string& error);
    // Writes the kept acknowledgements, oldest first, until one cannot be.
    void writeKept();

    IncomingQueue queue_;
    HL7BuilderContext context_;
    HL7AnswerFolders answerFolders_;  // of context_.facilities
    HL7Inbox kept_;
    bool keptOpen_ = false;
    std::vector<HL7Inbox::Entry> keptWaiting_;  // kept and not written yet, oldest first
    // The log prefix: MSH-10 of the file being handled, empty until its text
    // is parsed.
    std::string controlId_;
    // The FILE facility found for the latest file that had one (not owned).
    const Config::HL7Facility* facility_ = nullptr;
    HandledFileMover mover_;
};
