// The view's config spec over TCP: storing both texts (95) installs them
// and a restart keeps them; a store whose install fails (a compiled text
// that does not load, a database reset that fails) leaves both files as
// they were and the old spec in force; lensd killed at each write, rename
// and unlink of a store (strace fault injection) starts again with every
// spec file whole and the spec .compiled_spec holds; reading the texts
// (94), formatting rules (35) and reloading (30, 84), also without a
// compiled spec.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// File f (dbid 200, versions 202 to 204) in the root directory.
std::string records()
{
    Repo r;
    r.file(200, 3).entry(102, "f", 200);
    return r.text;
}

// Spec A selects f's first version, spec B its last.
const std::string TEXT_A = "element * /main/0\n", TEXT_B = "element * /main/LATEST\n";
std::string spec_a() { return spec::compiled({spec::elem(1, "*", spec::version("branch:main:0"))}); }
std::string spec_b()
{
    return spec::compiled({spec::elem(1, "*", spec::CHECKEDOUT), spec::elem(2, "*", spec::version("branch:main:last"))});
}
constexpr uint32_t F_A = 202, F_B = 204;

// The view directory's names that end in suffix.
std::vector<std::string> names_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The version lookups of f select.
uint32_t f_version(LookupView &v)
{
    const Answer root = v.root();
    if (root.status != 0)
        return 0;
    const Answer a = lookup(v.cl(), TCP, root.file, "f");
    return a.status == 0 ? a.file.obj_dbid : 0;
}

// A view with spec A stored as both files.
struct SpecView {
    LookupView v{records(), spec_a()};
    std::string dir() { return v.site().view(); }
    std::string file(const char *name) { return dir() + "/" + name; }
    SpecView() { vlmtest::write_file(file("config_spec"), TEXT_A); }
    void expect_files(const std::string &text, const std::string &compiled, const char *what)
    {
        EXPECT_EQ(text, vlmtest::read_file(file("config_spec"))) << what;
        EXPECT_EQ(compiled, vlmtest::read_file(file(".compiled_spec"))) << what;
    }
};

} // namespace

TEST(LensdSpec, StoreInstallsBothTextsAndARestartKeepsThem)
{
    SpecView s;
    s.v.start();
    ASSERT_EQ(F_A, f_version(s.v)) << s.v.srv().output();

    // Without WRITE on the view nothing is stored or installed.
    {
        Client &cl = s.v.cl();
        cl.uid = cl.gid = 54321;
        EXPECT_EQ(TBS_ST_EACCES, set_config_spec(cl, TCP, TEXT_B, spec_b()));
        EXPECT_EQ(TBS_ST_EACCES, reload_spec(cl, TCP));
        EXPECT_EQ(0, get_config_spec(cl, TCP, 1).status) << "reading needs READ only";
        cl.uid = cl.gid = 0;
        s.expect_files(TEXT_A, spec_a(), "after the refused store");
        EXPECT_TRUE(names_ending(s.dir(), ".bak").empty());
    }

    ASSERT_EQ(0, set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b())) << s.v.srv().output();
    s.expect_files(TEXT_B, spec_b(), "after the store");
    EXPECT_TRUE(names_ending(s.dir(), ".bak").empty());
    EXPECT_TRUE(names_ending(s.dir(), ".tmp").empty());
    EXPECT_EQ(F_B, f_version(s.v)) << "lookups follow the new spec at once";

    Answer a = get_config_spec(s.v.cl(), TCP, 1);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(TEXT_B, a.text);
    EXPECT_EQ(spec_b(), a.compiled);
    a = get_config_spec(s.v.cl(), TCP, 0);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(TEXT_B, a.text);
    EXPECT_EQ("", a.compiled) << "flag 0: an empty second string";

    // 30 and 84 install the files as they are.
    EXPECT_EQ(0, reload_spec(s.v.cl(), TCP));
    EXPECT_EQ(0, reload_spec_ext(s.v.cl(), TCP, 1));
    EXPECT_EQ(F_B, f_version(s.v));

    s.v.stop();
    s.v.start();
    EXPECT_EQ(F_B, f_version(s.v)) << "a restart installs the stored spec";
    s.expect_files(TEXT_B, spec_b(), "after the restart");
}

TEST(LensdSpec, RuleTexts)
{
    SpecView s;
    s.v.start();
    ASSERT_EQ(0, set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b()));
    struct Case {
        uint32_t rule;
        int selector_only;
        uint32_t size;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {0, 0, 1024, 0, "VIEW *"},
        {0, 0, 7, 0, "VIEW *"},
        {0, 0, 6, TBS_ST_ENAMETOOLONG, nullptr},
        {1, 0, 1024, 0, "element * CHECKEDOUT"},
        {1, 1, 1024, 0, "CHECKEDOUT"},
        {2, 0, 1024, 0, "element * branch:main:last"},
        {2, 0, 10, TBS_ST_ENAMETOOLONG, nullptr},             // a short buffer is the client's, not an internal error
        {3, 0, 1024, TBS_ST_ERROR, nullptr},           // past the spec's rules
        {0x80000000u, 0, 1024, TBS_ST_ERROR, nullptr}, // a negative number
        {(uint32_t)-3, 0, 1024, 0, "CHECKEDOUT"},
        {(uint32_t)-2, 0, 1024, 0, "<rule info unavailable>"},
    };
    for (const Case &c : cases) {
        const Answer a = spec_rule_format(s.v.cl(), TCP, c.rule, 0, c.selector_only, c.size);
        EXPECT_EQ(c.status, a.status) << "rule " << (int)c.rule << " size " << c.size;
        if (c.text != nullptr && a.status == 0) {
            EXPECT_EQ(c.text, a.text) << "rule " << (int)c.rule;
            EXPECT_EQ(strlen(c.text), a.path_length);
        }
    }
    s.v.stop();
    EXPECT_EQ(std::string::npos, s.v.last_output().find("nternal error")) << s.v.last_output();
}

// Each way an install fails after the files were written: both files come
// back byte for byte, the backups stay, the old spec stays in force (also
// over lookups cached before), and a restart keeps it.
TEST(LensdSpec, AFailedInstallRestoresTheFilesAndKeepsTheOldSpec)
{
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::string compiled;
        int status;
    };
    const std::string cut = spec_b().substr(0, spec_b().size() - 10);
    const Case cases[] = {
        {"compiled text that does not load", {}, cut, TBS_ST_ERROR},
        {"database reset failing", {"VLM_TEST_LENSD_SPEC_RESET_FAIL=1"}, spec_b(), TBS_ST_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SpecView s;
        s.v.start(c.env);
        ASSERT_EQ(F_A, f_version(s.v)) << s.v.srv().output();
        EXPECT_EQ(c.status, set_config_spec(s.v.cl(), TCP, TEXT_B, c.compiled)) << s.v.srv().output();
        s.expect_files(TEXT_A, spec_a(), "after the failed store");
        EXPECT_EQ(TEXT_A, vlmtest::read_file(s.file("config_spec.bak")));
        EXPECT_EQ(spec_a(), vlmtest::read_file(s.file(".compiled_spec.bak")));
        EXPECT_TRUE(names_ending(s.dir(), ".tmp").empty());
        EXPECT_EQ(F_A, f_version(s.v)) << "the old spec stays in force";
        const Answer a = get_config_spec(s.v.cl(), TCP, 1);
        EXPECT_EQ(TEXT_A, a.text);
        EXPECT_EQ(spec_a(), a.compiled);
        s.v.stop();
        EXPECT_NE(std::string::npos, s.v.last_output().find("Set configuration spec of .compiled_spec failed"))
            << s.v.last_output();
        s.v.start();
        EXPECT_EQ(F_A, f_version(s.v)) << "and after a restart";
    }
}

TEST(LensdSpec, WithoutACompiledSpec)
{
    LookupView v(records(), "");
    v.start();
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, reload_spec(v.cl(), TCP));
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, reload_spec_ext(v.cl(), TCP, 0));
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, spec_rule_format(v.cl(), TCP, 0).status);
    EXPECT_NE(0, get_config_spec(v.cl(), TCP, 1).status) << "no config_spec to read";
    v.stop();
    EXPECT_EQ(std::string::npos, v.last_output().find("Set configuration spec")) << "1012 is silent";

    // A store into a view without files makes no backups.
    v.start();
    ASSERT_EQ(0, set_config_spec(v.cl(), TCP, TEXT_B, spec_b())) << v.srv().output();
    EXPECT_EQ(F_B, f_version(v));
    EXPECT_TRUE(names_ending(v.site().view(), ".bak").empty());
}

// --- Kills during a store ---------------------------------------------------------------------

namespace {

const char *const STRACE = "/usr/bin/strace";
// The calls of a store that change files: the backups' copies and the
// texts' writes, the renames into place and the backups' removal.
const char *const STORE_CALLS[] = {"write", "copy_file_range", "rename", "unlink"};

bool have_strace()
{
    return vlmtest::run_program({STRACE, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

int tracer_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 10, "TracerPid:") == 0)
            return atoi(line.c_str() + 10);
    return -1;
}

// strace attached to a running lensd (all its threads), tracing syscall
// into trace and, when n > 0, applying fault at its n-th call (by default
// lensd is killed there).
class Tracer {
public:
    Tracer(pid_t target, const std::string &syscall, int n, const std::string &trace,
           const std::string &fault = "signal=KILL")
    {
        std::vector<std::string> argv = {STRACE, "-f", "-qq", "-o", trace, "-e", "trace=" + syscall};
        if (n > 0) {
            argv.push_back("-e");
            argv.push_back("inject=" + syscall + ":" + fault + ":when=" + std::to_string(n));
        }
        argv.push_back("-p");
        argv.push_back(std::to_string(target));
        int out = -1;
        pid_ = vlmtest::start_program(argv, {}, "", &out);
        if (out >= 0)
            close(out);
        for (int i = 0; i < 500 && tracer_of(target) != pid_; i++)
            usleep(10000);
        attached_ = tracer_of(target) == pid_;
    }
    ~Tracer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM); // detaches from a tracee still alive
            waitpid(pid_, nullptr, 0);
        }
    }
    bool attached() const { return attached_; }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

// Lines of a trace that record a call of syscall.
int count_calls(const std::string &trace, const std::string &syscall)
{
    int n = 0;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t end = trace.find('\n', pos);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(pos, end - pos);
        pos = end + 1;
        // "PID  syscall(" or "PID  <... syscall resumed>".
        size_t at = line.find_first_not_of("0123456789 ");
        if (at != std::string::npos && line.compare(at, syscall.size() + 1, syscall + "(") == 0)
            n++;
    }
    return n;
}

} // namespace

TEST(LensdSpecCrash, AKillAtEachWriteRenameAndUnlinkOfAStoreLeavesOneWholeSpec)
{
    if (!have_strace()) {
        GTEST_SKIP() << "strace cannot run here";
    }
    // Leak checking at exit would ptrace the traced server.
    const std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
    SpecView s;
    const std::string trace = s.v.site().root() + "/trace";

    // Puts spec A back as both files and in force (procedure 30).
    s.v.start(env);
    auto reset = [&] {
        for (const char *n : {"config_spec.bak", ".compiled_spec.bak"})
            unlink(s.file(n).c_str());
        vlmtest::write_file(s.file("config_spec"), TEXT_A);
        vlmtest::write_file(s.file(".compiled_spec"), spec_a());
        ASSERT_EQ(0, reload_spec(s.v.cl(), TCP)) << s.v.srv().output();
    };

    int cases = 0;
    for (const char *sc : STORE_CALLS) {
        // How many such calls a whole store makes.
        ASSERT_NO_FATAL_FAILURE(reset());
        int calls = 0;
        {
            Tracer t(s.v.srv().pid(), sc, 0, trace);
            if (!t.attached()) {
                GTEST_SKIP() << "strace cannot attach here";
            }
            ASSERT_EQ(0, set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b())) << s.v.srv().output();
        }
        calls = count_calls(vlmtest::read_file(trace), sc);
        if (std::string(sc) != "copy_file_range") { // the copy may go through write instead
            EXPECT_GT(calls, 0) << sc << "\n" << vlmtest::read_file(trace);
        }

        for (int n = 1; n <= calls; n++) {
            SCOPED_TRACE(std::string(sc) + " #" + std::to_string(n));
            ASSERT_NO_FATAL_FAILURE(reset());
            {
                Tracer t(s.v.srv().pid(), sc, n, trace);
                ASSERT_TRUE(t.attached());
                try {
                    (void)set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b());
                } catch (const std::exception &) {
                    // The server died mid-call.
                }
                for (int i = 0; i < 500 && s.v.srv().alive(); i++)
                    usleep(10000);
                EXPECT_FALSE(s.v.srv().alive()) << "not killed";
            }
            cases++;
            s.v.stop();
            s.v.start(env);
            const std::string text = vlmtest::read_file(s.file("config_spec"));
            const std::string compiled = vlmtest::read_file(s.file(".compiled_spec"));
            EXPECT_TRUE(text == TEXT_A || text == TEXT_B) << "config_spec: \"" << text << "\"";
            ASSERT_TRUE(compiled == spec_a() || compiled == spec_b()) << ".compiled_spec: \"" << compiled << "\"";
            EXPECT_EQ(compiled == spec_a() ? F_A : F_B, f_version(s.v)) << s.v.srv().output();
        }
    }
    EXPECT_GT(cases, 4);

    // A failed install whose first restore cannot be renamed into place:
    // the load's status, both messages, the backups kept, the old spec in
    // force.
    ASSERT_NO_FATAL_FAILURE(reset());
    {
        Tracer t(s.v.srv().pid(), "rename", 3, trace, "error=EIO");
        ASSERT_TRUE(t.attached());
        EXPECT_EQ(TBS_ST_ERROR, set_config_spec(s.v.cl(), TCP, TEXT_B, "12\n"));
    }
    EXPECT_EQ(TEXT_B, vlmtest::read_file(s.file("config_spec"))) << "its restore failed";
    EXPECT_EQ(spec_a(), vlmtest::read_file(s.file(".compiled_spec")));
    EXPECT_EQ(TEXT_A, vlmtest::read_file(s.file("config_spec.bak")));
    EXPECT_EQ(spec_a(), vlmtest::read_file(s.file(".compiled_spec.bak")));
    EXPECT_EQ(F_A, f_version(s.v));
    s.v.stop();
    EXPECT_NE(std::string::npos, s.v.last_output().find("Unable to restore " + s.file("config_spec.bak")))
        << s.v.last_output();
    EXPECT_NE(std::string::npos, s.v.last_output().find("Original config spec may be in an unreliable state."));
}
