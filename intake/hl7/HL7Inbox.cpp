/*
 * Keeps one file per message in a folder, with the message's number and its handling state encoded
 * in the file name. fileName and parseFileName convert between an Entry and a name, and pathOf
 * joins that name to the folder. open scans the folder at start, clears leftover temporary files
 * and seeds the atomic counter next_, which storeAll then draws from. The entry operations rename
 * a file to the name of a changed Entry and update the caller's Entry only when that rename
 * succeeds.
 */
#include "intake/hl7/HL7Inbox.h"

#include "config/WellKnownPaths.h"
#include "platform/DurableFile.h"
#include "platform/LastError.h"
#include "platform/NoReplaceRename.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Twenty digits is the width of the largest std::uint64_t, so every number gives a name of the
// same length.
constexpr std::size_t NumberDigits = 20;
constexpr std::string_view Extension = ".hl7";
constexpr std::string_view TemporaryExtension = ".tmp";
constexpr std::string_view GroupedSuffix = ".g";

std::string reason(int code) {
    return platform::errorText({platform::ErrorDomain::Posix, code});
}

std::string numberText(std::uint64_t number) {
    // The width is passed as an argument: 42 becomes "00000000000000000042".
    return fmt::format("{:0{}}", number, NumberDigits);
}

// A run of exactly NumberDigits digits.
std::optional<std::uint64_t> readNumber(std::string_view text) {
    if (text.size() != NumberDigits) return std::nullopt;
    std::uint64_t number = 0;
    // from_chars accepts no sign or blank and fails with result_out_of_range for twenty digits
    // above the std::uint64_t range, so such names are not entries.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

bool isTemporaryName(std::string_view name) {
    // Matches exactly "." + twenty digits + ".tmp", the name storeAll writes before its rename.
    return name.size() == 1 + NumberDigits + TemporaryExtension.size() && name.front() == '.' &&
           readNumber(name.substr(1, NumberDigits)) && name.substr(1 + NumberDigits) == TemporaryExtension;
}

// The number of a name in failed/: the entry's name, maybe with "_<n>".
std::optional<std::uint64_t> failedNumber(std::string_view name) {
    // Only the first twenty characters count, so "00000000000000000042_1.hl7" and
    // "00000000000000000042.hl7" both give 42.
    return readNumber(name.substr(0, std::min(name.size(), NumberDigits)));
}

}  // namespace

HL7Inbox::HL7Inbox(fs::path folder, FolderSync syncFolder) : folder_(std::move(folder)), syncFolder_(syncFolder) {}

fs::path HL7Inbox::pathOf(const Entry& entry) const {
    return folder_ / fileName(entry);
}

std::string HL7Inbox::fileName(const Entry& entry) {
    std::string name = numberText(entry.number);
    name += Extension;
    if (entry.attempts > 0) {
        name += fmt::format(".{}", entry.attempts);
    } else if (entry.grouped) {
        name += GroupedSuffix;
    }
    return name;
}

std::optional<HL7Inbox::Entry> HL7Inbox::parseFileName(std::string_view name) {
    const std::optional<std::uint64_t> number = readNumber(name.substr(0, std::min(name.size(), NumberDigits)));
    if (!number) return std::nullopt;
    // readNumber succeeded only on exactly twenty characters, so the name is at least that long
    // here.
    name.remove_prefix(NumberDigits);
    if (name.substr(0, Extension.size()) != Extension) return std::nullopt;
    name.remove_prefix(Extension.size());
    Entry entry{*number, 0, false};
    if (name.empty()) return entry;
    if (name == GroupedSuffix) {
        entry.grouped = true;
        return entry;
    }
    // ".<attempts>": a plain positive decimal number.
    if (name.size() < 2 || name.front() != '.' || name[1] == '0') return std::nullopt;
    // The check above rejects ".0" and leading zeros, so each attempt count has one name:
    // "...42.hl7.2" gives {42, 2, false}, while ".hl7.02", ".hl7.x" and a count beyond unsigned
    // name nothing.
    const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), entry.attempts);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return entry;
}

std::optional<std::vector<HL7Inbox::Entry>> HL7Inbox::open(std::string& error) {
    try {
        // A failure here arrives as an exception and becomes the error text.
        createDirectories(failedFolder());
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    std::uint64_t highest = 0;
    std::vector<Entry> entries;
    std::vector<fs::path> temporaries;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Temporaries are only collected while listing and unlinked afterwards, so the directory
        // is not changed while it is iterated.
        if (isTemporaryName(name)) {
            temporaries.push_back(it->path());
        } else if (const std::optional<Entry> entry = parseFileName(name)) {
            entries.push_back(*entry);
            highest = std::max(highest, entry->number);
        }
    }
    // A listing error is caught here, before any temporary file is removed.
    if (ec) {
        error = fmt::format("Cannot list '{}': {}", folder_.string(), ec.message());
        return std::nullopt;
    }
    // Never stored: a store() failed or was cut off before the rename. One
    // that cannot be removed stays out of sight under its hidden name.
    for (const fs::path& temporary : temporaries) {
        if (::unlink(temporary.c_str()) == 0 || errno == ENOENT) continue;
        const int failure = errno;
        stdext::getLog().warning(fmt::format("Cannot remove '{}', left by a store that was cut off: {}",
                                             temporary.string(), reason(failure)));
    }
    // failed/ is scanned only for numbers, so a later store never gets a number already used
    // there.
    for (fs::directory_iterator it(failedFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        if (const std::optional<std::uint64_t> number = failedNumber(it->path().filename().string())) {
            highest = std::max(highest, *number);
        }
    }
    if (ec) {
        error = fmt::format("Cannot list '{}': {}", failedFolder().string(), ec.message());
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    // Entries 3 and 7 plus failed/00000000000000000009_1.hl7 make the next store 10; an empty
    // folder and failed/ start at 1.
    next_.store(highest + 1);
    return entries;
}

std::optional<HL7Inbox::Entry> HL7Inbox::store(std::string_view text, std::string& error) {
    std::optional<std::vector<Entry>> stored = storeAll({text}, error);
    if (!stored) return std::nullopt;
    return stored->front();
}

std::optional<std::vector<HL7Inbox::Entry>> HL7Inbox::storeAll(const std::vector<std::string_view>& texts,
                                                               std::string& error) {
    std::vector<Entry> entries;
    // Removes the files stored so far in this call, so the call is all or nothing; the numbers
    // drawn stay used.
    const auto undo = [&] {
        for (const Entry& entry : entries) (void)::unlink(pathOf(entry).c_str());
        return std::nullopt;
    };
    for (const std::string_view text : texts) {
        // fetch_add gives each concurrent store its own number, and the temporary name derives
        // from it, so two stores never share a temporary file.
        const Entry entry{next_.fetch_add(1), 0, false};
        const fs::path temporary = folder_ / fmt::format(".{}{}", numberText(entry.number), TemporaryExtension);
        const fs::path path = pathOf(entry);
        const int code = platform::writeFileDurably(temporary.string(), path, text, 0640, platform::ExistingFile::Keep);
        if (code != 0) {
            error = fmt::format("Cannot store '{}': {}", path.string(), reason(code));
            return undo();
        }
        entries.push_back(entry);
    }
    // Only the synced folder makes the new names survive a power loss; one
    // sync serves them all.
    if (const int synced = syncFolder_(folder_); synced != 0) {
        // The single sync covers the whole batch, so its failure undoes every entry, even those
        // whose own write succeeded.
        error = fmt::format("Cannot store '{}': {}", pathOf(entries.front()).string(), reason(synced));
        return undo();
    }
    return entries;
}

bool HL7Inbox::read(const Entry& entry, std::string& text, std::string& error) const {
    const fs::path path = pathOf(entry);
    // O_CLOEXEC keeps the descriptor out of child processes; a failed open sets code, which skips
    // the read loop.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int code = fd < 0 ? errno : 0;
    text.clear();
    char buffer[65536];
    while (code == 0) {
        // A read interrupted by a signal (EINTR) is retried; 0 means end of file.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            code = errno;
    }
    // Closed on every path once opened, also after a read error.
    if (fd >= 0) ::close(fd);
    if (code != 0) {
        error = fmt::format("Cannot read '{}': {}", path.string(), reason(code));
        return false;
    }
    return true;
}

bool HL7Inbox::rename(Entry& entry, const Entry& next, std::string& error) {
    const fs::path from = pathOf(entry);
    const fs::path to = pathOf(next);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = fmt::format("Cannot rename '{}' to '{}': {}", from.string(), to.string(), reason(errno));
        return false;
    }
    // entry changes only after the rename succeeded, so after a failure it still names the file on
    // disk.
    entry = next;
    return true;
}

bool HL7Inbox::beginAttempt(Entry& entry, std::string& error) {
    // grouped is cleared: "...42.hl7.g" becomes "...42.hl7.1", and ".1" becomes ".2".
    return rename(entry, Entry{entry.number, entry.attempts + 1, false}, error);
}

bool HL7Inbox::withdrawAttempt(Entry& entry, std::string& error) {
    if (entry.attempts == 0) return true;
    // At zero there is nothing to take back; one attempt goes back to the plain "...42.hl7", since
    // fileName adds no suffix for zero attempts without a group mark.
    return rename(entry, Entry{entry.number, entry.attempts - 1, false}, error);
}

bool HL7Inbox::markGrouped(Entry& entry, std::string& error) {
    // A counted entry keeps its count: fileName shows ".g" only when attempts is 0.
    if (entry.attempts > 0 || entry.grouped) return true;
    return rename(entry, Entry{entry.number, 0, true}, error);
}

bool HL7Inbox::remove(const Entry& entry, std::string& error) {
    const fs::path path = pathOf(entry);
    if (::unlink(path.c_str()) != 0) {
        error = fmt::format("Cannot remove '{}': {}", path.string(), reason(errno));
        return false;
    }
    return true;
}

std::optional<fs::path> HL7Inbox::moveToFailed(const Entry& entry, std::string& error) {
    const fs::path from = pathOf(entry);
    const std::string base = numberText(entry.number);
    // Tries "<number>.hl7", then "<number>_1.hl7", "<number>_2.hl7" and so on until a name is
    // free.
    for (unsigned suffix = 0;; ++suffix) {
        const fs::path to = failedFolder() / (suffix == 0 ? base + std::string(Extension)
                                                          : fmt::format("{}_{}{}", base, suffix, Extension));
        // Gives 0 or an errno value; EEXIST means the name is taken and the next suffix is tried,
        // any other value ends the move.
        const int moved = platform::renameWithoutReplacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
        if (moved == 0) {
            // failed/ is synced for the new name and folder_ for the name that left; when a sync
            // fails the file is already in failed/, yet no path is returned.
            for (const fs::path& changed : {failedFolder(), folder_}) {
                if (const int synced = syncFolder_(changed); synced != 0) {
                    error = fmt::format("Cannot sync '{}': {}", changed.string(), reason(synced));
                    return std::nullopt;
                }
            }
            return to;
        }
        if (moved != EEXIST) {
            error = fmt::format("Cannot move '{}' to '{}': {}", from.string(), to.string(), reason(moved));
            return std::nullopt;
        }
    }
}
