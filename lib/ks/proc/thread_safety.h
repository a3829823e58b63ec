// Lock annotations for clang's thread-safety analysis (-Wthread-safety):
// which lock guards a field, which a function needs held or not held, and
// the order locks are taken in, so that a wrong lock is a compile error
// where the analysis runs. Under another compiler they are nothing.
//
// libstdc++'s std::mutex carries no annotations, so annotated code locks
// through the records below: ks_mutex_t (a mutex that is its own
// capability), ks_role_mutex_t (a mutex known to the analysis by a role,
// for fields that live outside the record holding the lock: a mount's
// nodes are guarded by the mount's mutex), the scoped ks_lock_t and
// ks_role_lock_t, and ks_cond_t, a condition variable waited on with one
// of those mutexes held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VLM_TSA(x) __attribute__((x))
#else
#define VLM_TSA(x)
#endif

#define VLM_CAPABILITY(kind) VLM_TSA(capability(kind))
#define VLM_SCOPED_CAPABILITY VLM_TSA(scoped_lockable)
#define VLM_GUARDED_BY(cap) VLM_TSA(guarded_by(cap))
#define VLM_PT_GUARDED_BY(cap) VLM_TSA(pt_guarded_by(cap))
#define VLM_ACQUIRED_BEFORE(...) VLM_TSA(acquired_before(__VA_ARGS__))
#define VLM_ACQUIRED_AFTER(...) VLM_TSA(acquired_after(__VA_ARGS__))
#define VLM_REQUIRES(...) VLM_TSA(requires_capability(__VA_ARGS__))
#define VLM_EXCLUDES(...) VLM_TSA(locks_excluded(__VA_ARGS__))
#define VLM_ACQUIRE(...) VLM_TSA(acquire_capability(__VA_ARGS__))
#define VLM_RELEASE(...) VLM_TSA(release_capability(__VA_ARGS__))
#define VLM_RETURN_CAPABILITY(cap) VLM_TSA(lock_returned(cap))
// The lock records' own bodies: they are what the annotations describe.
#define VLM_NO_THREAD_SAFETY_ANALYSIS VLM_TSA(no_thread_safety_analysis)

// A mutex that is its own capability.
class VLM_CAPABILITY("mutex") ks_mutex_t {
public:
    void lock() VLM_ACQUIRE() VLM_NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
    void unlock() VLM_RELEASE() VLM_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
    // The mutex itself, for ks_cond_t alone.
    std::mutex &native() { return mu_; }

private:
    std::mutex mu_;
};

// A capability that names a lock's role for the analysis: never locked
// itself, it is acquired and released with the mutex that plays it
// (ks_role_mutex_t). A field of a record that does not hold its lock is
// guarded by the role.
struct VLM_CAPABILITY("mutex") ks_lock_role_t {};

// A mutex known to the analysis as Role::cap() (a function returning the
// role's ks_lock_role_t, annotated VLM_RETURN_CAPABILITY with it).
template <class Role> class ks_role_mutex_t {
public:
    void lock() VLM_ACQUIRE(Role::cap()) VLM_NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
    void unlock() VLM_RELEASE(Role::cap()) VLM_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
    std::mutex &native() { return mu_; }

private:
    std::mutex mu_;
};

// Holds a mutex for a scope; unlock and lock let it go and take it again
// within the scope. Not held at the end, it is not released again.
template <class M> class VLM_SCOPED_CAPABILITY ks_lock_t {
public:
    explicit ks_lock_t(M &mu) VLM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~ks_lock_t() VLM_RELEASE()
    {
        if (held_)
            mu_.unlock();
    }
    ks_lock_t(const ks_lock_t &) = delete;
    ks_lock_t &operator=(const ks_lock_t &) = delete;
    void unlock() VLM_RELEASE()
    {
        mu_.unlock();
        held_ = false;
    }
    void lock() VLM_ACQUIRE()
    {
        mu_.lock();
        held_ = true;
    }

private:
    M &mu_;
    bool held_ = true;
};

// ks_lock_t for a ks_role_mutex_t: holds the role.
template <class Role> class VLM_SCOPED_CAPABILITY ks_role_lock_t {
public:
    explicit ks_role_lock_t(ks_role_mutex_t<Role> &mu) VLM_ACQUIRE(Role::cap()) : mu_(mu) { mu_.lock(); }
    ~ks_role_lock_t() VLM_RELEASE()
    {
        if (held_)
            mu_.unlock();
    }
    ks_role_lock_t(const ks_role_lock_t &) = delete;
    ks_role_lock_t &operator=(const ks_role_lock_t &) = delete;
    void unlock() VLM_RELEASE()
    {
        mu_.unlock();
        held_ = false;
    }
    void lock() VLM_ACQUIRE()
    {
        mu_.lock();
        held_ = true;
    }

private:
    ks_role_mutex_t<Role> &mu_;
    bool held_ = true;
};

// A condition variable waited on with mu (a ks_mutex_t or ks_role_mutex_t)
// held, as it is again when the wait returns: to the analysis the mutex
// stays held throughout.
class ks_cond_t {
public:
    template <class M> void wait(M &mu)
    {
        std::unique_lock<std::mutex> held(mu.native(), std::adopt_lock);
        cv_.wait(held);
        (void)held.release();
    }
    // As wait, for at most d: whether it timed out.
    template <class M, class Rep, class Period> bool wait_for(M &mu, const std::chrono::duration<Rep, Period> &d)
    {
        std::unique_lock<std::mutex> held(mu.native(), std::adopt_lock);
        const bool timed_out = cv_.wait_for(held, d) == std::cv_status::timeout;
        (void)held.release();
        return timed_out;
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};
