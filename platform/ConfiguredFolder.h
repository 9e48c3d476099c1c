#pragma once

#include "platform/Folder.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A folder whose path the configuration names and that others may write: an
// exchange folder a partner collects its files from, or one whose old files
// the maintenance deletes. Nothing is written into it or deleted from it
// through a symbolic link put on its way while the program runs:
// - where its path leads is resolved once, at construction (the program's
//   start): links the site set up on the way, the last component included (a
//   folder moved to another disk), are followed. A folder that does not
//   exist then (a share mounted after the service starts, a site's link to
//   it dangling until then) is recorded where it leads the first time an
//   open finds it, but only when no component of its path that was no
//   symbolic link at the start (one missing then, or a folder) is one by
//   then: whoever may write a folder on the way could otherwise put a link
//   where the folder is still missing and have it recorded anywhere. Such a
//   path is refused as one through a link made since the start and stays
//   unrecorded, so that a real folder put in the link's place later is
//   recorded. A link the site had at the start, dangling or not, is
//   followed wherever it leads;
// - each open resolves the path again and refuses it when it leads elsewhere
//   than at the start (a link made since), and opens what it leads to from
//   "/" one component at a time without following a link, so that a link put
//   in place meanwhile is refused as well;
// - the folders below it that the program makes itself are opened without
//   following a link (a link there is never followed, whoever put it there)
//   and made again when they are missing.
//
// Any thread: only the record of a folder missing at the start changes, once,
// under a lock.
class ConfiguredFolder {
public:
    // What became of an open.
    enum class Outcome {
        Opened,
        Unresolved,    // the path cannot be resolved now (error)
        MovedByLink,   // the path leads elsewhere than at the start
        LinkOnTheWay,  // a link turned up on the way while the path was opened
        LinkBelow,     // a folder below the configured one is a symbolic link
        NotAFolder,    // a folder below the configured one is something else
        Failed,        // the system refused a step (error): a missing folder, no right, ...
    };

    struct Opening {
        Outcome outcome = Outcome::Failed;
        // The folder opened, or the one that could not be: the configured
        // path with the names below it.
        std::filesystem::path folder;
        // Where the configured path leads now; empty when it cannot be
        // resolved.
        std::filesystem::path resolved;
        // Where it led at the start.
        std::filesystem::path resolvedAtStart;
        int error = 0;  // errno of the step that failed (Unresolved, Failed)
        // The folders below the configured one that this open made, outermost
        // first.
        std::vector<std::filesystem::path> made;

        bool opened() const { return outcome == Outcome::Opened; }
        // Refused for a symbolic link or for something else than a folder,
        // rather than failed by the system.
        bool refused() const;
        // Why it was not opened, as the line that reports it says: "its path
        // passes through a symbolic link made since the start, when it led to
        // <path>", "its path passes through a symbolic link", "it is a
        // symbolic link, which is not followed", "it is not a folder", "its path
        // cannot be resolved: <system's text>", or the system's text. Empty
        // when opened.
        std::string why() const;
        // "refused folder <folder>: <why>" for a refusal, "cannot open folder
        // <folder>: <why>" for a failure. Empty when opened.
        std::string text() const;
    };

    // What became of a write.
    struct Written {
        Opening opening;
        // The file written, or the one that could not be (below the
        // configured path, also when a folder on its way was refused).
        std::filesystem::path file;
        int error = 0;  // errno of the write that failed in the opened folder

        bool written() const { return opening.opened() && error == 0; }
        // Why nothing was written: the opening's text, or the system's text
        // of the write. Empty when written.
        std::string failure() const;
    };

    // Resolves path now and keeps where it leads (see resolve) when that is
    // a folder; otherwise notes which components of its path are symbolic
    // links now, and the first open that finds a folder there through no
    // other link keeps it.
    explicit ConfiguredFolder(std::filesystem::path path);
    ConfiguredFolder(const ConfiguredFolder&) = delete;
    ConfiguredFolder& operator=(const ConfiguredFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Where the path was recorded to lead; until a folder is found there, it
    // as resolved at the start (or its plain form when that failed).
    std::filesystem::path resolvedAtStart() const;

    // Opens into folder the configured folder by the rule above, then each
    // folder of below in turn (each one name, made when missing); folder is
    // left closed when that fails.
    Opening open(Folder& folder, const std::vector<std::string>& below = {}) const;

    // Opens the folder and the folders below as open does and writes bytes
    // into a new file <stem><extension> there (Folder::writeNewFile: "_1",
    // "_2", ... when the name is taken; nothing followed, nothing replaced).
    Written writeNewFile(const std::vector<std::string>& below, const std::string& stem, const std::string& extension,
                         std::string_view bytes, Folder::Sync sync) const;

    // What a removal of left temporaries found.
    struct Cleaned {
        // A temporary file that could not be removed.
        struct Failure {
            std::filesystem::path file;  // under the configured path
            int error = 0;               // errno of the removal

            // The system's text of error.
            std::string why() const;
        };

        Opening opening;
        // The temporary files removed (under the configured path).
        std::vector<std::filesystem::path> removed;
        // Those that could not be removed; the others were removed all the
        // same.
        std::vector<Failure> notRemoved;
        int error = 0;  // errno of a listing that failed in the opened folder

        // Nothing was there to clean: a folder below that does not exist.
        bool nothingThere() const { return opening.outcome == Outcome::Failed && opening.error == ENOENT; }
        // Why the folder could not be looked through, as Written::failure
        // says it. Empty when it was, also when a file in it could not be
        // removed (notRemoved says so).
        std::string failure() const;
    };

    // Opens the folder and the folders below as open does, but makes no
    // missing one (there is nothing to remove then), and removes the hidden
    // temporary files that writeNewFile gives files of extension and that a
    // process killed during a write left there
    // (Folder::removeLeftTemporaries); every other entry stays.
    Cleaned removeLeftTemporaries(const std::vector<std::string>& below, const std::string& extension) const;

    // path as an absolute path without "." or "..", symbolic links resolved
    // as far as the folders exist, and without a trailing separator. False,
    // with error set, when it cannot be resolved (a folder on the way cannot
    // be read).
    static bool resolve(const std::filesystem::path& path, std::filesystem::path& resolved, int& error);

    // path as an absolute path without "." or ".." and without a trailing
    // separator, links left as they are: what names the folder itself.
    static std::filesystem::path plainPath(const std::filesystem::path& path);

private:
    Opening open(Folder& folder, const std::vector<std::string>& below, bool makeMissing) const;

    // Whether the resolved path names an existing folder; error says why not.
    static bool isFolder(const std::filesystem::path& resolved, int& error);

    // Opens into folder the folder at plainAtStart_ from "/" one component at
    // a time, following a symbolic link only where linkAtStart_ says the
    // site had one. False with error set when that fails; linkSinceStart
    // then tells that another component is a link now.
    bool openAsAtStart(Folder& folder, bool& linkSinceStart, int& error) const;

    std::filesystem::path path_;
    // For a folder missing at the start: its plain path then, and for each
    // component of it whether it was a symbolic link (lstat found one).
    std::filesystem::path plainAtStart_;
    std::vector<bool> linkAtStart_;
    mutable std::mutex mutex_;  // guards resolvedAtStart_ and recorded_
    mutable std::filesystem::path resolvedAtStart_;
    mutable bool recorded_ = false;  // resolvedAtStart_ names a folder found there
};

}  // namespace platform
