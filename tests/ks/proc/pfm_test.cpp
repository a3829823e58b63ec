// Process framework: clean-up scopes, raises, inhibit counts, exit handlers,
// the notify pipe and select on large descriptor numbers.
#include "lib/ks/proc/pfm.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "tests/support/testutil.h"

namespace {

// The inhibit count of the calling thread. Tests compare it with a base value taken at their
// start.
int inh() { return pfm_tls_get()->inh_count; }

// pfm_init sets the process up for good: the asynchronous signals blocked
// in every thread, a thread that takes them, the handlers. So that no later
// test of a run meets that (a forked child of the event-loop tests would
// find the framework started and its signal thread gone), each test runs in
// a process of its own. The tests of deaths start the framework in each
// dying statement.
#define PFM_TEST(name)                                                                                             \
    void name##_started();                                                                                         \
    TEST(Pfm, name)                                                                                                \
    {                                                                                                              \
        if (vlmtest::ran_in_own_process())                                                                         \
            return;                                                                                                \
        pfm_init();                                                                                                \
        name##_started();                                                                                          \
    }                                                                                                              \
    void name##_started()

// A raise in the body leaves the scope at once, and pfm_cleanup_scope returns its status. The code
// after the call is then the clean-up, which here passes the same status on to the outer scope.
PFM_TEST(NestedScopesAndReRaise)
{
    pfm_cleanup_rec_t outer, inner;
    std::string trail;
    const int base = inh();
    int st_outer = pfm_cleanup_scope(&outer, 0, [&] {
        int st_inner = pfm_cleanup_scope(&inner, 0, [&] {
            trail += "work;";
            pfm_raise(7);
            trail += "not reached;";
        });
        EXPECT_EQ(st_inner, 7);
        // Once a scope has ended, by a raise or normally, its record is marked tripped and is off
        // the thread's chain.
        EXPECT_EQ(inner.magic, MAGIC_TRIPPED);
        EXPECT_EQ(inh(), base + 1); // one level more than outside the scope
        trail += "inner cleanup;";
        pfm_raise(st_inner);
    });
    EXPECT_EQ(st_outer, 7);
    EXPECT_EQ(trail, "work;inner cleanup;");
    // outer saved base; the re-raise unwound the inner extra level
    EXPECT_EQ(inh(), base + 1);
    EXPECT_EQ(pfm_tls_get()->cl_rec_root, nullptr);
    // A caught raise leaves the thread one inhibit level up, so that clean-up code is not
    // interrupted by a posted raise. Whoever caught it gives that level back; without this the
    // thread would stay inhibited.
    pfm_enable();
    EXPECT_EQ(inh(), base);
}

PFM_TEST(NormalWayOutReleasesAndRaiseZeroCountsAsOne)
{
    pfm_cleanup_rec_t rec;
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [] {}), 0);
    EXPECT_EQ(rec.magic, MAGIC_TRIPPED);
    EXPECT_EQ(pfm_tls_get()->cl_rec_root, nullptr);
    // A raise of 0 is reported as 1, which keeps a return of 0 free to mean that the body ran to
    // its end.
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [] { pfm_raise(0); }), 1);
    pfm_enable();
}

PFM_TEST(FurtherRaiseFromCleanupStillWorks)
{
    pfm_cleanup_rec_t outer, inner;
    int st = pfm_cleanup_scope(&outer, 0, [&] {
        // The inner scope has ended by the time the second raise comes, so 11 goes to the outer
        // scope and replaces the 3 already handled.
        int s = pfm_cleanup_scope(&inner, 0, [] { pfm_raise(3); });
        ASSERT_EQ(s, 3);
        pfm_raise(11); // inhibited, but a raise is not held back by the count
    });
    EXPECT_EQ(st, 11);
    pfm_enable();
}

// Releasing a scope opened with its own inhibit level gives that level back.
PFM_TEST(InhibitedScopeReleaseRestoresSavedCount)
{
    pfm_cleanup_rec_t rec;
    const int base = inh();
    int during = -1;
    // The second argument asks for an inhibit level during the body. The record saves the count
    // from before that level, so the release returns to base and no pfm_enable is needed here.
    EXPECT_EQ(pfm_cleanup_scope(&rec, 1, [&] { during = inh(); }), 0);
    EXPECT_EQ(during, base + 1);
    EXPECT_EQ(inh(), base);
    EXPECT_EQ(rec.inh, base);
}

PFM_TEST(ResetStaysInScope)
{
    pfm_cleanup_rec_t rec;
    const int base = inh();
    int st = pfm_cleanup_scope(&rec, 0, [] { pfm_raise(2); });
    ASSERT_EQ(st, 2);
    // Reuses the record that the raise has just tripped. The reset inside puts it back at the head
    // of the chain and drops the extra level left by the raise, from base + 1 to base, which is
    // why no pfm_enable follows.
    int again = pfm_cleanup_guard(&rec, [&] {
        pfm_cleanup_reset(&rec);
        EXPECT_EQ(pfm_tls_get()->cl_rec_root, &rec);
        EXPECT_EQ(inh(), base);
    });
    EXPECT_EQ(again, 0);
    EXPECT_EQ(pfm_tls_get()->cl_rec_root, nullptr);
}

PFM_TEST(PostedRaiseDeliveredAtOutermostEnable)
{
    pfm_cleanup_rec_t rec;
    std::string trail;
    int st = pfm_cleanup_scope(&rec, 0, [&] {
        pfm_inhibit();
        pfm_inhibit();
        // Posts the raise to this thread without throwing. The count is 2 here: the first
        // pfm_enable takes it to 1 and delivers nothing, the second takes it to 0 and throws 6.
        pfm_notify_vl_thread(6);
        pfm_enable();
        trail += "after first enable;";
        pfm_enable();
        trail += "not reached;";
    });
    EXPECT_EQ(st, 6);
    EXPECT_EQ(trail, "after first enable;");
    // Delivery used up the posted raise, so it cannot strike a second time at a later enable.
    EXPECT_EQ(vlthread_pending_raise(nullptr), 0);
    pfm_enable();
}

// The guard's level is a delivery point when its scope ends normally, and
// none when a raise unwinds it: a raise posted meanwhile (a signal during the
// unwinding) would be a second exception and end the process. It waits for
// the next delivery point instead.
PFM_TEST(InhibitedGuardDeliversOnNormalExitOnlyNotWhileUnwinding)
{
    const int base = inh();
    pfm_cleanup_rec_t rec;
    std::string trail;
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [&] {
                  {
                      // The level ends with the enclosing block, and the raise posted under it is
                      // thrown from there, before the next statement runs.
                      pfm_inhibited held;
                      vlthread_notify_raise(6);
                      trail += "inhibited;";
                  }
                  trail += "not reached;";
              }),
              6);
    EXPECT_EQ(trail, "inhibited;");
    pfm_enable();
    ASSERT_EQ(inh(), base);

    struct post_when_unwound {
        ~post_when_unwound() { vlthread_notify_raise(5); }
    };
    pfm_cleanup_rec_t outer, inner;
    int st_inner = -1;
    const int st_outer = pfm_cleanup_scope(&outer, 0, [&] {
        st_inner = pfm_cleanup_scope(&inner, 0, [&] {
            pfm_inhibited held;
            // Declared after the guard and so destroyed before it. The 5 is thus already posted
            // when the guard's destructor runs during the unwinding of 7, which is the case under
            // test.
            const post_when_unwound poster;
            pfm_raise(7);
        });
        EXPECT_EQ(inh(), base + 1); // the scope's saved count plus the raise's level
        // Takes the count back to base. The inner scope is over by now, so the 5 lands in the
        // outer one.
        pfm_enable();               // the posted raise is delivered here
        ADD_FAILURE() << "the raise posted while unwinding was lost";
    });
    EXPECT_EQ(st_inner, 7);
    EXPECT_EQ(st_outer, 5);
    pfm_enable();
    EXPECT_EQ(inh(), base);
    EXPECT_EQ(vlthread_pending_raise(nullptr), 0);
}

PFM_TEST(TestRaiseAndInhibitCountAreDeliveryPoints)
{
    pfm_cleanup_rec_t rec;
    // Posting alone throws nothing. If the call after it were no delivery point, the body would
    // end normally and the scope would return 0 instead of the posted value.
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [] {
                  vlthread_notify_raise(8);
                  pfm_test_raise(nullptr);
              }),
              8);
    pfm_enable();
    EXPECT_EQ(pfm_cleanup_scope(&rec, 0, [] {
                  // The count itself is thrown away; the call is made for its side effect of
                  // delivering the posted raise.
                  vlthread_notify_raise(9);
                  (void)pfm_inhibit_count();
              }),
              9);
    pfm_enable();
}

PFM_TEST(SelectInhibitedWakesOnNotifyAndHandlesHighDescriptors)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    // Lifts the soft limit as far as the hard one allows, up to 16384, so that a descriptor of
    // 2000 can exist at all.
    rl.rlim_cur = rl.rlim_max < 16384 ? rl.rlim_max : 16384;
    setrlimit(RLIMIT_NOFILE, &rl);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // F_DUPFD picks the lowest free number from 2000 up, well past the 1024 descriptors that a
    // standard fd_set holds on Linux.
    int hi = fcntl(p[0], F_DUPFD, 2000);
    ASSERT_GE(hi, 2000);
    ASSERT_EQ(write(p[1], "x", 1), 1);

    ks_fdset_t rd;
    ks_fdset_zero(&rd);
    ks_fdset_set(hi, &rd);
    // pfm_select_inhibited insists on an inhibit count of exactly 1; the last test shows it
    // aborting without this call.
    pfm_inhibit();
    struct timeval tv = {1, 0};
    // The notify pipe is watched as well, but neither the returned count nor the set shows it to
    // the caller: 1 stands for the test's own descriptor.
    int r = pfm_select_inhibited(hi + 1, &rd, nullptr, nullptr, &tv);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(ks_fdset_isset(hi, &rd));
    EXPECT_FALSE(ks_fdset_isset(pfm_get_notify_channel(), &rd));
    pfm_enable();

    pfm_cleanup_rec_t rec;
    int st = pfm_cleanup_scope(&rec, 0, [&] {
        pfm_inhibit();
        // Posted before the wait starts, so the call must notice it at once and not sleep through
        // the five seconds.
        pfm_notify_vl_thread(4);
        ks_fdset_zero(&rd);
        struct timeval tv2 = {5, 0};
        errno = 0;
        // The wait reports an interruption and does not throw, because the thread is still
        // inhibited. The raise stays posted until pfm_enable.
        EXPECT_EQ(pfm_select_inhibited(0, &rd, nullptr, nullptr, &tv2), -1);
        EXPECT_EQ(errno, EINTR);
        pfm_enable(); // delivery
        ADD_FAILURE() << "raise not delivered";
    });
    EXPECT_EQ(st, 4);
    EXPECT_EQ(inh(), 1); // the clean-up runs one level above the scope's
    pfm_enable();
    close(hi);
    close(p[0]);
    close(p[1]);
}

PFM_TEST(EpollWaitInhibitedWakesOnNotifyAndWatchesANewPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 7;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), 0);
    // Belongs to this epoll descriptor and is passed to each wait. It starts at 0, and the first
    // wait changes it when the notify pipe is added to the watch.
    unsigned mark = 0;
    struct epoll_event got[4];
    const struct timespec second = {1, 0};

    // A ready descriptor comes back; the notify pipe is watched but not returned.
    pfm_inhibit();
    EXPECT_EQ(pfm_epoll_wait_inhibited(ep, &mark, got, 4, &second), 1);
    EXPECT_EQ(got[0].data.u64, 7u);
    EXPECT_NE(mark, 0u);
    pfm_enable();
    char ch;
    // Empties the pipe. The watch is level-triggered, so a byte left behind would make the later
    // waits return this descriptor and not the interruption.
    ASSERT_EQ(read(p[0], &ch, 1), 1);

    // A posted raise ends the wait as an interruption and is delivered by pfm_enable,
    // also after the pipe was made anew (the old one's watch went with it).
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The second round runs with a new notify pipe while the mark still stems from the old
        // one. The wait has to see the difference and watch the new pipe, or the posted raise
        // would not wake it.
        if (round == 1) {
            EXPECT_EQ(pfm_close_notify_channel(), -1);
            (void)pfm_get_notify_channel();
        }
        pfm_cleanup_rec_t rec;
        const int st = pfm_cleanup_scope(&rec, 0, [&] {
            pfm_inhibit();
            pfm_notify_vl_thread(4);
            const struct timespec five = {5, 0};
            errno = 0;
            EXPECT_EQ(pfm_epoll_wait_inhibited(ep, &mark, got, 4, &five), -1);
            EXPECT_EQ(errno, EINTR);
            pfm_enable(); // delivery
            ADD_FAILURE() << "raise not delivered";
        });
        EXPECT_EQ(st, 4);
        pfm_enable();
    }
    close(ep);
    close(p[0]);
    close(p[1]);
}

PFM_TEST(SignalReturnsPreviousAndSigtermBecomesRaiseFour)
{
    // Static, so that a lambda without captures, which converts to a plain handler pointer, can
    // reach it; volatile, so that the polling loop reads it afresh.
    static volatile int got = 0;
    pfm_signal_t usr = [](int s) { got = s; };
    pfm_signal_t prev = pfm_signal(SIGUSR1, usr);
    EXPECT_EQ(prev, SIG_DFL);
    EXPECT_EQ(pfm_signal(SIGUSR1, usr), usr);
    kill(getpid(), SIGUSR1);
    // The handler may run on the signal thread after kill has returned, so the test polls for up
    // to 200 times 5 ms, one second.
    for (int i = 0; i < 200 && got == 0; i++) usleep(5000);
    EXPECT_EQ(got, SIGUSR1);

    pfm_cleanup_rec_t rec;
    int st = pfm_cleanup_scope(&rec, 0, [] {
        kill(getpid(), SIGTERM);
        // Nothing but a raise leaves this loop. SIGTERM wakes the select through the notify pipe,
        // and the pfm_enable after it throws; a signal arriving between two passes is picked up in
        // the next one.
        for (;;) {
            pfm_inhibit();
            struct timeval tv = {5, 0};
            pfm_select_inhibited(0, nullptr, nullptr, nullptr, &tv);
            pfm_enable();
        }
    });
    EXPECT_EQ(st, PFM_RAISE_QUIT);
    pfm_enable();
}

PFM_TEST(NotifyChannelClosesTwice)
{
    int fd = pfm_get_notify_channel();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pfm_get_notify_channel(), fd);
    // Closing returns -1, the value for no channel, so it can be assigned straight to a stored
    // descriptor. Closing again or flushing without a channel gives the same answer and does no
    // harm.
    EXPECT_EQ(pfm_close_notify_channel(), -1);
    EXPECT_EQ(pfm_close_notify_channel(), -1);
    EXPECT_EQ(pfm_flush_notify_channel(), -1);
}

std::string exit_trail;
void record_exit(int status, void *data)
{
    // The data pointer given at registration comes back here as text, so the trail shows both
    // which handler ran and the status it was given.
    exit_trail += static_cast<const char *>(data);
    exit_trail += std::to_string(status);
    exit_trail += ";";
}
int exit_status_seen = -1;
void fake_exit(int status) { exit_status_seen = status; }

PFM_TEST(ExitRunsHandlersNewestFirstOnceThenRoutine)
{
    exit_trail.clear();
    pfm_on_exit(record_exit, const_cast<char *>("A"));
    pfm_on_exit(record_exit, const_cast<char *>("B"));
    // The replacement routine returns, and so does pfm_exit, which lets the test go on and look at
    // the trail. B was registered last and runs first.
    pfm_set_exit(fake_exit);
    pfm_exit(5);
    EXPECT_EQ(exit_trail, "B5;A5;");
    EXPECT_EQ(exit_status_seen, 5);
    // Stands for the call at the real end of the process: handlers already run by pfm_exit must
    // not run again.
    pfm_atexit_handler(); // nothing left to run
    EXPECT_EQ(exit_trail, "B5;A5;");
}

PFM_TEST(ExitFromOtherThreadEndsOnlyThatThread)
{
    vlthread_t t;
    ASSERT_EQ(vlthread_create(&t, nullptr,
                              [](void *) -> void * {
                                  // Outside the main thread the status becomes the thread's return
                                  // value and the process lives on. The 99 would show up in the
                                  // join if pfm_exit came back.
                                  pfm_exit(3);
                                  return reinterpret_cast<void *>(99);
                              },
                              nullptr),
              0);
    void *r = nullptr;
    vlthread_join(t, &r);
    EXPECT_EQ(reinterpret_cast<intptr_t>(r), 3);
}

TEST(Pfm, RaiseWithoutScopeExitsAfterHandlers)
{
    // The threadsafe style starts the test binary afresh for the dying statement, instead of going
    // on in a bare fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The scope has already ended when the 42 is raised again. With no scope left to catch it, the
    // raise runs the exit handlers and ends the process with that status.
    EXPECT_EXIT(
        {
            pfm_init();
            pfm_on_exit([](int s, void *) { fprintf(stderr, "handler saw %d\n", s); }, nullptr);
            pfm_cleanup_rec_t rec;
            int st = pfm_cleanup_scope(&rec, 0, [] { pfm_raise(42); });
            pfm_raise(st);
        },
        ::testing::ExitedWithCode(42), "handler saw 42");
}

TEST(Pfm, PlainExitRunsHandlersWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain exit reaches the handlers through atexit, which passes on no status. They see 0
    // although the process ends with 3.
    EXPECT_EXIT(
        {
            pfm_init();
            pfm_on_exit([](int s, void *) { fprintf(stderr, "A%d ", s); }, nullptr);
            pfm_on_exit([](int s, void *) { fprintf(stderr, "B%d ", s); }, nullptr);
            exit(3);
        },
        ::testing::ExitedWithCode(3), "B0 A0");
}

TEST(Pfm, AssertionsAndPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Enabling without an earlier inhibit would take the count from 0 to -1, so unbalanced calls
    // end the process.
    EXPECT_DEATH((pfm_init(), pfm_enable()), "PFM_ASSERT:\\(inh_count >=0\\) failed: 'lib/ks/proc/pfm.cpp':[0-9]+");
    EXPECT_DEATH((pfm_init(), pfm_assert_fail("x > 0", "lib/ks/list", 12)), "Error: PFM_ASSERT:\\(x > 0\\) failed: 'lib/ks/list':12\n");
    EXPECT_DEATH((pfm_init(), pfm_panic("lib/ks/rt", 7)), "Error: \\*\\*\\*ABORT\\*\\*\\*  'lib/ks/rt':7\n");
    EXPECT_DEATH((pfm_init(), pfm_select_inhibited(0, nullptr, nullptr, nullptr, nullptr)), "pfm_inh_count == 1");
    // A record may be on the chain once. Starting it a second time while it is still active would
    // link it to itself.
    EXPECT_DEATH(
        {
            pfm_init();
            pfm_cleanup_rec_t rec;
            pfm_cleanup_start(&rec, 0);
            rec.result = 0;
            pfm_cleanup_start(&rec, 0);
        },
        "cl_tmp != cl_rec");
    // Scopes are released innermost first. Here b is at the head of the chain, so releasing a
    // trips the check.
    EXPECT_DEATH(
        {
            pfm_init();
            pfm_cleanup_rec_t a;
            pfm_cleanup_rec_t b;
            a.result = 0;
            b.result = 0;
            pfm_cleanup_start(&a, 0);
            pfm_cleanup_start(&b, 0);
            pfm_cleanup_rls(&a);
        },
        "cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET");
}

} // namespace

#undef PFM_TEST
