// lensd against clients and repositories that do not play by the rules:
// forged file handles of every kind sent to every procedure that takes one,
// a repository double answering broken values, and unknown view-database
// dbids. Each answer is a status, and the server goes on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/cmd/lensd/lensd_ws_client.h"

using namespace lensdtest;

namespace {

using vlmtest::has;

// Root (100, version 102) holds file f (120: versions 122, 123), directory
// d (110, version 112) holding file b (170), and link l (130).
std::string hardening_records()
{
    Repo r;
    r.file(120, 2).entry(102, "f", 120);
    r.dir(110).entry(102, "d", 110);
    r.file(170).entry(112, "b", 170);
    r.line("slink 130 oid=" + oid_text(130) + " text=f").entry(102, "l", 130);
    return r.text;
}

// Every procedure of the table below that takes a file handle (or, for
// the replica roots, the handle's replica): the reply's status, -1 when the
// call was refused.
int call(Client &cl, int proc, const view_fhandle_t &fh, const std::string &stg)
{
    const std::string host = sysutl_myhostname();
    switch (proc) {
    case 15: return gpath(cl, TCP, fh).status;
    case 16: return revalidate(cl, TCP, fh, V8).status;
    case 22: return getattr(cl, TCP, fh, V8).status;
    case 23: return replica_root(cl, TCP, fh.vob_uuid, host, stg, 0, "f", V8).status;
    case 34: return find_oid(cl, TCP, fh.vob_uuid, oid_num((int)(fh.obj_dbid & 0xffffff)), V8).status;
    case 100: return lookup(cl, TCP, fh, "f", 0, "", V8).status;
    case 101: return lookup_ext(cl, TCP, fh, "f", 1, 256, V8).status;
    case 105: return replica_root(cl, TCP, fh.vob_uuid, host, stg, 0, "f").status;
    case 106: return revalidate(cl, TCP, fh).status;
    case 107: return lookup(cl, TCP, fh, "f").status;
    case 108: return getattr(cl, TCP, fh).status;
    case 120: return find_oid(cl, TCP, fh.vob_uuid, oid_num((int)(fh.obj_dbid & 0xffffff))).status;
    case 121: return lookup_ext(cl, TCP, fh, "f", 1).status;
    case 124: return replica_root(cl, TCP, fh.vob_uuid, host, stg, 0, "f", V9PLUS).status;
    case 131: return getattr(cl, TCP, fh, V9PLUS).status;
    case 132: return lookup_ext(cl, TCP, fh, "f", 1, 256, V9PLUS).status;
    default: return -2;
    }
}

} // namespace

TEST(LensdHardening, ForgedHandlesOfEveryKindAnswerAStatus)
{
    LookupView v(hardening_records(), spec::standard());
    v.build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) { b.file(root, "priv.c", 0644, 3); });
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    auto handle_of = [&](const std::string &name) {
        const Answer a = lookup(v.cl(), TCP, root.file, name);
        EXPECT_EQ(0, a.status) << name;
        return a.file;
    };
    const view_fhandle_t file = handle_of("f"), link = handle_of("l"), priv = handle_of("priv.c");
    // A name found nowhere is cached against the repository's own object (dbid 1).
    ASSERT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, root.file, "nowhere").status);
    auto forged = [&](uint32_t obj, uint32_t elem) {
        view_fhandle_t fh = root.file;
        fh.obj_dbid = obj;
        fh.elem_dbid = elem;
        fh.flags = 0;
        fh.gen = 0;
        return fh;
    };
    view_fhandle_t other = root.file;
    other.vob_uuid = uuid_of(OTHER_UUID);

    const struct {
        const char *kind;
        view_fhandle_t fh;
    } handles[] = {
        {"element", forged(100, 100)},
        {"branch", forged(101, 100)},
        {"file version", file},
        {"directory version", root.file},
        {"link", link},
        {"view-private object", priv},
        {"dbid 0", forged(0, 0)},
        {"another replica", other},
        {"unknown dbid", forged(999999, 999999)},
        {"the repository's own object", forged(1, 1)},
        {"unknown view-database dbid", forged(0x80123456u, 0x80123456u)},
    };
    const int procs[] = {15, 16, 22, 23, 34, 100, 101, 105, 106, 107, 108, 120, 121, 124, 131, 132};
    // What each answers; a kind's row lists the procedures whose answer is not its usual one.
    const std::map<std::string, std::pair<int, std::map<int, int>>> want = {
        // Through revalidation (extended lookups) an element stands for the version selected.
        {"element", {0, {{100, TBS_ST_EINVAL}, {107, TBS_ST_EINVAL}}}},
        {"branch", {0, {{100, TBS_ST_ENOTDIR}, {101, TBS_ST_ENOTDIR}, {107, TBS_ST_ENOTDIR}, {121, TBS_ST_ENOTDIR}, {132, TBS_ST_ENOTDIR}}}},
        {"file version", {0, {{100, TBS_ST_ENOTDIR}, {101, TBS_ST_ENOTDIR}, {107, TBS_ST_ENOTDIR}, {121, TBS_ST_ENOTDIR}, {132, TBS_ST_ENOTDIR}}}},
        {"directory version", {0, {}}},
        {"link", {0, {{100, TBS_ST_ENOTDIR}, {101, TBS_ST_ENOTDIR}, {107, TBS_ST_ENOTDIR}, {121, TBS_ST_ENOTDIR}, {132, TBS_ST_ENOTDIR}}}},
        {"view-private object", {0, {{34, TBS_ST_NOT_FOUND}, {100, TBS_ST_ENOTDIR}, {101, TBS_ST_ENOTDIR}, {107, TBS_ST_ENOTDIR}, {120, TBS_ST_NOT_FOUND}, {121, TBS_ST_ENOTDIR},
                                     {132, TBS_ST_ENOTDIR}}}},
        {"dbid 0", {TBS_ST_ESTALE, {{23, 0}, {34, TBS_ST_NOT_FOUND}, {105, 0}, {120, TBS_ST_NOT_FOUND}, {124, 0}}}},
        {"another replica", {TBS_ST_VOB_UNKNOWN, {{23, TBS_ST_NOT_FOUND}, {105, TBS_ST_NOT_FOUND}, {124, TBS_ST_NOT_FOUND}}}},
        {"the repository's own object", {TBS_ST_ESTALE, {{23, 0}, {34, TBS_ST_NOT_FOUND}, {105, 0}, {120, TBS_ST_NOT_FOUND}, {124, 0}}}},
        {"unknown dbid", {TBS_ST_ESTALE, {{23, 0}, {34, TBS_ST_NOT_FOUND}, {105, 0}, {120, TBS_ST_NOT_FOUND}, {124, 0}}}},
        {"unknown view-database dbid", {TBS_ST_ESTALE, {{23, 0}, {34, TBS_ST_NOT_FOUND}, {105, 0}, {120, TBS_ST_NOT_FOUND}, {124, 0}}}},
    };
    std::string seen;
    for (const auto &h : handles) {
        for (const int proc : procs) {
            const int st = call(v.cl(), proc, h.fh, v.stg());
            seen += std::string(h.kind) + " " + std::to_string(proc) + ": " + std::to_string(st) + "\n";
            ASSERT_TRUE(v.srv().alive()) << h.kind << " to " << proc << "\n" << v.srv().output();
            const auto &row = want.at(h.kind);
            const auto special = row.second.find(proc);
            EXPECT_EQ(special != row.second.end() ? special->second : row.first, st) << h.kind << " to " << proc;
        }
    }
    // Still serving, and no client's handle made an internal error.
    EXPECT_EQ(0, lookup(v.cl(), TCP, root.file, "f").status) << seen;
    EXPECT_FALSE(has(v.srv().output(), "Internal error")) << v.srv().output();
    EXPECT_FALSE(has(v.srv().output(), "PFM_ASSERT")) << v.srv().output();
}

TEST(LensdHardening, UnknownViewDatabaseDbidsAnswerStaleAndLogNothing)
{
    LookupView v(hardening_records(), spec::standard());
    v.daemon_log = true;
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << vlmtest::read_file(v.site().view_log());
    const std::string before = vlmtest::read_file(v.site().view_log());
    int stale = 0;
    for (uint32_t i = 0; i < 1000; i++) {
        view_fhandle_t fh = root.file;
        // Across the view database's files and slots, past their ends.
        fh.obj_dbid = fh.elem_dbid = 0x80000000u | (i << 20) | (0xfff00u + i);
        fh.flags = 0x2;
        if (getattr(v.cl(), TCP, fh).status == TBS_ST_ESTALE)
            stale++;
    }
    EXPECT_EQ(1000, stale);
    EXPECT_EQ(0, getattr(v.cl(), TCP, root.file).status);
    const std::string log = vlmtest::read_file(v.site().view_log());
    EXPECT_EQ(before, log.substr(0, before.size()));
    const std::string added = log.substr(before.size());
    EXPECT_EQ("", added.substr(0, 400)) << "nothing logged for a client's bad handles (" << added.size() << " bytes)";
}

TEST(LensdHardening, BrokenRepositoryRepliesAnswer1009AndAreLoggedOnce)
{
    // "bad" names an object that says it is a version and has no element;
    // element 3000000000 has a dbid of the view database's half.
    Repo r;
    r.line("obj 600 mtype=8 oid=" + oid_text(600)).entry(102, "bad", 600);
    r.line("elem 3000000000 mtype=5 oid=" + oid_text(601) + " main=3000000001");
    LookupView v(hardening_records() + r.text, spec::standard());
    v.daemon_log = true;
    v.start({"VLM_VIEW_CLIENT_LOG_WINDOW=0"}); // the repository's own once-until-good rule, no client limit
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << vlmtest::read_file(v.site().view_log());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(TBS_ST_VOB_ERROR, lookup(v.cl(), TCP, root.file, "bad").status);
        EXPECT_EQ(TBS_ST_VOB_ERROR, find_oid(v.cl(), TCP, uuid_of(LOOKUP_REPLICA), oid_num(601)).status);
        EXPECT_EQ(TBS_ST_VOB_ERROR, lookup_ext(v.cl(), TCP, root.file, "bad").status);
    }
    ASSERT_TRUE(v.srv().alive());
    const std::string replica = "Unexpected reply from repository " + std::string(sysutl_myhostname()) + ":" + v.stg();
    std::string log = vlmtest::read_file(v.site().view_log());
    EXPECT_EQ(1u, count_of(log, replica + " to procedure 71: element 0")) << log;
    EXPECT_EQ(1u, count_of(log, replica + " to procedure 72: dbid 3000000000")) << log;
    EXPECT_EQ(2u, count_of(log, "Unexpected reply from repository")) << log;
    EXPECT_FALSE(has(log, "db_QUARRY")) << log;

    // A good answer of the procedure: its next broken one is told again.
    EXPECT_EQ(0, lookup(v.cl(), TCP, root.file, "f").status);
    EXPECT_EQ(TBS_ST_VOB_ERROR, lookup(v.cl(), TCP, root.file, "bad").status);
    log = vlmtest::read_file(v.site().view_log());
    EXPECT_EQ(2u, count_of(log, replica + " to procedure 71: element 0")) << log;
}

namespace {

// A broken reply: the fault line's switch, and whether the server refuses
// what it takes from it as a dbid, element or meta type (1009).
struct broken_t {
    const char *fault;
    bool refused;
};

// Walks names, handles and oids on a fresh server against each broken
// reply (a fresh server asks the repository everything again): every call
// is answered with a status, and the server goes on serving.
void walk_broken_replies(const std::vector<broken_t> &cases)
{
    Repo co;
    co.file(140, 2).entry(102, "co", 140).checkout(140, 143);
    LookupView v(hardening_records() + co.text, spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    const Answer d = lookup(v.cl(), TCP, root.file, "d");
    ASSERT_EQ(0, d.status);
    const Answer b = lookup(v.cl(), TCP, d.file, "b");
    ASSERT_EQ(0, b.status);
    const Answer f = lookup(v.cl(), TCP, root.file, "f");
    ASSERT_EQ(0, f.status);
    v.stop();
    for (const broken_t &c : cases) {
        SCOPED_TRACE(c.fault);
        v.reload(hardening_records() + co.text + "fault " + c.fault + "\n");
        v.start();
        Client &cl = v.cl();
        const std::vector<int> answers{
            find_oid(cl, TCP, uuid_of(LOOKUP_REPLICA), oid_num(120)).status,
            getattr(cl, TCP, b.file).status,
            gpath(cl, TCP, b.file).status,
            v.root().status,
            lookup(cl, TCP, root.file, "f").status,
            lookup(cl, TCP, root.file, "co").status,
            lookup_ext(cl, TCP, root.file, "f", 1).status,
            revalidate(cl, TCP, f.file).status,
        };
        std::string said;
        for (const int st : answers)
            said += " " + std::to_string(st);
        EXPECT_EQ(answers.end(), std::find(answers.begin(), answers.end(), -1)) << "every call is answered:" << said;
        EXPECT_EQ(c.refused, std::find(answers.begin(), answers.end(), TBS_ST_VOB_ERROR) != answers.end()) << said;
        ASSERT_TRUE(v.srv().alive()) << v.srv().output();
        EXPECT_EQ(0, cl.contact(TCP, 10).hdr.status);
        v.stop();
    }
}

} // namespace

TEST(LensdHardening, BrokenDbidsElementsAndMetaTypesAnswerStatuses)
{
    walk_broken_replies({
        {"proc=25 dbid=120", true},
        {"proc=16 dbid=3000000000", true},
        {"proc=16 dbid=101", true},
        {"proc=71 elem=0", true},
        {"proc=71 elem=122", true},
        {"proc=71 mtype=99", true},
        {"proc=72 dbid=3000000000", true},
        {"proc=72 mtype=99", true},
    });
}

TEST(LensdHardening, BrokenSelectionsParentsCountsAndNamesAnswerStatuses)
{
    walk_broken_replies({
        {"proc=47 dbid=0", true},
        {"proc=47 dbid=110", true},
        {"proc=67 dbid=0", false},
        {"proc=37 dbid=122", false},
        {"proc=37 entries=2", false},
        {"proc=18 textlen=256", false},
        {"proc=42 dbid=3000000000", false},
        {"proc=83 entries=51", false},
    });
}

TEST(LensdHardening, ARepositoryDisagreeingWithTheViewDatabaseAnswersStatuses)
{
    // Elements 300 ("b") and 200 ("a") both claim oid 200, which the view
    // database covers, as it covers element 400 ("c").
    Repo r;
    r.line("elem 300 mtype=2 oid=" + oid_text(200) + " main=301").entry(102, "b", 300);
    r.dir(200).entry(102, "a", 200);
    r.dir(400).entry(102, "c", 400);
    LookupView v(hardening_records() + r.text, spec::standard());
    int32_t cover_c = 0;
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t vob, int32_t) {
        (void)b.cover(vob, oid_num(200), 2);
        cover_c = b.cover(vob, oid_num(400), 2);
    });
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, root.file, "b").status) << "b has no versions";
    EXPECT_EQ(TBS_ST_VOB_ERROR, lookup(v.cl(), TCP, root.file, "a").status) << "a's oid is b's";

    // c is called a file element once: it stays apart from its view record,
    // which a client's handle then names.
    v.reload(hardening_records() + r.text + "fault proc=71 mtype=5 count=1\n");
    EXPECT_NE(-1, lookup(v.cl(), TCP, root.file, "c").status);
    view_fhandle_t fh = root.file;
    fh.obj_dbid = fh.elem_dbid = (uint32_t)cover_c;
    fh.flags = 0x2;
    fh.gen = 0;
    EXPECT_NE(-1, getattr(v.cl(), TCP, fh).status);
    ASSERT_TRUE(v.srv().alive()) << v.srv().output();
    EXPECT_EQ(0, lookup(v.cl(), TCP, root.file, "f").status);
}

namespace {

// Procedure 46 from cl: the reply's status (-1 when not accepted) and the id.
std::pair<int, uint32_t> hardening_open_session(Client &cl)
{
    view_bld_session_flags_req_t req{};
    req.hdr = cl.hdr();
    view_bld_session_reply_t rep{};
    const rpcw::reply_t r = cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    return {r.reply_stat == 0 && r.accept_stat == 0 ? rep.hdr.status : -1, rep.id};
}

} // namespace

// A caller opening build sessions without end: past its bound (1000 open
// at once) each opening is answered 1062 and nothing more is held, while
// the sessions it has go on naming their requests and a closed one makes
// room; with the idle limit at 0 every session unused since an earlier
// request is closed by the next opening, so no bound is reached at all.
TEST(LensdHardening, BuildSessionFloodIsBoundedAndIdleSessionsExpire)
{
    constexpr int BOUND = 1000, FLOOD = 1500;
    LookupView v(hardening_records(), "");
    v.start();
    Client &cl = v.cl();
    std::map<int, int> statuses;
    std::vector<uint32_t> ids;
    for (int i = 0; i < FLOOD; i++) {
        const auto [st, id] = hardening_open_session(cl);
        statuses[st]++;
        if (st == 0)
            ids.push_back(id);
    }
    EXPECT_EQ((std::map<int, int>{{0, BOUND}, {TBS_ST_ENOMEM, FLOOD - BOUND}}), statuses);
    ASSERT_EQ((size_t)BOUND, ids.size());
    // Ids still rise by one, sessions still find their requests' handles.
    for (size_t i = 1; i < ids.size(); i++)
        ASSERT_EQ(ids[i - 1] + 1, ids[i]);
    view_null_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, ids.front());
    view_bld_get_ref_time_reply_t rt{};
    ASSERT_EQ(0u, cl.call(TCP, 38, xdr_view_null_req_t, &req, xdr_view_bld_get_ref_time_reply_t, &rt).accept_stat);
    EXPECT_EQ(0, rt.hdr.status);
    EXPECT_NE(0, rt.ref_time.tv_sec) << "the oldest session is still open";
    EXPECT_EQ(0, close_bld_session(cl, ids.front()));
    EXPECT_EQ(0, hardening_open_session(cl).first) << "a closed session makes room";
    EXPECT_EQ(TBS_ST_ENOMEM, hardening_open_session(cl).first);
    // Another caller's header-only call is served as before: no opening
    // waited for the clock, and the sessions held stay within the bound.
    Client other(v.srv().udp(), v.srv().tcp());
    for (const Proto p : {UDP, TCP})
        EXPECT_EQ(0, other.null_call(p, 38)) << "the server goes on serving";
    EXPECT_EQ(0u, count_of(v.srv().output(), "sleep")) << v.srv().output();

    v.stop();
    v.start({"VLM_VIEW_BLD_SESSION_IDLE=0"});
    statuses.clear();
    uint32_t last = 0;
    for (int i = 0; i < FLOOD; i++) {
        const auto [st, id] = hardening_open_session(v.cl());
        statuses[st]++;
        last = id;
    }
    EXPECT_EQ((std::map<int, int>{{0, FLOOD}}), statuses);
    req.hdr = v.cl().hdr(VIEW_UUID, last);
    rt = {};
    ASSERT_EQ(0u, v.cl().call(TCP, 38, xdr_view_null_req_t, &req, xdr_view_bld_get_ref_time_reply_t, &rt).accept_stat);
    EXPECT_NE(0, rt.ref_time.tv_sec) << "the newest is open";
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

// The cache size option takes a whole number of bytes that fits; anything
// else is refused with the usage and a non-zero exit, before the server
// looks at its directory (one that does not exist here, so that a value
// taken by mistake ends the run with another message).
TEST(LensdHardening, BadCacheSizeIsRefusedWithTheUsage)
{
    Site site;
    const std::string missing = site.root() + "/missing";
    for (const char *bad : {"abc", "-5", "12abc", "", "4294967296", "99999999999999999999", "+7", " 7", "0x10"}) {
        SCOPED_TRACE(std::string("-c \"") + bad + "\"");
        const vlmtest::RunResult r =
            vlmtest::run_program({vlmtest::program_path("lensd"), "-d", "-c", bad, missing}, site.env());
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_NE(0, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "sage:")) << r.out << r.err;
    }
}

// Lines a client's bad requests cause are written once per kind and caller
// host in a window, with the count of the others told at exit: arguments
// that do not decode, requests for another view and (at verbosity 1)
// requests refused for their credentials, each with the caller's address;
// every warning and error a procedure writes while it serves a request
// (here an update session asked of a view that is no snapshot view); and a
// refused exit request. With the window at 0 every one is written.
TEST(LensdHardening, ClientCausedLinesAreWrittenOncePerKindAndHost)
{
    constexpr int N = 40;
    LookupView v(hardening_records(), "");
    v.start({"TRACE_VERBOSITY=1", "TRACE_SUBSYS=view"});
    Client &cl = v.cl();
    Client anonymous(v.srv().udp(), v.srv().tcp()), stranger(v.srv().udp(), v.srv().tcp());
    anonymous.auth_none = true;
    stranger.uid = stranger.gid = STRANGER;
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(4u, cl.call_raw(TCP, 107, bytes{0, 0, 0, 1}).accept_stat) << "GARBAGE_ARGS";
        EXPECT_EQ(-1, cl.null_call(TCP, 38, OTHER_UUID));
        EXPECT_EQ(-1, anonymous.null_call(TCP, 38));
        EXPECT_EQ(TBS_ST_ERROR, begin_load_session(cl, 0x2, "u", "p").status);
        EXPECT_NE(0, stranger.null_call(TCP, 2)) << "a stranger may not stop the server";
    }
    EXPECT_EQ(0, cl.null_call(TCP, 38));
    v.stop();
    const std::string out = v.last_output();
    const std::string more = "(" + std::to_string(N - 1) + " more like this";
    EXPECT_EQ(1u, count_of(out, "Error: update operation only allowed on a snapshot view")) << out;
    EXPECT_EQ(1u, count_of(out, more + " (update operation only allowed on a snapshot view.) from loopback suppressed)"))
        << out;
    EXPECT_EQ(2u, count_of(out, "Exit server request from")) << "one refused, then the one that stopped it\n" << out;
    EXPECT_EQ(1u, count_of(out, more + " (refused exit request) from loopback suppressed)")) << out;
    EXPECT_EQ(1u, count_of(out, "unable to decode arguments")) << out;
    EXPECT_EQ(1u, count_of(out, more + " (undecodable request) from loopback suppressed)")) << out;
    EXPECT_EQ(1u, count_of(out, "for another view (" + std::string(OTHER_UUID) + ") refused from 127.0.0.1")) << out;
    EXPECT_EQ(1u, count_of(out, more + " (another view) from loopback suppressed)")) << out;
    EXPECT_EQ(1u, count_of(out, "refused for its credentials (flavour 0) from 127.0.0.1")) << out;
    EXPECT_EQ(1u, count_of(out, more + " (credentials) from loopback suppressed)")) << out;

    v.start({"VLM_VIEW_CLIENT_LOG_WINDOW=0"});
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(4u, v.cl().call_raw(TCP, 107, bytes{0, 0, 0, 1}).accept_stat);
        EXPECT_EQ(TBS_ST_ERROR, begin_load_session(v.cl(), 0x2, "u", "p").status);
    }
    v.stop();
    EXPECT_EQ((size_t)N, count_of(v.last_output(), "unable to decode arguments")) << v.last_output();
    EXPECT_EQ((size_t)N, count_of(v.last_output(), "Error: update operation only allowed on a snapshot view"));
    EXPECT_EQ(0u, count_of(v.last_output(), "suppressed")) << v.last_output();
}

// Build sessions on a view anybody may write, from callers of several uids
// on unreserved ports (each claim its socket's owner's): they share their
// host's bound (2,000) whatever uids they are, so another member is refused while the table is under that
// pressure; five minutes on (the loop's clock, driven), that member's
// opening closes the sessions idle since, while one used meanwhile stays.
// Root from a reserved port gets a session throughout.
TEST(LensdHardening, ClaimedUidsShareAHostsBoundAndIdleSessionsGoUnderPressure)
{
    LookupView v(hardening_records(), "");
    ASSERT_EQ(0, chmod(v.site().view().c_str(), 0777));
    DrivenClock clock(v.site().root());
    v.start({clock.env()});
    auto caller = [&](uint32_t uid) {
        auto cl = std::make_unique<Client>(v.srv().udp(), v.srv().tcp());
        cl->uid = cl->gid = uid;
        cl->reserved = false;
        cl->socket_owner = uid;
        return cl;
    };
    std::map<int, int> statuses;
    uint32_t warm = 0;
    for (uint32_t uid = 7001; uid <= 7003; uid++) {
        auto cl = caller(uid);
        for (int i = 0; i < 1000; i++) {
            const auto [st, id] = hardening_open_session(*cl);
            statuses[st]++;
            if (st == 0)
                warm = id;
        }
    }
    EXPECT_EQ((std::map<int, int>{{0, 2000}, {TBS_ST_ENOMEM, 1000}}), statuses);
    auto member = caller(7100);
    EXPECT_EQ(TBS_ST_ENOMEM, hardening_open_session(*member).first) << "the host's bound holds";
    EXPECT_EQ(0, hardening_open_session(v.cl()).first) << "root from a reserved port";

    clock.advance(v.cl(), 200);
    view_null_req_t req{};
    req.hdr = member->hdr(VIEW_UUID, warm);
    view_bld_get_ref_time_reply_t rt{};
    ASSERT_EQ(0u, member->call(TCP, 38, xdr_view_null_req_t, &req, xdr_view_bld_get_ref_time_reply_t, &rt).accept_stat);
    ASSERT_NE(0, rt.ref_time.tv_sec) << "one session in use";
    clock.advance(v.cl(), 101);
    EXPECT_EQ(0, hardening_open_session(*member).first) << "idle sessions closed under pressure";
    rt = {};
    req.hdr = member->hdr(VIEW_UUID, warm);
    ASSERT_EQ(0u, member->call(TCP, 38, xdr_view_null_req_t, &req, xdr_view_bld_get_ref_time_reply_t, &rt).accept_stat);
    EXPECT_NE(0, rt.ref_time.tv_sec) << "the session used meanwhile stays";
    statuses.clear();
    auto again = caller(7002);
    for (int i = 0; i < 2000; i++)
        statuses[hardening_open_session(*again).first]++;
    // 7002 holds the session used meanwhile: its own bound leaves 999.
    EXPECT_EQ((std::map<int, int>{{0, 999}, {TBS_ST_ENOMEM, 1001}}), statuses) << "the bounds hold again";
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

// Past the log's bound lines that clients cause are no longer written (said
// once), every line at a window of 0 included; once the log is emptied by a
// rotation that keeps the file (copy and truncate), they are written again
// with the count of those that were not.
TEST(LensdHardening, ClientCausedLinesStopAtTheLogsBound)
{
    constexpr long BOUND = 30000;
    constexpr int N = 1000;
    LookupView v(hardening_records(), "");
    v.daemon_log = true;
    v.start({"VLM_VIEW_CLIENT_LOG_WINDOW=0", "VLM_VIEW_CLIENT_LOG_BYTES=" + std::to_string(BOUND)});
    const std::string log = v.site().view_log();
    for (int i = 0; i < N; i++)
        ASSERT_EQ(4u, v.cl().call_raw(TCP, 107, bytes{0, 0, 0, 1}).accept_stat);
    const std::string full = vlmtest::read_file(log);
    const size_t written = count_of(full, "unable to decode arguments");
    EXPECT_LT(written, (size_t)N) << full;
    EXPECT_GT(written, 0u);
    EXPECT_EQ(1u, count_of(full, "no more are written until it is rotated")) << full;
    EXPECT_LT(full.size(), (size_t)BOUND + 1024) << "a line past the bound, and the one that says so";

    ASSERT_EQ(0, truncate(log.c_str(), 0));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(4u, v.cl().call_raw(TCP, 107, bytes{0, 0, 0, 1}).accept_stat);
    const std::string rotated = vlmtest::read_file(log);
    EXPECT_EQ(3u, count_of(rotated, "unable to decode arguments")) << rotated;
    EXPECT_EQ(1u, count_of(rotated, "(" + std::to_string(N - written) +
                                        " lines caused by clients were not written while the log was full)"))
        << rotated;
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}
