#include "intake/files/HandledFileMover.h"

#include "platform/LastError.h"
#include "stdext/DateTime.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Collisions are tried up to this suffix; a folder holding that many files of
// one name in one millisecond is not a collision any more.
constexpr int MaxCollisionSuffix = 999;

// The longest prefix of text no longer than length bytes that does not end
// inside a UTF-8 sequence. A name that is no UTF-8 (four continuation bytes
// in a row) is cut where the length says.
std::size_t utf8PrefixLength(const std::string& text, std::size_t length) {
    if (length >= text.size()) return text.size();
    for (std::size_t back = 0; back <= 3 && back <= length; ++back) {
        const auto next = static_cast<unsigned char>(text[length - back]);
        if ((next & 0xC0) != 0x80) return length - back;
    }
    return length;
}

// Opens the sub-folder status of from as to, made when it is missing, never
// through a link. False with error set to why it cannot be used, and
// folderError when it was missing and could not be made.
bool openStatusFolder(const platform::Folder& from, const std::string& status, platform::Folder& to, std::string& error,
                      std::string& folderError) {
    if (to.openSubfolder(from, status)) return true;
    if (platform::getLastError().code == ENOENT) {
        if (!from.createSubfolder(status) && platform::getLastError().code != EEXIST) {
            folderError = getLastErrorText();
        }
        if (to.openSubfolder(from, status)) return true;
    }
    // The link stays as it is: it is not ours to remove, and its target is
    // never touched.
    error = platform::getLastError().code == ELOOP ? "the status folder is a symbolic link, which is not followed"
                                                   : getLastErrorText();
    return false;
}

}  // namespace

std::string HandledFileMover::Outcome::fateText() const {
    switch (result) {
        case Result::Moved:
            break;
        case Result::SetAside:
            return fmt::format(
                "was renamed to '{}' in its folder: names beginning with \".\" are never handed over, so it is not "
                "handled again",
                setAside.string());
        case Result::LeftBehind:
            return fmt::format(
                "could not be renamed to '{}' either - {}; it stays where it is and is not handled again until it "
                "changes or the service starts again",
                setAside.string(), setAsideError);
        case Result::Gone:
            return "is no longer in its folder";
    }
    return "";
}

HandledFileMover::HandledFileMover(Rename rename) : rename_(std::move(rename)) {
    if (!rename_) {
        rename_ = [](const platform::Folder& from, const std::string& name, const platform::Folder& to,
                     const std::string& newName) { return from.moveEntry(name, to, newName); };
    }
}

std::string HandledFileMover::stampedName(const std::string& name, const std::string& stamp, std::size_t maxBytes) {
    const std::string::size_type dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::size_t stampBytes = 1 + stamp.size();
    if (stampBytes + extension.size() > maxBytes) {
        stem = name;
        extension.clear();
    }
    const std::size_t room = maxBytes > stampBytes + extension.size() ? maxBytes - stampBytes - extension.size() : 0;
    stem.resize(utf8PrefixLength(stem, room));
    return stem + "_" + stamp + extension;
}

bool HandledFileMover::renameStamped(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                                     const fs::path& toPath, const std::string& prefix, const std::string& timestamp,
                                     fs::path& destination) const {
    for (int suffix = 0; suffix <= MaxCollisionSuffix; ++suffix) {
        const std::string stamp = suffix == 0 ? timestamp : timestamp + "_" + std::to_string(suffix);
        const std::string newName = prefix + stampedName(name, stamp, platform::MaxFileNameBytes - prefix.size());
        destination = toPath / newName;
        if (rename_(from, name, to, newName)) return true;
        if (platform::getLastError().code != EEXIST) return false;
    }
    return false;
}

HandledFileMover::Outcome HandledFileMover::move(const platform::Folder& folder, const fs::path& file,
                                                 const std::string& status) {
    Outcome outcome;
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") {
        outcome.destination = file;
        outcome.error = "the file name is not a single path component";
        outcome.setAside = file;
        outcome.setAsideError = outcome.error;
        return outcome;
    }
    const fs::path folderPath = file.parent_path();
    const fs::path statusPath = folderPath / status;
    const std::string timestamp = getFileNameTimestamp();

    // Everything below the folder is reached from its open descriptor, and
    // the status folder never through a link: a link put in its place by
    // whoever drops files here cannot lead the file anywhere else.
    platform::Folder statusFolder;
    if (openStatusFolder(folder, status, statusFolder, outcome.error, outcome.folderError)) {
        if (renameStamped(folder, name, statusFolder, statusPath, "", timestamp, outcome.destination)) {
            outcome.result = Outcome::Result::Moved;
            return outcome;
        }
        outcome.error = getLastErrorText();
    } else {
        outcome.destination = statusPath / stampedName(name, timestamp);
    }
    // Asked of the folder the move was tried in, not of the path, which may
    // name another folder by now.
    if (!folder.hasEntry(name) && platform::getLastError().code == ENOENT) {
        outcome.result = Outcome::Result::Gone;
        return outcome;
    }
    // Out of the watcher's sight in its own folder: a rename there needs
    // nothing of the status folder.
    if (renameStamped(folder, name, folder, folderPath, ".", timestamp, outcome.setAside)) {
        outcome.result = Outcome::Result::SetAside;
        return outcome;
    }
    outcome.setAsideError = getLastErrorText();
    outcome.result = Outcome::Result::LeftBehind;
    remember(folder, file);
    return outcome;
}

std::string HandledFileMover::refuseStatusFolder(const platform::Folder& folder, const fs::path& file, bool isLink) {
    const std::string name = file.filename().string();
    if (name != "done" && name != "error") return "";
    // Moving it would move the link or file that stands in the folder's place
    // (into itself, for a link to elsewhere), and it is not ours to remove.
    remember(folder, file);
    return fmt::format("status folder {}: {}; it is left as it is", file.string(),
                       isLink ? "it is a symbolic link, which is not followed" : "it is not a folder");
}

void HandledFileMover::remember(const platform::Folder& folder, const fs::path& file) {
    leftBehind_[file.string()] = platform::getFileState(folder, file.filename().string());
}

bool HandledFileMover::isLeftBehind(const platform::Folder& folder, const fs::path& file) {
    const auto entry = leftBehind_.find(file.string());
    if (entry == leftBehind_.end()) return false;
    const platform::FileState now = platform::getFileState(folder, file.filename().string());
    if (now.exists && now == entry->second) return true;
    leftBehind_.erase(entry);
    return false;
}
