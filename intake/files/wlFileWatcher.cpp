#include "intake/files/wlFileWatcher.h"

#include "platform/FileMove.h"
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
    stopRequested_.store(false);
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
    if (thread_.joinable()) {
        stopRequested_.store(true);
        const std::uint64_t one = 1;
        // The counter of an eventfd cannot overflow from one write; the
        // result needs no look.
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    directories_.clear();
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
        // (renamed away) reports nothing: the paths are looked at in turn.
        QTimer recheck;
        recheck.setInterval(RecheckInterval);
        QObject::connect(&recheck, &QTimer::timeout, &recheck, [this] {
            for (const auto& [text, entry] : directories_) (void)follow(text);
        });
        fileSystemWatcher_ = &watcher;
        timerContext_ = timers.get();

        for (const auto& [text, entry] : directories_) {
            watch(text, followed_[text]);
            scan(text);
        }
        recheck.start();
        scanned_.set();
        if (!stopRequested_.load()) loop.exec();

        // Timers still waiting die with their context: their files stay in
        // the folder for the next start.
        recheck.stop();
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
    // A folder found replaced is scanned once it is watched again.
    if (follow(text)) scan(text);
}

void wlFileWatcher::watch(const std::string& folder, FollowedFolder& followed) {
    followed = FollowedFolder();
    // The folder is identified before it is watched: when the path is
    // replaced in between, the next look finds it changed and watches it
    // again, never the other way round.
    if (!identifyFolder(folder, followed.device, followed.inode)) return;
    followed.found = true;
    // Watching can fail (the system's limit of watches): the folder's files
    // are then found only by scans.
    followed.watched = fileSystemWatcher_->addPath(toQString(folder));
}

bool wlFileWatcher::follow(const std::string& folder) {
    FollowedFolder& followed = followed_[folder];
    const QString path = toQString(folder);
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const bool isFolder = identifyFolder(folder, device, inode);
    // The file-system watcher forgets a folder that is deleted; a folder made
    // again may get the old one's inode number.
    if (followed.found && isFolder && device == followed.device && inode == followed.inode &&
        (!followed.watched || fileSystemWatcher_->directories().contains(path))) {
        return true;
    }

    stdext::Log& log = stdext::getLog();
    if (followed.found) {
        log.warning(fmt::format(
            "The watched folder {} is gone or replaced; files dropped there wait until it is a folder again", folder));
        // Files are handed over by their path, which names the new folder's
        // files now: they are found again by its scan, and those of the old
        // folder stay where they are.
        std::erase_if(pending_, [&](const auto& pending) { return pending.second.folder == folder; });
        if (followed.watched) (void)fileSystemWatcher_->removePath(path);
        followed = FollowedFolder();
    }
    if (isFolder) {
        watch(folder, followed);
        if (followed.found) {
            log.info(fmt::format("Watching {} again", folder));
            scan(folder);
        }
    }
    return false;
}

void wlFileWatcher::scan(const std::string& folder) {
    const auto entry = directories_.find(folder);
    if (entry == directories_.end()) return;

    // The names first, then the files: a handler never runs during a
    // listing.
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(folder), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // The entry itself, never a link's target: a link is handed over to
        // be refused, whatever it points at.
        std::error_code statusError;
        const fs::file_type type = it->symlink_status(statusError).type();
        if (type == fs::file_type::regular || type == fs::file_type::symlink) files.push_back(it->path());
    }
    for (const fs::path& file : files) schedule(file, folder, entry->second.delay, entry->second.handler.get());
}

void wlFileWatcher::schedule(const fs::path& file, const std::string& folder, std::int64_t delayMs,
                             FileParser* handler) {
    const std::string key = file.string();
    if (isPending(key)) return;
    const std::uint64_t ticket = ++lastTicket_;
    pending_.emplace(key, PendingFile{platform::getFileState(file), folder, ticket});
    armTimer(file, ticket, delayMs, handler);
}

void wlFileWatcher::armTimer(const fs::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler) {
    const int delay = static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, std::numeric_limits<int>::max()));
    QTimer::singleShot(delay, timerContext_,
                       [this, file, ticket, delayMs, handler] { onTimer(file, ticket, delayMs, handler); });
}

void wlFileWatcher::onTimer(const fs::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler) {
    auto pending = pending_.find(file.string());
    if (pending == pending_.end() || pending->second.ticket != ticket) return;
    // A file is never handed over from a folder its path no longer names:
    // following the path forgets it (and the entry: the text is a copy).
    const std::string folder = pending->second.folder;
    if (!follow(folder)) return;
    const platform::FileState now = platform::getFileState(file);
    if (now.exists && now != pending->second.state) {
        // Still being written: a whole delay more without a change.
        pending->second.state = now;
        stdext::Log& log = stdext::getLog();
        if (log.level() >= stdext::LogLevel::Debug) {
            log.debug(
                fmt::format("Message file '{}' is still being written; waiting {} ms more", file.string(), delayMs));
        }
        armTimer(file, ticket, delayMs, handler);
        return;
    }
    readAndDispatch(file, handler);
    pending_.erase(file.string());
}

void wlFileWatcher::readAndDispatch(const fs::path& file, FileParser* handler) {
    stdext::Log& log = stdext::getLog();
    const std::uint64_t limit = handler->maxFileSize();
    std::string content;
    platform::TextFileRead read;
    try {
        read = platform::readTextFile(file, limit == 0 ? platform::NoSizeLimit : limit, content);
    } catch (const std::exception& e) {
        // Only a file read without a limit can exhaust the memory.
        log.error(fmt::format("Failed to read message file '{}': {}", file.string(), e.what()));
        return;
    }

    FileRefusal refusal;
    switch (read.status) {
        case platform::TextFileRead::Status::Read:
            if (content.empty()) log.warning(fmt::format("Empty message file received ('{}').", file.string()));
            callHandler("parse", [&] { handler->parse(file, content); });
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
    callHandler("refuse", [&] { handler->refuse(file, refusal); });
}
