#include "stdext/SystemServices.h"

#include "platform/LastError.h"
#include "platform/Resource.h"
#include "platform/Socket.h"
#include "stdext/Utf8.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

const char* PathErrorCategory::name() const noexcept { return "PathError"; }

std::string PathErrorCategory::message(int code) const {
    switch (code) {
    case 1:
        return "The folder id used does not have a path.";
    case 2:
        return "The folder id is not present on this system.";
    case 3:
        return "Unknown error.";
    default:
        return "(unrecognized error)";
    }
}

const PathErrorCategory& pathErrorCategory() {
    // Never destroyed: error codes may be made and read until the very end.
    static const PathErrorCategory* const category = new PathErrorCategory;
    return *category;
}

std::string getLastErrorText() { return platform::errorText(platform::getLastError()); }

bool isLocalPortInUse(std::uint16_t port) {
    const platform::Socket probe = platform::socketOpen(AF_INET, SOCK_STREAM);
    if (probe == platform::InvalidSocket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        platform::socketConnect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address, platform::Infinite);
    platform::socketClose(probe);
    return connected;
}

namespace stdext {

namespace {

// The known folder's path as wide text, or empty with error set to the
// PathError code of the failed query.
std::wstring widePath(platform::HResult result, const std::filesystem::path& path, std::error_code& error) {
    switch (result) {
    case platform::hresult::Ok:
        try {
            return utf8ToWide(path.string());
        } catch (const std::range_error&) {
            // A folder name that is not UTF-8: the system's word for it, not
            // "Unknown error".
            error.assign(EILSEQ, std::generic_category());
            return {};
        }
    case platform::hresult::Fail:
        error.assign(1, pathErrorCategory());
        break;
    case platform::hresult::InvalidArg:
        error.assign(2, pathErrorCategory());
        break;
    default:
        error.assign(3, pathErrorCategory());
        break;
    }
    return {};
}

}  // namespace

std::wstring getKnownFolderPath(const platform::Guid& folderId, std::error_code& error) {
    std::filesystem::path path;
    const platform::HResult result = platform::getKnownFolderPath(folderId, path);
    return widePath(result, path, error);
}

std::filesystem::path getProgramDataPath() {
    std::filesystem::path folder;
    const platform::HResult result = platform::getKnownFolderPath(platform::FolderIdProgramData, folder);
    if (result == platform::hresult::AccessDenied) {
        // "Unknown error" would leave the operator guessing: the folder and
        // the system's reason, as for every other folder of the workspace.
        const platform::LastError reason = platform::getLastError();
        throw std::system_error(reason.code, std::generic_category(),
                                "Failed to create directory '" + folder.string() + "'");
    }
    std::error_code error;
    const std::wstring path = widePath(result, folder, error);
    if (error) throw std::system_error(error, "Failed to query ProgramData path");
    return std::filesystem::path(wideToUtf8(path));
}

std::string loadResource(int type, int id) {
    return std::string(platform::findResource(type, id));
}

}  // namespace stdext
