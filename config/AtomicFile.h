#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Config {

// Replaces the file at path by content so that a crash at any moment leaves
// either the old file or the new one, never a torn one: the bytes go to a
// temporary file in the same folder (mode 0640), are flushed and fsynced, and
// the temporary file is renamed over path.
//
// An existing file marked read-only (no write permission bit at all, as the
// read-only attribute of other systems) or one the process may not write is
// never replaced, although the folder would allow the rename.
//
// Returns true on success. On failure returns false, leaves path as it was,
// removes the temporary file and sets error to
// "Failed to save '<path>': <reason>". Any thread; callers serialise writes
// of the same file themselves.
//
// With Existing::Keep the file is only created: when path exists (or appears
// while the bytes are written) nothing is replaced, the temporary file is
// removed and the result is false with "File exists" as the reason.
enum class Existing { Replace, Keep };
bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, std::string& error,
                         Existing existing = Existing::Replace);

// Whether name is one writeFileAtomically gives its temporary file while it
// writes the file fileName: "." + fileName + ".corvane-tmp-" and six letters
// or digits (mkstemp's). A site's own hidden file beside it
// (".mapping.xml.backup") never is.
bool isAtomicTemporaryName(const std::string& name, const std::string& fileName);

// What a removal of left temporary files found.
struct LeftTemporaries {
    // A temporary file that could not be removed, and why.
    struct Failure {
        std::filesystem::path file;
        std::string reason;
    };

    std::vector<std::filesystem::path> removed;
    // The others were removed all the same.
    std::vector<Failure> failed;
    // Why the folder could not be looked through; empty when it was.
    std::string folderFailure;
};

// Whether a removal of left temporary files takes the file's lock.
enum class TemporariesLock {
    None,      // only this process writes the file, and not now
    FileLock,  // others write it under its FileLock (configuration.xml)
};

// Removes the temporary files that writeFileAtomically, cut off by the end of
// its process, left beside path: the regular files of path's folder whose
// names are isAtomicTemporaryName of path's file name; links, folders and
// every other entry stay. With TemporariesLock::FileLock they are removed
// while the file's FileLock is held, so that a write of another process
// that holds it keeps its temporary file; the lock is taken only when such a
// file is there. Any thread; not while this thread holds the file's lock.
LeftTemporaries removeLeftTemporaries(const std::filesystem::path& path, TemporariesLock lock);

}  // namespace Config
