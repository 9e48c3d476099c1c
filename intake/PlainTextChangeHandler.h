#pragma once

#include "intake/FileParser.h"
#include "intake/HandledFileMover.h"

#include <filesystem>
#include <string>

class wlProviderFactory;

// The handler of the import folder (the General inDir): every plain-text
// order file the directory watcher hands over is mapped into worklist jobs by
// a wlPlainTextProcessor of its own, then moved into the folder's "done"
// sub-folder when every order was stored, else into "error", under a
// time-stamped name (HandledFileMover). Plain-text files get no answer.
//
// - No processor from the factory (no data source): the file stays where it
//   is, with an error line, and is handled again at the next change of the
//   folder.
// - A file that cannot be moved stays where it is (error lines) and is not
//   handled again until its size or modification time changes: its orders
//   are never mapped twice.
//
// Threads: the watcher thread calls parse, one file at a time.
class PlainTextChangeHandler : public FileParser {
public:
    // A handler whose processors come from factory (not owned; it outlives
    // the handler). The program passes wlProviderFactory::instance().
    explicit PlainTextChangeHandler(wlProviderFactory& factory);
    ~PlainTextChangeHandler() override;

    void parse(const std::filesystem::path& file, const std::string& content) override;

private:
    wlProviderFactory& factory_;
    HandledFileMover mover_;
};
