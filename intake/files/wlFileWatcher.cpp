#include "intake/files/wlFileWatcher.h"

#include "platform/FileMove.h"
#include "platform/Folder.h"
#include "platform/LastError.h"
#include "platform/RegularFile.h"
#include "stdext/Logging/Log.h"
#include "stdext/SystemServices.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Runs one call of a handler: what it throws ends neither the watcher thread
// nor the other files.
template <class Call>
void callHandler(const char* operation, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in FileParser::{}: {}", operation, e.what()));
    } catch (...) {
        stdext::getLog().error(fmt::format("Unhandled exception in FileParser::{}", operation));
    }
}

// Whether a failed open was refused for the file's own permissions (or an
// attribute or security policy that forbids reading it), which do not change
// by trying again.
bool isRefusedByItsRights(const platform::LastError& error) {
    return error.domain == platform::ErrorDomain::Posix && (error.code == EACCES || error.code == EPERM);
}

// The device and inode of the folder the path names now, symbolic links
// followed; false when it names none.
bool identifyFolder(const std::string& path, std::uint64_t& device, std::uint64_t& inode) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

// Whether the system will watch the folder at path: 0, or the error of the
// request QFileSystemWatcher makes, made on an inotify instance of our own
// (QFileSystemWatcher keeps its reason to itself). Closing the instance gives
// the watch back at once.
int watchRefusal(const std::string& path) {
    const int probe = ::inotify_init1(IN_CLOEXEC);
    if (probe < 0) return errno;
    const int watch = ::inotify_add_watch(probe, path.c_str(),
                                          IN_ONLYDIR | IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF);
    const int error = watch < 0 ? errno : 0;
    ::close(probe);
    return error;
}

// The reason a watch was refused, for the warning line.
std::string refusalText(int error) {
    if (error == 0) return "the system gave no reason";
    std::string text = std::system_category().message(error);
    // The system says "No space left on device" when its limit of watches is
    // reached, which sends an operator looking at the disk.
    if (error == ENOSPC) text += " (the system's limit of inotify watches, fs.inotify.max_user_watches, is reached)";
    return text;
}

}  // namespace

wlFileWatcher::wlFileWatcher() = default;

wlFileWatcher::~wlFileWatcher() {
    stop();
}

void wlFileWatcher::addDirectory(const fs::path& directory, std::int64_t delayMs, std::unique_ptr<FileParser> handler) {
    // A second registration of the same text keeps the first: emplace leaves
    // the table as it is, and the new handler goes with the argument.
    directories_.emplace(directory.string(), DirectoryEntry{delayMs, std::move(handler)});
}

bool wlFileWatcher::start() {
    stdext::Log& log = stdext::getLog();
    if (thread_.joinable()) {
        log.error("Cannot start the directory watcher: it runs already");
        return false;
    }
    if (QCoreApplication::instance() == nullptr) {
        log.error("Cannot start the directory watcher: no Qt application object");
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        log.error(fmt::format("Cannot start the directory watcher: {}", std::system_category().message(errno)));
        return false;
    }
    scanned_.reset();
    if (!thread_.start("FileWatcher", [this] { run(); })) {
        log.error(fmt::format("Cannot start the directory watcher: {}", getLastErrorText()));
        ::close(wakeFd_);
        wakeFd_ = -1;
        return false;
    }
    scanned_.wait();
    return true;
}

void wlFileWatcher::stop() {
    requestStop();
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // The counter of an eventfd cannot overflow from one write; the
        // result needs no look.
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    directories_.clear();
    stopRequested_.store(false);
}

void wlFileWatcher::run() {
    try {
        QEventLoop loop;
        QFileSystemWatcher watcher;
        auto timers = std::make_unique<QObject>();
        QSocketNotifier wake(wakeFd_, QSocketNotifier::Read);
        QObject::connect(&wake, &QSocketNotifier::activated, &wake, [this, &loop] {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
            if (stopRequested_.load()) loop.quit();
        });
        QObject::connect(
            &watcher, &QFileSystemWatcher::directoryChanged, &watcher,
            [this](const QString& directory) { onDirectoryChanged(directory); }, Qt::DirectConnection);
        // A folder replaced while nothing changes in the one still watched
        // (renamed away) reports nothing, and a folder the system will not
        // watch reports nothing at all: the paths are looked at in turn.
        QTimer checks;
        checks.setInterval(RecheckInterval);
        QObject::connect(&checks, &QTimer::timeout, &checks, [this] { recheck(); });
        fileSystemWatcher_ = &watcher;
        timerContext_ = timers.get();

        for (const auto& [text, entry] : directories_) {
            FollowedFolder& followed = followed_[text];
            find(text, followed);
            // Only a folder found is scanned: a file listed from a folder made
            // just after the look would wait for a folder the watcher does
            // not hold.
            if (!followed.folder.isOpen()) continue;
            watch(text, followed, false);
            scan(text);
        }
        checks.start();
        scanned_.set();
        if (!stopRequested_.load()) loop.exec();

        // Timers still waiting die with their context: their files stay in
        // the folder for the next start.
        checks.stop();
        timers.reset();
        const QStringList watched = watcher.directories();
        if (!watched.isEmpty()) (void)watcher.removePaths(watched);
    } catch (const std::exception& e) {
        stdext::getLog().error(fmt::format("Unhandled exception in wlFileWatcher::run: {}", e.what()));
    } catch (...) {
        stdext::getLog().error("Unhandled exception in wlFileWatcher::run");
    }
    fileSystemWatcher_ = nullptr;
    timerContext_ = nullptr;
    followed_.clear();
    pending_.clear();
    scanned_.set();
}

void wlFileWatcher::onDirectoryChanged(const QString& directory) {
    const std::string text = directory.toStdString();
    if (directories_.count(text) == 0) return;
    // A folder found replaced is scanned once it is held again.
    if (follow(text)) scan(text);
}

void wlFileWatcher::recheck() {
    for (const auto& [text, entry] : directories_) {
        if (!follow(text)) continue;
        FollowedFolder& followed = followed_[text];
        if (followed.watched && !followed.listAgain) continue;
        // Nothing reports a change of a folder that is not watched, nor that
        // a folder can be listed again: it is asked for again, and looked at
        // now.
        if (!followed.watched) watch(text, followed, false);
        scan(text);
    }
}

void wlFileWatcher::find(const std::string& folder, FollowedFolder& followed) {
    followed.folder.close();
    followed.watched = false;
    followed.device = 0;
    followed.inode = 0;
    // Opened as the path resolves (links followed, as at the start), and
    // identified by what was opened: when the path is replaced in between,
    // the next look finds it changed, never the other way round.
    if (!followed.folder.openFollowingLinks(folder)) return;
    struct stat status {};
    if (::fstat(followed.folder.descriptor(), &status) != 0) {
        followed.folder.close();
        return;
    }
    followed.device = status.st_dev;
    followed.inode = status.st_ino;
}

void wlFileWatcher::watch(const std::string& folder, FollowedFolder& followed, bool announce) {
    stdext::Log& log = stdext::getLog();
    // Qt writes an error line for every request the system refuses, once a
    // second while it refuses: the request is made on an instance of our own
    // first, which also gives the reason.
    int reason = watchRefusal(folder);
    if (reason == 0) {
        if (fileSystemWatcher_->addPath(toQString(folder))) {
            followed.watched = true;
            if (announce || followed.refusalSaid) {
                log.info(followed.wasWatched ? fmt::format("Watching {} again", folder)
                                             : fmt::format("Watching {}", folder));
            }
            followed.wasWatched = true;
            followed.refusalSaid = false;
            return;
        }
        reason = watchRefusal(folder);
    }
    // Gone again since it was found: the next look finds the path changed.
    if (reason == ENOENT || reason == ENOTDIR) return;
    if (followed.refusalSaid) return;
    followed.refusalSaid = true;
    log.warning(
        fmt::format("The folder {} cannot be watched: {}; files dropped there are looked for about once a second "
                    "until it can be",
                    folder, refusalText(reason)));
}

bool wlFileWatcher::follow(const std::string& folder) {
    FollowedFolder& followed = followed_[folder];
    const QString path = toQString(folder);
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const bool isFolder = identifyFolder(folder, device, inode);
    // The file-system watcher forgets a folder that is deleted.
    if (followed.folder.isOpen() && isFolder && device == followed.device && inode == followed.inode &&
        (!followed.watched || fileSystemWatcher_->directories().contains(path))) {
        return true;
    }

    if (followed.folder.isOpen()) {
        stdext::getLog().warning(fmt::format(
            "The watched folder {} is gone or replaced; files dropped there wait until it is a folder again", folder));
        if (followed.watched) (void)fileSystemWatcher_->removePath(path);
    }
    // Files are handed over from the folder they were found in, which the
    // path no longer names (or never did, for a file listed while the folder
    // was not found): those of the old folder stay where they are, and the
    // new folder's are found again by its scan.
    std::erase_if(pending_, [&](const auto& pending) { return pending.second.folder == folder; });
    find(folder, followed);
    if (followed.folder.isOpen()) {
        watch(folder, followed, true);
        scan(folder);
    }
    return false;
}

void wlFileWatcher::scan(const std::string& folder) {
    const auto entry = directories_.find(folder);
    const auto followed = followed_.find(folder);
    if (entry == directories_.end() || followed == followed_.end() || !followed->second.folder.isOpen()) return;

    // The names first, then the files: a handler never runs during a
    // listing. A folder that cannot be listed yields what was listed.
    std::vector<platform::FolderEntry> entries;
    std::vector<platform::FolderEntryFailure> failures;
    const bool listed = followed->second.folder.list(entries, &failures);
    noteListing(folder, followed->second, listed ? 0 : platform::getLastError().code, failures);
    std::vector<fs::path> files;
    for (const platform::FolderEntry& found : entries) {
        if (found.name.empty() || found.name.front() == '.') continue;
        // The entry itself, never a link's target: a link is handed over to
        // be refused, whatever it points at.
        if (found.type == platform::FolderEntry::Type::File ||
            found.type == platform::FolderEntry::Type::SymbolicLink) {
            files.push_back(fs::path(folder) / found.name);
        }
    }
    for (const fs::path& file : files) schedule(file, folder, entry->second.delay, entry->second.handler.get());
}

void wlFileWatcher::noteListing(const std::string& folder, FollowedFolder& followed, int listingError,
                                const std::vector<platform::FolderEntryFailure>& failures) {
    stdext::Log& log = stdext::getLog();
    // Only what waits needs another look: an entry listed without its birth
    // time is handed over all the same.
    followed.listAgain = listingError != 0 || std::any_of(failures.begin(), failures.end(),
                                                          [](const auto& failure) { return failure.leftOut; });
    if (listingError == 0) {
        followed.listingRefusalSaid = false;
    } else if (!followed.listingRefusalSaid) {
        followed.listingRefusalSaid = true;
        log.warning(fmt::format("The folder {} cannot be listed: {}; files dropped there wait until it can be", folder,
                                std::system_category().message(listingError)));
    }
    if (failures.empty()) {
        // Only a whole listing says that every entry could be looked at.
        if (listingError == 0) followed.entryRefusalSaid = false;
    } else if (!followed.entryRefusalSaid) {
        followed.entryRefusalSaid = true;
        const platform::FolderEntryFailure& first = failures.front();
        log.warning(
            fmt::format("The folder {} holds an entry that cannot be looked at ({}: {}); an entry whose kind "
                        "cannot be learnt waits until it can be",
                        folder, first.name, std::system_category().message(first.error)));
    }
}

void wlFileWatcher::schedule(const fs::path& file, const std::string& folder, std::int64_t delayMs,
                             FileParser* handler) {
    const std::string key = file.string();
    if (isPending(key)) return;
    const std::uint64_t ticket = ++lastTicket_;
    pending_.emplace(
        key, PendingFile{platform::getFileState(followed_[folder].folder, file.filename().string()), folder, ticket});
    armTimer(file, ticket, delayMs, handler);
}

void wlFileWatcher::armTimer(const fs::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler) {
    const int delay = static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, std::numeric_limits<int>::max()));
    QTimer::singleShot(delay, timerContext_,
                       [this, file, ticket, delayMs, handler] { onTimer(file, ticket, delayMs, handler); });
}

void wlFileWatcher::onTimer(const fs::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler) {
    // Once a stop is requested nothing is handed over, however long ago the
    // delay ended: the stop waits for the file in hand alone. The file stays
    // for the next start.
    if (stopRequested_.load()) return;
    auto pending = pending_.find(file.string());
    // A timer of a file forgotten, or of an earlier file under the same path
    // (its folder replaced meanwhile), hands nothing over: the file scheduled
    // now waits its own whole delay.
    if (pending == pending_.end() || pending->second.ticket != ticket) return;
    // A file is never handed over from a folder its path no longer names:
    // following the path forgets it (and the entry: the text is a copy).
    const std::string folder = pending->second.folder;
    if (!follow(folder)) return;
    const platform::Folder& held = followed_[folder].folder;
    const platform::FileState now = platform::getFileState(held, file.filename().string());
    if (now.exists && now != pending->second.state) {
        // Still being written, or another file put under its name: a whole
        // delay more without a change.
        pending->second.state = now;
        stdext::Log& log = stdext::getLog();
        if (log.level() >= stdext::LogLevel::Debug) {
            log.debug(
                fmt::format("Message file '{}' is still being written; waiting {} ms more", file.string(), delayMs));
        }
        armTimer(file, ticket, delayMs, handler);
        return;
    }
    readAndDispatch(held, file, handler);
    pending_.erase(file.string());
}

void wlFileWatcher::readAndDispatch(const platform::Folder& folder, const fs::path& file, FileParser* handler) {
    stdext::Log& log = stdext::getLog();
    const std::uint64_t limit = handler->maxFileSize();
    std::string content;
    platform::TextFileRead read;
    try {
        read = platform::readTextFile(
            folder, file.filename().string(), limit == 0 ? platform::NoSizeLimit : limit, content,
            handler->readsLineEndsAsWritten() ? platform::LineEnds::AsWritten : platform::LineEnds::TextMode);
    } catch (const std::exception& e) {
        // Only a file read without a limit can exhaust the memory.
        log.error(fmt::format("Failed to read message file '{}': {}", file.string(), e.what()));
        return;
    }

    FileRefusal refusal;
    switch (read.status) {
        case platform::TextFileRead::Status::Read:
            if (content.empty()) log.warning(fmt::format("Empty message file received ('{}').", file.string()));
            callHandler("parse", [&] { handler->parse(folder, file, content); });
            return;
        case platform::TextFileRead::Status::Failed:
            // A file without the right to read it would fail the same way at
            // every change of the folder: it is refused once. A file gone
            // meanwhile, or a failure of the moment, is only reported.
            if (!isRefusedByItsRights(platform::getLastError())) {
                log.error(fmt::format("Failed to open message file '{}': {}", file.string(), getLastErrorText()));
                return;
            }
            refusal.reason = FileRefusal::Reason::Unreadable;
            refusal.error = getLastErrorText();
            break;
        case platform::TextFileRead::Status::SymbolicLink:
            refusal.reason = FileRefusal::Reason::SymbolicLink;
            break;
        case platform::TextFileRead::Status::NotRegular:
            refusal.reason = FileRefusal::Reason::NotRegularFile;
            break;
        case platform::TextFileRead::Status::TooLarge:
            refusal.reason = FileRefusal::Reason::TooLarge;
            refusal.size = read.size;
            refusal.limit = limit;
            refusal.requested = read.requested;
            break;
    }
    callHandler("refuse", [&] { handler->refuse(folder, file, refusal); });
}
