/*
 * Maps keys onto folders and values onto "@"-prefixed files below a root that localMachine names.
 * resolve checks a key path and joins the encoded names without touching the disk; createKey and
 * openKey then make or check the folders, and the value calls read, replace or unlink files in the
 * key's own folder. File-system failures come back as Windows codes through win32FromErrno.
 */
#include "platform/Registry.h"

#include "platform/DurableFile.h"
#include "platform/KnownFolder.h"
#include "platform/LastError.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// encodeRegistryName never produces it ('@' is escaped as %40), so a value file and a key folder
// can never share a name.
constexpr char ValuePrefix = '@';
// Applies to the name before encoding, in which an escaped byte takes three.
constexpr std::size_t MaxNameLength = 255;  // a Windows key or value name

long fromErrno(int errnoValue) {
    return win32FromErrno(errnoValue);
}

bool isPlain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.';
}

// Splits "A\B\C" into its names; false for an empty or over-long name.
bool splitKeyPath(std::string_view path, std::vector<std::string_view>& names) {
    names.clear();
    // An empty path names the key itself: no names, and true.
    if (path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || name.size() > MaxNameLength) return false;
        names.push_back(name);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The value "Run" lives in "@Run", a name with '/' becomes "@%2F...", and the empty name gives the
// file "@".
std::filesystem::path valueFile(const std::filesystem::path& folder, std::string_view name) {
    std::string fileName(1, ValuePrefix);
    fileName += encodeRegistryName(name);
    return folder / fileName;
}

// stat follows links, so a link to a folder counts as one; an entry that exists but is no folder
// gives ENOTDIR.
bool isDirectory(const std::filesystem::path& path, int& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

// Makes path and the folders above it, each 0750.
long makeFolders(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        // Each prefix is made in turn from the first component on; EEXIST is passed over at every
        // level, so the final check is what tells whether path ended up a folder.
        if (::mkdir(current.c_str(), 0750) != 0 && errno != EEXIST) return win32FromErrno(errno);
    }
    int error = 0;
    return isDirectory(path, error) ? 0 : win32FromErrno(error);
}

long syncKeyFolder(const std::filesystem::path& folder) {
    const int error = platform::syncFolder(folder);
    return error == 0 ? 0 : fromErrno(error);
}

}  // namespace

// Low byte first: 0x12345678 gives the bytes 78 56 34 12.
std::string registryDword(std::uint32_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
            static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
}

std::uint32_t registryDwordValue(std::string_view bytes) {
    std::uint32_t value = 0;
    // Reads at most the first four bytes, from the last inward; fewer leave the high bytes zero,
    // so the bytes 78 56 give 0x5678.
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 4); i > 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[i - 1]);
    }
    return value;
}

std::string encodeRegistryName(std::string_view name) {
    std::string encoded;
    encoded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A leading '.' is escaped so no encoded name is "." or "..": ".a/b" becomes "%2Ea%2Fb".
        if (isPlain(c) && !(i == 0 && c == '.')) {
            encoded += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            encoded += escaped;
        }
    }
    return encoded;
}

// The root folder is only named here, not made; createKey makes it on first use, and a missing
// ProgramData root is kept in rootError_ for every later call to return.
RegistryKey RegistryKey::localMachine() {
    RegistryKey key;
    key.open_ = true;
    key.isRoot_ = true;
    key.access_ = 0xF003F;  // KEY_ALL_ACCESS
    std::filesystem::path root;
    if (getKnownFolderPath(FolderIdProgramData, root) != hresult::Ok) {
        key.rootError_ = win32::ErrorPathNotFound;
    } else {
        key.folder_ = root / "Corvane" / "registry" / "HKEY_LOCAL_MACHINE";
    }
    return key;
}

long RegistryKey::resolve(std::string_view subKey, std::filesystem::path& folder) const {
    if (!open_) return win32::ErrorInvalidHandle;
    if (rootError_ != 0) return rootError_;
    std::vector<std::string_view> names;
    if (!splitKeyPath(subKey, names)) return win32::ErrorInvalidParameter;
    // Only joins names; whether the folders exist is left to the caller.
    folder = folder_;
    for (const auto name : names) folder /= encodeRegistryName(name);
    return 0;
}

long RegistryKey::createKey(std::string_view subKey, std::uint32_t access, RegistryKey& result, bool* created) const {
    // result is closed first so that on any failure it is left closed.
    result.close();
    if (created) *created = false;
    std::filesystem::path target;
    if (long error = resolve(subKey, target); error != 0) return error;
    int statError = 0;
    if (!isDirectory(folder_, statError)) {
        // The store's root is made on first use; below it a key's folder is made
        // only here, so a deleted key stays deleted for handles still open on it.
        if (!isRoot_) return win32::ErrorKeyDeleted;
        if (long error = makeFolders(folder_); error != 0) return error;
    }
    // Tracks only the last level: for "A\B" with A present and B new, A leaves it false and B sets
    // it true; an empty subKey leaves it false.
    bool madeLast = false;
    std::filesystem::path current = folder_;
    std::vector<std::string_view> names;
    splitKeyPath(subKey, names);  // resolve has checked the path
    for (const auto name : names) {
        current /= encodeRegistryName(name);
        if (::mkdir(current.c_str(), 0750) == 0) {
            madeLast = true;
        } else if (errno == EEXIST) {
            // An existing entry that is a file rather than a folder fails with ENOTDIR, converted.
            if (!isDirectory(current, statError)) return fromErrno(statError);
            madeLast = false;
        } else {
            return fromErrno(errno);
        }
    }
    result.open_ = true;
    result.access_ = access;
    result.folder_ = target;
    if (created) *created = madeLast;
    return 0;
}

long RegistryKey::openKey(std::string_view subKey, std::uint32_t access, RegistryKey& result) const {
    result.close();
    std::filesystem::path target;
    if (long error = resolve(subKey, target); error != 0) return error;
    int statError = 0;
    if (!isDirectory(target, statError)) {
        // A missing key, or a file where a key's folder should be, reads as ErrorFileNotFound;
        // other stat errors such as EACCES are converted.
        return statError == ENOENT || statError == ENOTDIR ? win32::ErrorFileNotFound : fromErrno(statError);
    }
    result.open_ = true;
    result.access_ = access;
    result.folder_ = target;
    return 0;
}

long RegistryKey::queryValue(std::string_view name, std::uint32_t& type, std::string& data) const {
    // Outputs are reset first so every failure leaves type None and no data.
    type = registry::None;
    data.clear();
    if (!open_) return win32::ErrorInvalidHandle;
    if (rootError_ != 0) return rootError_;
    if ((access_ & registry::KeyQueryValue) == 0) return win32::ErrorAccessDenied;
    if (name.size() > MaxNameLength) return win32::ErrorInvalidParameter;
    int statError = 0;
    // A key removed through another handle fails here rather than as a missing value.
    if (!isDirectory(folder_, statError)) return win32::ErrorKeyDeleted;
    const std::filesystem::path file = valueFile(folder_, name);
    // O_NOFOLLOW refuses a link in place of a value file (ELOOP, converted).
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? win32::ErrorFileNotFound : fromErrno(errno);
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int readError = errno;
            ::close(fd);
            return fromErrno(readError);
        }
    }
    ::close(fd);
    // Fewer than four bytes hold no type, so the file is refused. The content 04 00 00 00 2A 00 00
    // 00 gives type 4 (Dword) and four data bytes.
    if (content.size() < 4) return win32::ErrorInvalidData;
    type = registryDwordValue(content.substr(0, 4));
    data = content.substr(4);
    return 0;
}

long RegistryKey::setValue(std::string_view name, std::uint32_t type, std::string_view data) const {
    if (!open_) return win32::ErrorInvalidHandle;
    if (rootError_ != 0) return rootError_;
    if ((access_ & registry::KeySetValue) == 0) return win32::ErrorAccessDenied;
    if (name.size() > MaxNameLength) return win32::ErrorInvalidParameter;
    int statError = 0;
    if (!isDirectory(folder_, statError)) return win32::ErrorKeyDeleted;

    // The file is the four type bytes followed by the data, the layout queryValue splits again.
    std::string content = registryDword(type);
    content += data;
    // The temporary name starts with '#', which no encoded name can, so deleteKey removes a
    // leftover one along with the values instead of taking it for a subkey.
    const int error =
        platform::writeFileDurably((folder_ / "#value-XXXXXX").string(), valueFile(folder_, name), content, 0640);
    return error == 0 ? 0 : fromErrno(error);
}

long RegistryKey::deleteValue(std::string_view name) const {
    if (!open_) return win32::ErrorInvalidHandle;
    if (rootError_ != 0) return rootError_;
    if ((access_ & registry::KeySetValue) == 0) return win32::ErrorAccessDenied;
    if (name.size() > MaxNameLength) return win32::ErrorInvalidParameter;
    // ENOENT covers both a missing value and a missing key folder.
    if (::unlink(valueFile(folder_, name).c_str()) != 0) {
        return errno == ENOENT ? win32::ErrorFileNotFound : fromErrno(errno);
    }
    return 0;
}

long RegistryKey::deleteKey(std::string_view subKey) const {
    if (subKey.empty()) return win32::ErrorInvalidParameter;
    std::filesystem::path target;
    if (long error = resolve(subKey, target); error != 0) return error;
    DIR* dir = ::opendir(target.c_str());
    if (dir == nullptr) return errno == ENOENT || errno == ENOTDIR ? win32::ErrorFileNotFound : fromErrno(errno);
    std::vector<std::string> values;
    bool hasSubKey = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // '@' marks a value file and '#' a temporary one; any other name is a subkey folder.
        if (name.front() == ValuePrefix || name.front() == '#')
            values.push_back(name);
        else
            hasSubKey = true;
    }
    ::closedir(dir);
    // Refused before anything is removed, so a key with subkeys is left whole.
    if (hasSubKey) return win32::ErrorAccessDenied;
    for (const auto& value : values) {
        // An entry already gone counts as removed.
        if (::unlink((target / value).c_str()) != 0 && errno != ENOENT) return fromErrno(errno);
    }
    if (::rmdir(target.c_str()) != 0) return fromErrno(errno);
    return 0;
}

long RegistryKey::flush() const {
    if (!open_) return win32::ErrorInvalidHandle;
    if (rootError_ != 0) return rootError_;
    return syncKeyFolder(folder_);
}

}  // namespace platform
