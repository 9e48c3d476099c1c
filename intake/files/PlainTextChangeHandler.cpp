/*
 * Handles each plain-text order file the watcher hands over: parse maps a read file through a
 * processor made for it and moves it into "done" or "error" by the processor's result, while
 * refuse logs why an unread file was refused and moves it into "error". Both first skip a file the
 * mover remembers as left behind and a status-folder entry, so neither gets mapped or moved.
 * moveFile turns the mover's outcome into log lines.
 */
#include "intake/files/PlainTextChangeHandler.h"

#include "intake/files/wlPlainTextProcessor.h"

#include "stdext/DateTime.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <memory>

PlainTextChangeHandler::PlainTextChangeHandler(IOrderProcessorFactory& factory, std::uint32_t maxFileSizeKiB)
    : factory_(factory), maxFileSizeKiB_(maxFileSizeKiB) {}

PlainTextChangeHandler::~PlainTextChangeHandler() = default;

std::uint64_t PlainTextChangeHandler::maxFileSize() const noexcept {
    // Widened to 64 bits before multiplying, so the largest 32-bit KiB count cannot overflow: 2048
    // gives 2097152 bytes, and 0 stays 0, no limit.
    return std::uint64_t{maxFileSizeKiB_} * 1024;
}

bool PlainTextChangeHandler::leftBehind(const platform::Folder& folder, const std::filesystem::path& file) {
    // isLeftBehind forgets a file that has changed or gone, so such a file is handled afresh.
    if (!mover_.isLeftBehind(folder, file)) return false;
    stdext::Log& log = stdext::getLog();
    if (log.level() >= stdext::LogLevel::Debug) {
        log.debug(fmt::format("Message file {} has not changed since it could not be moved; not handled again",
                              file.string()));
    }
    return true;
}

void PlainTextChangeHandler::parse(const platform::Folder& folder, const std::filesystem::path& file,
                                   const std::string& content) {
    stdext::Log& log = stdext::getLog();
    const std::string source = file.string();
    // The left-behind check comes first: refuseStatusFolder remembers what it refuses as left
    // behind, so its error line is written once, not at every change of the folder.
    if (leftBehind(folder, file)) return;
    if (const std::string refused = mover_.refuseStatusFolder(folder, file, false); !refused.empty()) {
        log.error("Refused " + refused);
        return;
    }

    // The time of day names the file's processing in every line of its
    // processor.
    const auto messageId = static_cast<unsigned int>(getCurrentTimeNumber());
    log.info(fmt::format("New message file: {}", source));
    log.info(fmt::format("Assigned message id '{}' and start handling file", messageId));

    std::unique_ptr<wlPlainTextProcessor> processor = factory_.createPlainTextProcessor(messageId);
    // Returning before moveFile leaves the file unmoved and unremembered, so the next scan hands
    // it over again.
    if (!processor) {
        log.error(
            fmt::format("Could not handle message file: {} - no order processor available; the file stays "
                        "where it is",
                        source));
        return;
    }
    const bool ok = processor->mapFile(file, content);
    moveFile(folder, file, ok ? "done" : "error");
    log.info(fmt::format("Finished handling of message file: {}", source));
}

void PlainTextChangeHandler::refuse(const platform::Folder& folder, const std::filesystem::path& file,
                                    const FileRefusal& refusal) {
    stdext::Log& log = stdext::getLog();
    if (leftBehind(folder, file)) return;
    // Only a symbolic link gets the link text; every other reason gets the "not a folder" text for
    // a status-folder name.
    const bool isLink = refusal.reason == FileRefusal::Reason::SymbolicLink;
    if (const std::string refused = mover_.refuseStatusFolder(folder, file, isLink); !refused.empty()) {
        log.error("Refused " + refused);
        return;
    }
    log.info(fmt::format("New message file: {}", file.string()));
    // Too large and unreadable files are logged as errors; links and other non-regular entries as
    // warnings.
    if (refusal.reason == FileRefusal::Reason::TooLarge) {
        log.error(wlPlainTextProcessor::sizeRefusalText(file, refusal.size, maxFileSizeKiB_));
    } else if (refusal.reason == FileRefusal::Reason::Unreadable) {
        log.error(fmt::format("Refused message file {}: {}", file.string(), refusal.kindText()));
    } else {
        log.warning(fmt::format("Refused message file {}: {}", file.string(), refusal.kindText()));
    }
    moveFile(folder, file, "error");
    log.info(fmt::format("Finished handling of message file: {}", file.string()));
}

void PlainTextChangeHandler::moveFile(const platform::Folder& folder, const std::filesystem::path& file,
                                      const std::string& status) {
    stdext::Log& log = stdext::getLog();
    const std::string source = file.string();
    const HandledFileMover::Outcome outcome = mover_.move(folder, file, status);
    // The status folder, or the last one tried: "/in/order.csv" with "done" gives "/in/done".
    const std::string destination = outcome.destination.parent_path().string();
    // A folder that could not be created does not stop the move; its line comes before the move's
    // own.
    if (!outcome.folderError.empty()) {
        log.error(fmt::format("Could not create folder: {} - {}", destination, outcome.folderError));
    }
    if (outcome.moved()) {
        log.info(fmt::format("Moved message file: {} to: {}", source, destination));
        return;
    }
    log.error(fmt::format("Could not move message file: {} to: {} - {}", source, destination, outcome.error));
    // The second line, from fateText, says whether the file was set aside under a hidden name or
    // left behind.
    log.error(fmt::format("Message file {} {}", source, outcome.fateText()));
}
