// The helpers declared in lensd_ws_fixture.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_ws_fixture.h"

namespace lensdtest {

namespace wsfix {

// The text depends on the dbid alone, so no two versions share data, and the size in a version's
// record and the file write_data puts on disk agree because both come from here.
std::string bytes(int ver) { return "version " + std::to_string(ver) + "\n"; }

} // namespace wsfix

namespace spec {

// Rules are numbered from 1 in list order. The pins stand ahead of the two wildcard rules, so a
// pinned name meets its own rule before "*" can select the latest on main.
std::string ws_load(const std::vector<std::pair<std::string, std::string>> &pins)
{
    std::vector<std::string> rules{elem(1, "*", CHECKEDOUT)};
    for (const auto &p : pins) rules.push_back(elem((int)rules.size() + 1, p.first, version(p.second)));
    // Taken before the closing rules are added, so their numbers count on from the pins: with no
    // pins n is 1 and they become 2, 3 and 4; with two pins, 4, 5 and 6.
    const int n = (int)rules.size();
    rules.push_back(elem(n + 1, "*.none", NONE));
    rules.push_back(elem(n + 2, "*", version("branch:main:last")));
    rules.push_back(load(n + 3, {"/vobs/a"}));
    return compiled(rules);
}

} // namespace spec
} // namespace lensdtest

namespace lensdtest {

WsRecords::WsRecords()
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
    // Its time falls between those of main's versions 242 (1000) and 243 (2000).
    version(BVZ_DEV_VER, BVZ_DEV, 0, 1500);
    // co.c checked out to the view: its checked-out version has no number.
    versions_.push_back(CO_VER);
    // Written out here because version() always gives a num. The dbid still goes into versions_,
    // so that write_data creates src/v253.
    line("ver " + std::to_string(CO_VER) + " oid=" + oid_text(CO_VER) + " branch=" + std::to_string(CO + 1) +
         " mtype=8 mode=644 size=" + std::to_string(bytes(CO_VER).size()) + " data=src/v" +
         std::to_string(CO_VER) + " mtime=9000");
    r_.checkout(CO, CO_VER);
    line("slink " + std::to_string(LINK) + " oid=" + oid_text(LINK) + " text=" + LINK_TEXT);
    for (const auto &f : files()) r_.entry(SRC_VER, f.first, f.second);
    r_.entry(SRC_VER, "ln", LINK);
}

WsRecords &WsRecords::line(const std::string &l)
{
    r_.line(l);
    return *this;
}

// Dbids follow from the element's: file(A, 3) takes 200, branch 201 and versions 202 to 204. A
// larger count must stay below the next dbid in use; bvz.c has room for three versions before
// BVZ_DEV (245).
WsRecords &WsRecords::file(int dbid, int versions)
{
    line("elem " + std::to_string(dbid) + " mtype=5 oid=" + oid_text(dbid) + " main=" + std::to_string(dbid + 1) +
         " eltype=" + std::to_string(wsfix::ELTYPE) + " mode=644");
    line("branch " + std::to_string(dbid + 1) + " oid=" + oid_text(dbid + 1) + " elem=" + std::to_string(dbid) +
         " type=3");
    for (int i = 0; i < versions; i++) version(dbid + 2 + i, dbid + 1, i, 1000 * (i + 1));
    return *this;
}

// Noting the dbid in versions_ is what makes write_data create the data file this record names.
WsRecords &WsRecords::version(int ver, int branch, int num, int mtime)
{
    versions_.push_back(ver);
    return line("ver " + std::to_string(ver) + " oid=" + oid_text(ver) + " branch=" + std::to_string(branch) +
                " num=" + std::to_string(num) + " mtype=8 mode=644 size=" + std::to_string(bytes(ver).size()) +
                " data=src/v" + std::to_string(ver) + " mtime=" + std::to_string(mtime));
}

// The view is built from recs.text(), so recs must stay declared before v in the class. lensd is
// not started here; that waits for start().
WsView::WsView(const WsKind &kind, const std::string &compiled_spec)
    : v(recs.text(), compiled_spec)
{
    make_ws_view(v.site(), kind);
    for (const char *d : {"/src", "/ct"}) mkdir((v.stg() + d).c_str(), 0755);
    write_data();
    home = make_mgr_home(v.site().root());
    if (home.empty()) throw std::runtime_error("no home for lensd");
}

void WsView::start(std::vector<std::string> env)
{
    v.start(lensd_env(std::move(env)));
    find_handles();
}

std::vector<std::string> WsView::lensd_env(std::vector<std::string> env) const
{
    env.push_back("VELLUMHOME=" + home);
    return env;
}

// src is looked up through the root handle, so root has to be found first.
void WsView::find_handles()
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

// Nothing is kept of the earlier start's env; pass it again if it is still wanted. Requests built
// before the restart hold the old handles.
void WsView::restart(const std::vector<std::string> &env)
{
    v.stop();
    start(env);
}

// Copies the current src handle, so call it after start() or find_handles().
LoadRequest WsView::in_src(const std::string &leaf, uint32_t session) const
{
    LoadRequest r;
    r.dir = src;
    r.dir_pname = "vobs/a/src";
    r.leaf = leaf;
    r.session = session;
    return r;
}

// The number returned is the build session's, which the loads and end_load_session carry in their
// headers. A reply of status 0 can still report busy, so both are checked.
uint32_t WsView::begin(uint32_t flags)
{
    const uint32_t s = open_bld_session(cl(), TCP, 0x6);
    if (s == 0) return 0;
    const WsAnswer a = begin_load_session(cl(), flags, "tester", "update", s);
    return a.status == 0 && a.busy == 0 ? s : 0;
}

// Needs the src directory the constructor makes first.
void WsView::write_data()
{
    for (int ver : recs.versions())
        vlmtest::write_file(v.stg() + "/src/v" + std::to_string(ver), wsfix::bytes(ver));
}

} // namespace lensdtest
