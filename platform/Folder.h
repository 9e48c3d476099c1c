#pragma once

#include "platform/Clock.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A folder listed, cleaned and moved between as Windows' FindFirstFile,
// FindNextFile, DeleteFile and MoveFile do it.
namespace platform {

// One entry of a folder, as a listing reports it.
struct FolderEntry {
    enum class Type { File, Folder, SymbolicLink, Other };

    std::string name;
    Type type = Type::Other;  // of the entry itself: a link is a SymbolicLink
    TimePoint creationTime;   // see getEntryCreationTime: a link's own
};

// An entry a listing found but could not look at whole (its kind or its
// birth time): its name and the error (errno) of the look that failed, never
// ENOENT.
struct FolderEntryFailure {
    std::string name;
    int error = 0;
    bool leftOut = true;  // not in the listing: its kind is not known
};

// A file a removal could not delete: its name and the error (errno) of the
// removal.
struct FolderRemovalFailure {
    std::string name;
    int error = 0;
};

// Whether name is one entry of a folder: not empty, not "." or "..", and
// without a '/'. Only such a name is looked up relative to an open folder.
bool isPlainName(const std::string& name);

// An open folder. Listing, deleting, creating and moving work relative to the
// open folder, so renaming it, or a folder above it, cannot send them anywhere
// else. The folder is held open as a place, not for reading: only list needs
// the right to read it, so a folder that may only be written (mode 0333)
// takes entries all the same.
//
// One thread at a time; different objects on different threads are
// independent. Failures set the last error (errno) and return false.
class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // The open folder goes with the object; other is left closed.
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;

    // Opens the folder at an absolute path one component at a time from the
    // root, never following a symbolic link: a link anywhere on the way
    // (the last component included) fails with ELOOP, anything else that is
    // no folder with ENOTDIR, so the folder opened is the one the path names,
    // whatever is renamed or linked meanwhile. A relative path or a ".."
    // component fails with EINVAL.
    bool openWithoutLinks(const std::filesystem::path& path);

    // Opens the folder at path as the system resolves it: symbolic links on
    // the way and in the last component are followed, for a folder whose
    // path the configuration names (through the links its site set up).
    // Anything but a folder fails with ENOTDIR. An open folder is closed
    // first.
    bool openFollowingLinks(const std::filesystem::path& path);

    // Opens the entry name of the open folder parent, which must be a folder
    // itself, without following a link: a symbolic link (to a folder, to
    // anything else, or dangling) fails with ELOOP, anything else that is no
    // folder with ENOTDIR, a missing entry with ENOENT, a name that is empty,
    // ".", ".." or holds a '/' with EINVAL. An open folder is closed first.
    bool openSubfolder(const Folder& parent, const std::string& name);

    // As openSubfolder, but a symbolic link at name is followed as the system
    // resolves it (relative to parent): for an entry that the site made a
    // link. What it leads to must be a folder (ENOTDIR otherwise); a dangling
    // link fails with ENOENT.
    bool openSubfolderFollowingLink(const Folder& parent, const std::string& name);

    // openSubfolder, and when the entry is missing, creates the folder name
    // in parent (as createSubfolder) and opens it: made tells whether this
    // call made it. Never through a link: one put in its place fails with
    // ELOOP as for openSubfolder.
    bool openOrMakeSubfolder(const Folder& parent, const std::string& name, bool& made);

    bool isOpen() const { return fd_ >= 0; }
    // The open descriptor (O_PATH), -1 when none; it stays owned by this
    // object. While it is open the folder it names keeps its device and
    // inode, whatever is renamed or removed meanwhile.
    int descriptor() const { return fd_; }

    // Closes the folder; nothing when it is not open.
    void close();

    // True when the folder holds an entry name, whatever it is (a symbolic
    // link is looked at itself, never followed). False otherwise: ENOENT when
    // there is none, EINVAL as for deleteFile.
    bool hasEntry(const std::string& name) const;

    // Replaces entries with every entry but "." and "..", in the order the
    // file system gives them. An entry that vanishes while the folder is
    // listed (ENOENT when it is looked at) is left out. Any other failure of
    // a look is put into failures (replaced as entries is, when given): an
    // entry whose kind cannot be learnt is left out of entries; one whose
    // birth time alone cannot be read (statx refused) is listed with the
    // later of its modification and change times as its creation time. Fails
    // when the folder is not open or cannot be read; entries and failures
    // then hold what was listed before the failure.
    bool list(std::vector<FolderEntry>& entries, std::vector<FolderEntryFailure>* failures = nullptr) const;

    // Deletes the entry name when it is a regular file or a symbolic link (the
    // link itself; its target is never touched). Anything else stays: a folder
    // fails with EISDIR, any other kind of entry with EPERM. Fails with EINVAL
    // for a name that is empty, ".", ".." or holds a '/'.
    bool deleteFile(const std::string& name) const;

    // Creates the folder name in this folder (mode 0750 before the umask).
    // An entry of that name, whatever it is (a dangling link included), fails
    // with EEXIST; EINVAL as for deleteFile.
    bool createSubfolder(const std::string& name) const;

    // Renames the entry name of this folder to newName in destination (this
    // folder or another open one on the same file system) without ever
    // replacing an entry there: an existing newName fails with EEXIST, also
    // when it appears meanwhile (renameWithoutReplacing, which tells where
    // a file system that refuses such a rename leaves a gap). The entry
    // itself moves, whatever it is: a link stays a link and its target is
    // never touched. EINVAL as for deleteFile, for either name.
    bool moveEntry(const std::string& name, const Folder& destination, const std::string& newName) const;

    // Whether writeNewFile makes the new file durable.
    enum class Sync {
        No,       // written and closed: a process that dies keeps it, a power loss may not
        Durable,  // the file synced before its rename, the folder after it
    };

    // Writes bytes into a new file of this folder, seen whole or not at all:
    // created exclusively under a hidden temporary name (".<stem><extension>
    // .tmp"; ".<stem><extension>.<n>.tmp" while that is taken), mode 0640
    // before the umask, written, synced as sync says, and renamed to
    // <stem><extension> without replacing anything (as moveEntry): while
    // that name is taken, <stem>_1<extension>, <stem>_2<extension> and so
    // on. No link is followed, at either name. name receives the name the
    // file got, or the first one tried when it fails; then nothing is left
    // behind. A folder that cannot be synced after the rename does not fail
    // the write: the file is whole under its name. EINVAL when stem +
    // extension is no plain name (isPlainName).
    //
    // A process killed during the write leaves the hidden name, with the
    // whole file or part of it. removeLeftTemporaries removes such names.
    bool writeNewFile(const std::string& stem, const std::string& extension, std::string_view bytes, Sync sync,
                      std::string& name) const;

    // Whether name is one of the hidden temporary names writeNewFile gives
    // a file whose name ends with extension (".hl7", ".json"):
    // ".<name><extension>.tmp" or ".<name><extension>.<n>.tmp".
    static bool isTemporaryName(const std::string& name, const std::string& extension);

    // Deletes every regular file of this folder whose name is a temporary
    // name of writeNewFile for extension (removeRegularFiles).
    bool removeLeftTemporaries(const std::string& extension, std::vector<std::string>& removed,
                               std::vector<FolderRemovalFailure>& failures) const;

    // Deletes every regular file of this folder whose name chosen accepts;
    // anything else of such a name (a link, a folder, a pipe) stays, and so
    // does every other entry. removed receives the names deleted; failures
    // each file that could not be deleted, with its error, while the others
    // are deleted all the same (one that vanished meanwhile is neither).
    // False only when the folder cannot be listed (the last error); removed
    // and failures then hold nothing.
    bool removeRegularFiles(const std::function<bool(const std::string&)>& chosen, std::vector<std::string>& removed,
                            std::vector<FolderRemovalFailure>& failures) const;

private:
    int fd_ = -1;
};

}  // namespace platform
