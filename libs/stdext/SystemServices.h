#pragma once

#include "platform/KnownFolder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

// The error category of known-folder look-ups ("PathError"):
// 1 the folder id has no path, 2 the folder id is not present on this system,
// 3 any other failure.
class PathErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

const PathErrorCategory& pathErrorCategory();

std::string getLastErrorText();

// True when something on this machine accepts TCP connections on 127.0.0.1:port.
// Every failure (no socket, refused) counts as "free" and leaves its cause as
// the calling thread's last error. The probe's socket is always closed. Any
// thread.
bool isLocalPortInUse(std::uint16_t port);

namespace stdext {

// The folder's path, created when missing. On failure the error code is set to
// a PathError code, or to EILSEQ of the generic category when the folder's
// name is not UTF-8, and the result is empty; on success the code is
// untouched.
std::wstring getKnownFolderPath(const platform::Guid& folderId, std::error_code& error);

// The ProgramData folder. Throws std::system_error: when the folder cannot be
// created, of the system's error, with the text "Failed to create directory
// '<path>': " and its reason; otherwise with the text "Failed to query
// ProgramData path: " and the message of getKnownFolderPath's code ("Invalid
// or incomplete multibyte or wide character" for a name that is not UTF-8).
std::filesystem::path getProgramDataPath();

// The bytes of a resource embedded in the executable, exactly as stored; empty
// when the executable does not carry it.
std::string loadResource(int type, int id);

}  // namespace stdext
