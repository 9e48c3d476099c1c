#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The registry, as the service framework uses it: a small store of keys and
// typed values in files under the ProgramData root,
//
//   <ProgramData>/Corvane/registry/HKEY_LOCAL_MACHINE/<key>/<subkey>/...
//
// one folder per key and one file per value. Key and value names are
// case-sensitive (as systemd's unit names are). In a folder name every byte
// other than a letter, digit, blank, '-', '_' or '.' is written as "%XX", and
// so is a leading '.'; a value's file is "@" followed by its name written the
// same way, so no name can leave its key's folder. A value file holds its type
// (4 bytes, little-endian) and then its data; it is replaced atomically
// (temporary file, fsync, rename).
//
// Results are Windows error codes (0 on success): ErrorFileNotFound for a
// missing key or value, ErrorAccessDenied for a write through a key opened
// without write access and for deleting a key that has subkeys, ErrorMoreData
// never (values are read whole), other failures of the file system as
// win32FromErrno gives them.
namespace platform {

namespace registry {
// Value types.
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Sz = 1;
inline constexpr std::uint32_t ExpandSz = 2;
inline constexpr std::uint32_t Binary = 3;
inline constexpr std::uint32_t Dword = 4;
inline constexpr std::uint32_t MultiSz = 7;
// Access rights.
inline constexpr std::uint32_t KeyQueryValue = 0x0001;
inline constexpr std::uint32_t KeySetValue = 0x0002;
inline constexpr std::uint32_t KeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t KeyRead = 0x20019;
inline constexpr std::uint32_t KeyWrite = 0x20006;
}  // namespace registry

// An open key (HKEY). Copies share nothing: each is a handle of its own.
// Calls on one key object are not synchronised; separate objects may be used
// on separate threads.
class RegistryKey {
public:
    // A key that is not open: every operation fails with ErrorInvalidHandle.
    RegistryKey() = default;

    // HKEY_LOCAL_MACHINE, open with every right, below the ProgramData root
    // as it is now. When the root cannot be found, operations fail with
    // ErrorPathNotFound.
    static RegistryKey localMachine();

    bool isOpen() const { return open_; }
    void close() { *this = RegistryKey(); }

    // Opens subKey ("A\B\C", relative to this key; empty: this key again)
    // with the access rights, creating every missing key on the way.
    // created (when given) tells whether the last key was created.
    long createKey(std::string_view subKey, std::uint32_t access, RegistryKey& result, bool* created = nullptr) const;

    // Opens an existing subKey.
    long openKey(std::string_view subKey, std::uint32_t access, RegistryKey& result) const;

    // Reads a value whole. Needs KeyQueryValue.
    long queryValue(std::string_view name, std::uint32_t& type, std::string& data) const;

    // Writes a value (replacing one of the same name). Needs KeySetValue.
    long setValue(std::string_view name, std::uint32_t type, std::string_view data) const;

    // Deletes a value. Needs KeySetValue.
    long deleteValue(std::string_view name) const;

    // Deletes subKey with its values; it must have no subkeys.
    long deleteKey(std::string_view subKey) const;

    // Makes the key's values durable (fsync of its folder).
    long flush() const;

    // The key's folder (for tests and diagnostics).
    const std::filesystem::path& folder() const { return folder_; }

private:
    long resolve(std::string_view subKey, std::filesystem::path& folder) const;

    bool open_ = false;
    bool isRoot_ = false;
    long rootError_ = 0;  // set when the root could not be found
    std::uint32_t access_ = 0;
    std::filesystem::path folder_;
};

// The four little-endian bytes of a REG_DWORD value, and the value of four
// such bytes. Pure.
std::string registryDword(std::uint32_t value);
std::uint32_t registryDwordValue(std::string_view bytes);

// The folder name that stands for a key name (see above). Pure.
std::string encodeRegistryName(std::string_view name);

}  // namespace platform
