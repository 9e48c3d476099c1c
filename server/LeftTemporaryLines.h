#pragma once

#include <filesystem>
#include <string>

// The log lines of a start's removal of the hidden temporary files that
// writes cut off by the end of the last run left behind, the same for the
// config folder and the partners' folders.

// Info "Removed <file>, a temporary file left by a write that was cut off".
void logTemporaryRemoved(const std::filesystem::path& file);

// Warning "Could not remove <file>, a temporary file left by a write that was
// cut off: <reason>".
void logTemporaryNotRemoved(const std::filesystem::path& file, const std::string& reason);

// Warning "Could not remove the temporary files left in <folder>: <reason>",
// for a folder that could not be looked through.
void logTemporariesFolderFailure(const std::filesystem::path& folder, const std::string& reason);
