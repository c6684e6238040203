// An SQLite VFS that forwards to the default one and fails one kind of file
// operation with a chosen code, standing in for a full disk or a failing drive.
// While installed it is the default VFS, so code under test needs no hook.
#pragma once

#include <sqlite3.h>

#include <cstring>

namespace quorvel::test {

// op_, code_, base_ and methods_ are static, so the most recently constructed instance sets the
// fault for every file opened through the shim.
class FaultVfs {
public:
    enum class Op { Open, Read, Write, ShmMap };

    // The current default VFS is kept as base_ before this one registers as the new default; every
    // field is copied from it, then only the name, file size and xOpen are replaced.
    FaultVfs(Op op, int code) {
        base_ = sqlite3_vfs_find(nullptr);
        op_ = op;
        code_ = code;
        vfs_ = *base_;
        vfs_.zName = "quorvel-fault";
        // Each file SQLite allocates holds a File header followed directly by the base VFS's own
        // file object, which open reaches as shim + 1.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Registering base_ again as the default makes later code open files through the ordinary VFS.
    ~FaultVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    // The cast works because the sqlite3_file is File's first member, so SQLite's pointer is also
    // the File's address.
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    // With Op::Open every open fails with code_, and the base VFS is never called.
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        if (op_ == Op::Open) return code_;
        auto* shim = reinterpret_cast<File*>(file);
        shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
        int rc = base_->xOpen(base_, name, shim->real, flags, outFlags);
        if (rc != SQLITE_OK) {
            // A null pMethods tells SQLite there is nothing to close after the failed open.
            shim->base.pMethods = nullptr;
            return rc;
        }
        // The table is rebuilt on every open from the real file's methods. Each lambda forwards
        // through real(f), and only the chosen operation returns code_; op_ and code_ are read at
        // call time.
        methods_ = *shim->real->pMethods;
        methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
        methods_.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
            return op_ == Op::Read ? code_ : real(f)->pMethods->xRead(real(f), buf, n, off);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
            return op_ == Op::Write ? code_ : real(f)->pMethods->xWrite(real(f), buf, n, off);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
        methods_.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
        methods_.xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); };
        methods_.xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real(f)->pMethods->xCheckReservedLock(real(f), out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real(f)->pMethods->xFileControl(real(f), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return op_ == Op::ShmMap ? code_ : real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        };
        // xShmBarrier returns nothing, so this forwarder has no return value.
        methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
        // Memory-mapped reads would bypass xRead.
        methods_.iVersion = 2;
        methods_.xFetch = nullptr;
        methods_.xUnfetch = nullptr;
        shim->base.pMethods = &methods_;
        return SQLITE_OK;
    }

    // These are static because the capture-free lambdas stored as plain function pointers can
    // reach no instance state.
    static inline sqlite3_vfs* base_ = nullptr;
    static inline Op op_ = Op::Read;
    static inline int code_ = SQLITE_IOERR;
    static inline sqlite3_io_methods methods_{};
    // The address of this member is what is registered, which is why the class cannot be copied.
    sqlite3_vfs vfs_{};
};

}  // namespace quorvel::test
