#pragma once

#include <cstdint>
#include <string>

// The calling thread's last error, as Windows keeps it for GetLastError.
//
// Three code spaces live here and are kept apart: Windows error codes that our
// stand-ins report where the callers expect a Windows code, errno values from
// POSIX calls, and getaddrinfo's resolver codes. Each stand-in that fails sets
// the slot before it returns; a caller reads it right after the failing call,
// on the same thread.
namespace platform {

enum class ErrorDomain { None, Win32, Posix, Resolver };

struct LastError {
    ErrorDomain domain = ErrorDomain::None;
    int code = 0;
};

// Windows error codes the stand-ins set, with the values Windows gives them.
namespace win32 {
inline constexpr int ErrorSuccess = 0;
inline constexpr int ErrorFileNotFound = 2;
inline constexpr int ErrorAccessDenied = 5;
inline constexpr int ErrorInvalidHandle = 6;
inline constexpr int ErrorInvalidParameter = 87;
inline constexpr int ErrorInsufficientBuffer = 122;
inline constexpr int ErrorNoUnicodeTranslation = 1113;
}  // namespace win32

// Sets a Windows error code (0 clears the slot).
void setLastError(int win32Code);
// Sets an errno value (0 clears the slot).
void setLastErrno(int errnoValue);
// Sets a getaddrinfo result code (0 clears the slot).
void setLastResolverError(int gaiCode);
void clearLastError();
// Puts back an error read earlier with getLastError, e.g. after a clean-up
// call that may have overwritten it.
void restoreLastError(const LastError& error);

LastError getLastError();

// The message for an error: the Windows text for the Windows codes above,
// strerror for errno values, gai_strerror for resolver codes. Empty for
// "no error" and for a Windows code without a known text.
std::string errorText(const LastError& error);

}  // namespace platform
