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
inline constexpr int ErrorPathNotFound = 3;
inline constexpr int ErrorAccessDenied = 5;
inline constexpr int ErrorInvalidHandle = 6;
inline constexpr int ErrorInvalidData = 13;
inline constexpr int ErrorOutOfMemory = 14;
inline constexpr int ErrorWriteProtect = 19;
inline constexpr int ErrorInvalidParameter = 87;
inline constexpr int ErrorDiskFull = 112;
inline constexpr int ErrorCallNotImplemented = 120;
inline constexpr int ErrorInsufficientBuffer = 122;
inline constexpr int ErrorInvalidName = 123;
inline constexpr int ErrorFilenameExcedRange = 206;
inline constexpr int ErrorMoreData = 234;
inline constexpr int ErrorMrMidNotFound = 317;
inline constexpr int ErrorKeyDeleted = 1018;
inline constexpr int ErrorInvalidServiceControl = 1052;
inline constexpr int ErrorServiceRequestTimeout = 1053;
inline constexpr int ErrorServiceDatabaseLocked = 1055;
inline constexpr int ErrorServiceAlreadyRunning = 1056;
inline constexpr int ErrorServiceDoesNotExist = 1060;
inline constexpr int ErrorServiceCannotAcceptCtrl = 1061;
inline constexpr int ErrorServiceNotActive = 1062;
inline constexpr int ErrorFailedServiceControllerConnect = 1063;
inline constexpr int ErrorExceptionInService = 1064;
inline constexpr int ErrorServiceSpecificError = 1066;
inline constexpr int ErrorServiceMarkedForDelete = 1072;
inline constexpr int ErrorServiceExists = 1073;
inline constexpr int ErrorNoUnicodeTranslation = 1113;
inline constexpr int ErrorNoneMapped = 1332;
inline constexpr int ErrorInternalError = 1359;
inline constexpr int ErrorTimeout = 1460;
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

// The last error as a Windows code, for callers that report Windows codes
// (the service framework): a Windows code as it is, an errno value through
// win32FromErrno, a resolver code as ErrorInternalError, no error as 0.
int getLastWin32Error();

// The Windows code that stands for an errno value: EACCES and EPERM are
// ErrorAccessDenied, ENOENT ErrorFileNotFound, ENOTDIR ErrorPathNotFound,
// ENOMEM ErrorOutOfMemory, EROFS ErrorWriteProtect, ENOSPC ErrorDiskFull,
// EINVAL ErrorInvalidParameter, ENAMETOOLONG ErrorFilenameExcedRange,
// ETIMEDOUT ErrorTimeout; any other value ErrorInternalError. 0 stays 0.
int win32FromErrno(int errnoValue);

// The message for an error: the Windows text for the Windows codes above,
// strerror for errno values, gai_strerror for resolver codes. Empty for
// "no error" and for a Windows code without a known text.
std::string errorText(const LastError& error);

// The text of a Windows code, as errorText gives it.
std::string win32ErrorText(int win32Code);

// The process exit status for a Windows error code: Linux keeps 8 bits, so a
// code whose low byte is 0 (but which is not 0) becomes 1, never success.
// -1 (0xFFFFFFFF) becomes 255.
int toExitStatus(std::uint32_t win32Code);

}  // namespace platform
