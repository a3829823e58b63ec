// testbin/viewwalk and scripts/demo.sh as real processes: the demonstration
// runs every step against a real lensd and repotestd, a failed step leaves no
// process of it behind, and the tool's failures come back as exit statuses
// with the status printed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "tests/tools/viewwalk/viewwalk_fixture.h"

namespace {

// The part of text from the line starting with the heading up to the next
// heading ("\n== "); "" when the heading is missing.
std::string section(const std::string &text, const std::string &heading)
{
    const size_t at = text.find("\n== " + heading);
    if (at == std::string::npos) return "";
    const size_t end = text.find("\n== ", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

using vlmtest::has;

TEST(Demo, WalksListsCreatesRemovesAndStopsTheServer)
{
    const vlmtest::RunResult r =
        vlmtest::run_program({"/bin/bash", VLM_SOURCE_DIR "/scripts/demo.sh", VLM_BIN_DIR "/.."});
    const std::string all = r.out + "\n--- stderr\n" + r.err;
    ASSERT_EQ(r.status, 0) << all;

    const std::string walk = section(r.out, "walk to /vobs/demo/src/hello.c");
    EXPECT_TRUE(has(walk, "lookup /src/hello.c")) << all;
    EXPECT_TRUE(has(walk, "type        regular file")) << all;
    EXPECT_TRUE(has(walk, "mode        0444")) << all;
    EXPECT_TRUE(has(walk, "size        131 bytes")) << all; // src/hello.c.0 in the sample repository
    EXPECT_TRUE(has(walk, "modified    2025-12-09 17:06:40 UTC")) << all; // the fixture's mtime=1765300000
    EXPECT_TRUE(has(walk, "object      00000000.00000000.0000.00:00:00:00:00:84")) << all; // version 132

    // The contents, as a user's cat shows them: the cleartext the server had
    // built in the repository's cleartext pool by the element type's manager.
    const std::string cat = section(r.out, "contents of /vobs/demo/src/hello.c");
    EXPECT_TRUE(has(cat, "cleartext of src/hello.c: ct/V132 (in the repository's storage)\n")) << all;
    EXPECT_TRUE(has(cat, "\n  | /* hello.c: the sample repository's greeting */\n  | #include <stdio.h>\n")) << all;
    EXPECT_TRUE(has(cat, "  |     printf(\"hello, world\\n\");\n")) << all;

    // The listings before the create, with the private file, after its removal.
    struct {
        const char *heading;
        bool notes;
    } listings[] = {{"listing of /vobs/demo/src\n", false},
                    {"listing of /vobs/demo/src with it", true},
                    {"listing of /vobs/demo/src after the removal", false}};
    for (const auto &l : listings) {
        const std::string s = section(r.out, l.heading);
        EXPECT_TRUE(has(s, "  hello.c\n") && has(s, "  util.c\n")) << l.heading << "\n" << all;
        EXPECT_EQ(has(s, "  notes.txt\n"), l.notes) << l.heading << "\n" << all;
    }
    EXPECT_TRUE(has(section(r.out, "view-private file /vobs/demo/src/notes.txt created"),
                    "created src/notes.txt, its data in .s/")) << all;
    // The private file, written as a client writes it, outlives a dump and
    // reload of the view's database, contents and all.
    EXPECT_TRUE(has(section(r.out, "view-private file /vobs/demo/src/notes.txt created"), "wrote 67 bytes into it"))
        << all;
    const std::string notes = section(r.out, "contents of /vobs/demo/src/notes.txt");
    EXPECT_TRUE(has(notes, "cleartext of src/notes.txt: .s/")) << all;
    EXPECT_TRUE(has(notes, "(in the view's storage)\n  | notes of the demo: a view-private file, kept in the view's "
                           "storage\n")) << all;
    const std::string reload = section(r.out, "the view's database dumped");
    EXPECT_TRUE(has(reload, "the view's database is dumped\n")) << all;
    EXPECT_TRUE(has(reload, "the view's database is loaded from its dump\n")) << all;
    EXPECT_TRUE(has(section(r.out, "view-private file removed"), "removed src/notes.txt")) << all;
    // The view mounted: ordinary programs list, read, edit and build in it.
    if (access("/dev/fuse", R_OK | W_OK) == 0) {
        EXPECT_TRUE(has(section(r.out, "ls -l "), " hello.c\n")) << all;
        EXPECT_TRUE(has(section(r.out, "cat "), "  |     printf(\"hello, world\\n\");\n")) << all;
        EXPECT_TRUE(has(section(r.out, "an edit"), "printf(\"hello from a mounted view\\n\");")) << all;
        EXPECT_TRUE(has(section(r.out, "make in "), "\n  hello from a mounted view\n")) << all;
        EXPECT_TRUE(has(section(r.out, "rm -rf "), "lensmount exited with status 0")) << all;
    }
    EXPECT_TRUE(has(section(r.out, "server exit"), "the server is exiting")) << all;
    EXPECT_TRUE(has(r.out, "\n== lensd exited with status 0")) << all;
    // Its last line says where to go next, naming pages that are there.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(0u, last.find("Next: README.md, \"Setting up a view by hand\", makes a view of your own; docs/operating.md"))
        << last;
    EXPECT_TRUE(has(vlmtest::read_file(VLM_SOURCE_DIR "/README.md"), "\n## Setting up a view by hand\n"));
    EXPECT_FALSE(has(r.err, "Sanitizer") || has(r.err, "runtime error")) << all;
}

// The processes whose command line holds text, by pid.
std::vector<std::string> processes_naming(const std::string &text)
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string cmdline = vlmtest::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        if (has(cmdline, text)) found.push_back(std::string(e->d_name) + ": " + cmdline);
    }
    closedir(proc);
    return found;
}

// A step that fails ends the demonstration with a failure, and by then every
// process it started (repotestd, timeout, lensd) is gone and its directory
// removed. The tree is this build's, but for a viewwalk whose listing fails.
TEST(Demo, FailingStepLeavesNoProcessBehind)
{
    vlmtest::TempDir t;
    const std::string tree = t / "tree", build = VLM_BIN_DIR "/..";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/testbin").c_str(), 0755));
    ASSERT_EQ(0, symlink((build + "/bin").c_str(), (tree + "/bin").c_str()));
    ASSERT_EQ(0, symlink((build + "/etc").c_str(), (tree + "/etc").c_str()));
    ASSERT_EQ(0, symlink(vlmtest::tool_path("repotestd").c_str(), (tree + "/testbin/repotestd").c_str()));
    const std::string walker = tree + "/testbin/viewwalk";
    vlmtest::write_file(walker, "#!/bin/sh\ncase $4 in ls) echo 'viewwalk: listing refused' >&2; exit 1 ;; esac\n"
                                "exec " + vlmtest::tool_path("viewwalk") + " \"$@\"\n");
    ASSERT_EQ(0, chmod(walker.c_str(), 0755));

    // The output goes to files: a process left behind would hold a pipe open
    // and keep the test waiting rather than failing.
    const std::string out_file = t / "out", err_file = t / "err";
    vlmtest::RunResult r = vlmtest::run_program(
        {"/bin/bash", "-c", "exec /bin/bash \"$0\" \"$1\" > \"$2\" 2> \"$3\"", VLM_SOURCE_DIR "/scripts/demo.sh", tree,
         out_file, err_file});
    r.out = vlmtest::read_file(out_file);
    r.err = vlmtest::read_file(err_file);
    const std::string all = r.out + "\n--- stderr\n" + r.err;
    EXPECT_NE(0, r.status) << all;
    EXPECT_TRUE(has(r.err, "viewwalk: listing refused")) << all;
    EXPECT_FALSE(has(r.out, "== listing of /vobs/demo/src with it")) << all; // it stopped at the failed step
    // The demo's directory, from "== view demo_view (UUID) at DIR/view".
    const size_t at = r.out.find(" at /tmp/lensd_demo.");
    ASSERT_NE(std::string::npos, at) << all;
    const size_t from = at + 4, end = r.out.find("/view\n", from);
    ASSERT_NE(std::string::npos, end) << all;
    const std::string work = r.out.substr(from, end - from);
    EXPECT_TRUE(has(r.out, "(pid ")) << all; // lensd had started and recorded its ports
    EXPECT_EQ(std::vector<std::string>{}, processes_naming(work));
    EXPECT_NE(0, access(work.c_str(), F_OK)) << work;
}

using walktest::Server;

// check tells a view's server from a temporary one. The view belongs to an
// ordinary user; a second server, started by that user for another view's
// uuid on the same directory, is temporary for that view (and, running as
// the directory's owner, is the one the other view's tag finds).
TEST(Viewwalk, CheckTellsAServingServerFromATemporaryOne)
{
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to start a server as another user";
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", view = t / "view";
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755)); // the owner's server records its ports there
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/.."};
    const std::string other = "11111111.22223333.4444.55:66:77:88:99:00";
    const vlmtest::RunResult made = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", view, "my_view"}, env);
    ASSERT_EQ(0, made.status) << made.err;
    const uid_t owner = 5555;
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(owner) + ":" + std::to_string(owner), view}).status);
    // The other view's records name the same directory, whose .view holds another uuid.
    vlmtest::write_file(hostdata + "/rgy/view_tag/" + other, "other_view\n");
    vlmtest::write_file(hostdata + "/rgy/view_object/" + other, view + "\n" + vlmtest::read_file("/proc/sys/kernel/hostname"));
    const std::string tool = vlmtest::tool_path("viewwalk");
    Server normal(t / "normal.out", {"-d", view}, env);
    Server temporary(t / "temporary.out",
                     {"--reuid", std::to_string(owner), "--regid", std::to_string(owner), "--clear-groups",
                      vlmtest::program_path("lensd"), "-d", "-u", other, view},
                     env, "/usr/bin/setpriv");
    vlmtest::RunResult r;
    for (int i = 0; i < 500 && r.status != 0; i++, usleep(20000)) r = vlmtest::run_program({tool, "my_view", "check"}, env);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "the server of view my_view answers (view uuid ")) << r.out;
    EXPECT_TRUE(has(r.out, "\nit serves the view\n")) << r.out;
    r = vlmtest::RunResult{};
    for (int i = 0; i < 500 && !has(r.out, "answers"); i++, usleep(20000))
        r = vlmtest::run_program({tool, "other_view", "check"}, env);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "the server of view other_view answers (view uuid " + other + ")")) << r.out;
    // The log named is the one of the user who started it.
    EXPECT_TRUE(has(r.err, "viewwalk: it is a temporary server: the view cannot be served, and its log " + hostdata +
                               "/log/view_log." + std::to_string(owner) + " says why\n"))
        << r.err << vlmtest::read_file(t / "temporary.out");
}

// setcs gives the view the config spec in a file, read by the tool as the
// user who runs it (root: as the view's owner, whose files the text ends
// in): the server stores the text it is sent as the view's spec. What is
// not a regular file, what the reader may not read, and a spec the server
// cannot load are refused, and the spec in force stays; so is a caller
// without WRITE on the view.
TEST(Viewwalk, SetcsSendsTheTextOfAFileTheCallerReads)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", view = t / "view";
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/.."};
    const std::string uuid = walktest::mkview(env, view, "my_view");
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", "5562:5562", view}).status); // a user's view
    const std::string tool = vlmtest::tool_path("viewwalk");
    Server server(t / "server.out", {"-d", view}, env);
    vlmtest::RunResult r;
    for (int i = 0; i < 500 && r.status != 0; i++, usleep(20000)) r = vlmtest::run_program({tool, "my_view", "check"}, env);
    ASSERT_EQ(0, r.status) << r.err;

    const std::string null_oid = "00000000.00000000.0000.00:00:00:00:00:00";
    const std::string spec = "12\n" + uuid + "\n2\n" + "1 1 1:* " + null_oid + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n" +
                             "2 1 1:* " + null_oid + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 1 16:branch:main:last\n";
    vlmtest::write_file(t / "spec", spec);
    ASSERT_EQ(0, chmod((t / "spec").c_str(), 0644));
    r = vlmtest::run_program({tool, "my_view", "setcs", t / "spec"}, env);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("the view's config spec is set from " + (t / "spec") + "\n", r.out);
    EXPECT_EQ(spec, vlmtest::read_file(view + "/.compiled_spec"));
    EXPECT_EQ(spec, vlmtest::read_file(view + "/config_spec"));

    vlmtest::write_file(t / "garbage", "not a config spec\n");
    vlmtest::write_file(t / "secret", spec);
    ASSERT_EQ(0, chmod((t / "secret").c_str(), 0600));
    const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=5561", "--regid=5561", "--clear-groups"};
    const struct {
        bool user;
        std::string file;
        std::string err;
    } refused[] = {
        {false, t.path(), "cannot use " + t.path() + ": not a regular file"},
        {false, t / "missing", "cannot read " + (t / "missing") + ": No such file or directory"},
        {false, t / "garbage", "set config spec from " + (t / "garbage") + ": status "},
        {false, t / "secret", "cannot read " + (t / "secret") + ": Permission denied"}, // as the view's owner
        {true, t / "secret", "cannot read " + (t / "secret") + ": Permission denied"},
        {true, t / "spec", "set config spec from " + (t / "spec") + ": status 1063"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> argv = c.user ? as_user : std::vector<std::string>{};
        argv.insert(argv.end(), {"/usr/bin/env"});
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {tool, "my_view", "setcs", c.file});
        r = vlmtest::run_program(argv);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_EQ(spec, vlmtest::read_file(view + "/.compiled_spec"));
    }
}

// A host's views in each state: one served, one whose server is temporary,
// one registered but stopped, and one whose server runs on another host
// (its port record read through the shared host-data directory) listening
// on that host's loopback only. `list` shows each with its state; `check`
// tells the three ways of not reaching a server apart, by message and exit
// status, and says what to do.
TEST(Viewwalk, ListAndCheckTellEachViewsState)
{
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to start a server as another user";
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", view = t / "view", down = t / "down", away = t / "away";
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/.."};
    const auto mkview = [&](const std::string &dir, const std::string &tag) { return walktest::mkview(env, dir, tag); };
    mkview(view, "my_view");
    mkview(down, "down_view");
    const std::string away_uuid = mkview(away, "away_view");
    const uid_t owner = 5556;
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(owner) + ":" + std::to_string(owner), view}).status);
    const std::string other = "11111111.22223333.4444.55:66:77:88:99:01";
    vlmtest::write_file(hostdata + "/rgy/view_tag/" + other, "other_view\n");
    vlmtest::write_file(hostdata + "/rgy/view_object/" + other, view + "\n" + vlmtest::read_file("/proc/sys/kernel/hostname"));
    // away_view's server, as its host wrote its record: pid 4242 on host far, 127.0.0.1 only.
    const std::string boot = "0f0f0f0f-1111-2222-3333-444444444444";
    vlmtest::write_file(hostdata + "/locbroker/" + away_uuid + ".4242",
                        "390513 4 tcp 40123 4242 777 " + boot + " far 127.0.0.1 " + away + "\n");

    const std::string tool = vlmtest::tool_path("viewwalk");
    Server normal(t / "normal.out", {"-d", view}, env);
    Server temporary(t / "temporary.out",
                     {"--reuid", std::to_string(owner), "--regid", std::to_string(owner), "--clear-groups",
                      vlmtest::program_path("lensd"), "-d", "-u", other, view},
                     env, "/usr/bin/setpriv");
    vlmtest::RunResult r, o;
    for (int i = 0; i < 500 && (r.status != 0 || !has(o.out, "answers")); i++, usleep(20000)) {
        r = vlmtest::run_program({tool, "my_view", "check"}, env);
        o = vlmtest::run_program({tool, "other_view", "check"}, env);
    }
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_EQ(1, o.status) << o.out << o.err;

    const struct {
        const char *tag;
        int status;
        std::string err;
    } checks[] = {
        {"no_view", 3, "viewwalk: no view is registered under the tag no_view on this host (viewwalk list shows the views that are)\n"},
        {"down_view", 5, "viewwalk: view down_view is registered (storage " + down + "), but its server is not running: start it (lensd " + down},
        {"away_view", 6, "viewwalk: the server of view away_view runs (pid 4242 on host far) but cannot be reached from here: it listens on tcp 127.0.0.1:40123 only; to serve other hosts, start it with VLM_LISTEN_ADDRESSES"},
    };
    for (const auto &c : checks) {
        const vlmtest::RunResult k = vlmtest::run_program({tool, c.tag, "check"}, env);
        EXPECT_EQ(c.status, k.status) << c.tag << ": " << k.err;
        EXPECT_TRUE(has(k.err, c.err)) << c.tag << ": " << k.err;
        EXPECT_EQ("", k.out) << c.tag;
    }

    // The list: one line per view, with its owner, storage and state.
    const vlmtest::RunResult l = vlmtest::run_program({tool, "list"}, env);
    ASSERT_EQ(8, l.status) << l.err; // not every view is served
    const std::string pid = std::to_string(normal.pid);
    const std::string rows[] = {
        "my_view 5556 " + view + " running pid " + pid + " udp 127.0.0.1:",
        "other_view 5556 " + view + " temporary pid ",
        "down_view root " + down + " stopped\n",
        "away_view root " + away + " unreachable pid 4242 tcp 127.0.0.1:40123\n",
    };
    for (const std::string &row : rows) EXPECT_TRUE(has(l.out, row)) << row << "\n---\n" << l.out;
    EXPECT_EQ(4, std::count(l.out.begin(), l.out.end(), '\n')) << l.out;

    // --json: a JSON array that a monitor's parser reads, the same facts in it.
    const vlmtest::RunResult j = vlmtest::run_program({tool, "list", "--json"}, env);
    ASSERT_EQ(8, j.status) << j.err;
    vlmtest::write_file(t / "list.json", j.out);
    const vlmtest::RunResult parsed = vlmtest::run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys\nfor v in sorted(json.load(open(sys.argv[1])), key=lambda v: v['tag']):\n"
         "  print(v['tag'], v['owner'], v['uid'], v['state'], v.get('pid'), [a['proto'] for a in v.get('addresses', [])])",
         t / "list.json"});
    ASSERT_EQ(0, parsed.status) << parsed.err << j.out;
    EXPECT_EQ("away_view root 0 unreachable 4242 ['tcp']\n"
              "down_view root 0 stopped None []\n"
              "my_view 5556 5556 running " + pid + " ['udp', 'tcp']\n"
              "other_view 5556 5556 temporary " + std::to_string(temporary.pid) + " ['udp', 'tcp']\n",
              parsed.out) << j.out;
}

// The list a monitor acts on: 0 only while every view listed is served; a
// view whose database was dumped on request (waiting for its load) and one
// whose database needs recovery (a rebuild under way) are each named as
// such, in text and JSON, and the list exits 8; after the load, 0 again.
TEST(Viewwalk, ListTellsAWaitingDatabaseAndExitsZeroOnlyWhenAllAreServed)
{
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", a = t / "a", b = t / "b";
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/.."};
    for (const auto &[dir, tag] : {std::pair{a, "a_view"}, std::pair{b, "b_view"}})
        ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", dir, tag}, env).status);
    const std::string tool = vlmtest::tool_path("viewwalk");
    Server sa(t / "a.out", {"-d", a}, env), sb(t / "b.out", {"-d", b}, env);
    for (const char *tag : {"a_view", "b_view"}) {
        vlmtest::RunResult r;
        for (int i = 0; i < 500 && r.status != 0; i++, usleep(20000))
            r = vlmtest::run_program({tool, tag, "check"}, env);
        ASSERT_EQ(0, r.status) << r.err;
    }
    // b_view's state in the text and the JSON list, with the list's status.
    const auto listed = [&](int *status) {
        const vlmtest::RunResult l = vlmtest::run_program({tool, "list"}, env);
        const vlmtest::RunResult j = vlmtest::run_program({tool, "list", "--json"}, env);
        *status = l.status == j.status ? l.status : -1;
        EXPECT_TRUE(has(l.out, "a_view root " + a + " running pid ")) << l.out;
        vlmtest::write_file(t / "list.json", j.out);
        const vlmtest::RunResult parsed = vlmtest::run_program(
            {"/usr/bin/python3", "-c", "import json,sys\nprint([v['state'] for v in json.load(open(sys.argv[1])) if v['tag'] == 'b_view'][0])",
             t / "list.json"});
        const std::string row = "b_view root " + b + " ";
        const size_t at = l.out.find(row);
        const std::string text = at == std::string::npos ? "" : l.out.substr(at + row.size());
        const std::string state = text.substr(0, text.find_first_of(" \n"));
        return state + (state + "\n" == parsed.out ? "" : " (json: " + parsed.out + ")");
    };
    int status = -1;
    EXPECT_EQ("running", listed(&status));
    EXPECT_EQ(0, status);

    const vlmtest::RunResult dump = vlmtest::run_program({tool, "b_view", "dump"}, env);
    ASSERT_EQ(0, dump.status) << dump.err;
    EXPECT_EQ("dumped", listed(&status));
    EXPECT_EQ(8, status);
    // A recovery under way (its mark beside the state file): the database
    // needs recovery, no load of the operator's waits for it.
    vlmtest::write_file(b + "/view_db.recovering", "");
    EXPECT_EQ("needs-recovery", listed(&status));
    EXPECT_EQ(8, status);
    ASSERT_EQ(0, unlink((b + "/view_db.recovering").c_str()));

    const vlmtest::RunResult load = vlmtest::run_program({tool, "b_view", "load"}, env);
    ASSERT_EQ(0, load.status) << load.err;
    EXPECT_EQ("running", listed(&status));
    EXPECT_EQ(0, status);
}

TEST(Viewwalk, FailuresAreExitStatuses)
{
    vlmtest::TempDir hostdata;
    const std::string tool = vlmtest::tool_path("viewwalk");
    const std::string replica = "d0d0d0d0.11112222.3333.44:44:44:44:44:01";
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata.path()};
    struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"no_such_view", replica, "/stg", "stat", "a"}, 3, "viewwalk: no view is registered under the tag no_such_view"},
        {{"v", "not-a-uuid", "/stg", "stat", "a"}, 2, "is no replica uuid"},
        // A usage error says what is wrong, then gives the usage.
        {{}, 2, "viewwalk: no view tag and command given\nusage: viewwalk [--timeout SECONDS] VIEW-TAG check [--wait SECONDS]\n"},
        {{"v", "check", "--wait"}, 2, "viewwalk: --wait needs a number of seconds\nusage:"},
        {{"v", "check", "--wait", "0"}, 2, "viewwalk: bad value for --wait: 0 (a whole number of seconds, 1 to 86400)\nusage:"},
        {{"v", "check", "--wait", "5", "x"}, 2, "viewwalk: too many arguments after --wait SECONDS\nusage:"},
        {{"v", "setcs"}, 2, "viewwalk: setcs needs a FILE\nusage:"},
        {{"v", "setcs", "f", "g"}, 2, "viewwalk: too many arguments after setcs FILE\nusage:"},
        {{"no_such_view", "setcs", "f"}, 3, "viewwalk: no view is registered under the tag no_such_view"},
        {{"v"}, 2, "viewwalk: no command given after the view tag\nusage:"},
        {{"v", replica, "/stg", "stat"}, 2, "viewwalk: stat needs a PATH\nusage:"},
        {{"v", replica, "/stg", "exit", "extra"}, 2, "viewwalk: too many arguments after exit\nusage:"},
        {{"v", replica, "/stg", "chmod", "a"}, 2, "viewwalk: unknown command chmod\nusage:"},
        // view-wide commands but exit take the short form
        {{"v", replica, "/stg", "dump"}, 2, "viewwalk: dump concerns the whole view: give it right after the view tag\n"},
        {{"v", "stat"}, 2, "viewwalk: stat needs REPLICA-UUID STORAGE before it\nusage:"},
        {{"v", "dump", "x"}, 2, "viewwalk: too many arguments after dump\nusage:"},
        {{"v", replica, "/stg", "ls", "a", "b"}, 2, "viewwalk: too many arguments after ls PATH\nusage:"},
        {{"no_such_view", "load"}, 3, "viewwalk: no view is registered under the tag no_such_view"},
        {{"no_such_view", "check"}, 3, "viewwalk: no view is registered under the tag no_such_view"},
        {{"list", "--yaml"}, 2, "viewwalk: unknown command --yaml\nusage:"},
        {{"--timeout"}, 2, "viewwalk: --timeout needs a number of seconds\nusage:"},
        {{"--timeout", "0", "v", "check"}, 2, "viewwalk: bad value for --timeout: 0 (a whole number of seconds, 1 to 86400)\n"},
        {{"--timeout=5s", "list"}, 2, "viewwalk: bad value for --timeout: 5s (a whole number of seconds"},
        {{"--timeout", "5", "v"}, 2, "viewwalk: no command given after the view tag\nusage:"},
        {{"--timeout=5", "no_such_view", "check"}, 3, "viewwalk: no view is registered under the tag no_such_view"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const vlmtest::RunResult r = vlmtest::run_program(argv, env);
        const std::string shown = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << shown << ": " << r.err;
    }
    // Messages carry the name the program was started under (lensview when installed).
    vlmtest::TempDir d;
    ASSERT_EQ(0, symlink(tool.c_str(), (d / "lensview").c_str()));
    const vlmtest::RunResult r = vlmtest::run_program({d / "lensview", "v", "stat"}, env);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(has(r.err, "lensview: stat needs REPLICA-UUID STORAGE before it\nusage: lensview [--timeout SECONDS] VIEW-TAG check")) << r.err;
}

} // namespace
