// Scoped holds of the engine's resources. A guard is made once its resource
// is held and gives it back when the scope ends, so that no early return
// leaves it held; giving back at the end of the scope leaves db_status as
// the scope set it. A path that must know how the giving back went calls
// release() (or close(), unlock()) itself and gets that status. Guards
// never throw.
#pragma once

#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/lmtab.h"

// A descriptor the engine opened for itself, closed at the end of the scope
// (a failure of that close goes unreported). close() closes it now and
// returns close's result; take() hands it on, no longer guarded.
class FdGuard {
public:
    explicit FdGuard(int fd) noexcept : fd_(fd) {}
    ~FdGuard() { close(); }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;

    int get() const noexcept { return fd_; }
    int close() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }
    int take() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The record lock on the journal header that tjf_access took. release()
// gives it back, writing hdr first when given, and returns tjf_release's
// status; otherwise the end of the scope gives it back unwritten.
class TjfHold {
public:
    TjfHold() noexcept = default;
    ~TjfHold()
    {
        if (held_) {
            int saved = db_status; // the scope's result, not the release's
            tjf_release(nullptr);
            db_status = saved;
        }
    }
    TjfHold(const TjfHold &) = delete;
    TjfHold &operator=(const TjfHold &) = delete;

    int release(const TJF_HDR *hdr) noexcept
    {
        held_ = false;
        return tjf_release(hdr);
    }

private:
    bool held_ = true;
};

// The lock manager's shared-memory mutex. lock() takes it (shm_lock's
// status); unlock() gives it up with shm_unlock's status; lost() is for a
// path on which it was given up already (a failed wait), so that the end of
// the scope leaves it alone.
class ShmHold {
public:
    ShmHold() noexcept = default;
    ~ShmHold()
    {
        if (held_) {
            int saved = db_status; // the scope's result, not the unlock's
            shm_unlock();
            db_status = saved;
        }
    }
    ShmHold(const ShmHold &) = delete;
    ShmHold &operator=(const ShmHold &) = delete;

    int lock(int login) noexcept
    {
        int st = shm_lock(login);
        held_ = st == S_OKAY;
        return st;
    }
    int unlock() noexcept
    {
        held_ = false;
        return shm_unlock();
    }
    void lost() noexcept { held_ = false; }

private:
    bool held_ = false;
};

// The working file of the page calls (dio_setdef), put back at the end of
// the scope.
class WorkingFile {
public:
    explicit WorkingFile(int file) noexcept : saved_(working_file) { dio_setdef(file); }
    ~WorkingFile() { dio_setdef(saved_); }
    WorkingFile(const WorkingFile &) = delete;
    WorkingFile &operator=(const WorkingFile &) = delete;

private:
    int saved_;
};
