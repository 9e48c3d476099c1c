#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The durable inbox of accepted HL7 messages (<workspace>/data/hl7-inbox).
// A message counts as accepted only once store() has put it here, and it
// leaves only when its handling is over, so a process killed at any moment
// loses none: what the next start finds here is handled then.
//
// One file per message. Its name carries the message's number (the order in
// which messages were stored) and how often its handling has begun:
//
//   00000000000000000042.hl7          stored, not handled yet
//   00000000000000000042.hl7.1        handling begun once (found at a start:
//                                     interrupted once)
//   00000000000000000042.hl7.2        begun twice
//   .00000000000000000042.tmp         being written; never stored, removed by open
//   failed/00000000000000000042.hl7   given up; never handled again
//
// store() creates the temporary file exclusively (mode 0640), writes and
// fsyncs it, renames it into place without replacing anything and fsyncs
// the folder, so an accepted message survives a power loss too. moveToFailed
// syncs both folders the same way. beginAttempt and remove are not synced:
// a process that dies keeps them (they are in the kernel's hands), and what
// only a power loss can undo costs a message handled once more (handling is
// idempotent) or an attempt not counted, never a lost message. Two folder
// syncs fewer per message keep the worker's pace near the database's.
//
// Threads: store() may run on any number of threads at once, also while the
// owner works on other entries; open and the operations on entries belong to
// the owner's thread (the queue's worker, or the queue's start). Failures
// return false (or nothing) with a text naming the file and the reason.
class HL7Inbox {
public:
    // One stored message.
    struct Entry {
        std::uint64_t number = 0;
        unsigned attempts = 0;  // how often its handling has begun
    };

    explicit HL7Inbox(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path failedFolder() const { return folder_ / "failed"; }
    // Where the entry's file is now.
    std::filesystem::path pathOf(const Entry& entry) const;

    // Creates the folder and failed/ when missing, removes temporary files
    // left by an interrupted store, and gives the stored entries oldest
    // first. Numbers of later stores follow every number in the folder and in
    // failed/. Files of other names are left alone.
    std::optional<std::vector<Entry>> open(std::string& error);

    // Stores text as a new entry (durably, see above); its number is above
    // every earlier one. Nothing stays behind when it fails.
    std::optional<Entry> store(std::string_view text, std::string& error);

    // The stored text of the entry.
    bool read(const Entry& entry, std::string& text, std::string& error) const;

    // Counts one more beginning of the entry's handling (renames its file;
    // not synced, see above).
    bool beginAttempt(Entry& entry, std::string& error);

    // The entry's handling is over: its file goes (not synced, see above).
    bool remove(const Entry& entry, std::string& error);

    // Moves the entry to failed/ (under its number, with "_1", "_2", ...
    // added when that name is taken) and gives the new path.
    std::optional<std::filesystem::path> moveToFailed(const Entry& entry, std::string& error);

    // The name of the entry's file: number, ".hl7", and ".<attempts>" once
    // handling has begun.
    static std::string fileName(const Entry& entry);
    // The entry a file name stands for; nothing for another name.
    static std::optional<Entry> parseFileName(std::string_view name);

private:
    const std::filesystem::path folder_;
    std::atomic<std::uint64_t> next_{1};
};
