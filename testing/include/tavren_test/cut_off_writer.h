// A writer of a SQLite database in WAL mode that is cut off right after it
// has written the header of a new WAL, before the first frame: what a
// process killed at that moment leaves beside the database (the WAL of its
// header alone, and the WAL index as it was before). Header-only; a test
// that includes it links SQLite.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavren_test {

namespace cut_off_detail {

// The exit code of a writer that ended where it was to.
constexpr int kCutOff = 86;

// A file of the default VFS, wrapped: a WAL ends the process once its
// header is written.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};

inline sqlite3_vfs* real_vfs() { return sqlite3_vfs_find(nullptr); }
inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), p, n, at);
}
inline int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  const int rc = real(f)->pMethods->xWrite(real(f), p, n, at);
  if (reinterpret_cast<File*>(f)->wal && at == 0) ::_exit(kCutOff);
  return rc;
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
inline int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
inline int x_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
inline int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
inline int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
inline int x_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int x_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }

// Version 2: no memory-mapped reads.
inline const sqlite3_io_methods kMethods = {2,          x_close,   x_read,    x_write,       x_truncate,
                                            x_sync,     x_size,    x_lock,    x_unlock,      x_reserved,
                                            x_control,  x_sector,  x_device,  x_shm_map,     x_shm_lock,
                                            x_shm_barrier, x_shm_unmap, nullptr, nullptr};

inline int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
  // A file the default VFS did not open is closed through no methods.
  file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

}  // namespace cut_off_detail

// Writes `sql` to the database `db` in a child process through a VFS that
// ends the child right after the WAL's header is written, as a kill would.
// Returns "" when the child ended there, else what happened instead.
inline std::string cut_off_after_wal_header(const std::string& db, const std::string& sql) {
  using namespace cut_off_detail;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    static sqlite3_vfs vfs = *real_vfs();
    vfs.zName = "tavren_cut_off_writer";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs()->szOsFile;
    vfs.xOpen = x_open;
    vfs.pNext = nullptr;
    sqlite3* conn = nullptr;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK ||
        sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, vfs.zName) != SQLITE_OK ||
        sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cut-off writer: %s\n", conn != nullptr ? sqlite3_errmsg(conn) : "cannot open");
      ::_exit(1);
    }
    ::_exit(0);  // written whole: no WAL was begun
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCutOff) return {};
  return "the writer was not cut off after the WAL header (status " + std::to_string(status) + ")";
}

}  // namespace tavren_test
