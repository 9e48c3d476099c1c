/*
 * Handles each plain-text order file in this order: skip a file left behind unchanged, get a
 * processor, map the file, then move it and log the outcome. The left-behind check comes first so
 * that a file whose move failed is not mapped twice. A file that gets no processor returns before
 * the move, so it stays in the folder and is handed over again at the folder's next change.
 */
#include "intake/PlainTextChangeHandler.h"

#include "intake/wlPlainTextProcessor.h"

#include "server/wlProviderFactory.h"
#include "stdext/DateTime.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <memory>

PlainTextChangeHandler::PlainTextChangeHandler(wlProviderFactory& factory) : factory_(factory) {}

PlainTextChangeHandler::~PlainTextChangeHandler() = default;

void PlainTextChangeHandler::parse(const std::filesystem::path& file, const std::string& content) {
    stdext::Log& log = stdext::getLog();
    const std::string source = file.string();
    if (mover_.isLeftBehind(file)) {
        // Checking the level first avoids formatting a debug line that would be dropped.
        if (log.level() >= stdext::LogLevel::Debug) {
            log.debug(
                fmt::format("Message file {} has not changed since it could not be moved; not handled again", source));
        }
        return;
    }

    // The time of day names the file's processing in every line of its
    // processor.
    const auto messageId = static_cast<unsigned int>(getCurrentTimeNumber());
    log.info(fmt::format("New message file: {}", source));
    log.info(fmt::format("Assigned message id '{}' and start handling file", messageId));

    std::unique_ptr<wlPlainTextProcessor> processor = factory_.createPlainTextProcessor(messageId);
    if (!processor) {
        log.error(
            fmt::format("Could not handle message file: {} - no order processor available; the file stays "
                        "where it is",
                        source));
        return;
    }
    const bool ok = processor->mapFile(file, content);

    // The file is moved whatever the mapping gave; a failed mapping only chooses "error".
    const HandledFileMover::Outcome outcome = mover_.move(file, ok ? "done" : "error");
    // When the move failed, destination is the last name tried, so the log still names the status
    // folder. For a refused name it is the file itself, and this is then the file's own folder.
    const std::string folder = outcome.destination.parent_path().string();
    // Logged even when the move succeeded, since the move is tried anyway.
    if (!outcome.folderError.empty()) {
        log.error(fmt::format("Could not create folder: {} - {}", folder, outcome.folderError));
    }
    if (outcome.moved) {
        log.info(fmt::format("Moved message file: {} to: {}", source, folder));
    } else {
        log.error(fmt::format("Could not move message file: {} to: {} - {}", source, folder, outcome.error));
        log.error(fmt::format("Message file {} stays where it is and is not handled again until it changes", source));
    }
    log.info(fmt::format("Finished handling of message file: {}", source));
}
