#pragma once

#include "platform/Folder.h"

#include <cstdint>
#include <filesystem>
#include <string>

// Why the watcher did not read a file it had found in a watched folder.
struct FileRefusal {
    enum class Reason {
        SymbolicLink,    // a symbolic link (to anything): its target is never opened
        NotRegularFile,  // a FIFO, device, socket or folder put in its place
        TooLarge,        // larger than the handler's maxFileSize
        Unreadable,      // the system refuses to open it for reading (no read right)
    };

    Reason reason = Reason::NotRegularFile;
    // TooLarge: the size the file was refused for (from the file system, or
    // the limit + 1 bytes a file that grew while it was read reached) and the
    // handler's limit, both in bytes.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    // How far into the file the watcher asked to read: never more than the
    // limit + 1; 0 when it was refused without reading.
    std::uint64_t requested = 0;
    // Unreadable: the system's text for why it could not be opened.
    std::string error;

    // What the file is, for a log line: "it is a symbolic link, which is not
    // followed", "it is not a regular file", "it cannot be opened: <the
    // system's text>"; "" for TooLarge, which each handler says in its own
    // terms.
    std::string kindText() const {
        switch (reason) {
            case Reason::SymbolicLink:
                return "it is a symbolic link, which is not followed";
            case Reason::NotRegularFile:
                return "it is not a regular file";
            case Reason::Unreadable:
                return "it cannot be opened: " + error;
            case Reason::TooLarge:
                break;
        }
        return "";
    }
};

// The handler of one watched folder: wlFileWatcher hands it every regular
// file that arrives there, once, with its whole content, and every entry it
// will not read (refuse). The handler is expected to move the file out of the
// folder when it is done with it, through the open folder it is given (the
// folder the file was found and read in: its path may name another folder by
// the time the handler is done); a file it leaves behind is handed over again
// at the next change of the folder.
//
// Threads: the watcher calls maxFileSize, parse and refuse on its own thread
// only, one file at a time, so a handler may keep state between files without
// a lock.
class FileParser {
public:
    virtual ~FileParser() = default;

    // The largest file, in bytes, the watcher reads for this handler; 0: no
    // limit. A larger file is refused unread.
    virtual std::uint64_t maxFileSize() const noexcept = 0;

    // True when parse is to get the file's line ends as written (CR LF
    // kept) rather than in text mode: for a handler to which they tell
    // something about the text.
    virtual bool readsLineEndsAsWritten() const noexcept { return false; }

    // Handles one file. folder is the open folder the file was found in, its
    // entry file.filename(); file is the watched folder's path joined with
    // the file's name, for the log lines; content is its whole text read in
    // text mode (CR LF delivered as LF), or byte for byte when
    // readsLineEndsAsWritten, possibly empty. folder is valid for the length
    // of the call.
    virtual void parse(const platform::Folder& folder, const std::filesystem::path& file,
                       const std::string& content) = 0;

    // The entry file of folder (as for parse) was not read, for the reason
    // refusal gives: a symbolic link, something other than a regular file, a
    // file over maxFileSize, or one the system will not open for reading.
    // Nothing of it reaches the handler.
    virtual void refuse(const platform::Folder& folder, const std::filesystem::path& file,
                        const FileRefusal& refusal) = 0;
};
