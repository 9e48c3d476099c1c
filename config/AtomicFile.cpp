#include "config/AtomicFile.h"

#include "platform/DurableFile.h"
#include "platform/LastError.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Config {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, int code) {
    return fmt::format("Failed to save '{}': {}", path.string(),
                       platform::errorText({platform::ErrorDomain::Posix, code}));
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

    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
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

}  // namespace Config
