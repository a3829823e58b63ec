// Cleartext construction against the repository test double, with type
// managers as real programs below a temporary installation directory, and
// the line-end converters on real files.
#include "lib/vob/vob_cltxt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/tbs_mgr.h"
#include "lib/vob/vob_client.h"
#include "tests/vob/vob_site.h"

namespace {

using vlmtest::read_file;
using vlmtest::write_file;
using vobtest::oid_text;

// Every file and directory below root (relative names), for "nothing else changed".
std::set<std::string> tree(const std::string &root, const std::string &rel = "")
{
    std::set<std::string> out;
    DIR *d = opendir((root + rel).c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        out.insert(rel + "/" + n);
        struct stat st;
        if (lstat((root + rel + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string &s : tree(root, rel + "/" + n))
                out.insert(s);
    }
    closedir(d);
    return out;
}

// --- The line-end converters ---------------------------------------------------------------------

struct format_case_t {
    int mode;
    const char *in;
    const char *formatted;
};
const format_case_t format_cases[] = {
    {0, "a\r\nb\r", "a\r\nb\r"},
    {1, "a\nb\n\n", "a\r\nb\r\n\r\n"},
    {1, "a\r\nb", "a\r\r\nb"},
    {2, "a\nb\n", "a\rb\r"},
    {3, "a\r\nb\r", "a\nb\r"},
    {3, "\r\r\n\r", "\r\n\r"},
    {3, "x\r", "x\r"},
    {3, "", ""},
    {9, "a\r\nb", "a\r\nb"},
};

TEST(CltxtFormat, ConvertsLineEndsForEachTextMode)
{
    vlmtest::TempDir d;
    for (const format_case_t &c : format_cases) {
        SCOPED_TRACE(c.mode);
        write_file(d / "src", c.in);
        vob_cltxt_prep_t prep{};
        strcpy(prep.cltxt_name, "V1");
        ASSERT_EQ(0, ver_format_cltxt(d.path().c_str(), "src", (d / "dst").c_str(), c.mode, &prep));
        EXPECT_EQ(c.formatted, read_file(d / "dst"));
        EXPECT_STREQ("V1", prep.cltxt_name);
    }
    // Without a destination: the record's pool and container below the storage directory.
    ASSERT_EQ(0, mkdir((d / "ct").c_str(), 0755));
    write_file(d / "src", "a\nb");
    vob_cltxt_prep_t prep{};
    strcpy(prep.cltxt_pool, "ct");
    strcpy(prep.cltxt_container, "tmp1");
    ASSERT_EQ(0, ver_format_cltxt(d.path().c_str(), (d / "src").c_str(), "", 1, &prep));
    EXPECT_EQ("a\r\nb", read_file(d / "ct/tmp1"));
}

TEST(CltxtFormat, LongRunsCrossTheCopyBuffer)
{
    vlmtest::TempDir d;
    std::string in;
    for (int i = 0; i < 50000; i++)
        in += "line\r\n";
    in += "\r";
    write_file(d / "src", in);
    vob_cltxt_prep_t prep{};
    ASSERT_EQ(0, ver_format_cltxt(d.path().c_str(), "src", (d / "dst").c_str(), 3, &prep));
    std::string want;
    for (int i = 0; i < 50000; i++)
        want += "line\n";
    want += "\r";
    EXPECT_EQ(want, read_file(d / "dst"));
}

TEST(CltxtFormat, UnopenableFilesAre1002AndEmptyTheName)
{
    vlmtest::TempDir d;
    const vlmtest::HostDataScope host; // the internal-error log of a path too long
    vob_cltxt_prep_t prep{};
    strcpy(prep.cltxt_name, "V1");
    EXPECT_EQ(TBS_ST_NOT_FOUND, ver_format_cltxt(d.path().c_str(), "missing", (d / "dst").c_str(), 1, &prep));
    EXPECT_STREQ("", prep.cltxt_name);
    write_file(d / "src", "x");
    strcpy(prep.cltxt_name, "V1");
    EXPECT_EQ(TBS_ST_NOT_FOUND, ver_format_cltxt(d.path().c_str(), "src", (d / "no/such/dir").c_str(), 1, &prep));
    EXPECT_STREQ("", prep.cltxt_name);
    // A pathname that cannot fit its buffer.
    const std::string longname(2000, 'x');
    strcpy(prep.cltxt_name, "V1");
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, ver_format_cltxt(d.path().c_str(), longname.c_str(), (d / "dst").c_str(), 1, &prep));
    EXPECT_STREQ("", prep.cltxt_name);
}

struct unformat_case_t {
    int mode;
    const char *in;
    const char *out; // NULL: no copy is made
    int64_t lines;
};
const unformat_case_t unformat_cases[] = {
    {0, "a\nb\nc", nullptr, 2},
    {1, "a\r\nb\r\n", "a\nb\n", 2},
    {1, "\r\r\r", "", 0},
    {2, "a\rb\r", "a\nb\n", 2},
    {2, "a\nb", "a\nb", 0},
    {3, "a\nb\n", "a\r\nb\r\n", 2},
    {3, "a\r", "a\r", 0},
    {7, "a\r\nb\n", "a\r\nb\n", 2},
    {1, "", "", 0},
};

TEST(CltxtUnformat, ReversesEachTextModeAndCountsLines)
{
    vlmtest::TempDir d;
    vlmtest::TempDir tmp;
    const vlmtest::EnvGuard env{{"TMPDIR", tmp.path().c_str()}};
    for (const unformat_case_t &c : unformat_cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.in);
        write_file(d / "f", c.in);
        int64_t lines = -1;
        char *path = reinterpret_cast<char *>(1);
        ASSERT_EQ(0, ver_unformat_cltxt((d / "f").c_str(), c.mode, &lines, &path));
        EXPECT_EQ(c.lines, lines);
        if (c.out == nullptr) {
            EXPECT_EQ(nullptr, path);
            continue;
        }
        ASSERT_NE(nullptr, path);
        EXPECT_EQ(0u, std::string(path).rfind(tmp.path() + "/vobver", 0)) << path;
        EXPECT_EQ(c.out, read_file(path));
        unlink(path);
        stg_free(path);
    }
    int64_t lines = 0;
    char *path = nullptr;
    EXPECT_EQ(TBS_ST_NOT_FOUND, ver_unformat_cltxt((d / "missing").c_str(), 1, &lines, &path));
    EXPECT_EQ(nullptr, path);
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{});
}

TEST(TbsMgr, OnlyPlainNamesAreTypeManagers)
{
    for (const char *ok : {"text_file", "z.whole_copy", "a-b_c.9"})
        EXPECT_EQ(1, tbs_mgr_name_ok(ok)) << ok;
    for (const char *bad : {"", ".", "..", "../../bin/sh", "a/b", "/bin/sh", "a b", "a;b", "a\nb", "$(x)"})
        EXPECT_EQ(0, tbs_mgr_name_ok(bad)) << bad;
    int result = 7;
    char *argv[] = {nullptr, nullptr};
    EXPECT_EQ(TBS_ST_ERROR, tbs_mgr_invoke_op("../../bin/sh", "construct_version", argv, &result));
}

// --- Construction against the double ------------------------------------------------------------

// A replica with a source pool `src`, a cleartext pool `ct`, element types
// whose type managers are scripts in {install}/lib/mgrs (each logs its run
// into runs), and versions of file elements of each type.
class Cltxt : public vobtest::VobSite {
protected:
    void SetUp() override
    {
        VobSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        home = dir / "home";
        tmp = dir / "tmp";
        runs = dir / "runs";
        for (const std::string &d : {home, home + "/lib", home + "/lib/mgrs", tmp, dir / "stg/src", dir / "stg/ct",
                                     dir / "pm"})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        setenv("VELLUMHOME", home.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        // The managers: each answers with its own code after copying.
        manager("copy101", "cp \"$2\" \"$3\" || exit 1\nexit 101\n");
        manager("copy102", "cp \"$2\" \"$3\" || exit 1\nexit 102\n");
        manager("retry", "exit 2\n");
        manager("fail", "exit 1\n");
        manager("odd", "exit 7\n");
        manager("killed", "kill -9 $$\n");
        // A canary outside lib/mgrs: it must never run.
        write_file(home + "/canary", "#!/bin/sh\ntouch " + dir / "canary-ran" + "\n");
        chmod((home + "/canary").c_str(), 0755);
    }

    void manager(const std::string &name, const std::string &body)
    {
        const std::string path = home + "/lib/mgrs/" + name;
        write_file(path, "#!/bin/sh\necho \"" + name + " $1 $2 $3 $4\" >> " + runs + "\n" + body);
        ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }

    // The fixture: element type 3000 + i for manager i, element 1000 + i,
    // its main branch 2000 + i and version 30 + i (data src/c<ver>, holding
    // contents) of each; text=1 types.
    std::string fixture(const std::vector<std::string> &mgrs, const std::string &contents,
                        const std::string &extra = "", const std::string &replica_extra = "")
    {
        std::string f = vobtest::replica_line("a", vobtest::UUID_A, replica_extra);
        f += "pool src kind=source\npool ct kind=cleartext\n";
        for (size_t i = 0; i < mgrs.size(); i++) {
            const int n = (int)i;
            const std::string ver = std::to_string(30 + n);
            const std::string type = std::to_string(3000 + n), elem = std::to_string(1000 + n),
                              branch = std::to_string(2000 + n);
            f += "obj " + type + " mtype=13 oid=" + oid_text(3000 + n) + " mgr=" + mgrs[i] + " text=1\n";
            f += "elem " + elem + " mtype=5 oid=" + oid_text(1000 + n) + " main=" + branch + " eltype=" + type + "\n";
            f += "branch " + branch + " oid=" + oid_text(2000 + n) + " elem=" + elem + " type=90\n";
            f += "ver " + ver + " oid=" + oid_text(30 + n) + " branch=" + branch + " num=1 mtype=8 data=src/c" + ver +
                 "\n";
            write_file(dir / ("stg/src/c" + ver), contents);
        }
        return f + extra;
    }

    // Builds version 30 + i's cleartext: the status; the path in `path`.
    tbs_status_t build(int i, int text_mode = 0, int size = 1024)
    {
        const tbs_oid_t oid = vobtest::oid_of(30 + i);
        char buf[1024] = "junk";
        const tbs_status_t st = vob_ver_construct_cltxt(handle, (vob_dbid_t)(30 + i), &oid, (vob_dbid_t)(1000 + i),
                                                        nullptr, text_mode, size, buf);
        path = buf;
        return st;
    }

    // The double's procedures in log order (0 for lines without one).
    std::vector<int> procs() const
    {
        std::vector<int> out;
        for (const std::string &l : repo->log_lines()) {
            const size_t p = l.find(" proc=");
            if (p != std::string::npos)
                out.push_back(atoi(l.c_str() + p + 6));
        }
        return out;
    }
    // The cleartext calls only (54, 55, 57, 73) in order.
    std::vector<int> cltxt_procs() const
    {
        std::vector<int> out;
        for (int p : procs())
            if (p == 54 || p == 55 || p == 57 || p == 73)
                out.push_back(p);
        return out;
    }
    // testbin/vobtool cltxt on version 30 + i with extra arguments, in this test's environment.
    vlmtest::RunResult tool(int i, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv{vlmtest::tool_path("vobtool"), "cltxt", vobtest::UUID_A,
                                      std::to_string(30 + i), std::to_string(1000 + i)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return vlmtest::run_program(argv, {"VLM_HOSTDATA_DIR=" + host.path(), "VELLUMHOME=" + home, "TMPDIR=" + tmp});
    }
    // The replica's file-server log lines.
    std::vector<std::string> vlfs_log() const
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(host.path() + "/vlfs/" + vobtest::UUID_A + ".log"));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Every handle the file server gave was freed exactly once.
    void expect_handles_freed_once() const
    {
        std::map<std::string, int> given, freed;
        for (const std::string &l : vlfs_log()) {
            const size_t h = l.find(" h=");
            if (h == std::string::npos)
                continue;
            const std::string name = l.substr(h + 3, l.find(' ', h + 3) - h - 3);
            if (l.rfind("free ", 0) == 0)
                freed[name]++;
            else if (l.find(" flags=") != std::string::npos)
                given[name]++;
        }
        EXPECT_FALSE(given.empty());
        for (const auto &[name, n] : given)
            EXPECT_EQ(1, freed[name]) << name;
        EXPECT_EQ(given.size(), freed.size());
    }
    // The storage transfers of the log ("store PATH" / "retrieve PATH").
    std::vector<std::string> transfers() const
    {
        std::vector<std::string> out;
        for (const std::string &l : vlfs_log())
            if (l.rfind("store ", 0) == 0 || l.rfind("retrieve ", 0) == 0) {
                const size_t path = l.find(" path=") + 6;
                out.push_back(l.substr(0, l.find(' ')) + " " + l.substr(path, l.find(" status=") - path));
            }
        return out;
    }

    int manager_runs() const
    {
        const std::string r = read_file(runs);
        return (int)std::count(r.begin(), r.end(), '\n');
    }

    std::string home, tmp, runs, path;
};

TEST_F(Cltxt, ManagerAnswering101BuildsTheCleartextAndAKeptOneCostsOne55)
{
    start(fixture({"copy101"}, "version bytes\n"));
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, build(0));
    EXPECT_EQ("ct/V30", path);
    EXPECT_EQ("version bytes\n", read_file(dir / "stg/ct/V30"));
    // The manager saw the source container, the cleartext container and the version's oid.
    EXPECT_EQ("copy101 construct_version " + dir / "stg/src/c30" + " " + dir / "stg/ct/tmp1" + " " + oid_text(30) +
                  "\n",
              read_file(runs));
    EXPECT_EQ((std::vector<int>{55, 54}), cltxt_procs()); // text mode 0: no 57
    EXPECT_EQ(1u, requests(54).size());
    EXPECT_NE(std::string::npos, requests(54)[0].find(" name=V30 container=tmp1")) << requests(54)[0];
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));

    ASSERT_EQ(0, build(0));
    EXPECT_EQ("ct/V30", path);
    EXPECT_EQ((std::vector<int>{55, 54, 55}), cltxt_procs());
    EXPECT_NE(std::string::npos, requests(55)[1].find(" kept=1")) << requests(55)[1];
    EXPECT_EQ(1, manager_runs());
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
}

// A manager answering 101 rewrote its source: the record names the source
// container (an absolute path for source form 0, else pool and pathname);
// 102 leaves it alone; a failure empties the cleartext name.
TEST_F(Cltxt, InvokeRecordsARewrittenSource)
{
    const std::string stg = dir / "stg";
    write_file(stg + "/src/c1", "data");
    struct {
        const char *mgr;
        int src_form;
        const char *source; // given source, or "" for stg/pool/pathname
        tbs_status_t st;
        std::string container;
    } cases[] = {
        {"copy101", 1, "", 0, "src/c1"},
        {"copy101", 0, "", 0, stg + "/src/c1"},
        {"copy101", 0, "GIVEN", 0, stg + "/src/c1"},
        {"copy102", 0, "", 0, ""},
        {"retry", 1, "", TBS_ST_CONTAINER_MODIFIED, ""},
        {"fail", 1, "", TBS_ST_ERROR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mgr) + " " + std::to_string(c.src_form) + " " + c.source);
        vob_cltxt_prep_t p{};
        p.src_form = c.src_form;
        strcpy(p.cltxt_pool, "ct");
        strcpy(p.cltxt_name, "V1");
        strcpy(p.src_pool, "src");
        strcpy(p.src_pname, "c1");
        strcpy(p.tmgr, c.mgr);
        strcpy(p.cltxt_container, "tmp9");
        const std::string given = stg + "/src/c1";
        const char *source = std::string(c.source) == "GIVEN" ? given.c_str() : c.source;
        (void)vlmtest::stderr_of([&] { EXPECT_EQ(c.st, ver_construct_cltxt_invoke(stg.c_str(), "", source, &p)); });
        EXPECT_EQ(c.container, p.src_container);
        EXPECT_STREQ(c.st == 0 ? "V1" : "", p.cltxt_name);
        if (c.st == 0) {
            EXPECT_EQ("data", read_file(stg + "/ct/tmp9"));
        }
        unlink((stg + "/ct/tmp9").c_str());
    }
}

TEST_F(Cltxt, TextModesFormatThroughATemporaryPlainCleartext)
{
    // One version per mode, the same bytes in each.
    start(fixture({"copy102", "copy102", "copy102"}, "a\r\nb\r"));
    ASSERT_EQ(0, open());
    const char *want[] = {"a\r\r\nb\r", "a\r\rb\r", "a\nb\r"};
    const char *name[] = {"insert_cr", "strip_cr", "transparent"};
    for (int mode = 1; mode <= 3; mode++) {
        SCOPED_TRACE(mode);
        const int i = mode - 1;
        ASSERT_EQ(0, build(i, mode));
        const std::string leaf = "V" + std::to_string(30 + i) + "." + name[i];
        EXPECT_EQ("ct/" + leaf, path);
        EXPECT_EQ(want[i], read_file(dir / ("stg/ct/" + leaf)));
        // The plain cleartext was not kept.
        EXPECT_NE(0, access((dir / ("stg/ct/V" + std::to_string(30 + i))).c_str(), F_OK));
    }
    // Per mode: 57, the formatted record, the plain record, both given back
    // (the plain one emptied, the formatted one under its name).
    std::vector<int> one{57, 55, 55, 54, 54};
    std::vector<int> all;
    for (int i = 0; i < 3; i++)
        all.insert(all.end(), one.begin(), one.end());
    EXPECT_EQ(all, cltxt_procs());
    const auto cleanups = requests(54);
    ASSERT_EQ(6u, cleanups.size());
    EXPECT_NE(std::string::npos, cleanups[0].find(" name=- ")) << cleanups[0];
    EXPECT_NE(std::string::npos, cleanups[1].find(" name=V30.insert_cr ")) << cleanups[1];
    EXPECT_EQ(3, manager_runs());
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
    EXPECT_EQ((std::set<std::string>{"/V30.insert_cr", "/V31.strip_cr", "/V32.transparent"}), tree(dir / "stg/ct"));

    // A kept formatted cleartext costs its one 57 and 55.
    ASSERT_EQ(0, build(2, 3));
    EXPECT_EQ("ct/V32.transparent", path);
    EXPECT_EQ(3, manager_runs());
}

TEST_F(Cltxt, ExistingPlainCleartextIsFormattedWithoutTheManager)
{
    start(fixture({"copy101"}, "x\n"));
    write_file(dir / "stg/ct/V30", "p\nq\n");
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, build(0, 1));
    EXPECT_EQ("ct/V30.insert_cr", path);
    EXPECT_EQ("p\r\nq\r\n", read_file(dir / "stg/ct/V30.insert_cr"));
    EXPECT_EQ(0, manager_runs());
    EXPECT_EQ((std::vector<int>{57, 55, 55, 54}), cltxt_procs());
}

TEST_F(Cltxt, FailingManagersGiveEveryRecordBackEmptied)
{
    start(fixture({"retry", "fail", "odd", "killed", "missing"}, "x\n"));
    ASSERT_EQ(0, open());
    struct {
        int i;
        const char *message;
        int runs;
    } cases[] = {
        {0, nullptr, 5},
        {1, "Type manager \"fail\" failed construct_version operation.", 1},
        {2, "Unexpected value (7) returned by type manager \"odd\"", 1},
        {3, "Unable to construct version.", 1},
        {4, "Unable to construct version.", 0},
    };
    int before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.i);
        const size_t preps = requests(55).size();
        std::string err = vlmtest::stderr_of([&] { EXPECT_EQ(TBS_ST_ERROR, build(c.i)); });
        EXPECT_EQ("", path);
        if (c.message != nullptr) {
            EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        }
        EXPECT_EQ(before + c.runs, manager_runs());
        before = manager_runs();
        // Each attempt prepared one record and gave it back emptied.
        const auto cleanups = requests(54);
        const size_t attempts = requests(55).size() - preps;
        EXPECT_EQ(c.i == 0 ? 5u : 1u, attempts);
        for (size_t k = cleanups.size() - attempts; k < cleanups.size(); k++)
            EXPECT_NE(std::string::npos, cleanups[k].find(" result=0 name=- ")) << cleanups[k];
    }
    EXPECT_EQ(requests(55).size(), requests(54).size());
    EXPECT_EQ((std::set<std::string>{}), tree(dir / "stg/ct"));
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
}

TEST_F(Cltxt, BufferTooSmallFailsBeforeAnythingIsBuiltAndGivesTheRecordBack)
{
    start(fixture({"copy101"}, "x\n"));
    ASSERT_EQ(0, open());
    // "ct/V30" needs 7 bytes.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, build(0, 0, 6));
    EXPECT_EQ((std::vector<int>{55, 54}), cltxt_procs());
    EXPECT_NE(std::string::npos, requests(54)[0].find(" result=0 name=- ")) << requests(54)[0];
    EXPECT_EQ(0, manager_runs());
    EXPECT_EQ(std::set<std::string>{}, tree(dir / "stg/ct"));
}

// A hostile or broken server's records: each refused with 1001 and a message
// naming the field, before a path is joined or a program run; nothing
// outside storage and TMPDIR changes, and the canary never runs.
TEST_F(Cltxt, HostilePreparationsAreRefused)
{
    struct hostile_t {
        const char *fields; // the prep line's fields
        int text_mode;
        const char *field;  // what the message names
    };
    const std::string stg = dir / "stg";
    const std::string hostile_text = "text=" + stg + "/../x";
    const hostile_t cases[] = {
        {"mgr=../../bin/sh", 0, "type manager"},
        {"mgr=../canary", 0, "type manager"},
        {"mgr=a/b", 0, "type manager"},
        {"mgr=..", 0, "type manager"},
        {"mgr=", 0, "type manager"},
        {"src_pool=..", 0, "source pool"},
        {"src_pool=../x", 0, "source pool"},
        {"src_pool=/etc/x", 0, "source pool"},
        {"cltxt_pool=..", 0, "cleartext pool"},
        {"cltxt_pool=/etc/x", 1, "cleartext pool"},
        {"container=../x", 0, "cleartext container"},
        {"container=/etc/x", 0, "cleartext container"},
        {"container=a/../../b", 1, "cleartext container"},
        {"cltxt_name=../x", 0, "cleartext name"},
        {"src_path=../../../etc/passwd", 0, "source pathname"},
        {"src_path=/etc/passwd", 0, "source pathname"},
        {"text=../x", 1, "outside its storage"},
        {"text=a/../b", 1, "outside its storage"},
        {"text=/etc/passwd", 1, "outside its storage"},
        {hostile_text.c_str(), 1, "outside its storage"},
    };
    const int n = (int)(sizeof cases / sizeof cases[0]);
    std::vector<std::string> mgrs(n, "copy101");
    std::string preps;
    for (int i = 0; i < n; i++)
        preps += "prep " + std::to_string(30 + i) + " " + cases[i].fields + "\n";
    start(fixture(mgrs, "x\n", preps));
    ASSERT_EQ(0, open());
    write_file(dir / "x", "outside");
    const std::set<std::string> before = tree(dir.path());
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].fields);
        const std::string err = vlmtest::stderr_of([&] { EXPECT_EQ(TBS_ST_ERROR, build(i, cases[i].text_mode)); });
        EXPECT_NE(std::string::npos, err.find(cases[i].field)) << err;
        EXPECT_EQ("", path);
    }
    EXPECT_EQ(0, manager_runs());
    EXPECT_NE(0, access((dir / "canary-ran").c_str(), F_OK));
    // Every record prepared went back.
    EXPECT_EQ(requests(55).size(), requests(54).size() + 4 /* the kept text= answers */);
    std::set<std::string> after = tree(dir.path());
    for (const std::string &f : after) {
        if (f.rfind("/stg/", 0) != 0 && f.rfind("/tmp/", 0) != 0 && f != "/requests.log" && f != "/stderr") {
            EXPECT_TRUE(before.count(f) != 0) << f;
        }
    }
    EXPECT_EQ("outside", read_file(dir / "x"));
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
}

TEST_F(Cltxt, AbsolutePlainPathnamesUnderStorageOrAPoolMapAreFormatted)
{
    const std::string stg = dir / "stg";
    const std::string pm = dir / "pm";
    write_file(stg + "/ct/plain", "s\n");
    write_file(pm + "/plain", "m\n");
    const std::string preps = "prep 30 text=" + stg + "/ct/plain\nprep 31 text=" + pm + "/./plain\n";
    start(fixture({"copy101", "copy101"}, "x\n", preps, "mntopts=poolmap=pm:" + pm));
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, build(0, 1));
    EXPECT_EQ("ct/V30.insert_cr", path);
    // The double keeps its hands off `prep` versions: the formatted bytes stay in the container.
    EXPECT_EQ("s\r\n", read_file(stg + "/ct/tmp1"));
    ASSERT_EQ(0, build(1, 1));
    EXPECT_EQ("m\r\n", read_file(stg + "/ct/tmp2"));
    EXPECT_EQ(0, manager_runs());
}

// The double's reply faults reach the cleartext procedures: a broken or
// failing answer fails the construction with the record given back when it
// was prepared, and nothing is left in TMPDIR.
TEST_F(Cltxt, BrokenRepliesFailTheConstruction)
{
    std::string faults = "fault proc=55 textlen=5000 count=1\n"  // version 30: a text longer than the buffer
                         "fault proc=57 status=1009 count=1\n"   // version 31 (mode 1): the text-file query fails
                         "fault proc=54 textlen=5000 count=1\n"; // version 32: the cleanup's answer is broken
    start(fixture({"copy101", "copy101", "copy101"}, "x\n", faults));
    ASSERT_EQ(0, open());
    std::string err = vlmtest::stderr_of([&] { EXPECT_NE(0, build(0)); });
    EXPECT_EQ("", path);
    EXPECT_EQ(0u, requests(54).size());
    err = vlmtest::stderr_of([&] { EXPECT_EQ(TBS_ST_VOB_ERROR, build(1, 1)); });
    EXPECT_NE(std::string::npos, err.find("vobrpc server operation \"vob_elem_is_text_file\" failed")) << err;
    EXPECT_EQ(1u, requests(55).size());
    err = vlmtest::stderr_of([&] { EXPECT_NE(0, build(2)); });
    EXPECT_EQ("", path);
    // The one cleanup was sent (the server renamed the container); it is not sent twice.
    EXPECT_EQ(1u, requests(54).size());
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
}

// --- testbin/vobtool, directly and through the file server -------------------------------------------

TEST_F(Cltxt, VobtoolPrintsThePathAndStatus)
{
    start(fixture({"copy101"}, "v\n"));
    vlmtest::RunResult r = tool(0);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("path ct/V30\nstatus 0\n", r.out);
    EXPECT_EQ("v\n", read_file(dir / "stg/ct/V30"));
    // A buffer too small for the pathname: nothing built, the record given back.
    start(fixture({"copy101", "copy101"}, "v\n"));
    r = tool(1, {"-size", "6"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("path \nstatus 1084\n", r.out);
    EXPECT_EQ((std::vector<int>{55, 54}), cltxt_procs());
    EXPECT_EQ(1, manager_runs());
    EXPECT_EQ(2, tool(1, {"-text-mode"}).status);
}

// Storage on another host: files move only by the file server's transfers,
// each handle is freed once, nothing stays in TMPDIR.
TEST_F(Cltxt, ThroughTheFileServerStorageChangesOnlyByStores)
{
    start(fixture({"copy101", "copy102", "fail"}, "a\nb\n", "", "host=elsewhere.invalid"));
    const std::set<std::string> stg_before = tree(dir / "stg");

    vlmtest::RunResult r = tool(0);
    EXPECT_EQ("path ct/V30\nstatus 0\n", r.out) << r.err;
    EXPECT_EQ("a\nb\n", read_file(dir / "stg/ct/V30"));
    // The manager worked on local copies, not in storage.
    const std::string run = read_file(runs);
    EXPECT_EQ(std::string::npos, run.find(dir / "stg")) << run;
    EXPECT_EQ((std::vector<std::string>{"retrieve src/c30", "store ct/tmp1"}), transfers());

    r = tool(1, {"-text-mode", "1"});
    EXPECT_EQ("path ct/V31.insert_cr\nstatus 0\n", r.out) << r.err;
    EXPECT_EQ("a\r\nb\r\n", read_file(dir / "stg/ct/V31.insert_cr"));
    EXPECT_EQ((std::vector<std::string>{"retrieve src/c30", "store ct/tmp1", "retrieve src/c31", "store ct/tmp2"}),
              transfers());

    r = tool(2);
    EXPECT_EQ("path \nstatus 1001\n", r.out);
    EXPECT_EQ(5u, transfers().size()); // its source fetched, nothing stored

    std::set<std::string> stg_after = tree(dir / "stg");
    std::set<std::string> added;
    for (const std::string &f : stg_after)
        if (stg_before.count(f) == 0)
            added.insert(f);
    // The two stored containers, renamed by the server when given back.
    EXPECT_EQ((std::set<std::string>{"/ct/V30", "/ct/V31.insert_cr"}), added);
    EXPECT_EQ(std::set<std::string>{}, tree(tmp));
    expect_handles_freed_once();
}

// Step 5 failing (no way to the storage) gives the prepared record back first.
TEST_F(Cltxt, NoWayToStorageGivesThePreparedRecordBack)
{
    start(fixture({"copy101"}, "x\n", "", "host=elsewhere.invalid gpath=%3Cno-gpath%3E"));
    ASSERT_EQ(0, mkdir((host.path() + "/vlfs").c_str(), 0755));
    write_file(host.path() + "/vlfs/" + vobtest::UUID_A, "down\n");
    const vlmtest::RunResult r = tool(0);
    EXPECT_EQ("path \nstatus 1001\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Unable to contact VLFS server for VOB")) << r.err;
    EXPECT_EQ((std::vector<int>{55, 54}), cltxt_procs());
    EXPECT_NE(std::string::npos, requests(54)[0].find(" result=0 name=- ")) << requests(54)[0];
    EXPECT_EQ(0, manager_runs());
}

} // namespace
