#pragma once

#include "platform/ProcessFileLock.h"

#include <filesystem>
#include <stdexcept>
#include <string>

// Another process, a server already running on the workspace, holds the
// workspace's lock.
class WorkspaceInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The start-up environment of the service, prepared before the server runs:
// the log file, the workspace folders with the previous version's files and
// the default documents, and the folders the configuration names. The steps
// run one after another on the service's thread.
class wlServiceEnvironment {
public:
    // Creates the workspace and data folders and takes the workspace's lock
    // (getWorkspaceLockFile), which the caller holds for as long as it
    // serves: nothing else of the workspace may be touched before, since a
    // server may be running on it. Throws WorkspaceInUse "The workspace
    // '<workspace>' is in use by process <pid>, which holds its lock
    // '<file>'" ("by another process" when the holder is not known) when
    // another process holds it, std::runtime_error "Failed to lock the
    // workspace '<workspace>' with '<file>': <reason>" when the lock file
    // cannot be opened or locked, and what createWritableDirectories throws.
    // On a file system that keeps no locks the lock comes back Unsupported:
    // the start goes on, and says so (lockWarning).
    static platform::ProcessFileLock lockWorkspace();

    // The warning a start logs for a lock that is not held: empty when it is.
    static std::string lockWarning(const platform::ProcessFileLock& lock);

    // Creates the log folder (and the workspace above it) and opens the log
    // file for appending, as the log will. Throws std::runtime_error naming
    // the folder or the file and the system's reason when either fails.
    static void prepareLogFile();

    // Creates the workspace, config, data and log folders, removes the hidden
    // temporary files that writes of configuration.xml, mapping.xml and
    // dictionaries.xml cut off by a kill left in the config folder (one info
    // line per file removed, a warning per file that cannot be; those of
    // configuration.xml under its FileLock), takes over the
    // previous version's mapping.xml, dictionaries.xml, worklist.db and
    // template.txt (never replacing a file; one info line per file moved;
    // worklist.db settled by SQLite where it lies first, so that an
    // interrupted transaction is rolled back, and moved with any journal
    // left beside it), and writes the default mapping.xml and
    // dictionaries.xml where none exists. Throws what
    // createWritableDirectories throws, at the first folder that cannot be
    // created or written.
    static void prepareEnvironment();

    // Creates, from the loaded configuration, the MPPS output folder; for
    // every HL7 facility its inDir with "done" and "error", its outDir and
    // the two acknowledgement folders below it; and the import folder with
    // "done" and "error". Throws what createWritableDirectories throws,
    // leaving the folders after the failing one uncreated.
    static void createFacilityDirectories();
};

// Writes the embedded resource (type, id) to path when nothing exists there
// (no file, folder or link of that name). The bytes go to a temporary file
// in the same folder that is renamed into place only when complete, never
// over a file that appeared meanwhile. A failure (no such resource, a write
// that fails) is logged as an error and leaves no file behind.
void writeResourceFileIfMissing(const std::filesystem::path& path, int type, int id);
