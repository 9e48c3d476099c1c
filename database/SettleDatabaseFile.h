#pragma once

#include <filesystem>
#include <string>

namespace Database {

// Opens the SQLite database at path where it lies (read-write, never created)
// and reads its schema once, so that SQLite rolls back the transaction of a
// process that ended in the middle of it (a hot "-journal") and, closing the
// last connection, writes a "-wal" back into the file and removes it. The
// file then holds only committed data and may be moved without its
// companions. False, with SQLite's reason in failure, when the file cannot be
// opened or read (not a database, locked by another process for more than
// 5 s, a folder that cannot be written). Any thread.
bool settleDatabaseFile(const std::filesystem::path& path, std::string& failure);

}  // namespace Database
