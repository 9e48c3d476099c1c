#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace Config
