#include "platform/FileTime.h"

#include "platform/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool getFileCreationTime(const std::filesystem::path& file, TimePoint& time) {
    struct statx st{};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) {
        setLastErrno(errno);
        return false;
    }
    const statx_timestamp& stamp = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                     std::chrono::nanoseconds(stamp.tv_nsec)));
    return true;
}

}  // namespace platform
