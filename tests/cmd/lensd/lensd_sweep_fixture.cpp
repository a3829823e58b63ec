// The helpers declared in lensd_sweep_fixture.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_sweep_fixture.h"

namespace lensdtest::sweep {

// Gives for example sweep-step-3. points_of() looks for the name with its closing quote, so that
// sweep-step-1 is not found inside sweep-step-10.
std::string marker(size_t i) { return "sweep-step-" + std::to_string(i); }

void send_marker(Client &cl, size_t i)
{
    view_remove_container_req_t req{};
    req.hdr = cl.hdr();
    // The marker stands as a directory in the middle of the path, for example .s/sweep-step-2/x,
    // so that resolving x has to open it by name. Only that walk matters, and the answer is
    // dropped.
    const std::string path = ".s/" + marker(i) + "/x";
    req.path = const_cast<char *>(path.c_str());
    view_fstat_container_reply_t rep{};
    (void)cl.call(TCP, 98, xdr_view_remove_container_req_t, &req, xdr_view_fstat_container_reply_t, &rep);
}

bool talk(const std::string &line)
{
    // rfind at position 0 tests how the line starts, so a pwrite64 line does not match and writes
    // at an offset stay among the points.
    return line.rfind("write(", 0) == 0 &&
           (line.find("<socket:") != std::string::npos || line.find("<TCP") != std::string::npos ||
            line.find("<UDP") != std::string::npos || line.find("lensd_out") != std::string::npos);
}

bool message(const std::string &line)
{
    return line.rfind("write(", 0) == 0 && line.find("lensd_out") != std::string::npos;
}

std::vector<Point> points_of(const std::string &trace, bool kill, int steps, bool one_per_message)
{
    // counts numbers the calls of each name, and op is the step whose marker was seen last, -1
    // before the first one.
    std::vector<Point> out;
    std::map<std::string, int> counts;
    int op = -1;
    bool in_message = false;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        // Lines that start with + or - are strace's notes on exits and signals. They are no calls
        // and must not be counted.
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-')
            continue;
        const std::string sc = line.substr(0, paren);
        // Each call is counted before anything is filtered out, markers and plain opens too,
        // because the injection counts from lensd's start. Counting only the points kept would put
        // the fault on an earlier call.
        const int nth = ++counts[sc];
        if (sc == "openat" || sc == "openat2") { // a walk beneath a directory is one openat2
            for (int i = steps; i >= 0; i--)
                if (line.find("\"" + marker((size_t)i) + "\"") != std::string::npos) {
                    // The end marker sets op to steps, which closes the last step: what follows it
                    // is dropped below.
                    op = i;
                    break;
                }
            // This skip comes before in_message is updated, so an open that creates nothing does
            // not split a run of message writes in two.
            if (line.find("O_CREAT") == std::string::npos)
                continue;
        }
        const bool repeated = one_per_message && in_message && message(line);
        in_message = message(line);
        if (op < 0 || op >= steps || (!kill && talk(line)) || repeated)
            continue;
        // nth is the count within this one system call name, not the position in the trace.
        out.push_back(Point{kill, sc, nth, op, line});
    }
    return out;
}

bool parse_point(const std::string &text, Point *p)
{
    // In kill:pwrite64:57 the colons stand at 4 and 13, so the middle part is the 8 characters of
    // pwrite64 and the rest is 57. op keeps its -1, as the text names no step.
    const size_t a = text.find(':'), b = text.rfind(':');
    if (a == std::string::npos || b == a)
        return false;
    const std::string fault = text.substr(0, a);
    if (fault != "kill" && fault != "eio")
        return false;
    p->kill = fault == "kill";
    p->syscall = text.substr(a + 1, b - a - 1);
    // atoi gives 0 for text that is no number, which the test on nth then refuses.
    p->nth = atoi(text.c_str() + b + 1);
    return p->nth > 0;
}

pid_t traced_child(pid_t tracer)
{
    // The kernel lists the children's pids separated by spaces. atol reads the first and gives 0
    // for an empty list.
    const std::string kids =
        vlmtest::read_file("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    return (pid_t)atol(kids.c_str());
}

bool running(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string stat = vlmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself hold a ')', so the last one is
    // searched for. The state letter is two characters after it.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

void launch_wrapped(LookupView &v, const std::vector<std::string> &env)
{
    std::vector<std::string> e = vlmtest::traced_env();
    e.insert(e.end(), env.begin(), env.end());
    int udp_port = 0, tcp_port = 0;
    // Handed over: the test closes its copies once lensd runs.
    struct fd_guard {
        // Both sockets stay open until the function returns, so the numbers passed in the
        // arguments are valid while launch() starts the program.
        int fd;
        ~fd_guard() { close(fd); }
    } ufd{bound_socket(SOCK_DGRAM, &udp_port)}, tfd{bound_socket(SOCK_STREAM, &tcp_port)};
    v.launch(e, {"-lb_udp", std::to_string(ufd.fd), "-lb_tcp", std::to_string(tfd.fd)}, udp_port, tcp_port);
}

void launch_traced(LookupView &v, const std::string &trace_file, const Point *p, const std::vector<std::string> &env)
{
    // With no point the call name is empty and the count 0. The -y option makes strace print what
    // a descriptor refers to, which talk() and message() match on.
    v.wrapper = vlmtest::strace_argv(TRACED, trace_file, p ? p->syscall : "", p ? p->nth : 0,
                                     p && !p->kill ? vlmtest::FAULT_EIO : vlmtest::FAULT_KILL, {"-y"});
    launch_wrapped(v, env);
}

std::string end_faulted(LookupView &v, const Point &p, int status, const std::string &step,
                        const std::string &trace_file, const std::function<void(const std::string &)> &check_running)
{
    std::string failure;
    auto fail = [&](const std::string &what) { failure += what + "\n"; };
    // Read before waiting: once strace has ended, its list of children is gone.
    const pid_t lensd = traced_child(v.srv().pid());
    int code = status == -1 ? v.srv().wait_exit(30000) : -1;
    if (code == -1 && running(lensd)) {
        if (status == -1)
            fail("lensd neither answered nor ended (" + step + ")");
        else
            check_running("lensd still running after " + step);
        // The signal goes to lensd and not to strace, which then ends by itself and passes the
        // signal on as 128 + SIGKILL, that is 137.
        kill(lensd, SIGKILL);
        code = v.srv().wait_exit(30000);
    }
    if (p.kill && code != 128 + SIGKILL)
        fail("lensd was not killed at the point (" + step + "): strace ended with " + std::to_string(code));
    // A write that fails past the commit's point of no return stops the
    // server, which the next start recovers from like from a kill; any
    // other end of its own is a fault.
    const std::string out = v.srv().output();
    if (!p.kill && code != 128 + SIGKILL && out.find("error during commit, exiting") == std::string::npos)
        fail("lensd ended on its own after the failed call (" + step + "): " + std::to_string(code) + "\n" + out);
    const std::string t = vlmtest::read_file(trace_file);
    // The trace shows whether the fault struck: strace marks a tampered call with (INJECTED) and
    // notes a death by SIGKILL on a line of its own.
    const std::string injected = p.kill ? "+++ killed by SIGKILL" : "(INJECTED)";
    if (t.find(injected) == std::string::npos)
        fail("the fault was never injected (" + step + ")");
    v.wrapper.clear();
    return failure;
}

void run_points(std::vector<Point> points, const std::string &test, bool sample,
                const std::function<std::string(const Point &)> &run_one,
                const std::function<std::string(int)> &step_of)
{
    // Without this check a trace that gave no points would pass with nothing tried.
    ASSERT_FALSE(points.empty());
    const size_t total = points.size();
    const char *one = getenv("VLM_NS_SWEEP_POINT");
    const char *mode = getenv("VLM_NS_SWEEP");
    const bool full = mode != nullptr && std::string(mode) == "full";
    // A point named in the environment replaces the whole list and goes before any sampling. It
    // need not be one of the points found.
    if (one != nullptr && *one != '\0') {
        Point p;
        ASSERT_TRUE(parse_point(one, &p)) << "VLM_NS_SWEEP_POINT=" << one;
        points = {p};
    } else if (sample && !full) {
        const char *seed_text = getenv("VLM_NS_SWEEP_SEED");
        // The same seed over the same points picks the same sample again.
        const unsigned seed = seed_text != nullptr ? (unsigned)atoi(seed_text) : 1u;
        std::vector<Point> chosen;
        for (int i : vlmtest::sample_points((int)total, (int)SAMPLE, seed))
            chosen.push_back(points[(size_t)i]);
        points = chosen;
    }
    printf("%s: %zu of %zu points\n", test.c_str(), points.size(), total);
    fflush(stdout); // seen even when the run is cut off
    if (getenv("VLM_NS_SWEEP_LIST")) {
        for (const Point &p : points)
            printf("%s step %d %s\n", p.name().c_str(), p.op, p.line.substr(0, 100).c_str());
        return;
    }
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    std::mutex mu;
    std::vector<std::string> failures;
    // Points run on several threads, so failures are gathered under the mutex and reported after
    // the last one has ended.
    vlmtest::parallel_for((int)points.size(), [&](int i, int) {
        const Point &p = points[(size_t)i];
        const std::string outcome = run_one(p);
        if (outcome.empty())
            return;
        std::lock_guard<std::mutex> g(mu);
        // A point parsed from the environment has op -1 and no traced line, so its step is left
        // out.
        failures.push_back(p.name() + (p.op >= 0 ? " (step " + step_of(p.op) + ": " + p.line.substr(0, 120) + ")" : "") +
                           "\n" + outcome + "to run it alone: VLM_NS_SWEEP_POINT=" + p.name() + " --gtest_filter=" + suite + "." +
                           test);
    });
    printf("%s: %zu of %zu failed\n", test.c_str(), failures.size(), points.size());
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
}

} // namespace lensdtest::sweep
