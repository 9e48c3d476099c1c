// The stand-in for fsync of a test executable: a symbol of the executable
// comes before the C library's for the code linked into it.

#include "support/FsyncRecorder.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::mutex mutex;  // guards the four below
bool recording = false;
// Kept in weakly_canonical form, so that it compares component by component with the resolved
// paths that /proc gives.
fs::path recordedUnder;
fs::path watchedFolder;
std::vector<testing_support::ScopedFsyncRecorder::Sync> recorded;

using Fsync = int (*)(int);

// The entry names of folder, sorted; a folder that cannot be listed gives the names read before
// the error, or none.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Compares whole components, not characters: folder /tmp/a holds /tmp/a/b and /tmp/a itself, but
// not /tmp/ab.
bool isBelow(const fs::path& path, const fs::path& folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

void record(int fd) {
    std::lock_guard lock(mutex);
    if (!recording) return;
    std::error_code ec;
    // The link names the file as it is called at this moment, so a file synced before its rename
    // shows its temporary name.
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !isBelow(path, recordedUnder)) return;
    struct stat st {};
    testing_support::ScopedFsyncRecorder::Sync sync;
    sync.path = path;
    // A failing fstat counts as a plain file.
    sync.folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (sync.folder) sync.names = namesIn(path);
    if (!watchedFolder.empty()) sync.watchedNames = namesIn(watchedFolder);
    recorded.push_back(std::move(sync));
}

}  // namespace

extern "C" int fsync(int fd) {
    // Restoring errno keeps the listing's calls from changing what the caller sees; the C
    // library's fsync is looked up once.
    const int saved = errno;
    record(fd);
    errno = saved;
    static const auto call = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return call(fd);
}

namespace testing_support {

// Clears the syncs of any earlier recorder; watched is kept as given.
ScopedFsyncRecorder::ScopedFsyncRecorder(fs::path under, fs::path watched) {
    std::lock_guard lock(mutex);
    recording = true;
    recordedUnder = fs::weakly_canonical(under);
    watchedFolder = std::move(watched);
    recorded.clear();
}

ScopedFsyncRecorder::~ScopedFsyncRecorder() {
    std::lock_guard lock(mutex);
    recording = false;
    recorded.clear();
}

// A copy, taken under the lock, so that later syncs do not change it.
std::vector<ScopedFsyncRecorder::Sync> ScopedFsyncRecorder::syncs() const {
    std::lock_guard lock(mutex);
    return recorded;
}

}  // namespace testing_support
