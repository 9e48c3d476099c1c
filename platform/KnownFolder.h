#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

// Known folders, as the shell's SHGetKnownFolderPath names them by GUID.
//
// Only ProgramData exists here: $PROGRAMDATA when set and not empty, else
// /var/lib. The folder is created (mode 0750) when it does not exist yet.
namespace platform {

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;

    friend bool operator==(const Guid&, const Guid&) = default;
};

// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr Guid FolderIdProgramData{
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// The results of a known-folder query, with the values Windows gives them.
using HResult = std::uint32_t;
namespace hresult {
inline constexpr HResult Ok = 0;
inline constexpr HResult Fail = 0x80004005;          // the folder has no path
inline constexpr HResult InvalidArg = 0x80070057;    // the folder id is unknown here
inline constexpr HResult AccessDenied = 0x80070005;  // the folder cannot be created
}  // namespace hresult

// Fills path and returns hresult::Ok, or returns a failure and leaves path
// empty. A relative $PROGRAMDATA has no usable path (hresult::Fail): nothing
// may land relative to the working directory. A folder that cannot be looked
// at or created gives hresult::AccessDenied with path naming it and the
// system's reason as the calling thread's last error (an errno value, e.g.
// ELOOP for a loop of links; ENOTDIR when something that is no folder has
// its name).
HResult getKnownFolderPath(const Guid& folderId, std::filesystem::path& path);

}  // namespace platform
