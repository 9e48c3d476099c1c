#include "platform/KnownFolder.h"

#include "platform/LastError.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// 0 when folder is a folder (links followed), ENOTDIR when it is something
// else, otherwise why it cannot be looked at (ENOENT: it does not exist).
int folderError(const std::filesystem::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

HResult getKnownFolderPath(const Guid& folderId, std::filesystem::path& path) {
    path.clear();
    if (folderId != FolderIdProgramData) return hresult::InvalidArg;

    const char* value = std::getenv("PROGRAMDATA");
    std::filesystem::path folder = (value != nullptr && *value != '\0') ? value : "/var/lib";
    if (!folder.is_absolute()) return hresult::Fail;

    int error = folderError(folder);
    if (error == ENOENT) {
        error = ::mkdir(folder.c_str(), 0750) == 0 ? 0 : errno;
        // EEXIST: made meanwhile by someone else, or a link to nothing has
        // the name.
        if (error == EEXIST) error = folderError(folder) == 0 ? 0 : ENOTDIR;
    }
    if (error != 0) {
        setLastErrno(error);
        path = folder;
        return hresult::AccessDenied;
    }
    path = folder.lexically_normal();
    return hresult::Ok;
}

}  // namespace platform
