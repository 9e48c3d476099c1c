/*
 * Works out a file's creation time from statx: both lookups go through creationTimeAt, which asks
 * for the birth, modification and change times and passes them to creationTime.
 */
#include "platform/FileTime.h"

#include "platform/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

TimePoint toTimePoint(const statx_timestamp& stamp) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                     std::chrono::nanoseconds(stamp.tv_nsec)));
}

bool creationTimeAt(int folderFd, const char* path, int flags, TimePoint& time) {
    struct statx st {};
    if (::statx(folderFd, path, flags, STATX_BTIME | STATX_MTIME | STATX_CTIME, &st) != 0) {
        setLastErrno(errno);
        return false;
    }
    FileTimes times;
    // The birth time stays empty unless stx_mask reports it, because file systems that record none
    // leave it out.
    if ((st.stx_mask & STATX_BTIME) != 0) times.birth = toTimePoint(st.stx_btime);
    times.modification = toTimePoint(st.stx_mtime);
    times.change = toTimePoint(st.stx_ctime);
    time = creationTime(times);
    return true;
}

}  // namespace

TimePoint creationTime(const FileTimes& times) {
    if (times.birth) return *times.birth;
    // With no birth time, a modification time of 10:00 and a change time of 10:05 give 10:05.
    return std::max(times.modification, times.change);
}

bool getFileCreationTime(const std::filesystem::path& file, TimePoint& time) {
    // Flags 0 follow a link, while the folder lookup below passes AT_SYMLINK_NOFOLLOW; on failure
    // time keeps its old value.
    return creationTimeAt(AT_FDCWD, file.c_str(), 0, time);
}

bool getEntryCreationTime(int folderFd, const std::string& name, TimePoint& time) {
    return creationTimeAt(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, time);
}

}  // namespace platform
