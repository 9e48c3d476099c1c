#pragma once

#include "platform/FileMove.h"
#include "platform/Folder.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

// Moves a handled input file into the sub-folder "done" or "error" of the
// folder it came from, under its name with "_" and the local time
// (getFileNameTimestamp) inserted before its last ".", and makes sure a
// handled file is never handed over again as a new one.
//
// - The destination is always <folder of the file>/<status>/<stamped name>:
//   the name is the file's last path component as the folder lists it, never
//   split at "\" or otherwise normalised; a path whose last component is
//   empty, "." or ".." is refused.
// - A stamped name always fits into a folder entry (MaxFileNameBytes): a
//   long stem is shortened, on a UTF-8 character boundary, and the stamp and
//   the extension are kept.
// - The file is moved through the folder it was found in, held open by its
//   caller (the watcher): when that folder has been renamed away, or another
//   one put under its path, meanwhile, the file still goes into the status
//   folder of its own folder, never of the one its path names by now (the
//   outcome's texts still name it by the path it was found under).
// - Whoever may drop files into the folder may also put a symbolic link in
//   place of its status folders, so nothing in it is reached through a link:
//   the status folder is opened relative to the open folder without
//   following a link, and the file's entry is renamed from the one to the
//   other. A status folder that is a symbolic link (to a folder, to anything
//   else, or dangling) is refused and left as it is; a handled file never
//   lands outside the folder's own "done" and "error".
// - The status folder is created when it is missing.
// - A move never replaces a file: when the stamped name exists, "_1", "_2",
//   ... are added to the time stamp until a free name is found.
// - When the move fails all the same (the status folder is a link or no
//   folder, cannot be written, or lies on another file system), the file is
//   renamed in its own folder to "." + its stamped name: the watcher passes
//   hidden names over, so it is not handed over again, also after a restart,
//   and nothing of it is lost. Only when that fails too does it stay under
//   its name, remembered as left behind until it changes or the program
//   starts again.
//
// Threads: one thread at a time (the watcher thread of the handler that owns
// it).
class HandledFileMover {
public:
    // Renames the entry name of the folder from to newName in the folder to
    // (possibly from itself) without replacing anything; false with the last
    // error set. platform::Folder::moveEntry in the program.
    using Rename = std::function<bool(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                                      const std::string& newName)>;

    struct Outcome {
        enum class Result {
            Moved,       // into the status folder, as destination
            SetAside,    // the move failed (error); renamed to setAside in its own folder
            LeftBehind,  // the move (error) and the renaming (setAsideError) failed; remembered
            Gone,        // the move failed because the file is no longer there
        };

        Result result = Result::LeftBehind;
        // The system's text when the status folder was missing and could not
        // be created; the move was tried all the same.
        std::string folderError;
        // Where the file went, or the last destination tried.
        std::filesystem::path destination;
        // Why it was not moved: the system's text, or "the status folder is
        // a symbolic link, which is not followed".
        std::string error;
        // SetAside: the hidden name it has now; LeftBehind: the one tried.
        std::filesystem::path setAside;
        // LeftBehind: why it could not be renamed (the system's text).
        std::string setAsideError;

        bool moved() const { return result == Result::Moved; }
        // What became of a file that was not moved, for the log line after
        // the one that says why: "was renamed to '<path>' in its folder; ...".
        // Empty when it was moved.
        std::string fateText() const;
    };

    // rename: empty for platform::Folder::moveEntry.
    explicit HandledFileMover(Rename rename = {});

    // name with "_" + stamp inserted before its last "." (appended when it
    // has none), shortened to at most maxBytes: ("order.csv",
    // "20240502_140307250") gives "order_20240502_140307250.csv", "a.b.csv"
    // gives "a.b_<stamp>.csv", "order" gives "order_<stamp>". A stem too long
    // is cut at the last UTF-8 character boundary that fits; the stamp and
    // the extension stay whole, unless the extension alone leaves no room, in
    // which case it is cut as part of the stem. Pure.
    static std::string stampedName(const std::string& name, const std::string& stamp,
                                   std::size_t maxBytes = platform::MaxFileNameBytes);

    // Moves file, the entry file.filename() of the open folder, into the
    // folder's status sub-folder (status "done" or "error"), or sets it aside
    // (see the class comment). file's path names it in the outcome's texts:
    // <file's parent>/<status>/<stamped name>.
    Outcome move(const platform::Folder& folder, const std::filesystem::path& file, const std::string& status);

    // When file bears the name of a status folder ("done" or "error"), it is
    // not a file dropped there but what stands in that folder's place (the
    // watcher hands over files and links, never folders): it is remembered
    // as left behind, so it is never read, moved or handed over again until
    // it changes, and the text for its error line comes back: "status folder
    // <file>: it is a symbolic link, which is not followed; it is left as it
    // is" (isLink), or "...: it is not a folder; ...". Otherwise "", and
    // nothing is remembered.
    std::string refuseStatusFolder(const platform::Folder& folder, const std::filesystem::path& file, bool isLink);

    // Remembers file, the entry file.filename() of the open folder, as left
    // behind in its present state.
    void remember(const platform::Folder& folder, const std::filesystem::path& file);

    // True when file (as for remember) was left behind by a failed move (or
    // remember) and it is still the same file with the size and modification
    // time it had then. A file that has changed since, been replaced, or
    // gone, is forgotten.
    bool isLeftBehind(const platform::Folder& folder, const std::filesystem::path& file);

private:
    // Renames the entry name of from to <prefix><stamped name> in to (whose
    // path is toPath), adding "_1", "_2", ... to the stamp while the name is
    // taken. destination receives the last path tried.
    bool renameStamped(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                       const std::filesystem::path& toPath, const std::string& prefix, const std::string& timestamp,
                       std::filesystem::path& destination) const;

    Rename rename_;
    // Path texts of the files left behind, with their state at that time.
    std::unordered_map<std::string, platform::FileState> leftBehind_;
};
