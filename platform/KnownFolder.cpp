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
        if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
            setLastErrno(errno);
            return hresult::AccessDenied;
        }
        if (!std::filesystem::is_directory(folder, ec)) return hresult::AccessDenied;
    }
    path = folder.lexically_normal();
    return hresult::Ok;
}

}  // namespace platform
