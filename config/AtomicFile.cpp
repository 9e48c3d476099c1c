#include "config/AtomicFile.h"

#include "config/FileLock.h"
#include "platform/DurableFile.h"
#include "platform/Folder.h"
#include "platform/LastError.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

namespace Config {

namespace fs = std::filesystem;

namespace {

std::string systemText(int code) {
    return platform::errorText({platform::ErrorDomain::Posix, code});
}

std::string failure(const fs::path& path, int code) {
    return fmt::format("Failed to save '{}': {}", path.string(), systemText(code));
}

// Between the file's name and mkstemp's characters: a name no site gives a
// file of its own (".mapping.xml.backup", ".configuration.xml.orig01"), so
// that only this program's temporary files are ever taken for left ones.
constexpr std::string_view TemporaryInfix = ".corvane-tmp-";
// What mkstemp puts in place of "XXXXXX".
constexpr std::string_view TemporarySuffix = "XXXXXX";
constexpr std::string_view TemporaryCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view content, std::string& error, Existing existing) {
    struct stat st{};
    if (existing == Existing::Replace && ::stat(path.c_str(), &st) == 0) {
        // The superuser passes access(); the mode bits still mark the file
        // read-only for everyone.
        const bool readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        if (readOnly || ::access(path.c_str(), W_OK) != 0) {
            error = failure(path, EACCES);
            return false;
        }
    }

    const fs::path folder = folderOf(path);
    std::string name = ".";
    name += path.filename().string();
    name += TemporaryInfix;
    name += TemporarySuffix;
    const int code = platform::writeFileDurably(
        (folder / name).string(), path, content, 0640,
        existing == Existing::Keep ? platform::ExistingFile::Keep : platform::ExistingFile::Replace);
    if (code != 0) {
        error = failure(path, code);
        return false;
    }
    // Makes the rename itself durable; a failure here loses no data, so it is
    // not reported.
    (void)platform::syncFolder(folder);
    return true;
}

bool isAtomicTemporaryName(const std::string& name, const std::string& fileName) {
    const std::size_t stem = 1 + fileName.size() + TemporaryInfix.size();
    if (fileName.empty() || name.size() != stem + TemporarySuffix.size() || name.front() != '.' ||
        name.compare(1, fileName.size(), fileName) != 0 ||
        name.compare(1 + fileName.size(), TemporaryInfix.size(), TemporaryInfix) != 0) {
        return false;
    }
    return name.find_first_not_of(TemporaryCharacters, stem) == std::string::npos;
}

LeftTemporaries removeLeftTemporaries(const fs::path& path, TemporariesLock lock) {
    LeftTemporaries left;
    const fs::path folder = folderOf(path);
    const std::string fileName = path.filename().string();
    const auto chosen = [&fileName](const std::string& name) { return isAtomicTemporaryName(name, fileName); };
    platform::Folder opened;
    if (!opened.openFollowingLinks(folder)) {
        left.folderFailure = systemText(platform::getLastError().code);
        return left;
    }
    std::optional<FileLock> locked;
    if (lock == TemporariesLock::FileLock) {
        // Most starts find none: the lock, and the lock file it makes, only
        // when one is there.
        std::vector<platform::FolderEntry> entries;
        if (!opened.list(entries)) {
            left.folderFailure = systemText(platform::getLastError().code);
            return left;
        }
        std::vector<std::string> found;
        for (const platform::FolderEntry& entry : entries) {
            if (entry.type == platform::FolderEntry::Type::File && chosen(entry.name)) found.push_back(entry.name);
        }
        if (found.empty()) return left;
        locked.emplace(path);
        if (!locked->locked()) {
            for (const std::string& name : found) left.failed.push_back({folder / name, locked->error()});
            return left;
        }
    }
    // Listed again under the lock: a write that held it meanwhile has
    // renamed its temporary file since.
    std::vector<std::string> removed;
    std::vector<platform::FolderRemovalFailure> failures;
    if (!opened.removeRegularFiles(chosen, removed, failures)) {
        left.folderFailure = systemText(platform::getLastError().code);
        return left;
    }
    for (const std::string& name : removed) left.removed.push_back(folder / name);
    for (const platform::FolderRemovalFailure& failure : failures) {
        left.failed.push_back({folder / failure.name, systemText(failure.error)});
    }
    return left;
}

}  // namespace Config
