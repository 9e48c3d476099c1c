/*
 * Implements ConfiguredFolder. The constructor resolves the configured path once and either
 * records it as a folder or, when no folder is there, notes for each component of its plain path
 * whether it was a symbolic link. Every open resolves the path again, checks it against that
 * record and opens the resolved path without following links, then opens each name below.
 * writeNewFile and removeLeftTemporaries go through open and turn Folder's names and last errors
 * into paths under the configured one. The only state that changes after construction is
 * resolvedAtStart_ with recorded_, changed once under mutex_.
 */
#include "platform/ConfiguredFolder.h"

#include "platform/LastError.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Posix domain: error is an errno value, as every error field here holds.
std::string systemText(int error) {
    return errorText({ErrorDomain::Posix, error});
}

// Whether two open folders are one.
bool isSameFolder(const Folder& one, const Folder& other) {
    // Same device and inode means one folder. A failing fstat on either side counts as different,
    // which open reports as MovedByLink.
    struct stat first {};
    struct stat second {};
    return ::fstat(one.descriptor(), &first) == 0 && ::fstat(other.descriptor(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

fs::path ConfiguredFolder::plainPath(const fs::path& path) {
    std::error_code error;
    fs::path plain = fs::absolute(path, error).lexically_normal();
    // Drops a trailing separator: "/srv/in/" normalizes to a path with an empty filename, and its
    // parent "/srv/in" is kept. "/" has no relative path and stays as it is.
    if (!plain.has_filename() && plain.has_relative_path()) plain = plain.parent_path();
    return plain;
}

bool ConfiguredFolder::resolve(const fs::path& path, fs::path& resolved, int& error) {
    std::error_code code;
    const fs::path absolute = fs::absolute(path, code);
    // weakly_canonical follows links as far as the path exists and normalizes the rest lexically.
    // It only runs when absolute succeeded, so code holds whichever step failed.
    if (!code) resolved = fs::weakly_canonical(absolute, code);
    if (code) {
        error = code.value();
        return false;
    }
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return true;
}

bool ConfiguredFolder::isFolder(const fs::path& resolved, int& error) {
    struct stat st {};
    // stat follows links, so a path resolved to a folder counts whether or not links led there.
    if (::stat(resolved.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

// recorded_ starts false. When resolution fails, resolvedAtStart_ still gets the plain path, so
// resolvedAtStart() and refusal texts have something to show.
ConfiguredFolder::ConfiguredFolder(fs::path path) : path_(std::move(path)) {
    int error = 0;
    // Where the folder leads now, with the links the site has set up: a link
    // that appears later on the way leads elsewhere.
    if (resolve(path_, resolvedAtStart_, error)) {
        recorded_ = isFolder(resolvedAtStart_, error);
    } else {
        resolvedAtStart_ = plainPath(path_);
    }
    // A recorded folder needs no link notes, so plainAtStart_ and linkAtStart_ stay empty.
    if (recorded_) return;
    // The links the site has set up on the way may lead anywhere once the
    // folder is there; a component lstat does not find a link now (missing,
    // behind a dangling link, or a folder) must not be one then.
    plainAtStart_ = plainPath(path_);
    fs::path prefix = plainAtStart_.root_path();
    // For "/srv/x/in" the prefixes are "/srv", "/srv/x", "/srv/x/in", one entry each, in the order
    // openAsAtStart walks them. A failed lstat notes no link.
    for (const fs::path& component : plainAtStart_.relative_path()) {
        prefix /= component;
        struct stat st {};
        linkAtStart_.push_back(::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
}

bool ConfiguredFolder::openAsAtStart(Folder& folder, bool& linkSinceStart, int& error) const {
    linkSinceStart = false;
    if (!folder.openWithoutLinks(plainAtStart_.root_path())) {
        error = getLastError().code;
        return false;
    }
    std::size_t index = 0;
    for (const fs::path& component : plainAtStart_.relative_path()) {
        // The bound check treats a component without a note as no link.
        const bool siteLink = index < linkAtStart_.size() && linkAtStart_[index];
        ++index;
        Folder next;
        if (!(siteLink ? next.openSubfolderFollowingLink(folder, component.string())
                       : next.openSubfolder(folder, component.string()))) {
            error = getLastError().code;
            // An ELOOP where no link was noted is taken as a link made since the start. Any other
            // error is only passed on.
            linkSinceStart = !siteLink && error == ELOOP;
            return false;
        }
        // Only the deepest folder opened so far stays open.
        folder = std::move(next);
    }
    return true;
}

fs::path ConfiguredFolder::resolvedAtStart() const {
    std::lock_guard lock(mutex_);
    return resolvedAtStart_;
}

ConfiguredFolder::Opening ConfiguredFolder::open(Folder& folder, const std::vector<std::string>& below) const {
    // The public open makes missing folders below.
    return open(folder, below, true);
}

ConfiguredFolder::Opening ConfiguredFolder::open(Folder& folder, const std::vector<std::string>& below,
                                                 bool makeMissing) const {
    // The folder is closed first and again in failed, so the caller never holds a folder from an
    // open that did not succeed.
    folder.close();
    Opening opening;
    // opening.folder gains each name below in turn, so on failure it names the folder that failed.
    opening.folder = path_;
    auto failed = [&](Outcome outcome, int error) {
        folder.close();
        opening.outcome = outcome;
        opening.error = error;
        return opening;
    };
    int error = 0;
    if (!resolve(path_, opening.resolved, error)) {
        opening.resolved.clear();
        opening.resolvedAtStart = resolvedAtStart();
        return failed(Outcome::Unresolved, error);
    }
    {
        // The lock spans the whole first-find, so two threads cannot both record, and a later open
        // reads the recorded value.
        std::lock_guard lock(mutex_);
        // Missing at the start: where a folder is found first is the site's
        // folder, since no earlier record tells otherwise, when its path gets
        // there through the links the site had at the start alone. It is
        // walked without following any other link, so that a link put on
        // the way and taken away again while the path is looked at cannot
        // pass either.
        if (!recorded_) {
            opening.resolvedAtStart = resolvedAtStart_;
            Folder found;
            bool linkSinceStart = false;
            if (!openAsAtStart(found, linkSinceStart, error)) {
                // When the folder is still missing (ENOENT, Failed), nothing is recorded and a
                // later open tries again.
                return linkSinceStart ? failed(Outcome::MovedByLink, 0) : failed(Outcome::Failed, error);
            }
            // The path as resolved must name that folder itself.
            Folder resolvedFolder;
            if (!resolvedFolder.openWithoutLinks(opening.resolved)) {
                error = getLastError().code;
                return failed(error == ELOOP ? Outcome::LinkOnTheWay : Outcome::Failed, error);
            }
            // The resolved path reaching another folder than the walk from the start means a link
            // moved it. Nothing is recorded, so a real folder put there later can be.
            if (!isSameFolder(found, resolvedFolder)) return failed(Outcome::MovedByLink, 0);
            resolvedAtStart_ = opening.resolved;
            recorded_ = true;
        }
        opening.resolvedAtStart = resolvedAtStart_;
    }
    // For a folder recorded at construction, any other resolution now is refused with error 0.
    if (opening.resolved != opening.resolvedAtStart) return failed(Outcome::MovedByLink, 0);
    // The resolved path holds no link: one found on the way now was put there
    // since it was resolved.
    if (!folder.openWithoutLinks(opening.resolved)) {
        error = getLastError().code;
        return failed(error == ELOOP ? Outcome::LinkOnTheWay : Outcome::Failed, error);
    }
    for (const std::string& name : below) {
        opening.folder /= name;
        Folder next;
        bool made = false;
        if (!(makeMissing ? next.openOrMakeSubfolder(folder, name, made) : next.openSubfolder(folder, name))) {
            error = getLastError().code;
            // ELOOP from a folder below means that name is a link; ENOTDIR means it is some other
            // kind of file.
            if (error == ELOOP) return failed(Outcome::LinkBelow, error);
            if (error == ENOTDIR) return failed(Outcome::NotAFolder, error);
            return failed(Outcome::Failed, error);
        }
        // Only folders this open created are listed, outermost first, as the loop goes down.
        if (made) opening.made.push_back(opening.folder);
        folder = std::move(next);
    }
    opening.outcome = Outcome::Opened;
    return opening;
}

ConfiguredFolder::Written ConfiguredFolder::writeNewFile(const std::vector<std::string>& below, const std::string& stem,
                                                         const std::string& extension, std::string_view bytes,
                                                         Folder::Sync sync) const {
    Written written;
    Folder folder;
    written.opening = open(folder, below);
    fs::path intended = path_;
    for (const std::string& name : below) intended /= name;
    // Set before the open is checked, so a refused or failed write still names
    // <path>/<below...>/<stem><extension>.
    written.file = intended / (stem + extension);
    if (!written.opening.opened()) return written;
    std::string name;
    if (folder.writeNewFile(stem, extension, bytes, sync, name)) {
        // On success the name Folder chose replaces it, for example "<stem>_1<extension>" when the
        // plain name was taken.
        written.file = written.opening.folder / name;
    } else {
        written.error = getLastError().code;
    }
    return written;
}

ConfiguredFolder::Cleaned ConfiguredFolder::removeLeftTemporaries(const std::vector<std::string>& below,
                                                                  const std::string& extension) const {
    Cleaned cleaned;
    Folder folder;
    // makeMissing false: a missing folder below ends as Failed with ENOENT, which nothingThere
    // reports.
    cleaned.opening = open(folder, below, false);
    if (!cleaned.opening.opened()) return cleaned;
    std::vector<std::string> names;
    std::vector<FolderRemovalFailure> failures;
    // A failed listing still reports the names removed and not removed before it failed.
    if (!folder.removeLeftTemporaries(extension, names, failures)) cleaned.error = getLastError().code;
    for (const std::string& name : names) cleaned.removed.push_back(cleaned.opening.folder / name);
    for (const FolderRemovalFailure& failure : failures) {
        cleaned.notRemoved.push_back(Cleaned::Failure{cleaned.opening.folder / failure.name, failure.error});
    }
    return cleaned;
}

std::string ConfiguredFolder::Cleaned::failure() const {
    // A failed open is reported first, then a listing error; a file that could not be removed is
    // no failure here.
    if (!opening.opened()) return opening.text();
    if (error != 0) return systemText(error);
    return {};
}

std::string ConfiguredFolder::Cleaned::Failure::why() const {
    return systemText(error);
}

bool ConfiguredFolder::Opening::refused() const {
    switch (outcome) {
        case Outcome::MovedByLink:
        case Outcome::LinkOnTheWay:
        case Outcome::LinkBelow:
        case Outcome::NotAFolder:
            return true;
        case Outcome::Opened:
        case Outcome::Unresolved:
        case Outcome::Failed:
            return false;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

std::string ConfiguredFolder::Opening::why() const {
    switch (outcome) {
        case Outcome::Opened:
            return {};
        case Outcome::Unresolved:
            return "its path cannot be resolved: " + systemText(error);
        case Outcome::MovedByLink:
            return "its path passes through a symbolic link made since the start, when it led to " +
                   resolvedAtStart.string();
        case Outcome::LinkOnTheWay:
            return "its path passes through a symbolic link";
        case Outcome::LinkBelow:
            return "it is a symbolic link, which is not followed";
        case Outcome::NotAFolder:
            return "it is not a folder";
        case Outcome::Failed:
            return systemText(error);
    }
    return {};
}

std::string ConfiguredFolder::Opening::text() const {
    if (opened()) return {};
    return (refused() ? "refused folder " : "cannot open folder ") + folder.string() + ": " + why();
}

std::string ConfiguredFolder::Written::failure() const {
    if (!opening.opened()) return opening.text();
    if (error != 0) return systemText(error);
    return {};
}

}  // namespace platform
