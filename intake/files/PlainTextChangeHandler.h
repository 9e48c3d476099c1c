#pragma once

#include "intake/IOrderProcessorFactory.h"
#include "intake/files/FileParser.h"
#include "intake/files/HandledFileMover.h"

#include <cstdint>
#include <filesystem>
#include <string>

// The handler of the import folder (the General inDir): every plain-text
// order file the directory watcher hands over is mapped into worklist jobs by
// a wlPlainTextProcessor of its own, then moved into the folder's "done"
// sub-folder when every order was stored, else into "error", under a
// time-stamped name (HandledFileMover). Plain-text files get no answer.
//
// - A file over maxFileSize, a symbolic link, anything else that is not a
//   regular file and a file the system will not open for reading are refused
//   unread: moved into "error" with a line that names the file and says why
//   (an error with the size and the limit or the system's text, a warning
//   for the others).
// - No processor from the factory (no data source): the file stays where it
//   is, with an error line, and is handled again at the next change of the
//   folder.
// - A file that cannot be moved (a status folder that is a symbolic link is
//   refused and left as it is) is set aside under a hidden name in its
//   folder, or, when even that fails, stays where it is and is not handled
//   again until it changes (error lines say which): its orders are never
//   mapped twice.
//
// Threads: the watcher thread calls parse and refuse, one file at a time.
class PlainTextChangeHandler : public FileParser {
public:
    // A handler whose processors come from factory (not owned; it outlives
    // the handler); the program passes its provider factory.
    // maxFileSizeKiB: the largest file read, in KiB (0: no limit), the
    // Mapping section's maxFileSize.
    PlainTextChangeHandler(IOrderProcessorFactory& factory, std::uint32_t maxFileSizeKiB);
    ~PlainTextChangeHandler() override;

    std::uint64_t maxFileSize() const noexcept override;
    void parse(const platform::Folder& folder, const std::filesystem::path& file, const std::string& content) override;
    void refuse(const platform::Folder& folder, const std::filesystem::path& file, const FileRefusal& refusal) override;

private:
    // True when file is not to be handled: a file left behind by a failed
    // move that has not changed since (a debug line).
    bool leftBehind(const platform::Folder& folder, const std::filesystem::path& file);
    // Moves file into the status folder of folder and logs how that went.
    void moveFile(const platform::Folder& folder, const std::filesystem::path& file, const std::string& status);

    IOrderProcessorFactory& factory_;
    std::uint32_t maxFileSizeKiB_;
    HandledFileMover mover_;
};
