#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testing_support {

// SQLite's own file layer with failures on demand, so that a real data source
// on a real file meets a full disk or an I/O error where a test wants it: it
// wraps the process's default VFS and becomes the default itself (install),
// passing every call through until a test arms a fault. A fault hits the
// files whose path holds "worklist.db" (the database and its journal):
//   Lock   taking a lock beyond SHARED: a write transaction cannot begin
//   Write  writing: the first statement that changes a page fails (the
//          journal is written then)
//   Sync   syncing: a commit fails
// with the result code given (SQLITE_FULL, SQLITE_IOERR_FSYNC, ...), until
// cleared, or only the first call it hits (failOnce). Any thread; faults are
// process-wide.
class FaultySqliteVfs {
public:
    enum class Fault { None, Lock, Write, Sync };

    // The one instance, installed as the default VFS on the first call.
    static FaultySqliteVfs& install() {
        static FaultySqliteVfs vfs;
        return vfs;
    }

    void fail(Fault fault, int code) { arm(fault, code, false); }
    // The same for the first call the fault hits; then it clears itself.
    void failOnce(Fault fault, int code) { arm(fault, code, true); }
    void clear() { fault_.store(Fault::None); }
    // How many calls failed on purpose so far.
    int failures() const { return failures_.load(); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool watched;
    };

    FaultySqliteVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        if (real_ == nullptr) throw std::runtime_error("no SQLite VFS");
        vfs_ = *real_;
        vfs_.zName = "faulty";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.xOpen = &open;
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the SQLite VFS");
    }

    static FaultySqliteVfs& self() { return install(); }

    void arm(Fault fault, int code, bool once) {
        code_.store(code);
        once_.store(once);
        fault_.store(fault);
    }

    // The code of an armed fault for the file, or SQLITE_OK.
    static int failing(sqlite3_file* file, Fault fault) {
        FaultySqliteVfs& vfs = self();
        if (!reinterpret_cast<File*>(file)->watched || vfs.fault_.load() != fault) return SQLITE_OK;
        // A fault for one call goes to the first thread that takes it.
        Fault armed = fault;
        if (vfs.once_.load() && !vfs.fault_.compare_exchange_strong(armed, Fault::None)) return SQLITE_OK;
        ++vfs.failures_;
        return vfs.code_.load();
    }
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        FaultySqliteVfs& vfs = self();
        File* own = reinterpret_cast<File*>(file);
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
        own->watched = name != nullptr && std::strstr(name, "worklist.db") != nullptr;
        const int result = vfs.real_->xOpen(vfs.real_, name, own->real, flags, outFlags);
        own->base.pMethods = own->real->pMethods != nullptr ? &methods() : nullptr;
        return result;
    }

    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods io = [] {
            sqlite3_io_methods m{};
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
            m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xRead(real(f), b, n, o);
            };
            m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                if (const int code = failing(f, Fault::Write)) return code;
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
            m.xSync = [](sqlite3_file* f, int flags) {
                if (const int code = failing(f, Fault::Sync)) return code;
                return real(f)->pMethods->xSync(real(f), flags);
            };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
            m.xLock = [](sqlite3_file* f, int level) {
                if (level > SQLITE_LOCK_SHARED) {
                    if (const int code = failing(f, Fault::Lock)) return code;
                }
                return real(f)->pMethods->xLock(real(f), level);
            };
            m.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real(f)->pMethods->xCheckReservedLock(real(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real(f)->pMethods->xFileControl(real(f), op, arg);
            };
            m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
                return real(f)->pMethods->xFetch(real(f), o, n, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), o, p);
            };
            return m;
        }();
        return io;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::atomic<Fault> fault_{Fault::None};
    std::atomic<int> code_{SQLITE_OK};
    std::atomic<bool> once_{false};
    std::atomic<int> failures_{0};
};

}  // namespace testing_support
