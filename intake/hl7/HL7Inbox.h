#pragma once

#include "platform/DurableFile.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A durable folder of HL7 messages, one file per message: the inbox of
// accepted messages (<workspace>/data/hl7-inbox) and the outbox of outgoing
// ones waiting for their partner (<workspace>/data/hl7-outbox). A message
// counts as accepted (or as sent on its way) only once store() has put it
// here, and it leaves only when its handling (or delivery) is over, so a
// process killed at any moment loses none: what the next start finds here is
// handled (or delivered) then.
//
// A file's name carries the message's number (the order in which messages
// were stored) and what became of its handling so far:
//
//   00000000000000000042.hl7          stored, not handled yet
//   00000000000000000042.hl7.g        handling begun together with other
//                                     messages (found at a start: interrupted
//                                     in a group, so handled alone next)
//   00000000000000000042.hl7.1        handling begun alone once (found at a
//                                     start: interrupted once)
//   00000000000000000042.hl7.2        begun alone twice
//   .00000000000000000042.tmp         being written; never stored, removed by open
//   failed/00000000000000000042.hl7   given up; never handled again
//
// store() creates the temporary file exclusively (mode 0640), writes and
// fsyncs it, renames it into place without replacing anything and syncs the
// folder (the folder sync given at construction), so an accepted message
// survives a power loss too; when a step fails nothing stays behind.
// moveToFailed syncs both folders the same way. The renames that mark a
// handling and remove are not synced: a process that dies keeps them (they
// are in the kernel's hands), and what only a power loss can undo costs a
// message handled once more (handling is idempotent) or an attempt not
// counted, never a lost message. Two folder syncs fewer per message keep the
// worker's pace near the database's.
//
// Threads: store() and storeAll() may run on any number of threads at once, also while the
// owner works on other entries; open and the operations on entries belong to
// the owner's thread (the queue's worker, or the queue's start), except that
// remove and moveToFailed of an entry whose name no longer changes (an outbox
// entry) may run on another thread (a sending thread told its delivery's
// end). Failures return false (or nothing) with a text naming
// the file and the reason.
class HL7Inbox {
public:
    // One stored message.
    struct Entry {
        std::uint64_t number = 0;
        unsigned attempts = 0;  // how often its handling has begun alone
        bool grouped = false;   // its handling began in a group (not counted)
    };

    // How store and moveToFailed make a folder's new entries durable:
    // platform::syncFolder, or a failing one in a test. 0 or an errno value.
    using FolderSync = int (*)(const std::filesystem::path& folder);

    explicit HL7Inbox(std::filesystem::path folder, FolderSync syncFolder = &platform::syncFolder);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path failedFolder() const { return folder_ / "failed"; }
    // Where the entry's file is now.
    std::filesystem::path pathOf(const Entry& entry) const;

    // Creates the folder and failed/ when missing, removes temporary files
    // left by an interrupted store, and gives the stored entries oldest
    // first (a temporary file that cannot be removed is named by a warning
    // and passed over). Numbers of later stores follow every number in the
    // folder and in failed/. Files of other names are left alone.
    std::optional<std::vector<Entry>> open(std::string& error);

    // Stores text as a new entry (durably, see above); its number is above
    // every earlier one. Nothing stays behind when it fails.
    std::optional<Entry> store(std::string_view text, std::string& error);
    // Stores each text as a new entry, in their order, with one folder sync
    // for all: all of them or, when one step fails, none. Not empty.
    std::optional<std::vector<Entry>> storeAll(const std::vector<std::string_view>& texts, std::string& error);

    // The stored text of the entry.
    bool read(const Entry& entry, std::string& text, std::string& error) const;

    // Counts one more beginning of the entry's handling on its own (renames
    // its file; not synced, see above); a group mark goes with it.
    bool beginAttempt(Entry& entry, std::string& error);

    // Takes back the count of beginAttempt: the handling ended without a
    // result (the database could not store it) and is not an interruption.
    bool withdrawAttempt(Entry& entry, std::string& error);

    // Marks that the entry's handling begins together with other messages,
    // which counts no attempt; an entry marked or counted already stays as
    // it is.
    bool markGrouped(Entry& entry, std::string& error);

    // The entry's handling is over: its file goes (not synced, see above).
    bool remove(const Entry& entry, std::string& error);

    // Moves the entry to failed/ (under its number, with "_1", "_2", ...
    // added when that name is taken, never replacing a file there:
    // platform::renameWithoutReplacing) and gives the new path.
    std::optional<std::filesystem::path> moveToFailed(const Entry& entry, std::string& error);

    // The name of the entry's file: number, ".hl7", and ".<attempts>" once
    // handling has begun alone, else ".g" once it has begun in a group.
    static std::string fileName(const Entry& entry);
    // The entry a file name stands for; nothing for another name.
    static std::optional<Entry> parseFileName(std::string_view name);

private:
    // Renames the entry's file to the name of next; entry becomes next.
    bool rename(Entry& entry, const Entry& next, std::string& error);

    const std::filesystem::path folder_;
    const FolderSync syncFolder_;
    std::atomic<std::uint64_t> next_{1};
};
