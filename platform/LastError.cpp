/*
 * Keeps one error per thread as a domain plus a code, and turns it into a Windows code, a message
 * text or an exit status on request. Every setter goes through set, so a zero code in any domain
 * becomes the empty LastError and a cleared slot reads as domain None with code 0.
 * getLastWin32Error converts when the slot is read, not when it is written, so the original errno
 * or resolver code stays available to errorText. Texts for Windows codes come from a fixed table
 * searched in order; errno and resolver texts come from the C library.
 */
#include "platform/LastError.h"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// thread_local gives each thread its own slot, so a failure on one thread never overwrites another
// thread's error; each slot starts as the empty LastError.
thread_local LastError tlsLastError;

// One row of win32Texts; a Windows code with no row has no text, and win32ErrorText returns an
// empty string for it.
struct Win32Text {
    int code;
    const char* text;
};

// The system texts of the codes our stand-ins report.
constexpr std::array win32Texts{
    Win32Text{win32::ErrorSuccess, "The operation completed successfully."},
    Win32Text{win32::ErrorFileNotFound, "The system cannot find the file specified."},
    Win32Text{win32::ErrorPathNotFound, "The system cannot find the path specified."},
    Win32Text{win32::ErrorAccessDenied, "Access is denied."},
    Win32Text{win32::ErrorInvalidHandle, "The handle is invalid."},
    Win32Text{win32::ErrorInvalidData, "The data is invalid."},
    Win32Text{win32::ErrorOutOfMemory, "Not enough memory resources are available to complete this operation."},
    Win32Text{win32::ErrorWriteProtect, "The media is write protected."},
    Win32Text{win32::ErrorInvalidParameter, "The parameter is incorrect."},
    Win32Text{win32::ErrorDiskFull, "There is not enough space on the disk."},
    Win32Text{win32::ErrorCallNotImplemented, "This function is not supported on this system."},
    Win32Text{win32::ErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    Win32Text{win32::ErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    Win32Text{win32::ErrorFilenameExcedRange, "The filename or extension is too long."},
    Win32Text{win32::ErrorMoreData, "More data is available."},
    Win32Text{win32::ErrorMrMidNotFound,
              "The system cannot find message text for message number 0x%1 in the message file for %2."},
    Win32Text{win32::ErrorKeyDeleted,
              "Illegal operation attempted on a registry key that has been marked for deletion."},
    Win32Text{win32::ErrorInvalidServiceControl, "The requested control is not valid for this service."},
    Win32Text{win32::ErrorServiceRequestTimeout,
              "The service did not respond to the start or control request in a timely fashion."},
    Win32Text{win32::ErrorServiceDatabaseLocked, "The service database is locked."},
    Win32Text{win32::ErrorServiceAlreadyRunning, "An instance of the service is already running."},
    Win32Text{win32::ErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    Win32Text{win32::ErrorServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
    Win32Text{win32::ErrorServiceNotActive, "The service has not been started."},
    Win32Text{win32::ErrorFailedServiceControllerConnect,
              "The service process could not connect to the service controller."},
    Win32Text{win32::ErrorExceptionInService,
              "An exception occurred in the service when handling the control request."},
    Win32Text{win32::ErrorServiceSpecificError, "The service has returned a service-specific error code."},
    Win32Text{win32::ErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    Win32Text{win32::ErrorServiceExists, "The specified service already exists."},
    Win32Text{win32::ErrorNoUnicodeTranslation,
              "No mapping for the Unicode character exists in the target multi-byte code page."},
    Win32Text{win32::ErrorNoneMapped, "No mapping between account names and security IDs was done."},
    Win32Text{win32::ErrorInternalError, "An internal error occurred."},
    Win32Text{win32::ErrorTimeout, "This operation returned because the timeout period expired."},
};

// Shared by every setter: code 0 collapses to the default LastError whatever the domain, e.g.
// setLastErrno(0) leaves domain None, not Posix with code 0, which getLastWin32Error and errorText
// then treat as no error.
void set(ErrorDomain domain, int code) {
    tlsLastError = code == 0 ? LastError{} : LastError{domain, code};
}

}  // namespace

void setLastError(int win32Code) {
    set(ErrorDomain::Win32, win32Code);
}
void setLastErrno(int errnoValue) {
    set(ErrorDomain::Posix, errnoValue);
}
void setLastResolverError(int gaiCode) {
    set(ErrorDomain::Resolver, gaiCode);
}
// Same result as any setter given 0.
void clearLastError() {
    tlsLastError = LastError{};
}
// Going through set instead of assigning keeps the zero rule, so a saved LastError with code 0
// comes back as None.
void restoreLastError(const LastError& error) {
    set(error.domain, error.code);
}
// Returns a copy, so later failures on this thread do not change a value already read.
LastError getLastError() {
    return tlsLastError;
}

// The Posix case converts on each read, e.g. a stored ENOENT reads back as ErrorFileNotFound (2)
// while errorText still gives the errno text.
int getLastWin32Error() {
    switch (tlsLastError.domain) {
        case ErrorDomain::None:
            return 0;
        case ErrorDomain::Win32:
            return tlsLastError.code;
        case ErrorDomain::Posix:
            return win32FromErrno(tlsLastError.code);
        // Resolver codes have no Windows counterpart here, so every one of them reads as
        // ErrorInternalError (1359).
        case ErrorDomain::Resolver:
            return win32::ErrorInternalError;
    }
    // Reached only when domain holds a value outside the four enumerators, which the switch
    // covers.
    return win32::ErrorInternalError;
}

// The mapping only goes one way: EACCES and EPERM both become ErrorAccessDenied, and every
// unlisted value becomes ErrorInternalError.
int win32FromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return 0;
        case EACCES:
        case EPERM:
            return win32::ErrorAccessDenied;
        case ENOENT:
            return win32::ErrorFileNotFound;
        case ENOTDIR:
            return win32::ErrorPathNotFound;
        case ENOMEM:
            return win32::ErrorOutOfMemory;
        case EROFS:
            return win32::ErrorWriteProtect;
        case ENOSPC:
            return win32::ErrorDiskFull;
        case EINVAL:
            return win32::ErrorInvalidParameter;
        case ENAMETOOLONG:
            return win32::ErrorFilenameExcedRange;
        case ETIMEDOUT:
            return win32::ErrorTimeout;
        default:
            return win32::ErrorInternalError;
    }
}

std::string errorText(const LastError& error) {
    switch (error.domain) {
        case ErrorDomain::None:
            return {};
        case ErrorDomain::Win32:
            return win32ErrorText(error.code);
        case ErrorDomain::Posix: {
            // buffer only has to live during the call: the returned pointer is copied into the
            // std::string before buffer leaves scope.
            char buffer[256];
            // The GNU strerror_r returns the text, which need not be in the buffer.
            return strerror_r(error.code, buffer, sizeof buffer);
        }
        case ErrorDomain::Resolver:
            return gai_strerror(error.code);
    }
    return {};
}

// Searches the table row by row and returns the text as it stands: ErrorMrMidNotFound's %1 and %2
// come back literally, with nothing inserted.
std::string win32ErrorText(int win32Code) {
    for (const auto& entry : win32Texts) {
        if (entry.code == win32Code) return entry.text;
    }
    return {};
}

// Keeps the low 8 bits, e.g. 0x80070005 exits with 5; 0x100 has low byte 0 and exits with 1, so a
// failure never reads as success.
int toExitStatus(std::uint32_t win32Code) {
    if (win32Code == 0) return 0;
    const std::uint32_t lowByte = win32Code & 0xFF;
    return lowByte != 0 ? static_cast<int>(lowByte) : 1;
}

}  // namespace platform
