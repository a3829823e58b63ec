// docs/operating.md, run as an operator would run it: the indented commands
// of each section, taken from the chapter itself, in the chapter's order,
// against an installation the chapter's own first procedure makes from
// this build tree, with a temporary directory in place of the installation
// (/opt/kestrel/vellum), the host-data directory (/var/adm/kestrel/vellum)
// and /srv. Only the installed programs are on the commands' PATH, so the
// installation stands alone. The repository test double stands in for the
// site's repository; the chapter's own lensview gives the view its config
// spec. Between the procedures the test checks what each
// promised; at the end, that every block of commands in the chapter was run
// (the systemd commands aside, which need a running systemd; the units are
// checked by units_test.cpp; the packet filter's of "Serving other hosts",
// which would change this host's firewall; and the mounts at boot, which
// tests/cmd/lensmount/lensmount_boot_test.cpp runs).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/repotestd.h"
#include "tests/support/testutil.h"

namespace {

const std::string kChapter = VLM_SOURCE_DIR "/docs/operating.md";
const std::string kReplica = "d0d0d0d0.11112222.3333.44:44:44:44:44:01";

using vlmtest::has;

using vlmtest::replace_all;

// The text under a heading ("## X" or "### X") up to the next heading of
// any level; "" when the heading is missing.
std::string section(const std::string &doc, const std::string &heading)
{
    const size_t at = doc.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    const size_t end = doc.find("\n#", at + 1);
    return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The indented lines of a section, unindented.
std::string commands(const std::string &text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    ", 0) == 0) out += line.substr(4) + "\n";
    return out;
}

// The headings under which the chapter has indented lines.
std::set<std::string> headings_with_commands(const std::string &doc)
{
    std::set<std::string> found;
    std::istringstream in(doc);
    std::string heading;
    bool in_code = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) heading = line;
        in_code = line.rfind("    ", 0) == 0;
        if (in_code) found.insert(heading);
    }
    return found;
}

class Operating : public testing::Test {
protected:
    void SetUp() override
    {
        doc_ = vlmtest::read_file(kChapter);
        ASSERT_NE("", doc_);
        ASSERT_EQ(0, chmod(t_.path().c_str(), 0755));
        for (const char *d : {"/top", "/top/build", "/opt", "/opt/kestrel"}) ASSERT_EQ(0, mkdir((t_.path() + d).c_str(), 0755));
        ASSERT_EQ(0, symlink(VLM_BIN_DIR "/..", (t_ / "top/build/release").c_str()));
    }

    void TearDown() override
    {
        // Servers the procedures started and left running (a failed test).
        for (pid_t pid : servers_) {
            if (!has(vlmtest::read_file("/proc/" + std::to_string(pid) + "/cmdline"), t_.path())) continue;
            kill(pid, SIGTERM);
            for (int i = 0; i < 1000 && kill(pid, 0) == 0; i++) usleep(10000);
        }
    }

    // The chapter's paths in this test's directory.
    std::string here(const std::string &text) const
    {
        std::string s = replace_all(text, "/opt/kestrel/vellum", t_.path() + "/opt/kestrel/vellum");
        s = replace_all(s, "/var/adm/kestrel/vellum", hostdata());
        return replace_all(s, "/srv/", t_.path() + "/srv/");
    }
    std::string hostdata() const { return t_.path() + "/hostdata"; }
    std::string view() const { return t_.path() + "/srv/views/my_view"; }
    std::string prefix() const { return t_.path() + "/opt/kestrel/vellum"; }
    std::string view_log() const { return hostdata() + "/log/view_log"; }

    // Runs the commands under heading, after those of "## Conventions", from
    // the top of the checkout; none of the test's own settings are in force.
    vlmtest::RunResult run(const std::string &heading)
    {
        const std::string cmds = commands(section(doc_, heading));
        EXPECT_NE("", cmds) << "no commands under " << heading;
        run_.insert(heading);
        run_.insert("## Conventions");
        const std::string script = t_ / "steps.sh";
        vlmtest::write_file(script, "cd " + t_.path() + "/top\n" + here(commands(section(doc_, "## Conventions")) + cmds));
        vlmtest::RunResult r = vlmtest::run_program(
            {"/usr/bin/env", "-u", "VELLUMHOME", "-u", "NORVIKHOME", "-u", "VLM_HOSTDATA_DIR",
             "PATH=/usr/local/bin:/usr/bin:/bin", "/usr/bin/timeout", "120", "/bin/bash", "-e", script});
        note_server();
        return r;
    }

    // The pid of the view's server, when one runs, kept for the clean-up.
    void note_server()
    {
        const pid_t pid = atoi(vlmtest::read_file(view() + "/.pid").c_str());
        if (pid > 0) servers_.insert(pid);
    }

    // The installed view client.
    vlmtest::RunResult lensview(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{prefix() + "/bin/lensview"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vlmtest::run_program(argv, {"VLM_HOSTDATA_DIR=" + hostdata()});
    }
    vlmtest::RunResult in_replica(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{"my_view", kReplica, t_.path() + "/srv/vobs/demo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return lensview(argv);
    }

    // Waits until the view's log holds text n times; false after 10 s.
    bool log_holds(const std::string &text, size_t n = 1) const
    {
        for (int i = 0; i < 1000; i++, usleep(10000)) {
            const std::string log = vlmtest::read_file(view_log());
            size_t count = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
            if (count >= n) return true;
        }
        return false;
    }

    // The sample repository (a root with README and src/) for the view.
    void repository(const std::string &uuid)
    {
        const std::string stg = t_.path() + "/srv/vobs/demo";
        ASSERT_EQ(0, vlmtest::run_program({"/bin/mkdir", "-p", stg, t_.path() + "/repo"}).status);
        auto oid = [](int n) {
            char b[64];
            snprintf(b, sizeof b, "00000000.00000000.0000.00:00:00:00:00:%02x", n);
            return std::string(b);
        };
        std::string fx = "replica demo uuid=" + kReplica + " family=d0d0d0d0.aaaabbbb.cccc.dd:dd:dd:dd:dd:01" +
                         " tag=/vobs/demo stg=" + stg + " root=100\n";
        fx += "obj 3 mtype=14 oid=" + oid(3) + " name=main\n";
        fx += "view 5 uuid=" + uuid + "\n";
        for (int e : {100, 110, 120}) {
            const bool dir = e != 110;
            fx += "elem " + std::to_string(e) + " mtype=" + (dir ? "2" : "5") + " oid=" + oid(e) +
                  " main=" + std::to_string(e + 1) + " mode=" + (dir ? "755" : "444") + "\n";
            fx += "branch " + std::to_string(e + 1) + " oid=" + oid(e + 1) + " elem=" + std::to_string(e) + " type=3\n";
            fx += "ver " + std::to_string(e + 2) + " oid=" + oid(e + 2) + " branch=" + std::to_string(e + 1) +
                  " num=0 mtype=" + (dir ? "3" : "8") + " mode=" + (dir ? "755" : "444") + "\n";
        }
        fx += "entry 102 README 110\nentry 102 src 120\n";
        repo_ = std::make_unique<vlmtest::RepoTestd>(t_.path() + "/repo", fx,
                                                     std::vector<std::string>{"VLM_HOSTDATA_DIR=" + hostdata()});
    }

    // The logrotate configuration's work: by logrotate itself where it is
    // installed, else as it does it (the logs renamed, then the script).
    vlmtest::RunResult rotate()
    {
        std::string conf = here(commands(section(doc_, "### Rotating the logs")));
        run_.insert("### Rotating the logs");
        const std::string conf_path = t_ / "logrotate.conf";
        vlmtest::write_file(conf_path, conf);
        if (access("/usr/sbin/logrotate", X_OK) == 0)
            return vlmtest::run_program({"/usr/sbin/logrotate", "-f", "-s", t_ / "logrotate.state", conf_path});
        const size_t from = conf.find("postrotate\n"), to = conf.find("endscript");
        EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << conf;
        EXPECT_TRUE(has(conf, "olddir " + hostdata() + "/log/old\n")) << conf;
        (void)mkdir((hostdata() + "/log/old").c_str(), 0755);
        for (const char *log : {"view_log", "promote_log", "error_log", "access_log"}) {
            const std::string p = hostdata() + "/log/" + log;
            if (access(p.c_str(), F_OK) == 0) {
                EXPECT_EQ(0, rename(p.c_str(), (hostdata() + "/log/old/" + log + ".1").c_str())) << p;
            }
        }
        const std::string script = t_ / "postrotate.sh";
        vlmtest::write_file(script, conf.substr(from + 11, to - from - 11));
        return vlmtest::run_program({"/bin/sh", "-e", script});
    }

    vlmtest::TempDir t_;
    std::string doc_;
    std::set<std::string> run_;
    std::set<pid_t> servers_;
    std::unique_ptr<vlmtest::RepoTestd> repo_;
};

TEST_F(Operating, EveryProcedureOfTheChapterWorksAsWritten)
{
    auto all = [](const vlmtest::RunResult &r) { return r.out + "\n--- err\n" + r.err; };

    // Installing: the programs, etc/ and the units, from this build tree.
    vlmtest::RunResult r = run("## Installing");
    ASSERT_EQ(0, r.status) << all(r);
    for (const char *f : {"bin/lensd", "bin/lensview", "bin/lensmkview", "etc/view_db.dbd", "lib/systemd/system/lensd@.service"})
        EXPECT_EQ(0, access((prefix() + "/" + f).c_str(), F_OK)) << f;

    r = run("## Making a view");
    ASSERT_EQ(0, r.status) << all(r);
    std::istringstream def(vlmtest::read_file(view() + "/.view"));
    std::string uuid;
    std::getline(def, uuid);
    std::getline(def, uuid);
    EXPECT_TRUE(has(r.out, uuid)) << all(r);
    repository(uuid);

    // Started, stopped in order, started again.
    r = run("### Starting");
    ASSERT_EQ(0, r.status) << all(r) << vlmtest::read_file(view_log());
    EXPECT_TRUE(log_holds("Using view " + view() + ", on host: "));
    const pid_t first = *servers_.begin();
    r = run("### Stopping");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_NE(0, kill(first, 0)) << "the server is gone";
    EXPECT_TRUE(log_holds("exiting, status = 0"));
    EXPECT_EQ("", vlmtest::read_file(view() + "/.pid"));
    r = run("### Starting");
    ASSERT_EQ(0, r.status) << all(r);

    // A new view has no config spec; the chapter gives it one through the
    // server, which keeps it in the view's storage.
    EXPECT_NE(0, in_replica({"ls", "."}).status);
    r = run("## Giving a view its config spec");
    ASSERT_EQ(0, r.status) << all(r) << vlmtest::read_file(view_log());
    EXPECT_TRUE(has(r.out, "the view's config spec is set from " + t_.path() + "/srv/views/my_view.spec\n")) << all(r);
    EXPECT_EQ(vlmtest::read_file(t_.path() + "/srv/views/my_view.spec"), vlmtest::read_file(view() + "/.compiled_spec"));

    r = run("## Checking a view");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_TRUE(has(r.out, "the server of view my_view answers (view uuid " + uuid + ")\nit serves the view\n")) << all(r);
    EXPECT_TRUE(has(r.out, "listing of .:\n") && has(r.out, "  README\n") && has(r.out, "  src\n")) << all(r);

    // The log rotated: the server writes the statistics SIGHUP asked for,
    // and then everything else, into a new view_log.
    r = rotate();
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_TRUE(log_holds("Totals for")) << vlmtest::read_file(view_log());
    const std::string rotated = hostdata() + "/log/old/view_log.1";
    EXPECT_TRUE(has(vlmtest::read_file(rotated), "Using view ")) << "the old lines stay in the rotated file";
    EXPECT_FALSE(has(vlmtest::read_file(rotated), "Totals for"));
    EXPECT_NE(0, access((view_log() + ".1").c_str(), F_OK)) << "nothing rotated is left where a user's log is named";

    r = run("### Statistics");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_TRUE(log_holds("Memory: ", 2)) << vlmtest::read_file(view_log());
    r = run("### Lines that mean trouble");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_TRUE(has(r.out, "nothing to look into")) << all(r) << vlmtest::read_file(view_log());

    // The host's views, as a person and a monitor read them.
    r = run("### Watching a host's views");
    ASSERT_EQ(0, r.status) << all(r);
    const std::string pid = vlmtest::read_file(view() + "/.pid");
    EXPECT_TRUE(has(r.out, "my_view root " + view() + " running pid " + pid.substr(0, pid.find('\n')) + " udp 127.0.0.1:"))
        << all(r);
    EXPECT_TRUE(has(r.out, "[\n  {\"tag\": \"my_view\", \"uuid\": \"" + uuid + "\", \"owner\": \"root\"")) << all(r);
    // A standard tool's call of the view protocol's null procedure.
    r = run("### A health check with a standard tool");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_TRUE(has(r.out, "program 390513 version 4 ready and waiting")) << all(r);

    // Two dump cycles keep two databases, each named in the log; deleting
    // them leaves a view that serves.
    for (const char *kept : {"db.dumped", "db.dumped.1"}) {
        SCOPED_TRACE(kept);
        r = run("## Dumps kept beside the database");
        ASSERT_EQ(0, r.status) << all(r);
        EXPECT_TRUE(has(r.out, view() + "/" + kept + "\n")) << all(r);
        EXPECT_TRUE(log_holds("The database as it was before the dump is kept as " + view() + "/" + kept + ": "));
    }
    r = run("### Deleting kept dumps");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_NE(0, access((view() + "/db.dumped").c_str(), F_OK));
    EXPECT_NE(0, access((view() + "/db.dumped.1").c_str(), F_OK));
    EXPECT_EQ(0, lensview({"my_view", "check"}).status);

    // A backup with a private file in it; the file removed and another made
    // after; the restore brings back the view as it was backed up.
    r = in_replica({"create", "notes.txt", "kept in the backup"});
    ASSERT_EQ(0, r.status) << all(r);
    r = run("## Backing up a view");
    ASSERT_EQ(0, r.status) << all(r);
    for (const char *f : {"my_view.tar.gz", "my_view.rgy.tar.gz"})
        EXPECT_EQ(0, access((t_.path() + "/srv/backup/" + f).c_str(), F_OK)) << f;
    ASSERT_EQ(0, in_replica({"rm", "notes.txt"}).status);
    ASSERT_EQ(0, in_replica({"create", "after.txt"}).status);
    r = run("## Restoring a view");
    ASSERT_EQ(0, r.status) << all(r);
    r = in_replica({"ls", "."});
    EXPECT_TRUE(has(r.out, "  notes.txt\n")) << all(r);
    EXPECT_FALSE(has(r.out, "  after.txt\n")) << all(r);
    r = in_replica({"cat", "notes.txt"});
    EXPECT_TRUE(has(r.out, "  | kept in the backup\n")) << all(r);

    r = run("## Upgrading the programs");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_EQ(0, lensview({"my_view", "check"}).status);

    // Removed: no directory, no records, no server.
    r = run("## Removing a view");
    ASSERT_EQ(0, r.status) << all(r);
    EXPECT_NE(0, access(view().c_str(), F_OK));
    for (const char *rec : {"/rgy/view_object/", "/rgy/view_tag/"})
        EXPECT_NE(0, access((hostdata() + rec + uuid).c_str(), F_OK)) << rec;
    r = lensview({"my_view", "check"});
    EXPECT_EQ(3, r.status) << all(r);
    EXPECT_TRUE(has(r.err, "no view is registered under the tag my_view")) << all(r);
    for (pid_t pid : servers_) EXPECT_NE(0, kill(pid, 0)) << pid;
    EXPECT_FALSE(has(vlmtest::read_file(view_log()), "Error:")) << vlmtest::read_file(view_log());
    // Every line of the log names its time, its view and its server's pid,
    // the lines that go on from a message before them (the kept database's)
    // among them.
    std::istringstream log(vlmtest::read_file(view_log()));
    const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z view my_view pid \d+ .*)");
    size_t lines = 0;
    for (std::string line; std::getline(log, line); lines++)
        EXPECT_TRUE(std::regex_match(line, dated)) << line;
    EXPECT_GT(lines, 10u);

    // Nothing in the chapter is left unrun but the systemd commands, the
    // packet filter's (which would change this host's firewall) and the
    // mounts at boot (which change its /etc/fstab and /usr/local/sbin: the
    // lensmount tests run them with those in a namespace of their own).
    const std::set<std::string> not_here = {"## Running the servers under systemd", "## Serving other hosts",
                                            "### By a line of /etc/fstab", "### By the unit lensmount@"};
    std::set<std::string> unrun;
    for (const std::string &h : headings_with_commands(doc_))
        if (run_.count(h) == 0 && not_here.count(h) == 0)
            unrun.insert(h);
    EXPECT_EQ(std::set<std::string>{}, unrun);
}

} // namespace
