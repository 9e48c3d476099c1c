#pragma once

#include "intake/files/FileParser.h"

#include "platform/Event.h"
#include "platform/FileMove.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

class QFileSystemWatcher;
class QObject;
class QString;

// Watches a small set of input folders and hands every regular file that
// arrives in one of them, once, after the folder's delay, with its whole
// content, to the FileParser registered for that folder, or refuses it
// there. The watcher never moves, deletes or renames files: that is the
// handler's business.
//
// - A file is handed over only when its size and modification time have not
//   changed during a whole delay; while it is still being written its delay
//   starts again. Names beginning with "." are skipped (senders use them for
//   files in progress); sub-folders such as "done" and "error" are not
//   entered.
// - Only regular files are read, and never past the handler's maxFileSize:
//   each is opened without following a link and without waiting, and
//   checked on the opened descriptor, so a name swapped after the listing is
//   seen as what it is then. A symbolic link (to anything; its target is
//   never opened), a FIFO, device or socket put in a file's place, and a file
//   over the limit (by its size before anything is read, or once a file
//   growing while it is read passes it) go to the handler's refuse instead,
//   and so does a file the system will not open for reading (no read right),
//   which would fail the same way at every change of the folder. A file gone
//   before its delay ends, or that cannot be opened for another reason, is
//   reported with an error line and left where it is. Other entries than
//   files and links are not looked at.
// - A file stays scheduled from the first scan that sees it until its
//   handler returns; scans in between do not schedule it again. A file its
//   handler left in the folder is scheduled again by the next scan.
// - The watcher follows each registered path, not the folder it found there
//   (symbolic links followed, as at the start). About once a second, at every
//   change reported for the folder and before a file of it is handed over, it
//   checks that the path still names the folder it watches. When the path
//   names none (removed, renamed away) or another folder (made again, a link
//   put in its place), a warning says so once; the files scheduled from the
//   old folder are forgotten, and nothing of the old folder is handed over
//   again. As soon as the path names a folder, that folder is watched (one
//   info line) and scanned, so files dropped in between are found, each
//   once. A folder that does not exist at the start is watched the same way
//   once it is made.
//
// Threads: one thread of its own ("FileWatcher") owns the Qt file-system
// watcher and the timers, runs every scan and calls the handlers, one file at
// a time, in its own Qt event loop. The owner's thread calls addDirectory,
// start, stop and the destructor, never at the same time. start hands the
// registered folders over to the watcher thread and stop waits for a running
// handler to finish; timers still waiting then are cancelled, and their files
// stay in their folders for the next start. No table or list is touched by
// two threads.
//
// The program's QCoreApplication must exist while the watcher runs (Qt runs
// no event loop on another thread without one).
class wlFileWatcher {
public:
    wlFileWatcher();
    // Stops the watcher if it runs; destroys the handlers.
    ~wlFileWatcher();
    wlFileWatcher(const wlFileWatcher&) = delete;
    wlFileWatcher& operator=(const wlFileWatcher&) = delete;

    // Registers directory with its delay in milliseconds and its handler,
    // under the directory's path text exactly as given. A text registered
    // already keeps its first entry, and handler is destroyed. Watching begins
    // with start. Only while the watcher is not running.
    void addDirectory(const std::filesystem::path& directory, std::int64_t delayMs,
                      std::unique_ptr<FileParser> handler);

    // Starts the watcher thread, which watches every registered folder (a
    // folder that does not exist is watched once it is made) and schedules
    // the files it holds already; returns once that first scan is done. False
    // (logged) when it runs already, when no QCoreApplication exists or the
    // thread cannot be started.
    bool start();

    // Ends the watching: waits for a handler that is running, cancels the
    // timers still waiting, then destroys the handlers and forgets the
    // folders. Idempotent.
    void stop();

    // True between a successful start and stop.
    bool isRunning() const { return thread_.joinable(); }

    // How often the watcher thread checks that each registered path still
    // names the folder it watches.
    static constexpr std::chrono::milliseconds RecheckInterval{1000};

private:
    struct DirectoryEntry {
        std::int64_t delay;  // milliseconds
        std::unique_ptr<FileParser> handler;
    };

    // The folder a registered path named when it was last found.
    struct FollowedFolder {
        bool found = false;    // the path named a folder
        bool watched = false;  // and the file-system watcher took it
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    // A file scheduled and not yet handed over.
    struct PendingFile {
        platform::FileState state;  // when it was last seen: its delay ends only when it still looks so
        std::string folder;         // the registered folder's text
        std::uint64_t ticket;       // of the timer that hands it over; a timer of an earlier one does nothing
    };

    // The body of the watcher thread.
    void run();
    void onDirectoryChanged(const QString& directory);
    // Finds the folder the path text names now and watches it.
    void watch(const std::string& folder, FollowedFolder& followed);
    // True when the path text still names the folder being watched under it.
    // Otherwise says so (once), forgets the files scheduled from the old
    // folder and, when the path names a folder now, watches and scans it.
    bool follow(const std::string& folder);
    void scan(const std::string& folder);
    void schedule(const std::filesystem::path& file, const std::string& folder, std::int64_t delayMs,
                  FileParser* handler);
    void armTimer(const std::filesystem::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler);
    void onTimer(const std::filesystem::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler);
    bool isPending(const std::string& file) const { return pending_.count(file) != 0; }
    static void readAndDispatch(const std::filesystem::path& file, FileParser* handler);

    // Registered folders by their path text. Written by the owner's thread
    // while the watcher thread does not run (before start, after its join);
    // read by the watcher thread while it runs.
    std::unordered_map<std::string, DirectoryEntry> directories_;

    // Owned by the watcher thread, valid while it runs: the file-system
    // watcher, the context object of every timer (destroyed before the thread
    // ends, so no timer outlives stop), the folder each registered path named
    // when it was last found, the files scheduled and not yet handed over by
    // their path text, and the last ticket given to one.
    QFileSystemWatcher* fileSystemWatcher_ = nullptr;
    QObject* timerContext_ = nullptr;
    std::unordered_map<std::string, FollowedFolder> followed_;
    std::unordered_map<std::string, PendingFile> pending_;
    std::uint64_t lastTicket_ = 0;

    platform::Thread thread_;
    platform::Event scanned_{platform::Event::Reset::Manual};  // the first scan is done
    std::atomic<bool> stopRequested_{false};
    int wakeFd_ = -1;  // eventfd: stop wakes the watcher thread's loop through it
};
