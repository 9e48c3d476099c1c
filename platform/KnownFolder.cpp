#include "platform/KnownFolder.h"

#include "platform/LastError.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {

HResult getKnownFolderPath(const Guid& folderId, std::filesystem::path& path) {
    path.clear();
    if (folderId != FolderIdProgramData) return hresult::InvalidArg;

    const char* value = std::getenv("PROGRAMDATA");
    std::filesystem::path folder = (value != nullptr && *value != '\0') ? value : "/var/lib";
    if (!folder.is_absolute()) return hresult::Fail;

    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        const int error = ::mkdir(folder.c_str(), 0750) == 0 ? 0 : errno;
        // EEXIST: made meanwhile by someone else, or something that is no
        // folder has the name.
        if (!std::filesystem::is_directory(folder, ec)) {
            setLastErrno(error == 0 || error == EEXIST ? ENOTDIR : error);
            path = folder;
            return hresult::AccessDenied;
        }
    }
    path = folder.lexically_normal();
    return hresult::Ok;
}

}  // namespace platform
