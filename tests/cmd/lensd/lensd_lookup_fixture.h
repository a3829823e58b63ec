// A view whose repository is the test double, for the name-lookup tests and
// benchmark: the double's fixture (a root directory with files, directories,
// checkouts and a version-selector rule's versions), the view's compiled
// config spec, view-database contents put in before lensd starts, and lensd
// itself, which can be stopped and started again on the same view.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "tests/cmd/lensd/lensd_lookup_client.h"
#include "tests/support/repotestd.h"
#include "tests/support/view_db_builder.h"

namespace lensdtest {

// The names in a directory that start with prefix, sorted; none when the
// directory cannot be read.
inline std::vector<std::string> names_in(const std::string &dir, const std::string &prefix = "")
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                std::string(e->d_name).rfind(prefix, 0) == 0)
                out.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

constexpr const char *LOOKUP_REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *REPO_FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr const char *NULL_OID_TEXT = "00000000.00000000.0000.00:00:00:00:00:00";

// The fixture's oid number n.
inline std::string oid_text(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
             n & 0xff);
    return buf;
}

inline tbs_oid_t oid_num(int n)
{
    tbs_oid_t o{};
    if (tbs_str_to_oid(oid_text(n).c_str(), &o) != 0) throw std::runtime_error("bad oid");
    return o;
}

// The oid's text.
inline std::string oid_str(const tbs_oid_t &o)
{
    char buf[64];
    tbs_oid_to_str(&o, buf);
    return buf;
}

// The uuid's text.
inline std::string uuid_str(const tbs_uuid_t &u)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&u, buf);
}

// Whether a and b are one oid.
inline bool same_oid(const tbs_oid_t &a, const tbs_oid_t &b) { return tbs_oid_eq(&a, &b) != 0; }

// Two more replicas of a repository, their uuids with the fixture's, and a
// caller the view's files and lists do not name.
constexpr const char *REPLICA_B = "22222222.33334444.5555.66:66:66:66:66:66";
constexpr const char *REPLICA_C = "33333333.44445555.6666.77:77:77:77:77:77";
inline const tbs_uuid_t UUID_A = uuid_of(LOOKUP_REPLICA), UUID_B = uuid_of(REPLICA_B), UUID_C = uuid_of(REPLICA_C);
constexpr uint32_t OTHER_STRANGER = 4321;

// The rolemap and its policy in the repository double's records.
constexpr int ROLEMAP = 0x300, POLICY = 0x301;

// How often proc occurs in a list of procedures (LookupView::procs_since).
inline size_t count_of(const std::vector<int> &procs, int proc)
{
    return (size_t)std::count(procs.begin(), procs.end(), proc);
}

// The build tree's top: the home of the servers and tools the tests run.
inline const std::string BUILD_HOME = std::string(VLM_BIN_DIR) + "/..";

// Compiled config-spec rules (format 12).
namespace spec {
// An element rule: number, pattern, repository oid and prefix length (bound
// patterns), then the selector (kind and value).
inline std::string elem(int n, const std::string &pattern, const std::string &sel,
                        const std::string &oid = NULL_OID_TEXT, int prefix = 0)
{
    return std::to_string(n) + " 1 " + std::to_string(pattern.size()) + ":" + pattern + " " + oid + " " +
           std::to_string(prefix) + " 0 0 0 0 0 0 0 0 0: 0: 0: " + sel + "\n";
}
inline std::string version(const std::string &text) { return "1 " + std::to_string(text.size()) + ":" + text; }
const std::string CHECKEDOUT = "5 0:", NONE = "14";
inline std::string compiled(const std::vector<std::string> &rules)
{
    std::string s = "12\n" + std::string(VIEW_UUID) + "\n" + std::to_string(rules.size()) + "\n";
    for (const std::string &r : rules) s += r;
    return s;
}
// CHECKEDOUT, then "*.none" -none, then the latest version on main.
inline std::string standard()
{
    return compiled({elem(1, "*", CHECKEDOUT), elem(2, "*.none", NONE), elem(3, "*", version("branch:main:last"))});
}
} // namespace spec

// Repository records: a directory element or file element with its main
// branch and versions (dbid + 1 the branch, dbid + 2 ... the versions,
// numbered from 0 with mtimes 1000, 2000, ...).
struct Repo {
    std::string text;
    Repo &dir(int dbid, int versions = 1, const std::string &attrs = "mode=755")
    {
        return element(dbid, 2, 3, versions, attrs);
    }
    Repo &file(int dbid, int versions = 1, const std::string &attrs = "mode=644")
    {
        return element(dbid, 5, 8, versions, attrs);
    }
    Repo &entry(int dir_ver, const std::string &name, int dbid)
    {
        text += "entry " + std::to_string(dir_ver) + " " + name + " " + std::to_string(dbid) + "\n";
        return *this;
    }
    Repo &line(const std::string &l)
    {
        text += l + "\n";
        return *this;
    }
    Repo &checkout(int elem, int ver, const char *view = VIEW_UUID)
    {
        text += "ckout " + std::to_string(elem) + " branch=" + std::to_string(elem + 1) + " ver=" +
                std::to_string(ver) + " view=" + view + "\n";
        return *this;
    }

private:
    Repo &element(int dbid, int mtype, int ver_mtype, int versions, const std::string &attrs)
    {
        const std::string d = std::to_string(dbid), b = std::to_string(dbid + 1);
        text += "elem " + d + " mtype=" + std::to_string(mtype) + " oid=" + oid_text(dbid) + " main=" + b + " " +
                attrs + "\n";
        text += "branch " + b + " oid=" + oid_text(dbid + 1) + " elem=" + d + " type=3\n";
        for (int i = 0; i < versions; i++)
            text += "ver " + std::to_string(dbid + 2 + i) + " oid=" + oid_text(dbid + 2 + i) + " branch=" + b +
                    " num=" + std::to_string(i) + " mtype=" + std::to_string(ver_mtype) + " mtime=" +
                    std::to_string(1000 * (i + 1)) + " " + attrs + "\n";
        return *this;
    }
};

// The view, the double and lensd. The double's replica "a" has root
// directory element 100 (its version 102 the root directory), the branch
// type "main" (dbid 3) and the view's object (dbid 5).
class LookupView {
public:
    LookupView(const std::string &records, const std::string &compiled_spec, const std::string &replica_extra = "")
        : stg_(site_.root() + "/repo/stg")
    {
        mkdir((site_.root() + "/repo").c_str(), 0755);
        mkdir(stg_.c_str(), 0755);
        records_ = records;
        replica_extra_ = replica_extra;
        repo_ = std::make_unique<vlmtest::RepoTestd>(site_.root() + "/repo", fixture(),
                                                     std::vector<std::string>{"VLM_HOSTDATA_DIR=" + site_.hostdata()});
        if (!compiled_spec.empty()) vlmtest::write_file(site_.view() + "/.compiled_spec", compiled_spec);
    }
    ~LookupView()
    {
        try {
            stop();
        } catch (const std::exception &) {
            // A server that does not answer is killed with its Lensd.
        }
    }

    // Starts lensd with args before the storage directory; the ports are
    // those given, else found in the broker record.
    void launch(const std::vector<std::string> &env, const std::vector<std::string> &args, int udp_port, int tcp_port)
    {
        struct stat sb;
        if (stat((site_.view() + "/view_db.state").c_str(), &sb) != 0)
            vlmtest::write_file(site_.view() + "/.new_db", "");
        std::vector<std::string> e{std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."};
        e.insert(e.end(), env.begin(), env.end());
        std::vector<std::string> a;
        if (!daemon_log) a.push_back("-d");
        a.insert(a.end(), args.begin(), args.end());
        Lensd::Options o{a, "", {}, e, false, ""};
        o.wrapper = wrapper;
        srv_ = std::make_unique<Lensd>(site_, o);
        if (udp_port == 0) {
            if (!srv_->find_ports()) throw std::runtime_error("lensd did not start: " + srv_->output());
            udp_port = srv_->udp();
            tcp_port = srv_->tcp();
        }
        udp_port_ = udp_port;
        tcp_port_ = tcp_port;
        cl_ = std::make_unique<Client>(udp_port, tcp_port);
        // Bounded as a whole: each unanswered try costs the client's time-out.
        const int64_t deadline = rpcw::now_ms() + 60000;
        for (;;) {
            try {
                if (cl_->contact(TCP, 10).hdr.status == 0) break;
            } catch (const std::exception &) {
                cl_->reconnect();
            }
            if (rpcw::now_ms() > deadline || !srv_->alive())
                throw std::runtime_error("lensd did not answer: " + srv_->output());
            usleep(100000);
        }
    }

    std::string fixture() const
    {
        return std::string("replica a uuid=") + LOOKUP_REPLICA + " family=" + REPO_FAMILY +
               " tag=/vobs/a stg=stg root=100 " + replica_extra_ + "\nobj 3 mtype=14 oid=" + oid_text(3) +
               " name=main\nview 5 uuid=" + VIEW_UUID + "\n" + Repo().dir(100).text + records_;
    }
    // Replaces the double's records and makes it read them again.
    void reload(const std::string &records)
    {
        records_ = records;
        vlmtest::write_file(repo_->fixture_path(), fixture());
        const std::string want = "reload gen=" + std::to_string(++reloads_);
        repo_->signal(SIGHUP);
        if (!repo_->wait_log(want)) throw std::runtime_error("the double did not reload");
    }

    // Puts view-database contents in while no server runs: fn gets the
    // builder, the repository's record and the root directory's cover.
    void build_db(const std::function<void(vlmtest::ViewDbBuilder &, int32_t vob, int32_t root)> &fn)
    {
        vlmtest::ViewDbBuilder b(site_.view(), site_.hostdata());
        const int32_t vob = b.vob(uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), stg_);
        const int32_t root = b.cover(vob, oid_num(100), 2);
        fn(b, vob, root);
        b.commit();
    }
    // A look at the view database after the server stopped.
    bool db_entry(int32_t dir, const std::string &name, int32_t *dbid, uint32_t *flags)
    {
        vlmtest::ViewDbBuilder b(site_.view(), site_.hostdata());
        return b.entry(dir, name, dbid, flags);
    }

    // Gives the view to uid and gid with the storage mode given, and opens
    // the way to it and the host's log, so that a server started as root,
    // which takes on the owner's identity, reaches them: true when done.
    bool give_to(uint32_t uid, uint32_t gid, unsigned mode)
    {
        return vlmtest::run_program({"/bin/chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), site_.view()})
                       .status == 0 &&
               chmod(site_.view().c_str(), mode) == 0 && chmod(site_.root().c_str(), 0755) == 0 &&
               chmod((site_.hostdata() + "/log").c_str(), 0777) == 0;
    }

    // Starts lensd (found through its broker record).
    void start(const std::vector<std::string> &env = {}) { launch(env, {}, 0, 0); }
    // Starts lensd on sockets handed over to it (descriptors inherited).
    void start_on(int udp_fd, int udp_port, int tcp_fd, int tcp_port)
    {
        launch({}, {"-lb_udp", std::to_string(udp_fd), "-lb_tcp", std::to_string(tcp_fd)}, udp_port, tcp_port);
    }

    // Stops lensd through procedure 2 and waits for it to end; its exit
    // status is kept (-1 when it had ended before).
    void stop()
    {
        if (!srv_) return;
        last_exit_ = -1;
        if (srv_->alive()) {
            Client root(udp_port_, tcp_port_);
            (void)root.null_call(TCP, 2);
            last_exit_ = srv_->wait_exit(10000);
            if (last_exit_ < 0) throw std::runtime_error("lensd did not stop");
        }
        last_output_ = srv_->output();
        cl_.reset();
        srv_.reset();
    }

    // Keeps a copy of the view's storage directory as it is (no server
    // running) for restore(): the cases of a test that each need the view as
    // made share one view and one double.
    void keep()
    {
        kept_ = site_.root() + "/kept";
        std::filesystem::remove_all(kept_);
        std::filesystem::copy(site_.view(), kept_, std::filesystem::copy_options::recursive);
    }
    // Stops the server, if one runs, and puts back the storage directory
    // keep() copied, without the records of the view's servers (the
    // double's stays). Throws as stop() does.
    void restore()
    {
        stop();
        std::filesystem::remove_all(site_.view());
        std::filesystem::copy(kept_, site_.view(), std::filesystem::copy_options::recursive);
        for (const std::string &f : names_in(site_.hostdata() + "/locbroker", VIEW_UUID))
            unlink((site_.hostdata() + "/locbroker/" + f).c_str());
    }

    // Set before a start: lensd runs in daemon mode, its messages going to
    // the site's view_log instead of its output.
    bool daemon_log = false;
    // Set before a start: the command lensd runs under (such as strace).
    std::vector<std::string> wrapper;

    Client &cl() { return *cl_; }
    Lensd &srv() { return *srv_; }
    vlmtest::RepoTestd &repo() { return *repo_; }
    Site &site() { return site_; }
    const std::string &stg() const { return stg_; }
    const std::string &last_output() const { return last_output_; }
    int last_exit() const { return last_exit_; }

    // The root directory through procedure 105 (kind 0 unless given).
    Answer root(uint32_t kind = 0, const std::string &residual = "", Form f = CURRENT)
    {
        return replica_root(*cl_, TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), stg_, kind, residual, f);
    }

    // The request log's procedures and group words from line `from` on.
    std::vector<int> procs_since(size_t from, std::vector<int> *groups = nullptr) const
    {
        std::vector<int> out;
        const std::vector<std::string> lines = repo_->log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            int seq = 0, proc = 0;
            if (sscanf(lines[i].c_str(), "%d proc=%d", &seq, &proc) != 2) continue;
            out.push_back(proc);
            if (groups != nullptr) {
                const size_t g = lines[i].find(" group=");
                groups->push_back(g == std::string::npos ? -1 : atoi(lines[i].c_str() + g + 7));
            }
        }
        return out;
    }
    size_t log_size() const { return repo_->log_lines().size(); }

private:
    Site site_;
    std::string stg_;
    std::string records_, replica_extra_, kept_;
    int reloads_ = 0;
    int udp_port_ = 0, tcp_port_ = 0;
    std::unique_ptr<vlmtest::RepoTestd> repo_;
    std::unique_ptr<Lensd> srv_;
    std::unique_ptr<Client> cl_;
    std::string last_output_;
    int last_exit_ = -1;
};

// A home for lensd under root: links to the build tree's entries but lib,
// whose lib/mgrs holds the type manager cp_mgr, which builds a version's
// cleartext by copying its data; the home's path (empty when a step failed).
inline std::string make_mgr_home(const std::string &root)
{
    const std::string home = root + "/home", build = std::string(VLM_BIN_DIR) + "/..";
    if (mkdir(home.c_str(), 0755) != 0) return "";
    for (const std::string &n : names_in(build))
        if (n != "lib" && symlink((build + "/" + n).c_str(), (home + "/" + n).c_str()) != 0) return "";
    if (mkdir((home + "/lib").c_str(), 0755) != 0 || mkdir((home + "/lib/mgrs").c_str(), 0755) != 0) return "";
    const std::string mgr = home + "/lib/mgrs/cp_mgr";
    vlmtest::write_file(mgr, "#!/bin/sh\ncp \"$2\" \"$3\" || exit 1\nexit 102\n");
    if (chmod(mgr.c_str(), 0755) != 0) return "";
    return home;
}

// The view database's dumper as installed.
inline std::string db_dumper() { return std::string(VLM_BIN_DIR) + "/../etc/lensexport_12"; }

// The dump the dumper makes of a stopped view's database, without its
// version line; the dump files are removed again.
inline std::string db_dump(LookupView &v)
{
    const auto r = vlmtest::run_program({db_dumper(), v.site().view()},
                                        {std::string("VELLUMHOME=") + VLM_BIN_DIR + "/..",
                                         "VLM_HOSTDATA_DIR=" + v.site().hostdata()});
    if (r.status != 0)
        throw std::runtime_error("lensexport_12 failed: " + r.out + r.err);
    std::istringstream in(vlmtest::read_file(v.site().view() + "/" DB_DUMP_FILE));
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("Ver ", 0) != 0)
            out += line + "\n";
    if (DIR *d = opendir(v.site().view().c_str())) {
        while (const dirent *e = readdir(d))
            if (strncmp(e->d_name, "view_db.dump_", 13) == 0)
                unlink((v.site().view() + "/" + e->d_name).c_str());
        closedir(d);
    }
    return out;
}

} // namespace lensdtest
