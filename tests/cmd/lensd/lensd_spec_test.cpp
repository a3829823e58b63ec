// The view's config spec over TCP: storing both texts (95) installs them
// and a restart keeps them; a store that fails (a compiled text that is
// empty or does not load, a database reset that fails) leaves both files as
// they were, or absent, and the old spec in force; reading the texts (94),
// formatting rules (35) and reloading (30, 84), also without a compiled
// spec. Stores killed or failed at their calls are swept in
// lensd_store_sweep_test.cpp.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_sweep_fixture.h"

using namespace lensdtest;

namespace {

// File f (dbid 200, versions 202 to 204) in the root directory.
std::string spec_records()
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
// Spec B as compiled for another view.
std::string spec_b_of_another_view()
{
    std::string c = spec_b();
    const size_t at = c.find(VIEW_UUID);
    return c.replace(at, strlen(VIEW_UUID), "11111111.22222222.3333.44:55:66:77:88:99");
}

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
    LookupView v{spec_records(), spec_a()};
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

// Each way a store fails (a compiled text that is empty or does not load, a
// text of a million bytes with an empty compiled text, a database reset
// that fails), on a view with both files and on one with neither: the files
// stay byte for byte as they were, or absent; no staged or backup file is
// left; the old spec stays in force (also over lookups cached before) and
// reads back (94); a restart keeps it.
TEST(LensdSpec, AFailedStoreLeavesTheFilesAsTheyWere)
{
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::string text, compiled;
        int status;
    };
    const std::string cut = spec_b().substr(0, spec_b().size() - 10);
    const std::string big(1000106, 'x');
    const Case cases[] = {
        {"empty compiled text", {}, TEXT_B, "", TBS_ST_ERROR},
        {"compiled text that does not load", {}, TEXT_B, cut, TBS_ST_ERROR},
        {"a million bytes of text, empty compiled text", {}, big, "", TBS_ST_ERROR},
        {"database reset failing", {"VLM_TEST_LENSD_SPEC_RESET_FAIL=1"}, TEXT_B, spec_b(), TBS_ST_ERROR},
        {"compiled for another view", {}, TEXT_B, spec_b_of_another_view(), TBS_ST_ERROR},
    };
    // One view, put back as made before each case.
    SpecView s;
    s.v.keep();
    for (const bool present : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (present ? ", over spec A" : ", on a view without a spec"));
            s.v.restore();
            if (!present) {
                unlink(s.file("config_spec").c_str());
                unlink(s.file(".compiled_spec").c_str());
            }
            s.v.start(c.env);
            ASSERT_EQ(present ? F_A : 0u, f_version(s.v)) << s.v.srv().output();
            EXPECT_EQ(c.status, set_config_spec(s.v.cl(), TCP, c.text, c.compiled)) << s.v.srv().output();
            auto expect_as_before = [&](const char *when) {
                if (present) {
                    s.expect_files(TEXT_A, spec_a(), when);
                } else {
                    EXPECT_FALSE(exists(s.file("config_spec"))) << when;
                    EXPECT_FALSE(exists(s.file(".compiled_spec"))) << when;
                }
                for (const char *suffix : {".bak", ".tmp", ".staged"})
                    EXPECT_TRUE(names_ending(s.dir(), suffix).empty()) << when << ": " << suffix;
                EXPECT_EQ(present ? F_A : 0u, f_version(s.v)) << when << ": the old spec in force";
                const Answer a = get_config_spec(s.v.cl(), TCP, 1);
                if (present) {
                    EXPECT_EQ(0, a.status) << when;
                    EXPECT_EQ(TEXT_A, a.text) << when;
                    EXPECT_EQ(spec_a(), a.compiled) << when;
                } else {
                    EXPECT_NE(0, a.status) << when << ": no text to read";
                }
            };
            expect_as_before("after the failed store");
            s.v.stop();
            EXPECT_NE(std::string::npos, s.v.last_output().find("Set configuration spec of .compiled_spec failed"))
                << s.v.last_output();
            s.v.start();
            expect_as_before("after a restart");
        }
    }
}

// A compiled spec stored for another view (a copied storage directory) is
// not this view's: neither a start nor a reload (30) serves it.
TEST(LensdSpec, AStoredSpecOfAnotherViewIsNotServed)
{
    SpecView s;
    vlmtest::write_file(s.file(".compiled_spec"), spec_b_of_another_view());
    s.v.start();
    EXPECT_EQ(0u, f_version(s.v)) << s.v.srv().output();
    EXPECT_EQ(TBS_ST_ERROR, reload_spec(s.v.cl(), TCP));
    EXPECT_EQ(0u, f_version(s.v));
    EXPECT_NE(std::string::npos, s.v.srv().output().find("was made for view 11111111.22222222")) << s.v.srv().output();
    // A store of this view's spec mends it.
    ASSERT_EQ(0, set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b())) << s.v.srv().output();
    EXPECT_EQ(F_B, f_version(s.v));
}

TEST(LensdSpec, WithoutACompiledSpec)
{
    LookupView v(spec_records(), "");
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

// --- Stores killed or failed at their calls ---------------------------------------------------

namespace {

using sweep::Point;

// What the view's spec is: neither file, or both files of spec A or B.
enum class Spec { NONE, A, B };

const char *spec_name(Spec s) { return s == Spec::NONE ? "none" : s == Spec::A ? "A" : "B"; }

// A store and what it answers in a clean run: a spec into a view without
// one, another over it, and a store whose compiled text is empty (refused,
// the files kept).
struct StoreStep {
    const char *what;
    Spec stores; // NONE: the refused store
    int status;
};
const StoreStep STORE_STEPS[] = {
    {"store A into a view without a spec", Spec::A, 0},
    {"store B over A", Spec::B, 0},
    {"store an empty compiled text over B", Spec::NONE, TBS_ST_ERROR},
};
constexpr int STORE_STEP_COUNT = (int)(sizeof STORE_STEPS / sizeof STORE_STEPS[0]);

// What the files say, and whether they are a pair; "" when they are
// neither file or both files of one spec, else what is wrong.
std::string spec_files_of(SpecView &s, Spec *spec)
{
    const bool has_text = exists(s.file("config_spec")), has_compiled = exists(s.file(".compiled_spec"));
    const std::string text = has_text ? vlmtest::read_file(s.file("config_spec")) : "";
    const std::string compiled = has_compiled ? vlmtest::read_file(s.file(".compiled_spec")) : "";
    if (!has_text && !has_compiled)
        *spec = Spec::NONE;
    else if (has_text && has_compiled && text == TEXT_A && compiled == spec_a())
        *spec = Spec::A;
    else if (has_text && has_compiled && text == TEXT_B && compiled == spec_b())
        *spec = Spec::B;
    else
        return "config_spec " + (has_text ? "\"" + text + "\"" : std::string("absent")) + ", .compiled_spec " +
               (has_compiled ? "\"" + compiled + "\"" : std::string("absent"));
    return "";
}

// One run of the store script under strace with the point's fault (none:
// the clean run, whose trace is the result); *outcome is empty when every
// check passed.
std::string run_stores(const Point *p, std::string *outcome)
{
    std::string failure, trace, faulted_output;
    auto fail = [&](const std::string &what) { failure += what + "\n"; };
    try {
        SpecView s;
        unlink(s.file("config_spec").c_str());
        unlink(s.file(".compiled_spec").c_str());
        const std::string trace_file = s.v.site().root() + "/trace";
        sweep::launch_traced(s.v, trace_file, p);

        Spec before = Spec::NONE, after = Spec::NONE;
        int i = 0, status = 0;
        for (; i < STORE_STEP_COUNT; i++) {
            const StoreStep &st = STORE_STEPS[i];
            after = st.stores == Spec::NONE ? before : st.stores;
            try {
                sweep::send_marker(s.v.cl(), (size_t)i);
                status = st.stores == Spec::A   ? set_config_spec(s.v.cl(), TCP, TEXT_A, spec_a())
                         : st.stores == Spec::B ? set_config_spec(s.v.cl(), TCP, TEXT_B, spec_b())
                                                : set_config_spec(s.v.cl(), TCP, TEXT_A, "");
            } catch (const std::exception &) {
                status = -1; // no answer: killed
            }
            if (status != st.status)
                break;
            before = after;
        }
        if (i == STORE_STEP_COUNT) {
            try {
                sweep::send_marker(s.v.cl(), (size_t)i);
            } catch (const std::exception &) {
            }
        }
        const std::string step = i < STORE_STEP_COUNT
                                     ? std::string(STORE_STEPS[i].what) + " answered " + std::to_string(status)
                                     : "all answered";
        // An answered error leaves the files as they were; a store without
        // an answer may have been committed.
        std::vector<Spec> allowed = {before};
        if (i < STORE_STEP_COUNT && (status == -1 || status == 0))
            allowed.push_back(after);

        // The files are one whole spec, the one in force, the one 94 reads.
        bool running_after_error = false;
        auto check = [&](const std::string &when, const std::vector<Spec> &ok) {
            Spec spec = Spec::NONE;
            const std::string wrong = spec_files_of(s, &spec);
            if (!wrong.empty())
                return fail(when + ": not one whole spec: " + wrong);
            if (std::find(ok.begin(), ok.end(), spec) == ok.end())
                return fail(when + ": the files hold spec " + spec_name(spec));
            // A database that could not be opened again after a failed
            // reset answers lookups with an error until the next start,
            // which is no version of another spec.
            const Answer root = s.v.root();
            const Answer f = root.status == 0 ? lookup(s.v.cl(), TCP, root.file, "f") : root;
            const uint32_t want = spec == Spec::NONE ? 0u : spec == Spec::A ? F_A : F_B;
            const bool unavailable =
                running_after_error && (f.status == TBS_ST_LENSD_ERROR || f.status == TBS_ST_VIEWDB_NEEDS_RECOVERY);
            if ((f.status == 0 ? f.file.obj_dbid : 0u) != want && !unavailable)
                fail(when + ": spec " + spec_name(spec) + " on disk, f answers " + std::to_string(f.status) +
                     " version " + std::to_string(f.file.obj_dbid));
            const Answer got = get_config_spec(s.v.cl(), TCP, 1);
            if (spec != Spec::NONE && (got.status != 0 || got.text != (spec == Spec::A ? TEXT_A : TEXT_B)))
                fail(when + ": 94 answers " + std::to_string(got.status) + " \"" + got.text + "\"");
        };

        if (p == nullptr) {
            if (i < STORE_STEP_COUNT)
                fail("the clean run: " + step);
            s.v.stop(); // the trace is complete once strace ends
            trace = vlmtest::read_file(trace_file);
        } else {
            failure += sweep::end_faulted(s.v, *p, status, step, trace_file, [&](const std::string &when) {
                running_after_error = status != 0;
                check(when, status == 0 ? allowed : std::vector<Spec>{before});
                running_after_error = false;
            });
            faulted_output = s.v.srv().output();
            s.v.start();
            check("after the restart (" + step + ")", allowed);
            for (const char *suffix : {".staged", ".tmp", ".bak"})
                if (!names_ending(s.dir(), suffix).empty())
                    fail("after the restart (" + step + "): a " + suffix + " file is left");
            s.v.stop();
        }
        if (!failure.empty())
            failure += "lensd's output, faulted:\n" + faulted_output + "restarted:\n" + s.v.last_output();
    } catch (const std::exception &e) {
        fail(std::string("stopped: ") + e.what());
    }
    *outcome = failure;
    return trace;
}

std::string store_step_name(int i) { return STORE_STEPS[i].what; }

using LensdSpecSweep = sweep::ScriptSweep<run_stores, STORE_STEP_COUNT, store_step_name>;

} // namespace

// lensd killed at each call of three stores (one into a view without a
// spec, one over it, one refused): after the next start both files are the
// old spec or the new one whole (or both absent), and that spec is in force.
TEST_F(LensdSpecSweep, KilledAtTheCallsOfAStore) { sweep(true, "KilledAtTheCallsOfAStore"); }

// The same calls failing with EIO: a store that answers an error leaves the
// files as they were and the old spec in force, also after a restart.
TEST_F(LensdSpecSweep, FailedCallsOfAStore) { sweep(false, "FailedCallsOfAStore"); }
