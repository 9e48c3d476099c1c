/*
 * Writes the start-up log lines about removing temporary files left by cut-off writes: an info
 * line for each file removed, and warnings for files or folders that could not be cleaned.
 */
#include "server/LeftTemporaryLines.h"

#include "stdext/Logging/Log.h"

#include <fmt/format.h>

void logTemporaryRemoved(const std::filesystem::path& file) {
    stdext::getLog().info(fmt::format("Removed {}, a temporary file left by a write that was cut off", file.string()));
}

void logTemporaryNotRemoved(const std::filesystem::path& file, const std::string& reason) {
    // A warning, not an error: Halcyra's start goes on with the file left in place.
    stdext::getLog().warning(
        fmt::format("Could not remove {}, a temporary file left by a write that was cut off: {}", file.string(), reason));
}

void logTemporariesFolderFailure(const std::filesystem::path& folder, const std::string& reason) {
    stdext::getLog().warning(fmt::format("Could not remove the temporary files left in {}: {}", folder.string(), reason));
}
