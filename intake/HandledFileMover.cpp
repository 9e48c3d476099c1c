/*
 * Moves a handled file into the "done" or "error" sub-folder beside it under a time-stamped name,
 * and keeps a map of the files it could not move so the owner can skip them. move builds each
 * candidate name with stampedName and tries numbered suffixes only while the name is taken. On any
 * other failure it records the file's present state through remember. isLeftBehind compares that
 * record with the file's state now and drops the record once the file has changed or gone.
 */
#include "intake/HandledFileMover.h"

#include "platform/LastError.h"
#include "stdext/DateTime.h"
#include "stdext/SystemServices.h"

#include <cerrno>

namespace fs = std::filesystem;

namespace {

// Collisions are tried up to this suffix; a folder holding that many files of
// one name in one millisecond is not a collision any more.
constexpr int MaxCollisionSuffix = 999;

}  // namespace

std::string HandledFileMover::stampedName(const std::string& name, const std::string& timestamp) {
    const std::string::size_type dot = name.rfind('.');
    // A name whose only dot is its first character, such as ".profile", has an empty stem and
    // becomes "_<timestamp>.profile".
    if (dot == std::string::npos) return name + "_" + timestamp;
    return name.substr(0, dot) + "_" + timestamp + name.substr(dot);
}

HandledFileMover::Outcome HandledFileMover::move(const fs::path& file, const std::string& status) {
    Outcome outcome;
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") {
        outcome.destination = file;
        outcome.error = "the file name is not a single path component";
        return outcome;
    }
    const fs::path folder = file.parent_path() / status;
    // EEXIST only means the folder is already there; any other failure is recorded, and the move
    // is still tried, so its own error explains the outcome.
    if (!platform::createFolder(folder) && platform::getLastError().code != EEXIST) {
        outcome.folderError = getLastErrorText();
    }

    const std::string timestamp = getFileNameTimestamp();
    // The plain timestamp is tried first, then "<timestamp>_1" up to "<timestamp>_999": 1000 names
    // at most.
    for (int suffix = 0; suffix <= MaxCollisionSuffix; ++suffix) {
        const std::string stamp = suffix == 0 ? timestamp : timestamp + "_" + std::to_string(suffix);
        outcome.destination = folder / stampedName(name, stamp);
        if (platform::moveFileNoReplace(file, outcome.destination)) {
            outcome.moved = true;
            return outcome;
        }
        // Only a taken name is worth another suffix; any other error would repeat, so the loop
        // ends at once.
        if (platform::getLastError().code != EEXIST) break;
    }
    outcome.error = getLastErrorText();
    remember(file);
    return outcome;
}

void HandledFileMover::remember(const fs::path& file) {
    // Keyed by the path text, and overwrites any earlier record for it.
    leftBehind_[file.string()] = platform::getFileState(file);
}

bool HandledFileMover::isLeftBehind(const fs::path& file) {
    const auto entry = leftBehind_.find(file.string());
    if (entry == leftBehind_.end()) return false;
    const platform::FileState now = platform::getFileState(file);
    if (now.exists && now == entry->second) return true;
    // Forgetting a changed file lets it be handled again; a later failed move records it anew.
    leftBehind_.erase(entry);
    return false;
}
