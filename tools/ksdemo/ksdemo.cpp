// ksdemo: a small demonstration of the runtime: a daemon log, a timer, a
// signal handled through a raise, exit handlers, assertions and tracing.
//
//   ksdemo --demo                 the whole tour, on the terminal
//   ksdemo --wait                 waits for a signal; SIGTERM ends it with status 4
//   ksdemo --assert               fails an assertion (status 134)
//   ksdemo --daemon-log <path> [--flood <bytes>]
//                                 writes messages and plain output into a daemon log
//   ksdemo --trace                prints trace points of subsystem "ksdemo" at levels 1 and 2
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"

static const char *const ksdemo_texts[] = {
    "usage: ksdemo --demo | --wait | --assert | --trace | --daemon-log <path> [--flood <bytes>]\n",
    "exit handler %s ran (status %d)\n",
    "waiting for a signal\n",
    "timer fired after %d ms\n",
    "daemon log message number %d\n",
    "something went wrong: %s\n",
    "trace point at level %d\n",
    "signal handled: a raise of %d came back to the clean-up scope\n",
    "allocated %d blocks from a storage area\n",
    "daemon log written to %s:\n",
};
static const uint16_t ksdemo_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
static const imsg_msg_table_t _ksdemo_ksdemo_msg_table =
    imsg_catalogue("ksdemo", "ksdemo", 1, ksdemo_texts, ksdemo_numbers);
static const imsg_msg_table_t *const cat = &_ksdemo_ksdemo_msg_table;

static void on_exit_handler(int status, void *data)
{
    imsg_print(IMSG_OUT, cat, 1, static_cast<const char *>(data), status);
    fflush(stdout);
}

// Waits up to ms milliseconds in the framework's select; returns -1 when a
// signal or posted raise woke it (delivered by the following pfm_enable).
static int wait_ms(int ms)
{
    pfm_inhibit();
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    int r = pfm_select_inhibited(0, nullptr, nullptr, nullptr, ms < 0 ? nullptr : &tv);
    pfm_enable();
    return r;
}

static int run_wait(void)
{
    pfm_on_exit(on_exit_handler, const_cast<char *>("first"));
    pfm_on_exit(on_exit_handler, const_cast<char *>("second"));
    imsg_print(IMSG_OUT, cat, 2);
    fflush(stdout);
    for (;;) wait_ms(-1);
}

static int run_assert(void)
{
    int two = 1 + 1;
    PFM_ASSERT(two == 3);
    return 0;
}

static int run_trace(void)
{
    for (int level = 1; level <= 2; level++)
        if (IMSG_TRACING("ksdemo", level)) imsg_print(IMSG_TRACE, cat, 6, level);
    return 0;
}

static int run_daemon_log(const char *path, long flood)
{
    if (imsg_init_daemon(path) != 0) return 2;
    imsg_print(IMSG_OUT, cat, 4, 1);
    imsg_print(IMSG_ERROR, cat, 5, "nothing really");
    printf("plain output line\n");
    fflush(stdout);
    fprintf(stderr, "plain error line\n");
    std::string line(99, 'x');
    for (long n = 0, i = 0; n < flood; n += 100, i++) printf("%08ld%s\n", i, line.c_str() + 8);
    fflush(stdout);
    imsg_print(IMSG_OUT, cat, 4, 2);
    imsg_drain_pipes();
    return 0;
}

static int run_demo(void)
{
    pfm_on_exit(on_exit_handler, const_cast<char *>("registered first"));
    pfm_on_exit(on_exit_handler, const_cast<char *>("registered second"));

    stg_area_t area = stg_create_area(1024);
    for (int i = 0; i < 100; i++) stg_alloc(area, 24);
    imsg_print(IMSG_OUT, cat, 8, 100);
    stg_delete_area(&area);

    const long long t0 = date_clock_mono_ms(&date_system_clock);
    wait_ms(300);
    imsg_print(IMSG_OUT, cat, 3, (int)(date_clock_mono_ms(&date_system_clock) - t0));

    // A signal becomes a raise at the next delivery point; the clean-up scope
    // catches it instead of letting it end the process.
    pfm_cleanup_rec_t rec;
    int st = pfm_cleanup_scope(&rec, 0, [] {
        kill(getpid(), SIGTERM);
        for (;;) wait_ms(1000);
    });
    if (st != 0) {
        pfm_enable();
        imsg_print(IMSG_OUT, cat, 7, st);
    }

    char dir[] = "/tmp/ksdemoXXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    std::string log = std::string(dir) + "/ksdemo_log";
    fflush(stdout);
    int saved_out = dup(1);
    if (run_daemon_log(log.c_str(), 0) != 0) return 2;
    FILE *term = fdopen(saved_out, "w");
    imsg_suspend_daemon_logging();
    FILE *f = fopen(log.c_str(), "r");
    fprintf(term, "daemon log written to %s:\n", log.c_str());
    if (f != nullptr) {
        char buf[1024];
        while (fgets(buf, sizeof buf, f) != nullptr) fprintf(term, "  %s", buf);
        fclose(f);
    }
    fflush(term);
    // Logging stays suspended, so the exit handlers print on the terminal.
    dup2(saved_out, 1);
    unlink(log.c_str());
    rmdir(dir);
    pfm_exit(0);
    return 0;
}

int main(int argc, char **argv)
{
    imsg_set_app_name(argv[0]);
    pfm_init();
    if (argc >= 2 && strcmp(argv[1], "--demo") == 0) return run_demo();
    if (argc >= 2 && strcmp(argv[1], "--wait") == 0) return run_wait();
    if (argc >= 2 && strcmp(argv[1], "--assert") == 0) return run_assert();
    if (argc >= 2 && strcmp(argv[1], "--trace") == 0) return run_trace();
    if (argc >= 3 && strcmp(argv[1], "--daemon-log") == 0) {
        long flood = argc >= 5 && strcmp(argv[3], "--flood") == 0 ? atol(argv[4]) : 0;
        return run_daemon_log(argv[2], flood);
    }
    imsg_print(IMSG_ERROR, cat, 0);
    return 2;
}
