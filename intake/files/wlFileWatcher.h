#pragma once

#include "intake/files/FileParser.h"

#include "platform/Event.h"
#include "platform/FileMove.h"
#include "platform/Folder.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QFileSystemWatcher;
class QObject;
class QString;

// Watches a small set of input folders and hands every regular file that
// arrives in one of them, once, after the folder's delay, with its whole
// content, to the FileParser registered for that folder, or refuses it
// there. The watcher never moves, deletes or renames files: that is the
// handler's business.
//
// - A file is handed over only when it is still the same file (device and
//   inode) with the same size and modification time after a whole delay;
//   while it is still being written, or when another file has been put under
//   its name, its delay starts again. Names beginning with "." are skipped
//   (senders use them for files in progress); sub-folders such as "done" and
//   "error" are not entered.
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
//   (symbolic links followed, as at the start), and holds the folder it found
//   open: its files are listed, read and handed over through that open
//   folder, which the handler moves them through, so a file whose folder is
//   renamed away while it is handled still ends in that folder's own "done"
//   or "error". About once a second, at every change reported for the folder
//   and before a file of it is handed over, the watcher checks that the path
//   still names the folder it holds. When the path names none (removed,
//   renamed away) or another folder (made again, a link put in its place), a
//   warning says so once; the files scheduled from the old folder are
//   forgotten, and nothing of the old folder is handed over again. As soon as
//   the path names a folder, that folder is watched ("Watching <path> again",
//   or "Watching <path>" for a path whose folder was never watched, such as a
//   folder missing at the start and made later) and scanned, so files dropped
//   in between are found, each once. A folder missing at the start is not
//   scanned until it is found.
// - A folder the system will not watch (its limit of watches reached) is
//   served all the same: a warning names it and the reason, once, and at
//   each check the watch is asked for again and the folder scanned, until
//   the watch is taken ("Watching <path>").
// - A folder that cannot be listed (no right to read it) is warned of once,
//   with the system's reason ("The folder <path> cannot be listed: <reason>;
//   files dropped there wait until it can be"), and again only after a
//   listing has worked. An entry that cannot be looked at whole (a look the
//   system refuses) is warned of the same way, once per folder, naming the
//   first such entry, and again only after a listing in which every entry
//   could be looked at; only an entry gone since the folder was read is
//   passed over without a word. One whose birth time alone cannot be read
//   (statx refused) is handed over all the same; one whose kind cannot be
//   learnt waits. Nothing reports when a folder can be listed, or such an
//   entry looked at, again: the folder is scanned at each check until
//   nothing waits for that, and its files are then handed over, each once.
//
// Threads: one thread of its own ("FileWatcher") owns the Qt file-system
// watcher and the timers, runs every scan and calls the handlers, one file at
// a time, in its own Qt event loop. While a handler runs (it may wait for a
// lock of worklist.db) nothing else of the watcher runs: checks and scans
// wait for it. The owner's thread calls addDirectory, start, stop and the
// destructor, never at the same time. start hands the registered folders
// over to the watcher thread and stop waits for a running handler to
// finish; timers still waiting then are cancelled, and their files stay in
// their folders for the next start. Any thread may call requestStop, at any
// time: from then on no file is handed over, also when its delay ended long
// ago. No table or list is touched by two threads.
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

    // Ends the watching: requests the stop, waits for a handler that is
    // running, cancels the timers still waiting, then destroys the handlers
    // and forgets the folders. Idempotent.
    void stop();

    // Any thread, also while the owner's thread is in start or stop: from
    // now until stop returns, no file is handed over or refused any more,
    // however long its delay has ended; the files still waiting stay in their
    // folders, unanswered, for the next start. A handler running now finishes
    // its file. A request made before start holds for that start.
    void requestStop() { stopRequested_.store(true); }

    // True between a successful start and stop.
    bool isRunning() const { return thread_.joinable(); }

private:
    // How often the watcher thread checks that each registered path still
    // names the folder it holds, and asks again to watch a folder the system
    // would not watch.
    static constexpr std::chrono::milliseconds RecheckInterval{1000};

    struct DirectoryEntry {
        std::int64_t delay;  // milliseconds
        std::unique_ptr<FileParser> handler;
    };

    // What the watcher knows of a registered path.
    struct FollowedFolder {
        // The folder the path named when it was last found, held open (which
        // keeps its device and inode its own) while the path names it; closed
        // while the path names none.
        platform::Folder folder;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool watched = false;  // the file-system watcher took it
        // Kept from one folder of the path to the next:
        bool wasWatched = false;          // a folder of the path was watched before: the next one is watched "again"
        bool refusalSaid = false;         // the warning that the system will not watch it is written, until it does
        bool listingRefusalSaid = false;  // the warning that it cannot be listed is written, until a listing works
        bool entryRefusalSaid = false;    // the warning of an entry not looked at is written, until none is
        // The last listing failed or left out an entry whose kind could not
        // be learnt: nothing reports when it can be, so each check lists it.
        bool listAgain = false;
    };

    // A file scheduled and not yet handed over.
    struct PendingFile {
        platform::FileState state;  // when it was last seen: its delay ends only when it is still so
        std::string folder;         // the registered folder's text
        std::uint64_t ticket;       // of the timer that hands it over; a timer of an earlier one does nothing
    };

    // The body of the watcher thread.
    void run();
    void onDirectoryChanged(const QString& directory);
    // The check about once a second: follows every path, and asks again to
    // watch (and scans) each folder found but not watched.
    void recheck();
    // Opens the folder the path text names now, if any, in place of the one
    // held (closed first, and no longer watched).
    static void find(const std::string& folder, FollowedFolder& followed);
    // Asks the file-system watcher to watch the folder found under the path
    // text. Says so in an info line when it does and announce is set or a
    // refusal was said; says once that it does not, with the reason.
    void watch(const std::string& folder, FollowedFolder& followed, bool announce);
    // True when the path text still names the folder held under it.
    // Otherwise says so (once, when one was held), forgets the files
    // scheduled from the path and, when it names a folder now, holds,
    // watches and scans that one.
    bool follow(const std::string& folder);
    void scan(const std::string& folder);
    // Says once that the folder cannot be listed (listingError, an errno; 0:
    // it was listed) or holds entries that cannot be looked at, and notes
    // whether it must be listed again at the next check.
    static void noteListing(const std::string& folder, FollowedFolder& followed, int listingError,
                            const std::vector<platform::FolderEntryFailure>& failures);
    void schedule(const std::filesystem::path& file, const std::string& folder, std::int64_t delayMs,
                  FileParser* handler);
    void armTimer(const std::filesystem::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler);
    void onTimer(const std::filesystem::path& file, std::uint64_t ticket, std::int64_t delayMs, FileParser* handler);
    bool isPending(const std::string& file) const { return pending_.count(file) != 0; }
    // Reads file, the entry file.filename() of folder, and hands it to the
    // handler (or refuses it there) with that folder.
    static void readAndDispatch(const platform::Folder& folder, const std::filesystem::path& file, FileParser* handler);

    // Registered folders by their path text. Written by the owner's thread
    // while the watcher thread does not run (before start, after its join);
    // read by the watcher thread while it runs.
    std::unordered_map<std::string, DirectoryEntry> directories_;

    // Owned by the watcher thread, valid while it runs: the file-system
    // watcher, the context object of every timer (destroyed before the thread
    // ends, so no timer outlives stop), what is known of each registered
    // path, the files scheduled and not yet handed over by their path text,
    // and the last ticket given to one.
    QFileSystemWatcher* fileSystemWatcher_ = nullptr;
    QObject* timerContext_ = nullptr;
    std::unordered_map<std::string, FollowedFolder> followed_;
    std::unordered_map<std::string, PendingFile> pending_;
    std::uint64_t lastTicket_ = 0;

    platform::Thread thread_;
    platform::Event scanned_{platform::Event::Reset::Manual};  // the first scan is done
    // Set by requestStop and stop, on any thread; cleared when stop is done.
    std::atomic<bool> stopRequested_{false};
    int wakeFd_ = -1;  // eventfd: stop wakes the watcher thread's loop through it
};
