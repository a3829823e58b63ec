// Thread library: mutexes, read-write locks, the critical section, threads,
// posted raises, conditions and fork.
#include "lib/ks/proc/vlthread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/ks/proc/pfm.h"

namespace {

// Checks the thread library by its inner state as well as its results: the tests read mutex fields
// such as recursion_count and owner, and compare the calling thread's inhibit count with the base
// taken at the start. Second threads mostly come from in_thread, which returns only once the
// thread has ended, so the checks after it see settled state. The critical section's binding,
// pending raises, the recorded violations and the fork log outlive a single test, so tests clear
// or restore them; registered fork handlers stay in place.
int inh_count() { return pfm_tls_get()->inh_count; }

template <class F>
void in_thread(F f)
{
    // The start routine takes a plain pointer, so f travels by address in this struct. Both live
    // on this stack, which is enough because the join comes before the return.
    struct box {
        F *f;
    } b{&f};
    vlthread_t t;
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(vlthread_create(&t, nullptr, [](void *p) -> void * { (*static_cast<box *>(p)->f)(); return nullptr; }, &b), 0);
    ASSERT_EQ(vlthread_join(t, nullptr), 0);
}

TEST(VlthreadMutex, RecursionTouchesPosixAndInhibitOnlyAtOutermost)
{
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    const int base = inh_count();
    for (int i = 0; i < 3; i++) ASSERT_EQ(vlthread_mutex_lock(&m), 0);
    // Three locks add one level only: the count rises with the first and must not fall before the
    // last unlock.
    EXPECT_EQ(inh_count(), base + 1);
    EXPECT_EQ(m.recursion_count, 3);
    // Counts real acquisitions, so the two nested locks are not in it.
    EXPECT_EQ(m.lock_count, 1u);
    EXPECT_EQ(vlthread_mutex_trylock(&m), 0); // owner's try-lock counts recursion
    EXPECT_EQ(m.recursion_count, 4);
    // Takes the recursion from 4 down to 1; the mutex and its inhibit level have to stay held
    // throughout.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(vlthread_mutex_unlock(&m), 0);
        EXPECT_EQ(inh_count(), base + 1);
    }
    ASSERT_EQ(vlthread_mutex_unlock(&m), 0);
    EXPECT_EQ(inh_count(), base);
    EXPECT_EQ(m.owner, VLTHREAD_INVALID_TID);
}

TEST(VlthreadMutex, OtherThreadsTryLockBusyAndNonOwnerUnlockIsOne)
{
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(vlthread_mutex_lock(&m), 0);
    in_thread([&] {
        const int before = inh_count();
        EXPECT_EQ(vlthread_mutex_trylock(&m), EBUSY);
        // A failed try-lock must not leave an inhibit level behind on the thread that tried.
        EXPECT_EQ(inh_count(), before);
        EXPECT_EQ(vlthread_mutex_unlock(&m), 1);
    });
    // The refused unlock must not have touched the owner's count.
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_EQ(vlthread_mutex_unlock(&m), 0);
}

// The scope guard: a raise leaving the scope frees the mutex and its inhibit
// level; unlock() lets another thread in until lock() takes it back; a plain
// POSIX mutex is held the same way.
TEST(VlthreadMutex, ScopeGuardReleasesOnRaiseAndAroundUnlock)
{
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    const int base = inh_count();
    pfm_cleanup_rec_t rec;
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [&] {
                  vlthread_locked held(&m);
                  EXPECT_EQ(inh_count(), base + 1);
                  pfm_raise(3);
              }),
              3);
    // Done before the inhibit count is compared: the check below expects base only after raises
    // have been enabled again following the caught one.
    pfm_enable();
    EXPECT_EQ(m.recursion_count, 0);
    EXPECT_EQ(m.owner, VLTHREAD_INVALID_TID);
    EXPECT_EQ(inh_count(), base);

    {
        vlthread_locked held(&m);
        held.unlock();
        // A second thread is needed here, because the owner's own try-lock would succeed as
        // recursion and prove nothing.
        in_thread([&] {
            EXPECT_EQ(vlthread_mutex_trylock(&m), 0);
            EXPECT_EQ(vlthread_mutex_unlock(&m), 0);
        });
        held.lock();
        in_thread([&] { EXPECT_EQ(vlthread_mutex_trylock(&m), EBUSY); });
    }
    EXPECT_EQ(m.recursion_count, 0);
    EXPECT_EQ(inh_count(), base);

    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    {
        vlthread_locked held(&plain);
        // A plain POSIX mutex of the default type has no recursion, so the holder's own try-lock
        // gives EBUSY and no second thread is needed.
        EXPECT_EQ(pthread_mutex_trylock(&plain), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(&plain), 0);
    pthread_mutex_unlock(&plain);
}

TEST(VlthreadMutex, NoraiseModeLeavesInhibitCount)
{
    // Covers both ways to get this mode, the static initializer and the init call; holding the two
    // together must still leave the count at base.
    vlthread_mutex_t nr = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
    vlthread_mutex_t dyn;
    ASSERT_EQ(vlthread_mutex_init_noraise(&dyn), 0);
    const int base = inh_count();
    vlthread_mutex_lock(&nr);
    vlthread_mutex_lock(&dyn);
    EXPECT_EQ(inh_count(), base);
    vlthread_mutex_unlock(&dyn);
    vlthread_mutex_unlock(&nr);
    EXPECT_EQ(vlthread_mutex_set_noraise(nullptr), EINVAL);
    vlthread_mutex_destroy(&dyn);
}

// Pairs of the rank being locked and the rank already held. At file scope because the callback
// gets only the two mutexes and no pointer for the test's data.
std::vector<std::pair<int, int>> violations;
void on_violation(vlthread_mutex_t *locking, vlthread_mutex_t *held)
{
    violations.emplace_back(locking->rank, held->rank);
}

TEST(VlthreadMutex, OrderClassReportsHigherRankHeldButLocks)
{
    static vlthread_order_class_t k{on_violation};
    vlthread_mutex_t r5, r3, r5b;
    vlthread_mutex_init_full(&r5, PTHREAD_MUTEX_DEFAULT, 5, 0, &k);
    vlthread_mutex_init_full(&r3, PTHREAD_MUTEX_DEFAULT, 3, 0, &k);
    vlthread_mutex_init_full(&r5b, PTHREAD_MUTEX_DEFAULT, 5, 0, &k);
    violations.clear();
    vlthread_mutex_lock(&r5);
    EXPECT_EQ(vlthread_mutex_trylock(&r3), 0); // a try-lock never checks
    vlthread_mutex_unlock(&r3);
    EXPECT_TRUE(violations.empty());
    // The violation is reported, but the lock is still granted: taking rank 3 while 5 is held
    // records (3, 5) and returns 0.
    EXPECT_EQ(vlthread_mutex_lock(&r3), 0);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0], std::make_pair(3, 5));
    vlthread_mutex_unlock(&r3);
    vlthread_mutex_lock(&r5b); // equal rank is fine
    EXPECT_EQ(violations.size(), 1u);
    vlthread_mutex_unlock(&r5b);
    vlthread_mutex_unlock(&r5);
    // The thread's list of held locks must be empty again, or later lock calls would be compared
    // with a mutex that is gone.
    EXPECT_EQ(llist_d_first(&pfm_tls_get()->held_locks), nullptr);
}

TEST(VlthreadMutex, TimingStatisticsAccumulate)
{
    vlthread_mutex_t m;
    vlthread_mutex_init_full(&m, PTHREAD_MUTEX_DEFAULT, 0, VLTHREAD_MUTEX_TIMED, nullptr);
    vlthread_mutex_lock(&m);
    usleep(20000);
    vlthread_mutex_unlock(&m);
    // The hold lasts 20 ms; asking for 15000 microseconds leaves room for clock steps. The next
    // check wants the microseconds carried over into seconds.
    EXPECT_GE(m.hold_time.tv_sec * 1000000L + m.hold_time.tv_usec, 15000);
    EXPECT_LT(m.hold_time.tv_usec, 1000000);
    // The time stamp of the current hold is cleared by the unlock.
    EXPECT_EQ(m.lock_stamp.tv_sec, 0);
}

TEST(VlthreadRwlock, WriteHolderGetsErrorInsteadOfDeadlock)
{
    vlthread_rwlock_t l;
    ASSERT_EQ(vlthread_rwlock_init(&l, VLTHREAD_RAISE), 0);
    const int base = inh_count();
    ASSERT_EQ(vlthread_rwlock_wrlock(&l), 0);
    EXPECT_EQ(inh_count(), base + 1);
    EXPECT_NE(vlthread_rwlock_wrlock(&l), 0);
    EXPECT_NE(vlthread_rwlock_rdlock(&l), 0);
    // The two refused locks must not have added inhibit levels, otherwise the single unlock could
    // not bring the count back to base.
    EXPECT_EQ(inh_count(), base + 1);
    EXPECT_EQ(vlthread_rwlock_unlock(&l), 0);
    EXPECT_EQ(inh_count(), base);
    EXPECT_EQ(vlthread_rwlock_rdlock(&l), 0);
    // The same thread now holds the lock twice for reading, which is why two unlocks follow.
    EXPECT_EQ(vlthread_rwlock_rdlock_trylock(&l), 0);
    EXPECT_NE(vlthread_rwlock_wrlock_trylock(&l), 0);
    vlthread_rwlock_unlock(&l);
    vlthread_rwlock_unlock(&l);
    vlthread_rwlock_destroy(&l);
}

TEST(VlthreadCritical, NestedEnterLeaveAndAttach)
{
    vlthread_enter_critical_section();
    vlthread_enter_critical_section();
    EXPECT_TRUE(VLTHREAD_IS_MAIN_THREAD());
    vlthread_leave_critical_section();
    EXPECT_TRUE(VLTHREAD_IS_MAIN_THREAD());
    vlthread_leave_critical_section();
    EXPECT_TRUE(vlthread_is_null(vlthread_bound_tid()));

    for (int i = 0; i < 3; i++) vlthread_enter_critical_section();
    in_thread([] { EXPECT_EQ(vlthread_try_enter_critical_section(), 0); });
    // One release undoes all three enters at once, where leave takes them back one by one.
    vlthread_release_critical_section();
    EXPECT_TRUE(vlthread_is_null(vlthread_bound_tid()));

    EXPECT_EQ(vlthread_try_attach_lib(), 0); // binds
    EXPECT_EQ(vlthread_try_attach_lib(), 0);
    // A different thread gets 1 while the library is bound. Force takes the binding over, and it
    // stays with that thread even after its end, so this thread's next try gives 1 as well.
    in_thread([] { EXPECT_EQ(vlthread_try_attach_lib(), 1); });
    in_thread([] { EXPECT_EQ(vlthread_force_attach_lib(), 0); });
    EXPECT_EQ(vlthread_try_attach_lib(), 1);
    // Takes the binding back to this thread, so that later tests do not find it with an ended one.
    vlthread_force_attach_lib();
}

TEST(VlthreadCriticalDeathTest, LeaveFromAnotherThreadAborts)
{
    // The threadsafe style runs the death test in a newly started copy of the program, which suits
    // a statement that creates threads itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vlthread_enter_critical_section();
            in_thread([] { vlthread_leave_critical_section(); });
        },
        "vlthread assertion fail: \\[[0-9]+\\] vlthread_equal\\(vlthread_lib_bound_tid, vlthread_self\\(\\)\\) at "
        "'vlthread':[0-9]+");
}

// Reads the size the running thread really has and returns it in the pointer, for the join to
// collect.
void *report_stack(void *)
{
    pthread_attr_t a;
    size_t s = 0;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &s);
    pthread_attr_destroy(&a);
    return reinterpret_cast<void *>(s);
}

TEST(VlthreadThreads, StackIsAtLeastOneMebibyte)
{
    // 0 means no attributes at all. A request of 64 KiB must be raised to 0x100000, which is
    // 1048576 bytes, while 8 MiB must not be cut down.
    struct {
        size_t ask, want_min;
    } cases[] = {{0, 0x100000}, {64 * 1024, 0x100000}, {8u << 20, 8u << 20}};
    for (auto &c : cases) {
        pthread_attr_t a;
        pthread_attr_t *ap = nullptr;
        if (c.ask != 0) {
            pthread_attr_init(&a);
            pthread_attr_setstacksize(&a, c.ask);
            ap = &a;
        }
        vlthread_t t;
        ASSERT_EQ(vlthread_create(&t, ap, report_stack, nullptr), 0);
        void *r = nullptr;
        vlthread_join(t, &r);
        EXPECT_GE(reinterpret_cast<size_t>(r), c.want_min) << c.ask;
        if (ap) pthread_attr_destroy(&a);
    }
}

TEST(VlthreadRaise, NotifyReachesEveryThreadUntilReset)
{
    // Keeps the two threads in step: 1 says the thread has made its first look, 2 that the raise
    // has been posted. Without it the first look could already see the 5.
    std::atomic<int> stage{0};
    std::atomic<int> seen_first{-1}, seen_after{-1}, seen_reset{-1};
    vlthread_t t;
    struct ctx {
        std::atomic<int> *stage, *first, *after, *reset;
    } c{&stage, &seen_first, &seen_after, &seen_reset};
    ASSERT_EQ(vlthread_create(&t, nullptr,
                              [](void *p) -> void * {
                                  auto *c = static_cast<ctx *>(p);
                                  c->first->store(vlthread_pending_raise(nullptr));
                                  c->stage->store(1);
                                  while (c->stage->load() != 2) usleep(1000);
                                  c->after->store(vlthread_pending_raise(nullptr));
                                  vlthread_reset_raise(nullptr);
                                  c->reset->store(vlthread_pending_raise(nullptr));
                                  return nullptr;
                              },
                              &c),
              0);
    while (stage.load() != 1) usleep(1000);
    vlthread_notify_raise(5);
    stage.store(2);
    vlthread_join(t, nullptr);
    EXPECT_EQ(seen_first.load(), 0);
    EXPECT_EQ(seen_after.load(), 5);
    EXPECT_EQ(seen_reset.load(), 0);
    // The thread's reset cleared only its own mark; the one for this thread is still there and
    // needs its own reset.
    EXPECT_EQ(vlthread_pending_raise(nullptr), 5);
    vlthread_reset_raise(nullptr);
}

// A thread that returns from its start routine leaves the state list, so a
// later thread with a reused id starts with no pending raise.
TEST(VlthreadRaise, ReturningThreadLeavesStateList)
{
    auto count = [] {
        int n = 0;
        // The walk holds the library's lock, since threads that start or end change this list.
        vlthread_mutex_lock(&vlthread_lock);
        for (llist_d_t *e = llist_d_first(&vlthread_state_list); e; e = llist_d_next(&vlthread_state_list, e)) n++;
        vlthread_mutex_unlock(&vlthread_lock);
        return n;
    };
    (void)vlthread_pending_raise(nullptr);
    // Taken after this thread has asked for its own pending raise, so that an entry made by that
    // call is in both counts.
    const int before = count();
    for (int i = 0; i < 20; i++) {
        vlthread_t t;
        ASSERT_EQ(vlthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
        vlthread_notify_raise(9); // lands on the new thread's entry
        vlthread_join(t, nullptr);
    }
    // An entry left behind by each thread would show here as 20 more than before.
    EXPECT_EQ(count(), before);
    // The notifications reached this thread too, so its mark is cleared.
    vlthread_reset_raise(nullptr);
    std::atomic<int> seen{-1};
    in_thread([&] { seen = vlthread_pending_raise(nullptr); });
    EXPECT_EQ(seen.load(), 0);
}

TEST(VlthreadCond, TimedWaitExpiresWithMutexHeldAgain)
{
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    const int base = inh_count();
    vlthread_mutex_lock(&m);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 20 * 1000000;
    // The deadline is an absolute time and its nanoseconds must stay below one second, or the wait
    // fails with EINVAL. For example 990000000 plus 20000000 becomes one more second and 10000000.
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    EXPECT_EQ(vlthread_cond_timedwait(&c, &m, &ts), ETIMEDOUT);
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_TRUE(vlthread_mutex_held(&m));
    EXPECT_EQ(inh_count(), base + 1);
    // The second acquisition is the one made when the wait ends, which shows that the mutex was
    // given up in between.
    EXPECT_EQ(m.lock_count, 2u);
    vlthread_mutex_unlock(&m);
}

TEST(VlthreadCondDeathTest, WaitWithMutexHeldTwiceAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    // Two locks bring the recursion to 2, while a wait demands exactly 1.
    EXPECT_DEATH(
        {
            vlthread_mutex_lock(&m);
            vlthread_mutex_lock(&m);
            vlthread_cond_wait(&c, &m);
        },
        "vlthread assertion fail: .* mutex->recursion_count == 1 at 'vlthread'");
}

TEST(VlthreadSleep, SleepsTheWholeTime)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(vlthread_sleep(150), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // A negative nanosecond difference works out: from 1.900 s to 2.050 s gives 1000 - 850 = 150.
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 145);
}

// Each handler appends its tag. After a fork, parent and child add to separate copies, so each
// shows its own order of calls.
std::string fork_log;
void h_prep1() { fork_log += "p1"; }
void h_prep2() { fork_log += "p2"; }
void h_parent() { fork_log += "P"; }
void h_child1() { fork_log += "c1"; }
void h_child2() { fork_log += "c2"; }

// Prepare handlers run in reverse order of registration, child handlers in order. Mode 0 runs
// none, and mode 2 leaves out the parent handler that modes 1 and 3 run.
TEST(VlthreadFork, HandlerOrderPerMode)
{
    EXPECT_EQ(vlthread_atfork(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(vlthread_atfork(h_prep1, h_parent, h_child1), 0);
    ASSERT_EQ(vlthread_atfork(h_prep2, nullptr, h_child2), 0);
    struct {
        int mode;
        const char *parent, *child;
    } cases[] = {{0, "", ""}, {1, "p2p1P", "p2p1c1c2"}, {2, "p2p1", "p2p1c1c2"}, {3, "p2p1P", "p2p1c1c2"}};
    for (auto &c : cases) {
        fork_log.clear();
        int pfd[2];
        ASSERT_EQ(pipe(pfd), 0);
        pid_t pid = vlthread_fork(c.mode);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ssize_t w = write(pfd[1], fork_log.data(), fork_log.size());
            (void)w;
            _exit(0);
        }
        // Closed before reading: in mode 0 the child writes nothing, and read returns only once no
        // write end is left open.
        close(pfd[1]);
        char buf[64] = {0};
        ssize_t n = read(pfd[0], buf, sizeof buf - 1);
        close(pfd[0]);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(fork_log, c.parent) << "mode " << c.mode;
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.child) << "mode " << c.mode;
    }
}

TEST(VlthreadFork, ChildCanUnlockMutexHeldAtFork)
{
    vlthread_mutex_t m = VLTHREAD_MUTEX_INITIALIZER;
    vlthread_mutex_lock(&m);
    pid_t pid = vlthread_fork(1);
    ASSERT_GE(pid, 0);
    // The child has its own copy of the locked mutex, and its only thread must still count as the
    // owner there.
    if (pid == 0) _exit(vlthread_mutex_unlock(&m) == 0 ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The child's unlock changed only its copy, so the parent still holds the mutex.
    vlthread_mutex_unlock(&m);
}

} // namespace
