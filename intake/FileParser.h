#pragma once

#include <filesystem>
#include <string>

// The handler of one watched folder: wlFileWatcher hands it every regular
// file that arrives there, once, with its whole content. The handler is
// expected to move the file out of the folder when it is done with it; a file
// it leaves behind is handed over again at the next change of the folder.
//
// Threads: the watcher calls parse on its own thread only, one file at a
// time, so a handler may keep state between files without a lock.
class FileParser {
public:
    virtual ~FileParser() = default;

    // Handles one file. file is the watched folder's path joined with the
    // file's name; content is its whole text read in text mode (CR LF
    // delivered as LF), possibly empty.
    virtual void parse(const std::filesystem::path& file, const std::string& content) = 0;
};
