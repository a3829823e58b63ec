// The helpers declared in lensd_lookup_fixture.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_lookup_fixture.h"

namespace lensdtest {

std::vector<std::string> names_in(const std::string &dir, const std::string &prefix)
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

// Only the low 24 bits of n reach the text, as the last three hex bytes: 300 ends in 00:01:2c.
// Numbers from 0 to 0xffffff therefore give distinct oids.
std::string oid_text(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
             n & 0xff);
    return buf;
}

tbs_oid_t oid_num(int n)
{
    tbs_oid_t o{};
    if (tbs_str_to_oid(oid_text(n).c_str(), &o) != 0) throw std::runtime_error("bad oid");
    return o;
}

std::string oid_str(const tbs_oid_t &o)
{
    char buf[64];
    tbs_oid_to_str(&o, buf);
    return buf;
}

std::string uuid_str(const tbs_uuid_t &u)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&u, buf);
}

bool same_oid(const tbs_oid_t &a, const tbs_oid_t &b) { return tbs_oid_eq(&a, &b) != 0; }

size_t count_of(const std::vector<int> &procs, int proc)
{
    return (size_t)std::count(procs.begin(), procs.end(), proc);
}

namespace spec {

// The pattern gets its length written in front, but sel is appended as it stands, so it must
// already be in selector form, as version() returns it: "branch:main:last" becomes "1
// 16:branch:main:last". The closing newline matters because compiled() joins rules without adding
// one.
std::string elem(int n, const std::string &pattern, const std::string &sel, const std::string &oid, int prefix)
{
    return std::to_string(n) + " 1 " + std::to_string(pattern.size()) + ":" + pattern + " " + oid + " " +
           std::to_string(prefix) + " 0 0 0 0 0 0 0 0 0: 0: 0: " + sel + "\n";
}

std::string version(const std::string &text) { return "1 " + std::to_string(text.size()) + ":" + text; }

std::string compiled(const std::vector<std::string> &rules)
{
    std::string s = "12\n" + std::string(VIEW_UUID) + "\n" + std::to_string(rules.size()) + "\n";
    for (const std::string &r : rules) s += r;
    return s;
}

std::string standard()
{
    return compiled({elem(1, "*", CHECKEDOUT), elem(2, "*.none", NONE), elem(3, "*", version("branch:main:last"))});
}

} // namespace spec

// Everything in the build tree is linked except lib, which is made as a real directory so that the
// manager script lands under root and not in the build tree. An empty string means a step failed,
// which includes home already existing.
std::string make_mgr_home(const std::string &root)
{
    const std::string home = root + "/home", build = std::string(VLM_BIN_DIR) + "/..";
    if (mkdir(home.c_str(), 0755) != 0) return "";
    for (const std::string &n : names_in(build))
        if (n != "lib" && symlink((build + "/" + n).c_str(), (home + "/" + n).c_str()) != 0) return "";
    if (mkdir((home + "/lib").c_str(), 0755) != 0 || mkdir((home + "/lib/mgrs").c_str(), 0755) != 0) return "";
    const std::string mgr = home + "/lib/mgrs/cp_mgr";
    // The script copies its second argument to its third and exits 102 after a good copy, 1 after
    // a failed one.
    vlmtest::write_file(mgr, "#!/bin/sh\ncp \"$2\" \"$3\" || exit 1\nexit 102\n");
    if (chmod(mgr.c_str(), 0755) != 0) return "";
    return home;
}

std::string db_dumper() { return std::string(VLM_BIN_DIR) + "/../etc/lensexport_12"; }

// Lines starting with "Ver " are left out of the returned text. A dumper that exits non-zero
// raises an exception carrying its output.
std::string db_dump(LookupView &v)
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
        // Removes every file with the 13-character prefix, not just the one read above, so the
        // text has to be read first.
        while (const dirent *e = readdir(d))
            if (strncmp(e->d_name, "view_db.dump_", 13) == 0)
                unlink((v.site().view() + "/" + e->d_name).c_str());
        closedir(d);
    }
    return out;
}

} // namespace lensdtest

namespace lensdtest {

Repo &Repo::dir(int dbid, int versions, const std::string &attrs)
{
    return element(dbid, 2, 3, versions, attrs);
}

Repo &Repo::file(int dbid, int versions, const std::string &attrs)
{
    return element(dbid, 5, 8, versions, attrs);
}

Repo &Repo::entry(int dir_ver, const std::string &name, int dbid)
{
    text += "entry " + std::to_string(dir_ver) + " " + name + " " + std::to_string(dbid) + "\n";
    return *this;
}

Repo &Repo::line(const std::string &l)
{
    text += l + "\n";
    return *this;
}

// Takes the branch to be elem + 1, which holds for elements laid out by element().
Repo &Repo::checkout(int elem, int ver, const char *view)
{
    text += "ckout " + std::to_string(elem) + " branch=" + std::to_string(elem + 1) + " ver=" +
            std::to_string(ver) + " view=" + view + "\n";
    return *this;
}

// Uses consecutive ids: dbid for the element, dbid + 1 for its main branch and dbid + 2 onwards
// for versions. With dbid 100 and two versions, 100 to 103 are taken, and the versions get mtimes
// 1000 and 2000. The attrs go on the element and on each version, but not on the branch.
Repo &Repo::element(int dbid, int mtype, int ver_mtype, int versions, const std::string &attrs)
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

LookupView::LookupView(const std::string &records, const std::string &compiled_spec, const std::string &replica_extra)
    : stg_(site_.root() + "/repo/stg")
{
    mkdir((site_.root() + "/repo").c_str(), 0755);
    mkdir(stg_.c_str(), 0755);
    // fixture() reads both members, so they must be set before the double is created.
    records_ = records;
    replica_extra_ = replica_extra;
    repo_ = std::make_unique<vlmtest::RepoTestd>(site_.root() + "/repo", fixture(),
                                                 std::vector<std::string>{"VLM_HOSTDATA_DIR=" + site_.hostdata()});
    // An empty spec leaves the view's own file as it is.
    if (!compiled_spec.empty()) vlmtest::write_file(site_.view() + "/.compiled_spec", compiled_spec);
}

// An exception leaving a destructor would end the test program, and stop() can throw.
LookupView::~LookupView()
{
    try {
        stop();
    } catch (const std::exception &) {
        // A server that does not answer is killed with its Lensd.
    }
}

// With udp_port 0 the ports are asked of the started server; otherwise the caller's are taken as
// given.
void LookupView::launch(const std::vector<std::string> &env, const std::vector<std::string> &args, int udp_port,
                        int tcp_port)
{
    struct stat sb;
    // The new-database marker is written only when no state file exists, so a database already
    // there is not marked as new.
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
            // Starts the next try on a fresh connection after a failed call.
            cl_->reconnect();
        }
        // A server that has exited ends the wait at once instead of using up the minute.
        if (rpcw::now_ms() > deadline || !srv_->alive())
            throw std::runtime_error("lensd did not answer: " + srv_->output());
        usleep(100000);
    }
}

// Ids 3, 5 and those of the root directory from 100 up are already used here, so the caller's
// records need others.
std::string LookupView::fixture() const
{
    return std::string("replica a uuid=") + LOOKUP_REPLICA + " family=" + REPO_FAMILY +
           " tag=/vobs/a stg=stg root=100 " + replica_extra_ + "\nobj 3 mtype=14 oid=" + oid_text(3) +
           " name=main\nview 5 uuid=" + VIEW_UUID + "\n" + Repo().dir(100).text + records_;
}

// The file is rewritten before the signal that makes the double read it. The generation waited for
// is counted here, the first reload expecting gen=1, so a SIGHUP sent by other means would put the
// two counts out of step.
void LookupView::reload(const std::string &records)
{
    records_ = records;
    vlmtest::write_file(repo_->fixture_path(), fixture());
    const std::string want = "reload gen=" + std::to_string(++reloads_);
    repo_->signal(SIGHUP);
    if (!repo_->wait_log(want)) throw std::runtime_error("the double did not reload");
}

// Covers the same root oid, number 100, that fixture() describes. The commit comes after fn, so
// nothing is committed if fn throws.
void LookupView::build_db(const std::function<void(vlmtest::ViewDbBuilder &, int32_t vob, int32_t root)> &fn)
{
    vlmtest::ViewDbBuilder b(site_.view(), site_.hostdata());
    const int32_t vob = b.vob(uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), stg_);
    const int32_t root = b.cover(vob, oid_num(100), 2);
    fn(b, vob, root);
    b.commit();
}

bool LookupView::db_entry(int32_t dir, const std::string &name, int32_t *dbid, uint32_t *flags)
{
    vlmtest::ViewDbBuilder b(site_.view(), site_.hostdata());
    return b.entry(dir, name, dbid, flags);
}

// Ownership changes recursively, but mode applies to the view directory alone. The root becomes
// searchable and the log directory writable for the new user. The first failing step ends the
// chain with false.
bool LookupView::give_to(uint32_t uid, uint32_t gid, unsigned mode)
{
    return vlmtest::run_program({"/bin/chown", "-R", std::to_string(uid) + ":" + std::to_string(gid), site_.view()})
                   .status == 0 &&
           chmod(site_.view().c_str(), mode) == 0 && chmod(site_.root().c_str(), 0755) == 0 &&
           chmod((site_.hostdata() + "/log").c_str(), 0777) == 0;
}

// The ports must be those the descriptors are bound to, since launch() does not ask the server for
// them.
void LookupView::start_on(int udp_fd, int udp_port, int tcp_fd, int tcp_port)
{
    launch({}, {"-lb_udp", std::to_string(udp_fd), "-lb_tcp", std::to_string(tcp_fd)}, udp_port, tcp_port);
}

// Does nothing without a server. The exit status stays -1 if the server had already died.
void LookupView::stop()
{
    if (!srv_) return;
    last_exit_ = -1;
    if (srv_->alive()) {
        Client root(udp_port_, tcp_port_);
        (void)root.null_call(TCP, 2);
        // The call's result is ignored because the exit itself is the test of success. On a
        // time-out the exception leaves srv_ in place, so a later stop() tries again.
        last_exit_ = srv_->wait_exit(10000);
        if (last_exit_ < 0) throw std::runtime_error("lensd did not stop");
    }
    // Must be read before srv_ is released.
    last_output_ = srv_->output();
    cl_.reset();
    srv_.reset();
}

// Needs the client, so it is valid only between a launch and stop().
Answer LookupView::root(uint32_t kind, const std::string &residual, Form f)
{
    return replica_root(*cl_, TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), stg_, kind, residual, f);
}

// Here from is an index into the log's lines, so a caller notes the line count first and passes it
// later. Lines without a sequence number and proc are skipped. When given, groups gains one entry
// per procedure, -1 where the line names none: "7 proc=12 group=3" adds 12 and 3. It is appended
// to, not cleared.
std::vector<int> LookupView::procs_since(size_t from, std::vector<int> *groups) const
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

} // namespace lensdtest
