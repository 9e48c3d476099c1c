#pragma once

#include <filesystem>

// The well-known folders and files of the workspace below ProgramData:
//
//   <ProgramData>/Corvane/config/{configuration.xml, mapping.xml, dictionaries.xml, template.txt}
//   <ProgramData>/Corvane/data/{worklist.db, workspace.lock}
//   <ProgramData>/Corvane/exchange/{incoming, outgoing}
//   <ProgramData>/Corvane/log/worklist.log
//   <ProgramData>/Veltmark/Corvane/2.0/{config, data}   (the previous version's folders)
//
// The ProgramData folder is resolved once: the service start-up calls
// resolveProgramDataPath() before any other thread starts. Afterwards the path
// functions only join texts and never throw, on any thread.

// Resolves the ProgramData folder now ($PROGRAMDATA or /var/lib, see
// stdext::getProgramDataPath) and keeps it for every path function below.
// Returns it. Throws std::system_error ("Failed to create directory '<path>':
// <reason>" for a folder that cannot be made, else "Failed to query
// ProgramData path: ...") and keeps the previous value when it cannot be
// resolved. Calling it again
// resolves again: tests that point $PROGRAMDATA at a temporary folder call it
// after setting the variable.
std::filesystem::path resolveProgramDataPath();

// Forgets the resolved folder, so that the next path call resolves it again.
// For tests, which must restore the state they changed.
void resetProgramDataPath();

// Each returns the absolute path of one well-known folder or file. When
// resolveProgramDataPath() has not run yet, the first call resolves the folder
// and may throw its exception; once it is resolved, no call throws. Safe on
// any thread. Nothing is created.
std::filesystem::path getWorkspaceDirectory();      // <ProgramData>/Corvane
std::filesystem::path getConfigDirectory();         // workspace/config
std::filesystem::path getConfigurationFile();       // workspace/config/configuration.xml
std::filesystem::path getMappingFile();             // workspace/config/mapping.xml
std::filesystem::path getDictionariesFile();        // workspace/config/dictionaries.xml
std::filesystem::path getTemplateFile();            // workspace/config/template.txt
std::filesystem::path getDataDirectory();           // workspace/data
std::filesystem::path getDatabaseFile();            // workspace/data/worklist.db
std::filesystem::path getWorkspaceLockFile();       // workspace/data/workspace.lock
std::filesystem::path getExchangeDirectory();       // workspace/exchange
std::filesystem::path getIncomingDirectory();       // workspace/exchange/incoming
std::filesystem::path getOutgoingDirectory();       // workspace/exchange/outgoing
std::filesystem::path getLogDirectory();            // workspace/log
std::filesystem::path getLogFile();                 // workspace/log/worklist.log
std::filesystem::path getLegacyConfigDirectory();   // <ProgramData>/Veltmark/Corvane/2.0/config
std::filesystem::path getLegacyDataDirectory();     // <ProgramData>/Veltmark/Corvane/2.0/data

// Creates the folder and every missing folder above it, each with mode 0750
// (less the umask). Returns true when it created the last folder; false when
// the path is empty or the folder already exists. Throws std::runtime_error
// "Failed to create directory '<path>': <reason>" when something in the way is
// not a folder ("Not a directory"), when a symbolic link on the path, the
// folder itself included, cannot be followed ("the symbolic link '<link>' on
// its path leads nowhere" when its target is missing, "the symbolic link
// '<link>' on its path cannot be followed: <the system's reason>" otherwise,
// such as sshfs's "Operation not permitted" for a link to an absolute path),
// or when a folder cannot be created (the system's reason). A link's missing
// target is never created. Any thread; folders made by another process at
// the same time count as existing.
bool createDirectories(const std::filesystem::path& path);

// Creates the folder as createDirectories does, then checks that this process
// may create and remove files in it. Throws what createDirectories throws, and
// std::runtime_error "The folder '<path>' cannot be written: <reason>" when it
// may not (a folder of another account, a read-only file system). Any thread.
void createWritableDirectories(const std::filesystem::path& path);

// Moves the previous version's file source to destination when source exists
// and destination does not; true, with the info line "Moved <source> of the
// previous version to <destination>", when it moved it. Never replaces an
// existing destination, even one that appears while the move runs. Every
// failure is silent: the destination then simply does not exist and its user
// goes on with defaults.
bool moveLegacyFile(const std::filesystem::path& source, const std::filesystem::path& destination);
