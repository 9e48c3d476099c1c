/*
 * Takes one HL7 message file at a time from the folder watcher, answers it with an acknowledgement
 * file and moves it to "done" or "error" through mover_. parse reads the text, finds the FILE
 * facility named in MSH-3 or MSH-4, runs the checks in a fixed order and queues the message;
 * refuse handles files that were never read. controlId_ and facility_ are shared by all steps of a
 * file. controlId_ is cleared for each file. facility_ keeps the last facility found, so a
 * rejection for a file without a facility goes to an earlier file's facility. An acknowledgement
 * that cannot be written is stored under kept_. keptWaiting_ lists the stored ones, which are
 * written after the next successful write or at construction.
 */
#include "intake/files/wlHL7DirectoryChangeHandler.h"

#include "intake/hl7/HL7AckBuilder.h"
#include "intake/hl7/wlHL7Server.h"

#include "config/HL7Facility.h"
#include "config/WellKnownPaths.h"
#include "hl7tk/HL7CharacterSet.h"
#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/HL7Segment.h"
#include "hl7tk/hl7net/HL7SocketServer.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Only the first segment of that name is read. A missing segment gives an empty string, which
// later checks, such as the empty controlId_ test, treat as an absent value.
std::string fieldOf(const HL7Message& message, const char* segment, unsigned field) {
    const HL7Segment* found = message.findSegment(segment, 0);
    return found != nullptr ? found->getFieldString(field) : std::string();
}

// A name part taken from a message stays inside its folder.
std::string asNamePart(std::string text) {
    // '/' becomes '_' so a value chosen by the sender cannot add a path level; '\0' is replaced
    // because it would cut the name short.
    std::replace(text.begin(), text.end(), '/', '_');
    std::replace(text.begin(), text.end(), '\0', '_');
    return text;
}

// The name of an acknowledgement's file, without ".hl7".
std::string ackStem(const HL7Message& ack) {
    // For example, MSH-10 "12/3" and MSA-1 "AE" give "ACK_12_3_AE".
    return "ACK_" + asNamePart(fieldOf(ack, "MSH", 10)) + "_" + asNamePart(fieldOf(ack, "MSA", 1));
}

}  // namespace

// answerFolders_ is built from context_ after the move, which relies on context_ being declared
// before answerFolders_.
wlHL7DirectoryChangeHandler::wlHL7DirectoryChangeHandler(IncomingQueue queue, HL7BuilderContext context,
                                                         fs::path keptFolder)
    : queue_(std::move(queue)),
      context_(std::move(context)),
      answerFolders_(context_.facilities),
      kept_(std::move(keptFolder)) {
    // A folder no acknowledgement was ever kept in is not made.
    std::error_code ignored;
    // An error while checking counts as "absent", so nothing is opened or written then.
    if (!fs::exists(kept_.folder(), ignored)) return;
    stdext::Log& log = stdext::getLog();
    std::string error;
    // On failure keptOpen_ stays false, so a later keep tries to open the folder again.
    if (!openKept(error)) {
        log.error(fmt::format("<> INCOMING MESSAGE: the kept acknowledgements cannot be read: {}", error));
        return;
    }
    if (keptWaiting_.empty()) return;
    log.info(fmt::format("<> INCOMING MESSAGE: {} acknowledgement(s) kept in {} are written first", keptWaiting_.size(),
                         kept_.folder().string()));
    // This runs before any file is handled. writeKept finds each stored acknowledgement's facility
    // itself, so the still unset facility_ does not matter here.
    writeKept();
}

wlHL7DirectoryChangeHandler::~wlHL7DirectoryChangeHandler() = default;

fs::path wlHL7DirectoryChangeHandler::keptAcknowledgementFolder() {
    return getDataDirectory() / "hl7-outbox" / "accept acknowledgement";
}

// While controlId_ is empty this gives "<> INCOMING MESSAGE: ", the same form the constructor and
// writeKept use.
std::string wlHL7DirectoryChangeHandler::prefix() const {
    return "<" + controlId_ + "> INCOMING MESSAGE: ";
}

// A file may be as large as one block on a connection, so both ways of delivery accept the same
// largest message.
std::uint64_t wlHL7DirectoryChangeHandler::maxFileSize() const noexcept {
    return HL7SocketServer::MaxBlockSize;
}

// mover_ reports a file it was told to remember (see parse) that has not changed since. The
// watcher schedules such a file again at each scan, and this check keeps it from being handled
// twice.
bool wlHL7DirectoryChangeHandler::leftBehind(const platform::Folder& folder, const fs::path& file) {
    if (!mover_.isLeftBehind(folder, file)) return false;
    stdext::Log& log = stdext::getLog();
    if (log.level() >= stdext::LogLevel::Debug) {
        log.debug(fmt::format("{}message file {} has not changed since it was left in its folder; not handled again",
                              prefix(), file.string()));
    }
    return true;
}

void wlHL7DirectoryChangeHandler::refuse(const platform::Folder& folder, const fs::path& file,
                                         const FileRefusal& refusal) {
    stdext::Log& log = stdext::getLog();
    // Unread, so without a control ID of its own.
    controlId_.clear();
    // This check comes before any logging, so a file the watcher hands over again adds no new
    // lines.
    if (leftBehind(folder, file)) return;
    const bool isLink = refusal.reason == FileRefusal::Reason::SymbolicLink;
    // A non-empty text ends the handling here with a single error line, before the "detected"
    // line. The file is not moved.
    if (const std::string refused = mover_.refuseStatusFolder(folder, file, isLink); !refused.empty()) {
        log.error(prefix() + "refused " + refused);
        return;
    }
    log.info(fmt::format("{}new message file detected: {}", prefix(), file.string()));
    // As a block over the limit on a connection: refused unread, without an
    // acknowledgement.
    if (refusal.reason == FileRefusal::Reason::TooLarge) {
        // Oversized and unreadable files are errors; a link, FIFO, device or socket is only a
        // warning. All of them go to "error", and none gets an acknowledgement, since nothing was
        // read.
        log.error(fmt::format("{}refused message file {}: its size of {} bytes exceeds the limit of {} bytes", prefix(),
                              file.string(), refusal.size, refusal.limit));
    } else if (refusal.reason == FileRefusal::Reason::Unreadable) {
        log.error(fmt::format("{}refused message file {}: {}", prefix(), file.string(), refusal.kindText()));
    } else {
        log.warning(fmt::format("{}refused message file {}: {}", prefix(), file.string(), refusal.kindText()));
    }
    moveFile(folder, file, "error");
}

void wlHL7DirectoryChangeHandler::parse(const platform::Folder& folder, const fs::path& file,
                                        const std::string& content) {
    stdext::Log& log = stdext::getLog();
    // Every line names this file's message: none until its text is parsed.
    controlId_.clear();
    if (leftBehind(folder, file)) return;
    if (const std::string refused = mover_.refuseStatusFolder(folder, file, false); !refused.empty()) {
        log.error(prefix() + "refused " + refused);
        return;
    }
    log.info(fmt::format("{}new message file detected: {}", prefix(), file.string()));

    HL7Message message;
    const OFCondition parsed = message.parse(content);
    // A refused text keeps its header: it is answered as over a connection.
    if (parsed.bad() && !hl7IsRefusal(parsed)) {
        log.error(fmt::format("{}failed to load message file: {}", prefix(), parsed.text()));
        moveFile(folder, file, "error");
        return;
    }
    // Set before findFileFacility, so every later line names this message.
    controlId_ = fieldOf(message, "MSH", 10);

    HL7Message ack;
    // findFileFacility writes the rejection itself.
    if (!findFileFacility(message, ack)) {
        moveFile(folder, file, "error");
        return;
    }
    // At this point a bad condition can only be a refusal by the parser.
    if (parsed.bad()) {
        acknowledge(message, "error", parsed.text());
        log.error(fmt::format("{}failed to load message file: {}", prefix(), parsed.text()));
        moveFile(folder, file, "error");
        return;
    }
    if (log.level() >= stdext::LogLevel::Debug) {
        log.debugWithDump(fmt::format("{}dump new message:", prefix()), message.toString());
    }

    // From here on the checks run in order, and the first failing one answers through facility_,
    // which findFileFacility has just set.
    if (!wlHL7Server::isSupportedMessageType(message)) {
        const char* const text = "message type not supported";
        acknowledge(message, "rejected", text);
        log.warning(fmt::format("{}message rejected: {}", prefix(), text));
        moveFile(folder, file, "error");
        return;
    }

    if (controlId_.empty()) {
        acknowledge(message, "rejected", "message controle ID is invalid (MSH-10)");
        moveFile(folder, file, "error");
        log.warning(fmt::format("{}MSH-10 (message controle ID) is invalid, this field is required ", prefix()));
        return;
    }

    if (!HL7CharacterSet::fits(message)) {
        const char* const text = "invalid characters for MSH-18";
        acknowledge(message, "error", text);
        log.warning(fmt::format("{}message rejected: {} ('{}')", prefix(), text, HL7CharacterSet::of(message).field()));
        moveFile(folder, file, "error");
        return;
    }

    // When the queue does not take the message, the file stays in its folder. remember makes
    // leftBehind skip it until it changes or the program starts again.
    if (!queue_(message)) {
        // Not stored, so not accepted: the sender learns it, and the file
        // waits for the next start.
        acknowledge(message, "error", "failed to handle HL7 message (internal error)");
        log.error(
            fmt::format("{}failed to handle HL7 message (internal error); the message file {} stays in "
                        "its folder until the next start",
                        prefix(), file.string()));
        mover_.remember(folder, file);
        return;
    }
    acknowledge(message, "accept", "");
    log.info(fmt::format("{}message accepted", prefix()));
    moveFile(folder, file, "done");
}

const Config::HL7Facility* wlHL7DirectoryChangeHandler::fileFacilityFor(const std::string& application,
                                                                        const std::string& facilityName) const {
    // With exactly one facility, no names are compared: it is taken when it is a FILE facility,
    // otherwise none is. With several, the first FILE facility whose name or application name
    // equals either value wins. For example, given facilities "A" (TCP) and "B" (FILE), an
    // application of "B" yields "B".
    const std::vector<const Config::HL7Facility*>& facilities = context_.facilities;
    if (facilities.size() == 1) {
        return facilities.front()->getType() == Config::FacilityType::FILE ? facilities.front() : nullptr;
    }
    for (const Config::HL7Facility* facility : facilities) {
        const bool named = application == facility->getName() || application == facility->getAppName() ||
                           facilityName == facility->getName() || facilityName == facility->getAppName();
        if (named && facility->getType() == Config::FacilityType::FILE) return facility;
    }
    return nullptr;
}

bool wlHL7DirectoryChangeHandler::findFileFacility(const HL7Message& message, HL7Message& ack) {
    const Config::HL7Facility* found = fileFacilityFor(fieldOf(message, "MSH", 3), fieldOf(message, "MSH", 4));

    stdext::Log& log = stdext::getLog();
    if (found != nullptr) {
        facility_ = found;
        if (log.level() >= stdext::LogLevel::Debug) {
            log.debug(fmt::format("{}valid FILE facility found : {}", prefix(), found->getName()));
        }
        return true;
    }
    const char* const text = "no FILE facility configured";
    // facility_ still holds an earlier file's facility, or none before the first match. With none,
    // writeAckFile writes nothing.
    HL7AckBuilder(&message, facility_, "rejected", text, &ack, context_);
    writeAckFile(ack);
    log.warning(fmt::format("{}message rejected: {}", prefix(), text));
    return false;
}

// The result is not checked: writeAckFile logs a failure and keeps the text itself.
void wlHL7DirectoryChangeHandler::acknowledge(const HL7Message& message, const char* status, const char* text) {
    HL7Message ack;
    HL7AckBuilder(&message, facility_, status, text, &ack, context_);
    writeAckFile(ack);
}

bool wlHL7DirectoryChangeHandler::writeAckFile(const HL7Message& ack) {
    std::string text;
    ack.encode(text);
    // Without text or a facility nothing is written and nothing is kept.
    if (text.empty() || facility_ == nullptr) return false;

    const platform::ConfiguredFolder::Written written = writeAck(*facility_, ackStem(ack), text, prefix());
    if (!written.written()) {
        // Not lost: the partner gets it once the folder can be written.
        const std::string kept = keep(text);
        stdext::getLog().error(fmt::format("{}could not write acknowledgement file '{}' - {}{}", prefix(),
                                           written.file.string(), written.failure(), kept));
        return false;
    }
    // The folder can be written again: what was kept waits no longer.
    if (!keptWaiting_.empty()) writeKept();
    return true;
}

platform::ConfiguredFolder::Written wlHL7DirectoryChangeHandler::writeAck(const Config::HL7Facility& facility,
                                                                          const std::string& stem,
                                                                          const std::string& text,
                                                                          const std::string& prefix) const {
    platform::ConfiguredFolder::Written written =
        answerFolders_.write(facility, HL7AnswerFolders::Kind::AcceptAcknowledgement, stem, text);
    // Each folder the write had to create again gets its own warning line.
    for (const fs::path& made : written.opening.made) {
        stdext::getLog().warning(fmt::format("{}the folder {} was missing; it is made again", prefix, made.string()));
    }
    return written;
}

bool wlHL7DirectoryChangeHandler::openKept(std::string& error) {
    // Stored entries are loaded from disk only once. After that, keep adds to keptWaiting_
    // directly.
    if (keptOpen_) return true;
    const std::optional<std::vector<HL7Inbox::Entry>> entries = kept_.open(error);
    if (!entries) return false;
    keptOpen_ = true;
    keptWaiting_ = *entries;
    return true;
}

// Returns a suffix for the caller's error line, saying where the text was kept or why it could not
// be.
std::string wlHL7DirectoryChangeHandler::keep(const std::string& text) {
    std::string error;
    if (!openKept(error)) return fmt::format("; it cannot be kept either: {}", error);
    const std::optional<HL7Inbox::Entry> entry = kept_.store(text, error);
    if (!entry) return fmt::format("; it cannot be kept either: {}", error);
    keptWaiting_.push_back(*entry);
    return fmt::format(
        "; it is kept as {} and written after the next acknowledgement file that can be written, at the latest at "
        "the next start",
        kept_.pathOf(*entry).string());
}

void wlHL7DirectoryChangeHandler::writeKept() {
    stdext::Log& log = stdext::getLog();
    // Works through the list from the front. A read or write failure stops the loop and leaves
    // that entry and the rest waiting. An entry without a facility is moved aside and dropped, and
    // the loop goes on.
    while (!keptWaiting_.empty()) {
        const HL7Inbox::Entry entry = keptWaiting_.front();
        std::string text;
        std::string error;
        if (!kept_.read(entry, text, error)) {
            // Its file may come readable again: it stays.
            log.error(fmt::format("<> INCOMING MESSAGE: {}", error));
            return;
        }
        HL7Message ack;
        const bool parsed = ack.parse(text).good();
        // MSA-2 carries the control ID of the answered message, so the lines name that message,
        // not the acknowledgement.
        const std::string prefix = fmt::format("<{}> INCOMING MESSAGE: ", fieldOf(ack, "MSA", 2));
        const Config::HL7Facility* facility = nullptr;
        if (parsed) {
            facility = fileFacilityFor(fieldOf(ack, "MSH", 5), fieldOf(ack, "MSH", 6));
            // The rejection of a message without a facility of its own went
            // to the facility of an earlier file: the only FILE facility.
            if (facility == nullptr) {
                const auto isFile = [](const Config::HL7Facility* f) {
                    return f->getType() == Config::FacilityType::FILE;
                };
                // The fallback applies only when exactly one FILE facility is configured; with two
                // or more the entry fails.
                if (std::count_if(context_.facilities.begin(), context_.facilities.end(), isFile) == 1) {
                    facility = *std::find_if(context_.facilities.begin(), context_.facilities.end(), isFile);
                }
            }
        }
        if (facility == nullptr) {
            const std::optional<fs::path> moved = kept_.moveToFailed(entry, error);
            log.error(fmt::format("{}the kept acknowledgement {} {}; {}", prefix, kept_.pathOf(entry).string(),
                                  parsed ? "has no FILE facility" : "cannot be read",
                                  moved ? "moved to " + moved->string() + " and not written" : error));
            keptWaiting_.erase(keptWaiting_.begin());
            continue;
        }
        const platform::ConfiguredFolder::Written written = writeAck(*facility, ackStem(ack), text, prefix);
        if (!written.written()) {
            log.error(fmt::format("{}could not write the kept acknowledgement file '{}' - {}; it stays kept as {}",
                                  prefix, written.file.string(), written.failure(), kept_.pathOf(entry).string()));
            return;
        }
        log.info(fmt::format("{}wrote the kept acknowledgement file '{}'", prefix, written.file.string()));
        if (!kept_.remove(entry, error))
            log.error(fmt::format("{}{}; it is written again at the next start", prefix, error));
        keptWaiting_.erase(keptWaiting_.begin());
    }
}

void wlHL7DirectoryChangeHandler::moveFile(const platform::Folder& folder, const fs::path& file,
                                           const std::string& status) {
    stdext::Log& log = stdext::getLog();
    // folderError is logged before the result. A failed move gives two error lines: the cause,
    // then what happens to the file next (fateText).
    const HandledFileMover::Outcome outcome = mover_.move(folder, file, status);
    if (!outcome.folderError.empty()) log.error(fmt::format("{}{}", prefix(), outcome.folderError));
    if (outcome.moved()) {
        log.info(fmt::format("{}moved HL7 file: '{}' to: '{}'", prefix(), file.string(), outcome.destination.string()));
        return;
    }
    log.error(fmt::format("{}could not move HL7 file: '{}' to: '{}' - {}", prefix(), file.string(),
                          outcome.destination.string(), outcome.error));
    log.error(fmt::format("{}message file {} {}", prefix(), file.string(), outcome.fateText()));
}
