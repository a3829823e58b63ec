// A snapshot view to load from the repository test double: the double's
// directory "src" with files of one or several versions whose cleartexts
// are built by copying their data, a file whose branch "dev" has only its
// version 0, a file checked out to the view and a symbolic link; the
// compiled spec with a load rule of the repository, whose pins choose other
// versions of single names; lensd started with a home holding the type
// manager.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/cmd/lensd/lensd_ws_client.h"

namespace lensdtest {

// The fixture's dbids. Each file element E has its main branch E + 1 and
// versions E + 2, ... numbered from 0 (data src/v<dbid>, "version <dbid>\n",
// mtimes 1000, 2000, ...).
namespace wsfix {
constexpr int ELTYPE = 50, DEV = 4;
constexpr int SRC = 400, SRC_VER = 402; // directory "src" and its version
constexpr int A = 200;                  // a.c: versions 202, 203, 204
constexpr int B = 210, C = 220, D = 230; // b.c, c.c, d.c: one version each
constexpr int BVZ = 240;                 // bvz.c: main 242, 243; dev (245) 246, its version 0
constexpr int BVZ_DEV = 245, BVZ_DEV_VER = 246;
constexpr int CO = 250, CO_VER = 253;    // co.c: version 252; 253 checked out to the view
constexpr int LINK = 300;                // ln -> a.c
constexpr const char *LINK_TEXT = "a.c";
// The files of src, in directory order (the link and the directory aside).
inline const std::vector<std::pair<std::string, int>> &files()
{
    static const std::vector<std::pair<std::string, int>> f{{"a.c", A}, {"b.c", B}, {"c.c", C}, {"d.c", D},
                                                            {"bvz.c", BVZ}, {"co.c", CO}};
    return f;
}
inline std::string bytes(int ver) { return "version " + std::to_string(ver) + "\n"; }
} // namespace wsfix

namespace spec {
// CHECKEDOUT, the pins (name and version-selector text, in order), "*.none"
// -none, the latest version on main, then the load rule of the repository.
inline std::string ws_load(const std::vector<std::pair<std::string, std::string>> &pins = {})
{
    std::vector<std::string> rules{elem(1, "*", CHECKEDOUT)};
    for (const auto &p : pins) rules.push_back(elem((int)rules.size() + 1, p.first, version(p.second)));
    const int n = (int)rules.size();
    rules.push_back(elem(n + 1, "*.none", NONE));
    rules.push_back(elem(n + 2, "*", version("branch:main:last")));
    rules.push_back(load(n + 3, {"/vobs/a"}));
    return compiled(rules);
}
} // namespace spec

// The double's records for the view (a file version line per version).
class WsRecords {
public:
    WsRecords()
    {
        using namespace wsfix;
        line("pool src kind=source").line("pool ct kind=cleartext");
        line("obj " + std::to_string(ELTYPE) + " mtype=13 oid=" + oid_text(ELTYPE) + " mgr=cp_mgr text=1");
        line("obj " + std::to_string(DEV) + " mtype=14 oid=" + oid_text(DEV) + " name=dev");
        r_.dir(SRC).entry(102, "src", SRC);
        file(A, 3).file(B).file(C).file(D).file(BVZ, 2).file(CO);
        // bvz.c's branch dev below main, holding only its version 0.
        line("branch " + std::to_string(BVZ_DEV) + " oid=" + oid_text(BVZ_DEV) + " elem=" + std::to_string(BVZ) +
             " type=" + std::to_string(DEV) + " parent=" + std::to_string(BVZ + 1));
        version(BVZ_DEV_VER, BVZ_DEV, 0, 1500);
        // co.c checked out to the view: its checked-out version has no number.
        versions_.push_back(CO_VER);
        line("ver " + std::to_string(CO_VER) + " oid=" + oid_text(CO_VER) + " branch=" + std::to_string(CO + 1) +
             " mtype=8 mode=644 size=" + std::to_string(bytes(CO_VER).size()) + " data=src/v" +
             std::to_string(CO_VER) + " mtime=9000");
        r_.checkout(CO, CO_VER);
        line("slink " + std::to_string(LINK) + " oid=" + oid_text(LINK) + " text=" + LINK_TEXT);
        for (const auto &f : files()) r_.entry(SRC_VER, f.first, f.second);
        r_.entry(SRC_VER, "ln", LINK);
    }
    WsRecords &line(const std::string &l)
    {
        r_.line(l);
        return *this;
    }
    const std::string &text() const { return r_.text; }
    const std::vector<int> &versions() const { return versions_; }

private:
    static std::string bytes(int ver) { return wsfix::bytes(ver); }
    WsRecords &file(int dbid, int versions = 1)
    {
        line("elem " + std::to_string(dbid) + " mtype=5 oid=" + oid_text(dbid) + " main=" + std::to_string(dbid + 1) +
             " eltype=" + std::to_string(wsfix::ELTYPE) + " mode=644");
        line("branch " + std::to_string(dbid + 1) + " oid=" + oid_text(dbid + 1) + " elem=" + std::to_string(dbid) +
             " type=3");
        for (int i = 0; i < versions; i++) version(dbid + 2 + i, dbid + 1, i, 1000 * (i + 1));
        return *this;
    }
    WsRecords &version(int ver, int branch, int num, int mtime)
    {
        versions_.push_back(ver);
        return line("ver " + std::to_string(ver) + " oid=" + oid_text(ver) + " branch=" + std::to_string(branch) +
                    " num=" + std::to_string(num) + " mtype=8 mode=644 size=" + std::to_string(bytes(ver).size()) +
                    " data=src/v" + std::to_string(ver) + " mtime=" + std::to_string(mtime));
    }
    Repo r_;
    std::vector<int> versions_;
};

// The snapshot view over WsRecords, lensd started with the manager's home;
// root and src are the handles of the repository root and of src.
class WsView {
public:
    explicit WsView(const WsKind &kind = {}, const std::string &compiled_spec = spec::ws_load())
        : v(recs.text(), compiled_spec)
    {
        make_ws_view(v.site(), kind);
        for (const char *d : {"/src", "/ct"}) mkdir((v.stg() + d).c_str(), 0755);
        write_data();
        home = make_mgr_home(v.site().root());
        if (home.empty()) throw std::runtime_error("no home for lensd");
    }

    // Starts lensd and finds the handles (throws when they are not found).
    void start(std::vector<std::string> env = {})
    {
        v.start(lensd_env(std::move(env)));
        find_handles();
    }
    // The environment lensd runs with: env and the manager's home.
    std::vector<std::string> lensd_env(std::vector<std::string> env = {}) const
    {
        env.push_back("VELLUMHOME=" + home);
        return env;
    }
    // Finds root and src in the running lensd (throws when they are not found).
    void find_handles()
    {
        // The root request with the repository's tag, as automatic views need.
        const Answer r = replica_root(cl(), TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), v.stg(), 0, "",
                                      V9PLUS, "/vobs/a");
        if (r.status != 0)
            throw std::runtime_error("no root (" + std::to_string(r.status) + "): " + v.srv().output());
        root = r.file;
        const Answer s = lookup(cl(), TCP, root, "src");
        if (s.status != 0)
            throw std::runtime_error("no src (" + std::to_string(s.status) + "): " + v.srv().output());
        src = s.file;
    }
    void restart(const std::vector<std::string> &env = {})
    {
        v.stop();
        start(env);
    }

    // A load request for a name of src (load flag 0x2, no copy).
    LoadRequest in_src(const std::string &leaf, uint32_t session) const
    {
        LoadRequest r;
        r.dir = src;
        r.dir_pname = "vobs/a/src";
        r.leaf = leaf;
        r.session = session;
        return r;
    }

    // A build session with an update session begun in it by "tester"; 0
    // when either is refused. The build session has flags 0x2 (the spec is
    // evaluated afresh) and 0x4 (checkouts frozen for loading, and names
    // cached from loaded answers not taken for fresh ones).
    uint32_t begin(uint32_t flags = 0x2)
    {
        const uint32_t s = open_bld_session(cl(), TCP, 0x6);
        if (s == 0) return 0;
        const WsAnswer a = begin_load_session(cl(), flags, "tester", "update", s);
        return a.status == 0 && a.busy == 0 ? s : 0;
    }

    Client &cl() { return v.cl(); }

    WsRecords recs;
    LookupView v;
    std::string home;
    view_fhandle_t root{}, src{};

private:
    void write_data()
    {
        for (int ver : recs.versions())
            vlmtest::write_file(v.stg() + "/src/v" + std::to_string(ver), wsfix::bytes(ver));
    }
};

} // namespace lensdtest
