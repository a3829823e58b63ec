// Structure-aware fuzzing of the view protocol: lensd on a small tree of the
// repository test double (directories, files, symbolic links, a checked-out
// file and directory) and view-private objects, called over UDP and TCP with
// generated requests for every row of its dispatch table: well-formed calls
// on real handles, handles changed field by field, forged handles of every
// object kind, names and residual paths of odd lengths and bytes, sizes and
// modes out of range, requests broken at the XDR and RPC levels, calls sent
// again, and callers that hang up or stall mid-record.
//
// The test predicts each reply's kind by decoding the same argument bytes
// with the row's own XDR routine: bytes that do not decode must come back
// GARBAGE_ARGS, a foreign view's request PROG_UNAVAIL, a row without a stub
// PROC_UNAVAIL, everything else SUCCESS with results that decode with the
// row's reply routine and echo the request's id. lensd must answer every
// call, stay up, stop with status 0, and leave no sanitizer report,
// assertion, database-engine error or internal error behind. The same runs
// on a snapshot view and on an automatic view with loaded records, leaning
// towards the rows of loaded objects and load scopes.
//
// Deterministic from a seed; each call is made from (seed, call index)
// alone. Environment: VLM_FUZZ_SEED (default 1), VLM_FUZZ_SECONDS (seconds
// instead of the default number of calls: 10000 on the dynamic view, 4000
// on the snapshot and automatic views), VLM_FUZZ_CALLS (a fixed number of calls instead, to replay
// a failure up to the call it names), VLM_FUZZ_TRACE=1 (a line per call).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_procs.h"
#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;

namespace {

constexpr size_t UDP_MAX = 8000; // below the server's 8800-byte datagram buffer

// --- Random numbers ------------------------------------------------------------------------

// splitmix64: one stream per call, seeded from (seed, index).
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return (uint32_t)next(); }
    uint32_t below(size_t n) { return n == 0 ? 0 : (uint32_t)(next() % n); }
    bool pct(unsigned p) { return below(100) < p; }
    template <class T>
    const T &pick(const std::vector<T> &v)
    {
        return v[below(v.size())];
    }
};

// --- Wire form ----------------------------------------------------------------------------

// Arguments written item by item, so that strings and counts may break
// their bounds.
struct Wire {
    bytes b;
    void u32(uint32_t v) { rpcw::put32(b, v); }
    void uuid(tbs_uuid_t u)
    {
        const bytes e = encode(xdr_tbs_uuid_t, &u);
        b.insert(b.end(), e.begin(), e.end());
    }
    void oid(tbs_oid_t o)
    {
        const bytes e = encode(xdr_tbs_oid_t, &o);
        b.insert(b.end(), e.begin(), e.end());
    }
    void str(const std::string &s) { rpcw::put_opaque(b, bytes(s.begin(), s.end())); }
    void fh(const view_fhandle_t &f)
    {
        uuid(f.vob_uuid);
        u32(f.obj_dbid);
        u32(f.elem_dbid);
        u32(f.gen);
        u32(f.flags);
        u32(f.reserved);
    }
};

std::string hex(const bytes &b)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof buf, "%02x", b[i]);
        out += buf;
        if (i % 32 == 31)
            out += "\n    ";
        else if (i % 4 == 3)
            out += ' ';
    }
    return out;
}

// --- The tree --------------------------------------------------------------------------------

// Root (100, version 102): file f (120: 122, 123), directory d (110: 112)
// holding file b (170) and directory s (180), symbolic links l (130, to f)
// and dangle (131), a checked-out file co (140: 142, 143) with the view's
// copy, a checked-out directory cd (150: 152, 153), a -none file z.none
// (160), a whited-out w (190); view-private file priv.c and directory pdir
// holding x. In the extended namespace f also has a sub-branch dev (124)
// with version 0 (125, labelled REL1) and a version checked out to another
// view (126), and CHECKEDOUT is the checked-out name.
std::string fuzz_records()
{
    Repo r;
    r.line("revision accept=5 offer=5");
    r.file(120, 2).entry(102, "f", 120);
    r.dir(110).entry(102, "d", 110);
    r.file(170).entry(112, "b", 170);
    r.dir(180).entry(112, "s", 180);
    r.line("slink 130 oid=" + oid_text(130) + " text=f").entry(102, "l", 130);
    r.line("slink 131 oid=" + oid_text(131) + " text=../../nowhere/at/all").entry(102, "dangle", 131);
    r.file(140, 2).entry(102, "co", 140).checkout(140, 143);
    r.dir(150, 2).entry(102, "cd", 150).checkout(150, 152);
    r.file(160).entry(102, "z.none", 160);
    r.file(190).entry(102, "w", 190);
    r.line("obj 4 mtype=14 oid=" + oid_text(4) + " name=dev");
    r.line("obj 6 mtype=20 oid=" + oid_text(6) + " name=REL1");
    r.line("obj 9 mtype=17 oid=" + oid_text(9) + " name=CHECKEDOUT").line("wk 10 9");
    r.line("branch 124 oid=" + oid_text(124) + " elem=120 type=4 parent=121");
    r.line("ver 125 oid=" + oid_text(125) + " branch=124 num=0 mtype=8 labels=6");
    r.line("ver 126 oid=" + oid_text(126) + " branch=121 mtype=8");
    r.line("ckout 120 branch=121 ver=126 view=" + std::string(OTHER_UUID));
    return r.text;
}

// Dbids of the repository objects by kind.
const std::vector<uint32_t> ELEMENTS{100, 110, 120, 140, 150, 160, 170, 180, 190};
const std::vector<uint32_t> BRANCHES{101, 111, 121, 124, 141, 151, 161, 171, 181, 191};
const std::vector<uint32_t> FILE_VERSIONS{122, 123, 125, 126, 142, 143, 162, 172, 192};
const std::vector<uint32_t> DIR_VERSIONS{102, 112, 152, 153, 182};
const std::vector<uint32_t> LINKS{130, 131};
const std::vector<uint32_t> OTHER_OBJECTS{3, 5}; // the branch type, the view

const std::vector<std::string> NAMES{"f",      "d",  "l",  "dangle", "co",  "cd", "z.none", "w",  "priv.c", "pdir",
                                     "x",      "b",  "s",  ".",      "..",  "",   "nowhere", "f@@", "f@@/main/1",
                                     "f@@/main/LATEST", "d@@/main/0/b", "co@@", ".@@", "F", "f/", "d/b", "*",
                                     // extended names
                                     "main", "dev", "0", "1", "REL1", "CHECKEDOUT", "CHECKEDOUT.126",
                                     "CHECKEDOUT.143", "CHECKEDOUT.", "CHECKEDOUT.4294967295", "99999999999"};
const std::vector<std::string> PATHS{"b", "b/c", "s", "s/..", "s/../../f", "../d/b", "./b", "b/", "//b", "x",
                                     "..", "../../../..", "s/./s", "f", "d/s", "pdir/x", "l", "dangle/x", "co",
                                     // extended paths
                                     "main/1", "main/dev/0", "dev/REL1", "main/CHECKEDOUT.126", "main/0/b",
                                     "main/..", "REL1", "main/CHECKEDOUT/..", "f/main/0"};
const std::vector<uint32_t> SIZES{0,   1,    2,    63,    64,        255,        256,        257,
                                  1023, 1024, 1025, 65535, 0x7fffffffu, 0x80000000u, 0xffffffffu};
const std::vector<uint32_t> DBIDS{0, 1, 2, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu, 1000000};

struct Handle {
    view_fhandle_t fh{};
    std::string what;
    std::vector<std::string> names; // a directory's entries
    std::string pname;              // a loaded directory's workspace pathname
};

// What the generators draw from: the handles lensd gave out, forged ones,
// and the repository's identity.
struct Corpus {
    tbs_uuid_t view{}, replica{}, other{};
    std::vector<tbs_uuid_t> strangers; // uuids nothing knows, a few so the repository table stays small
    std::string host, stg;
    std::vector<Handle> real, forged;
    std::vector<Handle> dirs; // the real directories
    std::vector<tbs_oid_t> oids;
    std::vector<uint32_t> sessions;
    unsigned session_pct = 10; // of the headers that name a build session
    // Snapshot and automatic views: the calls lean towards the rows of
    // loaded objects and load scopes, on these workspace pathnames of
    // loaded directories and leaves loaded in them.
    bool workspace = false;
    std::vector<std::string> ws_dirs, ws_leaves;
};

// The uuids every corpus draws from (this view, its repository, another
// view and a few strangers), this host and the repository's storage.
void corpus_identities(Corpus &c, const std::string &stg)
{
    c.view = uuid_of(VIEW_UUID);
    c.replica = uuid_of(LOOKUP_REPLICA);
    c.other = uuid_of(OTHER_UUID);
    for (uint32_t i = 1; i <= 4; i++) {
        tbs_uuid_t u = c.other;
        u.time_low = 0x5eed0000u + i;
        c.strangers.push_back(u);
    }
    c.host = sysutl_myhostname();
    c.stg = stg;
}

// --- One call --------------------------------------------------------------------------------

enum CallKind { WELL_FORMED, XDR_GARBAGE, UNSERVED, RPC_GARBAGE };
enum Auth { AS_ROOT, AS_STRANGER, AS_NONE, AS_ODD };

struct Call {
    uint64_t index = 0;
    uint32_t proc = 0;
    Proto proto = TCP;
    CallKind kind = WELL_FORMED;
    Auth auth = AS_ROOT;
    uint32_t xid = 0;
    bytes args, msg;
    size_t frag = 0;      // TCP fragment size, 0 for one fragment
    bool hang_up = false; // TCP: close the connection before the reply
    bytes stalled;        // TCP: these bytes (a record cut short) on a connection left open
    std::string what;     // what the generators chose
};

const char *kind_name(CallKind k)
{
    static const char *const names[] = {"well-formed", "XDR garbage", "unserved row", "RPC garbage"};
    return names[k];
}

const char *auth_name(Auth a)
{
    static const char *const names[] = {"uid 0", "another uid", "AUTH_NONE", "broken credentials"};
    return names[a];
}

// The generators' state for one call.
struct Gen {
    Rng r;
    const Corpus &c;
    uint32_t proc;
    uint64_t index;
    std::string what;

    void note(const std::string &s)
    {
        if (!what.empty())
            what += ", ";
        what += s;
    }

    template <class Id = tbs_uuid_t>
    Id random_uuid()
    {
        Id u{};
        u.time_low = r.u32();
        u.time_mid = (uint16_t)r.u32();
        u.time_hi_and_version = (uint16_t)r.u32();
        u.clock_seq_hi = (uint8_t)r.u32();
        u.clock_seq_low = (uint8_t)r.u32();
        for (auto &n : u.node)
            n = (uint8_t)r.u32();
        return u;
    }

    // A replica uuid: the repository's mostly, else another, null or unknown.
    tbs_uuid_t replica()
    {
        switch (r.below(10)) {
        case 0: note("other replica"); return c.other;
        case 1: note("null replica"); return TBS_UUID_NULL;
        case 2: note("unknown replica"); return r.pick(c.strangers);
        case 3: note("the view's uuid as replica"); return c.view;
        default: return c.replica;
        }
    }

    void hdr(Wire &w)
    {
        w.u32(r.pct(5) ? r.u32() : (uint32_t)(1700000000u + index / 16));
        w.u32(r.pct(3) ? r.u32() : (uint32_t)index);
        tbs_uuid_t u = c.view;
        if (r.pct(3)) {
            u = r.pct(50) ? random_uuid() : c.replica;
            note("foreign view uuid");
        }
        w.uuid(u);
        uint32_t session = 0;
        if (r.pct(c.session_pct)) {
            session = r.pct(50) && !c.sessions.empty() ? r.pick(c.sessions) : r.pick(SIZES);
            note("build session " + std::to_string(session));
        }
        w.u32(session);
        w.u32(r.pct(5) ? r.u32() : 0);
    }

    // A text of an odd length and odd bytes.
    std::string odd_text(size_t most)
    {
        static const size_t lengths[] = {0, 1, 2, 3, 4, 5, 63, 64, 254, 255, 256, 257, 1023, 1024, 1025, 1026, 2047};
        size_t n = r.pct(20) ? r.below(most + 1) : lengths[r.below(sizeof lengths / sizeof lengths[0])];
        n = std::min(n, most);
        std::string s;
        switch (r.below(8)) {
        case 0: s.assign(n, 'a'); break;
        case 1:
            for (size_t i = 0; i < n; i++)
                s += (char)(1 + r.below(255));
            break;
        case 2:
            for (size_t i = 0; i < n; i++)
                s += (char)r.below(256); // NULs included
            break;
        case 3:
            while (s.size() < n)
                s += "../";
            break;
        case 4:
            while (s.size() < n)
                s += r.pct(50) ? "/" : "x/";
            break;
        case 5:
            while (s.size() < n)
                s += "%s%n%x";
            break;
        case 6:
            for (size_t i = 0; i < n; i++)
                s += (char)(0x80 + r.below(128));
            break;
        default:
            while (s.size() < n)
                s += r.pick(NAMES) + (r.pct(50) ? "/" : "@@/");
            break;
        }
        s.resize(n);
        note("odd text of " + std::to_string(n));
        return s;
    }

    std::string name()
    {
        if (r.pct(70)) {
            const std::string &n = r.pick(NAMES);
            note("name \"" + n + "\"");
            return n;
        }
        return odd_text(1100);
    }

    std::string residual()
    {
        const unsigned p = r.below(100);
        if (p < 50)
            return "";
        if (p < 80) {
            std::string s = r.pick(PATHS);
            if (r.pct(20))
                s += "/" + r.pick(PATHS);
            note("residual \"" + s + "\"");
            return s;
        }
        return odd_text(1100);
    }

    uint32_t size(uint32_t usual)
    {
        if (r.pct(50))
            return usual;
        const uint32_t v = r.pct(80) ? r.pick(SIZES) : r.u32();
        note("size " + std::to_string(v));
        return v;
    }

    // A small enumeration's value: mostly in 0..top, sometimes anything.
    uint32_t choice(uint32_t top, const char *field)
    {
        if (r.pct(85))
            return r.below(top + 1);
        const uint32_t v = r.pct(50) ? r.pick(SIZES) : r.u32();
        note(std::string(field) + " " + std::to_string(v));
        return v;
    }

    uint32_t dbid_near(uint32_t d)
    {
        switch (r.below(6)) {
        case 0: return d + 1;
        case 1: return d - 1;
        case 2: return d ^ 0x80000000u;
        case 3: return 0u - d;
        case 4: return r.pick(DBIDS);
        default: return r.u32();
        }
    }

    void mutate(view_fhandle_t &fh)
    {
        switch (r.below(6)) {
        case 0: {
            const unsigned k = r.below(4);
            fh.vob_uuid = k == 0 ? c.other : k == 1 ? TBS_UUID_NULL : k == 2 ? random_uuid() : fh.vob_uuid;
            if (k == 3)
                fh.vob_uuid.node[r.below(6)] ^= (uint8_t)(1u << r.below(8));
            note("uuid changed");
            break;
        }
        case 1:
            fh.obj_dbid = r.pct(30) ? r.pick(c.real).fh.obj_dbid : dbid_near(fh.obj_dbid);
            note("obj dbid " + std::to_string((int32_t)fh.obj_dbid));
            break;
        case 2:
            fh.elem_dbid = r.pct(30) ? r.pick(c.real).fh.elem_dbid : dbid_near(fh.elem_dbid);
            note("elem dbid " + std::to_string((int32_t)fh.elem_dbid));
            break;
        case 3: {
            static const uint32_t gens[] = {0, 0xffffffffu, 1, 0x80000000u};
            fh.gen = r.pct(40) ? fh.gen + 1 : r.pct(40) ? gens[r.below(4)] : r.u32();
            note("gen " + std::to_string(fh.gen));
            break;
        }
        case 4:
            fh.flags = r.pct(50) ? fh.flags ^ (1u << r.below(32)) : r.pct(50) ? r.below(4) : r.u32();
            note("flags " + std::to_string(fh.flags));
            break;
        default:
            fh.reserved = r.u32();
            note("reserved word");
            break;
        }
    }

    view_fhandle_t handle()
    {
        Handle h;
        const unsigned p = r.below(100);
        if (p < 50) {
            h = r.pick(c.real);
        } else if (p < 90) {
            h = r.pick(c.forged);
        } else {
            h.fh.vob_uuid = r.pct(50) ? c.replica : random_uuid();
            h.fh.obj_dbid = r.u32();
            h.fh.elem_dbid = r.u32();
            h.fh.gen = r.u32();
            h.fh.flags = r.u32();
            h.fh.reserved = r.u32();
            h.what = "random handle";
        }
        note(h.what);
        if (r.pct(35)) {
            mutate(h.fh);
            if (r.pct(30))
                mutate(h.fh);
        }
        return h.fh;
    }

    // A directory lensd gave out, as it is, and mostly one of its names
    // (and its workspace pathname when it is loaded).
    view_fhandle_t dir(std::string *name, std::string *pname = nullptr)
    {
        const Handle &h = r.pick(c.dirs);
        note(h.what);
        if (pname != nullptr)
            *pname = h.pname;
        if (!h.names.empty() && r.pct(70)) {
            *name = r.pick(h.names);
            note("its \"" + *name + "\"");
        } else {
            *name = this->name();
        }
        return h.fh;
    }

    tbs_oid_t oid()
    {
        if (r.pct(80))
            return r.pick(c.oids);
        note("random oid");
        return random_uuid<tbs_oid_t>();
    }
};

// --- The procedures --------------------------------------------------------------------------

using ArgsFn = void (*)(Gen &, Wire &);

void null_args(Gen &g, Wire &w) { g.hdr(w); }

void contact_args(Gen &g, Wire &w)
{
    g.hdr(w);
    static const uint32_t versions[] = {8, 9, 10, 10, 0, 7, 11, 0xffffffffu};
    w.u32(versions[g.r.below(8)]);
}

void handle_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
}

void gpath_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
    w.u32(g.choice(1, "extended"));
    w.u32(g.size(1024));
    w.u32(g.size(1024));
}

template <bool WITH_TAG>
void replica_root_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.random_uuid()); // never read
    w.uuid(g.replica());
    w.str(g.r.pct(80) ? g.c.host : g.odd_text(300));
    w.str(g.r.pct(80) ? g.c.stg : g.odd_text(1100));
    if (WITH_TAG)
        w.str(g.r.pct(50) ? "/vobs/a" : g.r.pct(50) ? "" : g.odd_text(1100));
    w.u32(g.choice(2, "root kind"));
    w.str(g.residual());
}

void session_free_args(Gen &g, Wire &w)
{
    g.hdr(w);
    if (g.r.pct(10)) {
        g.note("no session id");
        return;
    }
    w.u32(g.r.pct(60) && !g.c.sessions.empty() ? g.r.pick(g.c.sessions) : g.r.pick(SIZES));
}

void session_flags_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const bool now = g.r.pct(50);
    w.u32(now ? 0 : g.r.pct(50) ? 1700000000u : g.r.u32());
    w.u32(now ? 0 : g.r.pct(50) ? g.r.below(1000000) : g.r.u32());
    w.u32(g.r.pct(50) ? 0x4 : g.r.u32());
}

void vob_create_args(Gen &g, Wire &w)
{
    g.hdr(w);
    // The repository's own record is given only as it is, so that the tree
    // stays reachable; the rest go to uuids nothing knows.
    if (g.r.pct(20)) {
        w.uuid(g.c.replica);
        w.str(g.c.host);
        w.str(g.c.stg);
        return;
    }
    w.uuid(g.r.pct(50) ? g.c.other : g.r.pick(g.c.strangers));
    w.str(g.r.pct(50) ? g.c.host : g.odd_text(300));
    w.str(g.r.pct(50) ? g.c.stg : g.odd_text(1100));
}

void vob_get_path_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
    w.u32(g.size(64));
    w.u32(g.size(1024));
}

// Procedure 32: a replica, a serial bound (mostly none or small) and a count.
void events_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
    w.u32(g.r.pct(50) ? 0 : g.r.pct(70) ? g.r.below(8) : g.r.u32());
    w.u32(g.size(100));
}

// Procedures 63 and 65: a few replicas, mostly known ones.
void set_vobs_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const uint32_t n = g.r.pct(90) ? g.r.below(5) : g.r.below(64);
    w.u32(n);
    for (uint32_t i = 0; i < n; i++)
        w.uuid(g.replica());
}

// Procedures 64 and 66: a cookie, mostly one that may have been given.
void cleanup_vobs_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(70) ? g.r.below(8) : g.r.u32());
}

void set_values_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const uint32_t n = g.r.pct(80) ? g.r.below(7) : g.r.below(64);
    w.u32(n);
    for (uint32_t i = 0; i < n; i++) {
        if (i % 2 == 0) {
            w.u32(g.r.pct(70) ? g.r.below(3) : g.r.u32());
        } else if (g.r.pct(95)) {
            static const uint32_t values[] = {0, 1, 511999, 512000, 600000, 1000000};
            w.u32(values[g.r.below(6)]);
        } else {
            // A large cache costs its hash tables at once (tens of MB): kept rare.
            static const uint32_t values[] = {64000000, 0x7fffffffu, 0xffffffffu};
            w.u32(g.r.pct(75) ? values[g.r.below(3)] : g.r.u32());
        }
    }
    g.note(std::to_string(n) + " words");
}

void find_oid_args(Gen &g, Wire &w)
{
    g.hdr(w);
    view_fhandle_t fh = g.handle();
    if (g.r.pct(50))
        fh.vob_uuid = g.replica();
    w.fh(fh);
    w.oid(g.oid());
}

void lookup_args(Gen &g, Wire &w)
{
    g.hdr(w);
    std::string name;
    w.fh(g.r.pct(40) ? g.dir(&name) : (name = g.name(), g.handle()));
    w.str(name);
    w.u32(g.choice(2, "mode"));
    w.str(g.residual());
}

void lookup_ext_args(Gen &g, Wire &w)
{
    g.hdr(w);
    std::string name;
    w.fh(g.r.pct(40) ? g.dir(&name) : (name = g.name(), g.handle()));
    w.str(g.r.pct(10) ? name + "/" + g.residual() : name);
    w.u32(g.size(256));
    w.u32(g.r.pct(70) ? g.r.below(2) : g.r.u32());
}

// Procedures 10, 14 and 135: a directory (mostly one lensd gave out), a
// cookie (the start, ".", "..", a few names on, or any word), the third
// word (always 0 when sent right) and a buffer size; the extended forms add
// a name (mostly empty: the whole listing) and a flag word.
void readdir_common(Gen &g, Wire &w, std::string *name)
{
    g.hdr(w);
    w.fh(g.r.pct(50) ? g.dir(name) : g.handle());
    w.u32(g.r.pct(80) ? g.r.below(6) : g.r.u32());
    w.u32(g.r.pct(90) ? 0 : g.r.u32());
}

void readdir_args(Gen &g, Wire &w)
{
    std::string name;
    readdir_common(g, w, &name);
    w.u32(g.size(8192));
}

void readdir_ext_args(Gen &g, Wire &w)
{
    std::string name;
    readdir_common(g, w, &name);
    w.str(g.r.pct(60) ? std::string() : name.empty() ? g.name() : name);
    w.u32(g.r.pct(70) ? g.r.below(8) : g.r.u32());
    w.u32(g.size(8192));
}

// A container path: mostly a few names in one hash directory the tree's own
// containers do not use (files, directories and names below them), else
// paths outside the pool's containers, or odd texts.
std::string container_path(Gen &g)
{
    static const char *const pool_names[] = {"a", "b", "d", "d/e", "a.1", "..x"};
    static const char *const outside[] = {".view", "db", "db/x", "view_db.state", ".s", ".s/view_db.crs_file",
                                          "../x", "/tmp/x", ".s/00056/../../.view", ".s//00056/./a"};
    const unsigned p = g.r.below(100);
    std::string s;
    if (p < 70)
        s = std::string(".s/00056/") + pool_names[g.r.below(sizeof pool_names / sizeof pool_names[0])];
    else if (p < 85)
        s = outside[g.r.below(sizeof outside / sizeof outside[0])];
    else if (p < 93)
        return ".s/00056/" + g.odd_text(1100);
    else
        return g.odd_text(1100);
    g.note("path \"" + s + "\"");
    return s;
}

void sid_creds(Gen &g, Wire &w)
{
    credutl_sid_credentials_t cr{};
    cr.user = credutl_uid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    cr.group = credutl_gid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    cr.count = 0;
    const bytes e = encode(xdr_credutl_sid_credentials_t, &cr);
    w.b.insert(w.b.end(), e.begin(), e.end());
}

uint32_t container_mode(Gen &g)
{
    static const uint32_t modes[] = {0644, 0755, 06755, 06745, 0, 07777, 0xffffffffu};
    return g.r.pct(90) ? modes[g.r.below(sizeof modes / sizeof modes[0])] : g.r.u32();
}

void create_container_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(container_path(g));
    w.u32(g.choice(1, "unique"));
    sid_creds(g, w);
    w.u32(g.r.pct(90) ? 1 + g.r.below(2) : g.choice(6, "type"));
    w.u32(container_mode(g));
}

void container_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(container_path(g));
}

void two_containers_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(container_path(g));
    w.str(container_path(g));
}

void protect_container_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(container_path(g));
    sid_creds(g, w);
    w.u32(container_mode(g));
}

// Procedures 3 and 109: a handle and an attribute record, mostly a mode
// or a time change, sometimes any mask and words.
void setattr_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
    view_set_attr_t sa{};
    static const uint32_t masks[] = {0x2, 0x20, 0x40, 0x60, 0x10, 0x4, 0x8, 0x6e};
    sa.mask = g.r.pct(85) ? masks[g.r.below(sizeof masks / sizeof masks[0])] : g.r.u32();
    sa.type = g.r.pct(90) ? g.r.below(6) : g.r.u32();
    sa.mode = container_mode(g);
    sa.usid = credutl_uid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    sa.gsid = credutl_gid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    sa.size = g.r.pct(80) ? g.r.below(4096) : ((uint64_t)g.r.u32() << 32 | g.r.u32());
    sa.atime = {(int32_t)g.r.u32(), (int32_t)(g.r.pct(80) ? g.r.below(1000000) : g.r.u32())};
    sa.mtime = {(int32_t)g.r.u32(), (int32_t)(g.r.pct(80) ? g.r.below(1000000) : g.r.u32())};
    const bytes e = encode(xdr_view_set_attr_t, &sa);
    w.b.insert(w.b.end(), e.begin(), e.end());
}

// Procedure 54: a property code (mostly the table's, else any word).
void getprop_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(85) ? g.r.below(17) : g.r.u32());
}

// Procedure 55: a code and a value; read-only (1) is turned on rarely, so
// that the other procedures still meet a writable view.
void setprop_args(Gen &g, Wire &w)
{
    g.hdr(w);
    uint32_t code = g.r.pct(85) ? g.r.below(17) : g.r.u32();
    if (code == 1 && !g.r.pct(10))
        code = 3;
    w.u32(code);
    w.u32(g.r.pct(85) ? g.r.below(2) : g.r.u32());
}

// Procedure 119: a replica, a rolemap oid and a cursor (stamp and position).
void eacl_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
    w.oid(g.oid());
    w.u32(g.r.pct(50) ? 0 : g.r.u32());
    w.u32(g.r.pct(50) ? 0 : g.r.u32());
    w.u32(g.r.pct(50) ? g.r.below(2) : g.r.u32());
}

// Procedures 39, 40 and 41: the force flag.
void maintenance_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(70) ? g.r.below(2) : g.r.u32());
}

// Procedure 84: install flags.
void reload_spec_ext_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.choice(3, "flags"));
}

// Procedure 35: a rule number (the spec's, 0, the pseudo-rules -2 and -3,
// past the end, or any word), the follow and selector-only flags, a size.
void spec_rule_format_args(Gen &g, Wire &w)
{
    static const uint32_t rules[] = {0, 1, 2, 3, 4, 0xfffffffeu, 0xfffffffdu, 0xffffffffu, 0x80000000u};
    g.hdr(w);
    w.u32(g.r.pct(85) ? rules[g.r.below(sizeof rules / sizeof rules[0])] : g.r.u32());
    w.u32(g.choice(1, "follow"));
    w.u32(g.choice(1, "selector only"));
    w.u32(g.size(1024));
}

// Procedure 94: the compiled-text flag.
void get_config_spec_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.choice(1, "compiled"));
}

// Procedure 95: a spec text, a compiled text (mostly the view's own spec,
// so that the store installs it; else cut short, or odd bytes) and flags.
void set_config_spec_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(g.r.pct(50) ? std::string("element * CHECKEDOUT\nelement * /main/LATEST\n") : g.odd_text(1100));
    const std::string good = spec::standard();
    const unsigned p = g.r.below(100);
    w.str(p < 50 ? good : p < 75 ? good.substr(0, g.r.below(good.size())) : g.odd_text(1100));
    w.u32(g.choice(3, "flags"));
}

// Procedures 72 and 127: begin flags (the client's bits, or any word), a
// user text (a build-session number to join, or odd text), a process text;
// 127 an extra word.
template <bool V9PLUS> void begin_load_session_args(Gen &g, Wire &w)
{
    static const uint32_t flags[] = {0, 0x1, 0x2, 0x3, 0x4, 0x10, 0x12, 0x17};
    g.hdr(w);
    w.u32(g.r.pct(80) ? flags[g.r.below(sizeof flags / sizeof flags[0])] : g.r.u32());
    w.str(g.r.pct(50) ? std::to_string(g.r.below(4)) : g.odd_text(300));
    w.str(g.r.pct(50) ? std::string("update") : g.odd_text(300));
    if (V9PLUS)
        w.u32(g.r.u32());
}

// Procedure 73: the success flag (or any word).
void end_load_session_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(80) ? g.r.below(2) : g.r.u32());
}

// The namespace changes (procedures 4-9, 20, 28, 36, 37, 110-116, 123):
// a directory (mostly one lensd gave out, with one of its names) or any
// handle and a name; attributes of every mask and type; the client's
// cached time of the directory.
std::string ns_dir(Gen &g, Wire &w)
{
    std::string name;
    w.fh(g.r.pct(60) ? g.dir(&name) : (name = g.name(), g.handle()));
    return name;
}

void ns_name(Gen &g, Wire &w, const std::string &name) { w.str(g.r.pct(85) ? name : g.odd_text(300)); }

void ns_time(Gen &g, Wire &w)
{
    w.u32(g.r.pct(50) ? 0 : g.r.u32());
    w.u32(g.r.pct(50) ? 0 : g.r.u32());
}

void fuzz_set_attr(Gen &g, Wire &w)
{
    view_set_attr_t sa{};
    static const uint32_t masks[] = {0, 0x2, 0x3, 0x38f, 0x80000002u, 0x8e};
    sa.mask = g.r.pct(80) ? masks[g.r.below(sizeof masks / sizeof masks[0])] : g.r.u32();
    sa.type = g.r.pct(80) ? g.r.below(8) : g.r.u32();
    sa.mode = g.r.pct(80) ? 0644 : g.r.u32();
    sa.usid = credutl_uid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    sa.gsid = credutl_gid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    sa.size = g.r.pct(80) ? g.r.below(4096) : ((uint64_t)g.r.u32() << 32 | g.r.u32());
    sa.atime = {(int32_t)g.r.u32(), (int32_t)g.r.u32()};
    sa.mtime = g.r.pct(30) ? tbs_timeval_t{-1, -1} : tbs_timeval_t{(int32_t)g.r.u32(), (int32_t)g.r.below(1000000)};
    const bytes e = encode(xdr_view_set_attr_t, &sa);
    w.b.insert(w.b.end(), e.begin(), e.end());
}

void create_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    fuzz_set_attr(g, w);
    w.u32(g.size(1024));
    ns_time(g, w);
}

void mkdir_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    fuzz_set_attr(g, w);
    ns_time(g, w);
}

void symlink_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    w.str(g.r.pct(70) ? "../d/x" : g.odd_text(1100));
    fuzz_set_attr(g, w);
    ns_time(g, w);
}

void link_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
    ns_name(g, w, ns_dir(g, w));
    ns_time(g, w);
}

void remove_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    ns_time(g, w);
}

void rename_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    ns_name(g, w, ns_dir(g, w));
    ns_time(g, w);
}

void white_out_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
    w.u32(g.r.pct(80) ? g.r.below(2) : g.r.u32());
}

void unwhite_out_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ns_name(g, w, ns_dir(g, w));
}

// Procedures 12, 17 and 29: a handle and the largest text wanted.
void text_of_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
    w.u32(g.size(1024));
}

// Procedure 19: a kind (mostly 1 to 6, rarely the whole view's), a
// replica, an oid and a name.
void invalidate_args(Gen &g, Wire &w)
{
    g.hdr(w);
    uint32_t kind = g.choice(7, "kind");
    if (kind == 1 && !g.r.pct(20))
        kind = 3;
    w.u32(kind);
    w.uuid(g.replica());
    w.oid(g.oid());
    w.str(g.name());
}

// Procedures 18 and 117: a handle and a meta type (the settable ones, the
// refused ones, or any word).
void change_mtype_args(Gen &g, Wire &w)
{
    static const uint32_t mtypes[] = {19, 21, 23, 26, 22, 0, 4, 8, 45};
    g.hdr(w);
    w.fh(g.handle());
    w.u32(g.r.pct(85) ? mtypes[g.r.below(sizeof mtypes / sizeof mtypes[0])] : g.r.u32());
}

// Procedures 13 and 118: a handle and the flag mode.
void change_oid_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.fh(g.handle());
    w.u32(g.choice(3, "mode"));
}

// Workspace pathnames, directories and leaves: on a snapshot or automatic
// view mostly the loaded directories and the leaves loaded in them.
std::string ws_dir(Gen &g)
{
    if (g.c.ws_dirs.empty() || !g.r.pct(70))
        return g.r.pct(70) ? "vobs/a/" + g.r.pick(PATHS) : g.odd_text(1100);
    const std::string &d = g.r.pick(g.c.ws_dirs);
    g.note("directory of " + std::to_string(d.size()));
    return d;
}

std::string ws_leaf(Gen &g)
{
    if (g.c.ws_leaves.empty() || !g.r.pct(70))
        return g.name();
    const std::string &l = g.r.pick(g.c.ws_leaves);
    g.note("leaf of " + std::to_string(l.size()));
    return l;
}

std::string ws_pname(Gen &g)
{
    if (g.c.ws_dirs.empty() || !g.r.pct(70))
        return g.r.pct(70) ? "vobs/a/" + g.r.pick(PATHS) : g.odd_text(1100);
    std::string p = ws_dir(g);
    return g.r.pct(70) ? p + "/" + ws_leaf(g) : p;
}

// Loaded objects and load scopes: workspace pathnames (mostly short lists
// of plain paths), cursors, limits and scope records.
void ws_pnames(Gen &g, Wire &w)
{
    const uint32_t n = g.r.pct(90) ? g.r.below(4) : g.r.pct(50) ? 65537u : g.r.u32();
    w.u32(n);
    if (n > 64)
        return; // a count past what follows: the decode fails
    for (uint32_t i = 0; i < n; i++)
        w.str(!g.c.ws_dirs.empty() ? ws_pname(g) : g.r.pct(70) ? "vobs/a/" + g.r.pick(PATHS) : g.odd_text(1100));
}

void scope_aliases_args(Gen &g, Wire &w)
{
    g.hdr(w);
    ws_pnames(g, w);
}

void unvisited_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(70) ? 0 : g.r.u32());
    ws_pnames(g, w);
    w.u32(g.size(10));
}

void obj_scopes_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
    w.oid(g.oid());
    w.u32(g.size(~0u));
}

void is_frozen_args(Gen &g, Wire &w)
{
    g.hdr(w);
    if (!g.c.ws_dirs.empty() && g.r.pct(60)) {
        w.str(ws_dir(g));
        w.str(ws_leaf(g));
        return;
    }
    w.str(g.r.pct(50) ? g.residual() : g.odd_text(1100));
    w.str(g.name());
}

void frz_readdir_args(Gen &g, Wire &w)
{
    std::string name;
    g.hdr(w);
    w.fh(g.r.pct(50) ? g.dir(&name) : g.handle());
    w.u32(g.r.pct(70) ? 0 : g.r.u32());
    w.u32(g.size(16));
}

void set_load_scope_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const tbs_oid_t oid = g.r.pct(50) ? TBS_OID_NULL : g.oid();
    const std::string name = g.r.pct(60) ? "/vobs/a" : g.odd_text(1100);
    w.oid(oid);
    w.str(name);
    w.uuid(g.r.pct(70) ? TBS_UUID_NULL : g.replica());
    w.oid(g.r.pct(50) ? TBS_OID_NULL : g.r.pct(50) ? oid : g.oid());
    w.str(g.r.pct(70) ? name : g.odd_text(1100));
    w.u32(g.r.u32());
    w.u32(g.r.u32());
    w.uuid(g.r.pct(70) ? TBS_UUID_NULL : g.replica());
}

// The client's copy of a loaded object, present or not (now and then a
// presence word that is neither).
void ws_copy_info(Gen &g, Wire &w)
{
    const uint32_t present = g.r.pct(45) ? 0 : g.r.pct(90) ? 1 : g.r.u32();
    w.u32(present);
    if (present != 1)
        return;
    view_ws_wso_info_t info{};
    info.fstat.type = g.r.pct(80) ? 1 + g.r.below(6) : g.r.u32();
    info.fstat.usid = credutl_uid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    info.fstat.gsid = credutl_gid_to_sid(g.r.pct(50) ? 0 : (int)g.r.below(70000));
    info.fstat.size = g.r.pct(80) ? g.r.below(100) : ((uint64_t)g.r.u32() << 32 | g.r.u32());
    info.fstat.mtime.tv_sec = (int32_t)g.r.u32();
    info.cksum = g.r.pct(50) ? 0 : g.r.u32();
    info.flags = g.r.u32();
    const bytes e = encode(xdr_view_ws_wso_info_t, &info);
    w.b.insert(w.b.end(), e.begin(), e.end());
}

// Procedure 85: a workspace pathname and the client's copy.
void is_modified_args(Gen &g, Wire &w)
{
    g.hdr(w);
    if (!g.c.ws_dirs.empty() && g.r.pct(50))
        w.str(ws_pname(g));
    else
        w.str(g.r.pct(60) ? "vobs/a/" + g.r.pick(PATHS) : g.r.pct(50) ? g.residual() : g.odd_text(1100));
    ws_copy_info(g, w);
}

// Procedures 92, 93, 125 and 126: 125 and 126 a load scope first; a
// directory (mostly one lensd gave out, with one of its names) and its
// pathname, 93 and 126 a link target's directory and name; load flags (the
// loader's bits, or any word); a load time; the client's copy or none (or
// a presence word that fails); a requested version or none.
template <bool SLINK, bool V9PLUS> void load_args(Gen &g, Wire &w)
{
    static const uint32_t flags[] = {0x2, 0x1002, 0x802, 0x202, 0x22, 0x12, 0x412, 0x4002, 0x42, 0};
    g.hdr(w);
    if (V9PLUS)
        w.oid(g.r.pct(50) ? TBS_OID_NULL : g.oid());
    std::string name, pname;
    w.fh(g.r.pct(70) ? g.dir(&name, &pname) : (name = g.name(), g.handle()));
    w.str(!pname.empty() && g.r.pct(70) ? pname : g.r.pct(60) ? g.residual() : g.odd_text(1100));
    w.str(g.r.pct(85) ? name : g.odd_text(300));
    if (SLINK) {
        std::string target;
        w.fh(g.r.pct(70) ? g.dir(&target) : (target = g.name(), g.handle()));
        w.str(g.r.pct(85) ? target : g.odd_text(300));
    }
    w.u32(g.r.pct(85) ? flags[g.r.below(sizeof flags / sizeof flags[0])] : g.r.u32());
    w.u32(g.r.pct(50) ? 1700000000u : g.r.u32());
    ws_copy_info(g, w);
    w.oid(g.r.pct(60) ? TBS_OID_NULL : g.oid());
}

// Workspace operations: masks and words.
void upd_wso_attrs_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(ws_dir(g));
    w.str(ws_leaf(g));
    w.u32(g.r.pct(80) ? g.r.below(4) : g.r.u32());
    w.u32(g.r.u32());
    w.u32(g.r.u32());
}

void invalidate_object_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(ws_pname(g));
    w.u32(g.r.pct(80) ? g.r.below(4) : g.r.u32());
}

void unload_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(ws_pname(g));
}

void unload_ext_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.u32());
    w.u32(g.r.u32());
    w.str(ws_pname(g));
}

void rename_object_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.str(ws_dir(g));
    w.str(ws_leaf(g));
    w.str(ws_dir(g));
    w.str(ws_leaf(g));
}

// Config records and derived objects: an lr array of oids, mostly short,
// now and then with a count that breaks its bound.
uint32_t do_count(Gen &g)
{
    if (g.r.pct(90))
        return 1 + g.r.below(4);
    const uint32_t n = g.r.pct(50) ? 0 : g.r.pct(50) ? 65537u : g.r.u32();
    g.note("count " + std::to_string(n));
    return n;
}

void do_oids(Gen &g, Wire &w, uint32_t n)
{
    w.u32(n);
    for (uint32_t i = 0; i < n && i < 64; i++)
        w.oid(g.oid());
}

// Procedure 42: the derived objects.
void cr_get_args(Gen &g, Wire &w)
{
    g.hdr(w);
    do_oids(g, w, do_count(g));
}

// Procedures 48 and 49: the derived objects and a replica.
void cr_vob_ref_args(Gen &g, Wire &w)
{
    g.hdr(w);
    do_oids(g, w, do_count(g));
    w.uuid(g.replica());
}

// Procedure 53: the derived objects, the replica of each (now and then a
// count that disagrees), further ids and a record (present or not; a length
// past its bytes or past the limit).
void cr_save_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const uint32_t n = do_count(g);
    do_oids(g, w, n);
    const uint32_t m = g.r.pct(90) ? n : n + 1;
    w.u32(m);
    for (uint32_t i = 0; i < m && i < 64; i++)
        w.uuid(g.replica());
    do_oids(g, w, g.r.pct(60) ? 0 : do_count(g));
    const uint32_t present = g.r.pct(90) ? 1 : g.r.pct(50) ? 0 : g.r.u32();
    w.u32(present);
    if (present != 1)
        return;
    w.u32(g.r.u32());
    const uint32_t len = g.r.pct(90) ? g.r.below(64) : g.r.pct(50) ? 1u << 24 : g.r.u32();
    w.u32(len);
    for (uint32_t i = 0; i < (len + 3) / 4 && i < 16; i++)
        w.u32(g.r.u32());
}

// Procedure 102: view dbids (mostly those of handles lensd gave out) after
// a leading count; the array's own count now and then disagrees.
void dos_to_unshareable_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const uint32_t n = do_count(g);
    w.u32(n);
    w.u32(g.r.pct(95) ? n : n + 1);
    for (uint32_t i = 0; i < n && i < 64; i++)
        w.u32(g.r.pct(80) ? g.handle().obj_dbid : g.r.u32());
}

// Procedure 103: a cursor, a meta type, a replica and a count.
void get_dos_args(Gen &g, Wire &w)
{
    static const uint32_t kinds[] = {21, 22, 23, 26, 19, 0};
    g.hdr(w);
    w.u32(g.r.pct(70) ? 0 : g.r.u32());
    w.u32(g.r.pct(85) ? kinds[g.r.below(sizeof kinds / sizeof kinds[0])] : g.r.u32());
    w.uuid(g.replica());
    w.u32(g.size(32));
}

// Procedure 104: the derived objects after a leading count.
void dos_found_args(Gen &g, Wire &w)
{
    g.hdr(w);
    const uint32_t n = do_count(g);
    w.u32(n);
    do_oids(g, w, g.r.pct(95) ? n : n + 1);
}

// The procedures lensd serves and how to make their arguments. Every row of
// the dispatch table that has a stub needs a row here (the test fails until
// it has one): a later procedure adds its row with its generator. Rows that
// stop the server are sent only by callers that may not stop it; so are the
// rows that dump or rebuild the view database (those run with the right to
// in MaintenanceRowsOnACopiedView).
// Procedure 51: forgetting a replica; the repository's own has view-private
// objects, so it is refused (1085) and the tree stays.
void vob_rm_path_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
}

// Procedure 52: a name out of a directory of a replica; the names are none
// the tree has in the view, so nothing the other procedures meet goes.
void vob_recover_object_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.uuid(g.replica());
    w.oid(g.oid());
    w.str(g.r.pct(70) ? "nowhere" : g.odd_text(300));
    w.u32(g.size(1024));
}

// Procedure 57: a cursor, a replica (null: all), a directory oid (null: all),
// flags and a buffer size.
void inventory_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(60) ? 0 : g.r.u32());
    w.uuid(g.r.pct(30) ? TBS_UUID_NULL : g.replica());
    w.oid(g.r.pct(40) ? TBS_OID_NULL : g.oid());
    w.u32(g.choice(7, "flags"));
    w.u32(g.size(8192));
}

// Procedure 62: a cursor, flags and a count.
void inventory_vobs_args(Gen &g, Wire &w)
{
    g.hdr(w);
    w.u32(g.r.pct(70) ? 0 : g.r.u32());
    w.u32(g.choice(3, "flags"));
    w.u32(g.size(16));
}

// Procedure 90: the switch is only ever asked from a replica the view has no
// objects of, or onto the repository's own (which the view knows: refused),
// so the tree stays where it is.
void reparent_vob_args(Gen &g, Wire &w)
{
    g.hdr(w);
    if (g.r.pct(30)) {
        w.uuid(g.c.replica);
        w.uuid(g.c.replica);
        return;
    }
    w.uuid(g.r.pct(50) ? g.c.other : g.r.pick(g.c.strangers));
    w.uuid(g.r.pct(50) ? g.c.replica : g.r.pick(g.c.strangers));
}

struct ProcRow {
    uint32_t proc;
    ArgsFn args;
    bool stops_server;
    bool rebuilds_db = false;
};

// The request generator of each request record; a served row whose record
// has none here does not compile.
constexpr ArgsFn args_for(view_contact_req_t *) { return contact_args; }
constexpr ArgsFn args_for(view_null_req_t *) { return null_args; }
constexpr ArgsFn args_for(view_setattr_req_t *) { return setattr_args; }
constexpr ArgsFn args_for(view_create_req_t *) { return create_args; }
constexpr ArgsFn args_for(view_dir_req_t *) { return remove_args; }
constexpr ArgsFn args_for(view_rename_req_t *) { return rename_args; }
constexpr ArgsFn args_for(view_symlink_req_t *) { return symlink_args; }
constexpr ArgsFn args_for(view_mkdir_req_t *) { return mkdir_args; }
constexpr ArgsFn args_for(view_readdir_req_t *) { return readdir_args; }
constexpr ArgsFn args_for(view_readlink_req_t *) { return text_of_args; }
constexpr ArgsFn args_for(view_change_oid_req_t *) { return change_oid_args; }
constexpr ArgsFn args_for(view_readdir_ext_req_t *) { return readdir_ext_args; }
constexpr ArgsFn args_for(view_gpath_req_t *) { return gpath_args; }
constexpr ArgsFn args_for(view_getattr_req_t *) { return handle_args; }
constexpr ArgsFn args_for(view_change_mtype_req_t *) { return change_mtype_args; }
constexpr ArgsFn args_for(view_invalidate_req_t *) { return invalidate_args; }
constexpr ArgsFn args_for(view_link_req_t *) { return link_args; }
constexpr ArgsFn args_for(view_replica_root_req_t *) { return replica_root_args<false>; }
constexpr ArgsFn args_for(view_create_container_req_t *) { return create_container_args; }
constexpr ArgsFn args_for(view_remove_container_req_t *) { return container_args; }
constexpr ArgsFn args_for(view_rename_container_req_t *) { return two_containers_args; }
constexpr ArgsFn args_for(view_bld_session_free_req_t *) { return session_free_args; }
constexpr ArgsFn args_for(view_events_get_vob_req_t *) { return events_args; }
constexpr ArgsFn args_for(view_vob_create_req_t *) { return vob_create_args; }
constexpr ArgsFn args_for(view_find_oid_req_t *) { return find_oid_args; }
constexpr ArgsFn args_for(view_spec_rule_format_req_t *) { return spec_rule_format_args; }
constexpr ArgsFn args_for(view_white_out_req_t *) { return white_out_args; }
constexpr ArgsFn args_for(view_valid_time_get_req_t *) { return unwhite_out_args; }
constexpr ArgsFn args_for(view_recover_req_t *) { return maintenance_args; }
constexpr ArgsFn args_for(view_cr_get_req_t *) { return cr_get_args; }
constexpr ArgsFn args_for(view_bld_session_flags_req_t *) { return session_flags_args; }
constexpr ArgsFn args_for(view_cr_rm_vob_ref_req_t *) { return cr_vob_ref_args; }
constexpr ArgsFn args_for(view_vob_get_path_req_t *) { return vob_get_path_args; }
constexpr ArgsFn args_for(view_vob_rm_path_req_t *) { return vob_rm_path_args; }
constexpr ArgsFn args_for(view_vob_recover_object_req_t *) { return vob_recover_object_args; }
constexpr ArgsFn args_for(view_cr_save_req_t *) { return cr_save_args; }
constexpr ArgsFn args_for(view_getprop_req_t *) { return getprop_args; }
constexpr ArgsFn args_for(view_setprop_req_t *) { return setprop_args; }
constexpr ArgsFn args_for(view_inventory_req_t *) { return inventory_args; }
constexpr ArgsFn args_for(view_set_values_req_t *) { return set_values_args; }
constexpr ArgsFn args_for(view_inventory_vobs_req_t *) { return inventory_vobs_args; }
constexpr ArgsFn args_for(view_setwork_set_vobs_req_t *) { return set_vobs_args; }
constexpr ArgsFn args_for(view_setwork_cleanup_req_t *) { return cleanup_vobs_args; }
constexpr ArgsFn args_for(view_ws_create_db_req_t *) { return null_args; }
constexpr ArgsFn args_for(view_ws_begin_load_session_req_t *) { return begin_load_session_args<false>; }
constexpr ArgsFn args_for(view_ws_end_load_session_req_t *) { return end_load_session_args; }
constexpr ArgsFn args_for(view_ws_upd_wso_attrs_req_t *) { return upd_wso_attrs_args; }
constexpr ArgsFn args_for(view_ws_get_scope_aliases_req_t *) { return scope_aliases_args; }
constexpr ArgsFn args_for(view_ws_get_unvisited_wsos_req_t *) { return unvisited_args; }
constexpr ArgsFn args_for(view_ws_invalidate_object_req_t *) { return invalidate_object_args; }
constexpr ArgsFn args_for(view_ws_unload_one_object_req_t *) { return unload_args; }
constexpr ArgsFn args_for(view_ws_get_obj_scopes_req_t *) { return obj_scopes_args; }
constexpr ArgsFn args_for(view_ws_rename_object_req_t *) { return rename_object_args; }
constexpr ArgsFn args_for(view_ws_is_frozen_object_req_t *) { return is_frozen_args; }
constexpr ArgsFn args_for(view_reload_spec_ext_req_t *) { return reload_spec_ext_args; }
constexpr ArgsFn args_for(view_ws_is_modified_wso_ext_req_t *) { return is_modified_args; }
constexpr ArgsFn args_for(view_reparent_vob_req_t *) { return reparent_vob_args; }
constexpr ArgsFn args_for(view_ws_load_one_object_req_t *) { return load_args<false, false>; }
constexpr ArgsFn args_for(view_ws_load_one_slink_req_t *) { return load_args<true, false>; }
constexpr ArgsFn args_for(view_get_config_spec_req_t *) { return get_config_spec_args; }
constexpr ArgsFn args_for(view_set_config_spec_req_t *) { return set_config_spec_args; }
constexpr ArgsFn args_for(view_replace_container_req_t *) { return two_containers_args; }
constexpr ArgsFn args_for(view_protect_container_req_t *) { return protect_container_args; }
constexpr ArgsFn args_for(view_ws_unload_one_object_ext_req_t *) { return unload_ext_args; }
constexpr ArgsFn args_for(view_lookup_req_t *) { return lookup_args; }
constexpr ArgsFn args_for(view_lookup_ext_req_t *) { return lookup_ext_args; }
constexpr ArgsFn args_for(view_dos_to_unshareable_req_t *) { return dos_to_unshareable_args; }
constexpr ArgsFn args_for(view_get_dos_req_t *) { return get_dos_args; }
constexpr ArgsFn args_for(view_dos_found_req_t *) { return dos_found_args; }
constexpr ArgsFn args_for(view_eacl_rolemap_req_t *) { return eacl_args; }
constexpr ArgsFn args_for(view_replica_root_v9plus_req_t *) { return replica_root_args<true>; }
constexpr ArgsFn args_for(view_ws_load_one_object_v9plus_req_t *) { return load_args<false, true>; }
constexpr ArgsFn args_for(view_ws_load_one_slink_v9plus_req_t *) { return load_args<true, true>; }
constexpr ArgsFn args_for(view_ws_begin_load_session_v9plus_req_t *) { return begin_load_session_args<true>; }
constexpr ArgsFn args_for(view_frz_readdir_req_t *) { return frz_readdir_args; }
constexpr ArgsFn args_for(view_frz_set_load_scope_req_t *) { return set_load_scope_args; }
constexpr ArgsFn args_for(view_frz_get_load_scopes_req_t *) { return null_args; }
constexpr ArgsFn args_for(view_frz_get_gen_req_t *) { return null_args; }

// Every row lensd serves, from the procedure list, in number order.
#define FUZZ_ROW(n, id, name, req, reply, stub, des, post, flags)                                                     \
    {n, args_for(static_cast<req *>(nullptr)), ((flags) & VIEW_PF_EXITS) != 0, ((flags) & VIEW_PF_DB_MAINT) != 0},
const ProcRow SERVED[] = {VIEW_PROC_LIST(FUZZ_ROW, VIEW_PROC_SKIP)};
#undef FUZZ_ROW

// The order calls draw the served rows in. A call draws a place below
// DRAW_SPAN, again while the place holds no row (draw_row), so that a row
// added at the end changes only the calls that draw it and every seed
// replays its other calls; a row put anywhere else would move the rows
// after it and change the calls of every seed. expect_every_row_generated
// holds the list to the served rows and its first DRAW_PINNED places to the
// order they have had since the rows came from the procedure list.
constexpr size_t DRAW_SPAN = 256;
constexpr size_t DRAW_PINNED = 127;
constexpr uint64_t DRAW_PINNED_FNV = 0xdd85f8b7ece1c7d9ull; // FNV-1a of those places' numbers
const uint32_t DRAW_ORDER[] = {
    1, 2, 15, 16, 22, 23, 31, 33, 34, 38, 45, 46, 47, 50, 59, 60, 61, 100, 101, 105, 106, 107, 108, 120, 121,
    122, 124, 131, 132, 10, 14, 135, 25, 26, 27, 96, 97, 98, 39, 40, 41, 30, 84, 35, 94, 95, 32, 58, 63, 64, 65,
    66, 67, 3, 109, 54, 55, 91, 119, 4, 110, 8, 112, 7, 116, 20, 115, 28, 123, 5, 111, 9, 113, 6, 114, 36, 37,
    12, 17, 29, 19, 18, 117, 13, 118, 68, 69, 70, 71, 72, 127, 73, 74, 134, 76, 77, 133, 80, 81, 83, 128, 129,
    130, 85, 92, 93, 125, 126, 75, 78, 79, 82, 99, 42, 43, 44, 48, 49, 53, 102, 103, 104, 51, 52, 57, 62, 90
};
static_assert(std::size(DRAW_ORDER) <= DRAW_SPAN, "DRAW_SPAN must exceed the served rows");

// The rows a snapshot or automatic view's calls lean towards: loaded
// objects, load scopes and update sessions, loading, and the look-ups and
// listings that read what was loaded.
const std::vector<uint32_t> WS_PROCS{68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 85, 92, 93,
                                     99, 125, 126, 127, 128, 129, 130, 133, 134, 10, 14, 135, 100, 107, 121, 132, 105};

const ProcRow *served_row(uint32_t proc)
{
    for (const ProcRow &r : SERVED)
        if (r.proc == proc)
            return &r;
    return nullptr;
}

// A served row drawn by its place in DRAW_ORDER.
const ProcRow *draw_row(Rng &r)
{
    for (;;) {
        const uint32_t at = r.below(DRAW_SPAN);
        if (at < std::size(DRAW_ORDER))
            return served_row(DRAW_ORDER[at]);
    }
}

// --- Breaking requests ----------------------------------------------------------------------

// Argument bytes broken at the XDR level: cut, lengthened, a word or byte
// changed, or replaced.
void break_xdr(Gen &g, bytes &a)
{
    static const uint32_t words[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffcu, 256, 1024, 1025, 65536};
    switch (g.r.below(7)) {
    case 0: {
        const size_t at = a.empty() ? 0 : g.r.below(a.size());
        a.resize(at);
        g.note("cut at " + std::to_string(at));
        break;
    }
    case 1: {
        const size_t at = a.size() < 4 ? 0 : g.r.below(a.size() / 4) * 4;
        a.resize(at);
        g.note("cut at word " + std::to_string(at / 4));
        break;
    }
    case 2: {
        const size_t n = 1 + g.r.below(64);
        for (size_t i = 0; i < n; i++)
            a.push_back((uint8_t)g.r.u32());
        g.note(std::to_string(n) + " bytes appended");
        break;
    }
    case 3:
    case 4: {
        if (a.size() < 4)
            break;
        const size_t at = g.r.below(a.size() / 4) * 4;
        const uint32_t v = g.r.pct(70) ? words[g.r.below(10)] : rpcw::get32(a, at) + 1;
        a[at] = (uint8_t)(v >> 24);
        a[at + 1] = (uint8_t)(v >> 16);
        a[at + 2] = (uint8_t)(v >> 8);
        a[at + 3] = (uint8_t)v;
        g.note("word " + std::to_string(at / 4) + " = " + std::to_string(v));
        break;
    }
    case 5: {
        if (a.empty())
            break;
        const size_t at = g.r.below(a.size());
        a[at] ^= (uint8_t)(1u << g.r.below(8));
        g.note("bit flipped in byte " + std::to_string(at));
        break;
    }
    default: {
        const size_t n = g.r.pct(30) ? 0 : g.r.below(400);
        a.resize(n);
        for (auto &x : a)
            x = (uint8_t)g.r.u32();
        g.note(std::to_string(n) + " random bytes");
        break;
    }
    }
}

bytes credentials(Gen &g, Auth auth, uint32_t *flavor)
{
    *flavor = rpcw::FL_UNIX;
    switch (auth) {
    case AS_ROOT: return rpcw::authunix_body("localhost", 0, 0, {});
    case AS_STRANGER: return rpcw::authunix_body("localhost", STRANGER, STRANGER, {STRANGER});
    case AS_NONE: *flavor = rpcw::FL_NONE; return {};
    default: break;
    }
    // Credentials that do not decode or break their bounds.
    switch (g.r.below(4)) {
    case 0: return rpcw::authunix_body(std::string(300, 'm'), 0, 0, {});
    case 1: return rpcw::authunix_body("localhost", 0, 0, std::vector<uint32_t>(17, 1));
    case 2: {
        bytes b = rpcw::authunix_body("localhost", 0, 0, {});
        b.resize(g.r.below(b.size()));
        return b;
    }
    default: *flavor = g.r.pct(50) ? 3 : g.r.u32(); return bytes(g.r.below(40) & ~3u, 0x41);
    }
}

// The whole call message of a request broken at the RPC level: a wrong
// RPC version, program or version, a reply in place of a call, lengths that
// run past the end, or a cut header.
bytes broken_message(Gen &g, uint32_t xid, const bytes &args)
{
    bytes m = rpcw::call_msg(xid, VIEW_PROGRAM, VIEW_VERSION, g.proc, rpcw::FL_UNIX,
                             rpcw::authunix_body("localhost", 0, 0, {}), args);
    auto set = [&](size_t at, uint32_t v) {
        m[at] = (uint8_t)(v >> 24);
        m[at + 1] = (uint8_t)(v >> 16);
        m[at + 2] = (uint8_t)(v >> 8);
        m[at + 3] = (uint8_t)v;
    };
    switch (g.r.below(7)) {
    case 0: set(8, 3); g.note("RPC version 3"); break;
    case 1: set(12, VIEW_PROGRAM + 1); g.note("other program"); break;
    case 2: set(16, g.r.pct(50) ? 3 : 5); g.note("other version"); break;
    case 3: set(4, 1); g.note("a reply, not a call"); break;
    case 4: set(28, g.r.pct(50) ? 0xffffffffu : 401); g.note("credentials length"); break;
    case 5: m.resize(g.r.below(40)); g.note("header cut at " + std::to_string(m.size())); break;
    default: set(4, g.r.u32() | 2); g.note("message type"); break;
    }
    return m;
}

// The unserved rows of the dispatch table (and numbers past its end).
std::vector<uint32_t> unserved_procs()
{
    std::vector<uint32_t> out;
    for (uint32_t p = 1; p < VIEW_NPROCS; p++)
        if (view_dir_disp_table[p].stub == nullptr)
            out.push_back(p);
    out.insert(out.end(), {VIEW_NPROCS, 1000, 0x7fffffffu, 0xffffffffu});
    return out;
}

// Call `index` of the run of `seed`.
// A few calls repeat one of the eight before them with a new RPC id, as a
// client that sends again: the server's duplicate-request cache answers.
Call make_call(uint64_t seed, uint64_t index, const Corpus &corpus, const std::vector<uint32_t> &unserved,
               bool may_repeat = true)
{
    Gen g{Rng{seed * 0x100000001b3ull ^ (index + 1) * 0x9e3779b97f4a7c15ull}, corpus, 0, index, ""};
    if (may_repeat && index >= 8 && g.r.pct(3)) {
        const uint64_t j = index - 1 - g.r.below(8);
        Call c = make_call(seed, j, corpus, unserved, false);
        if (c.kind == WELL_FORMED && c.stalled.empty() && !c.hang_up) {
            c.index = index;
            c.xid = (uint32_t)(index * 2 + 1);
            for (int k = 0; k < 4; k++)
                c.msg[k] = (uint8_t)(c.xid >> (24 - 8 * k));
            c.what = "again call #" + std::to_string(j) + ": " + c.what;
            return c;
        }
    }
    Call c;
    c.index = index;
    c.xid = (uint32_t)(index * 2 + 1);
    c.proto = g.r.pct(50) ? TCP : UDP;
    const unsigned p = g.r.below(100);
    c.kind = p < 80 ? WELL_FORMED : p < 92 ? XDR_GARBAGE : p < 97 ? UNSERVED : RPC_GARBAGE;
    const ProcRow *row = nullptr;
    if (c.kind == UNSERVED) {
        g.proc = g.r.pct(10) ? 0 : g.r.pick(unserved);
    } else {
        row = corpus.workspace && g.r.pct(70) ? served_row(g.r.pick(WS_PROCS)) : draw_row(g.r);
        g.proc = row->proc;
    }
    c.proc = g.proc;
    Wire w;
    if (row != nullptr) {
        row->args(g, w);
    } else if (g.r.pct(50)) {
        handle_args(g, w);
    } else {
        w.b.resize(g.r.below(64));
        for (auto &x : w.b)
            x = (uint8_t)g.r.u32();
    }
    c.args = std::move(w.b);
    if (c.kind == XDR_GARBAGE)
        break_xdr(g, c.args);

    const unsigned a = g.r.below(100);
    c.auth = a < 85 ? AS_ROOT : a < 93 ? AS_STRANGER : a < 97 ? AS_NONE : AS_ODD;
    if (row != nullptr && (row->stops_server || row->rebuilds_db))
        c.auth = g.r.pct(80) ? AS_STRANGER : AS_NONE;
    if (c.kind == RPC_GARBAGE) {
        c.msg = broken_message(g, c.xid, c.args);
    } else {
        uint32_t flavor = 0;
        const bytes cred = credentials(g, c.auth, &flavor);
        c.msg = rpcw::call_msg(c.xid, VIEW_PROGRAM, VIEW_VERSION, c.proc, flavor, cred, c.args);
    }
    if (c.msg.size() > UDP_MAX)
        c.proto = TCP;
    if (c.proto == TCP) {
        if (g.r.pct(10))
            c.frag = 1 + g.r.below(c.msg.size());
        c.hang_up = g.r.pct(1);
        if (!c.hang_up && g.r.pct(1)) {
            // A caller that stops mid-record, or whose record marker claims
            // far more than it sends: the server must go on serving others.
            if (g.r.pct(70)) {
                c.stalled = rpcw::record(c.msg);
                c.stalled.resize(1 + g.r.below(c.stalled.size() - 1));
                g.note("stalls after " + std::to_string(c.stalled.size()) + " bytes");
            } else {
                rpcw::put32(c.stalled, g.r.pick(std::vector<uint32_t>{0xffffffffu, 0x80100000u, 0x7fffffffu}));
                c.stalled.insert(c.stalled.end(), c.msg.begin(), c.msg.begin() + std::min<size_t>(c.msg.size(), 64));
                g.note("record marker " + std::to_string(rpcw::get32(c.stalled, 0)));
            }
        }
    }
    c.what = g.what;
    return c;
}

// --- The oracle ------------------------------------------------------------------------------

struct Expect {
    bool must_reply = true;  // else anything, or nothing, may come back
    bool allow_denied = false;
    uint32_t accept = ACCEPT_SUCCESS;
    uint32_t hdr_xid = 0;    // on SUCCESS, echoed in the results
    bool check_results = false;
};

// Decodes data into rec (2048 bytes, zeroed first) with routine; whether
// it decodes, and the bytes it used in *used when asked. The caller frees
// rec with the same routine.
bool decode_with(xdrproc_t routine, const bytes &data, unsigned char *rec, u_int *used, bool packed = false)
{
    memset(rec, 0, 2048);
    // A streamed reply decodes into a buffer of its record's size: room for
    // the largest a stub sends.
    if (packed)
        reinterpret_cast<view_packed_reply_t *>(rec)->size = VIEW_REPLY_BUF_MAX;
    bytes copy = data;
    copy.push_back(0);
    XDR x;
    xdrmem_create(&x, (char *)copy.data(), (u_int)data.size(), XDR_DECODE);
    const bool ok = routine(&x, rec) != 0;
    if (used != nullptr)
        *used = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

// Decodes args with the row's request routine: whether they decode, and
// the header's id and view uuid when they do.
bool decodes(uint32_t proc, const bytes &args, uint32_t *hdr_xid, tbs_uuid_t *view)
{
    const view_disp_row_t &row = view_dir_disp_table[proc];
    alignas(std::max_align_t) unsigned char rec[2048];
    const bool ok = decode_with(row.req_xdr, args, rec, nullptr);
    if (ok) {
        const auto *hdr = reinterpret_cast<const view_hdr_req_t *>(rec);
        *hdr_xid = hdr->xid;
        *view = hdr->view_uuid;
    }
    xdr_free(row.req_xdr, (char *)rec);
    return ok;
}

Expect fuzz_expect(const Call &c, const Corpus &corpus)
{
    Expect e;
    if (c.kind == RPC_GARBAGE) {
        e.must_reply = false;
        return e;
    }
    e.allow_denied = c.auth == AS_NONE || c.auth == AS_ODD;
    if (c.proc == 0) {
        e.accept = ACCEPT_SUCCESS;
        return e;
    }
    if (c.proc >= VIEW_NPROCS || view_dir_disp_table[c.proc].stub == nullptr) {
        e.accept = PROC_UNAVAIL;
        return e;
    }
    tbs_uuid_t view{};
    if (!decodes(c.proc, c.args, &e.hdr_xid, &view)) {
        e.accept = GARBAGE_ARGS;
        return e;
    }
    if (c.proc != 1 && !tbs_uuid_eq(&view, &corpus.view)) {
        e.accept = PROG_UNAVAIL;
        return e;
    }
    e.accept = ACCEPT_SUCCESS;
    e.check_results = true;
    return e;
}

// Whether a SUCCESS reply's results decode with the row's reply routine;
// their status in *status.
bool results_decode(uint32_t proc, const bytes &results, uint32_t want_xid, int *status, std::string *why)
{
    why->clear();
    const view_disp_row_t &row = view_dir_disp_table[proc];
    alignas(std::max_align_t) unsigned char rec[2048];
    u_int used = 0;
    const bool ok = decode_with(row.reply_xdr, results, rec, &used, proc == 10 || proc == 14 || proc == 135 || proc == 57);
    const auto *hdr = reinterpret_cast<const view_hdr_reply_t *>(rec);
    *status = hdr->status;
    if (!ok)
        *why = "the results do not decode with the reply routine";
    else if (used != results.size())
        *why = "the results run " + std::to_string(results.size() - used) + " bytes past the reply record";
    else if (hdr->xid != want_xid)
        *why = "the reply's id " + std::to_string(hdr->xid) + " is not the request's " + std::to_string(want_xid);
    xdr_free(row.reply_xdr, (char *)rec);
    return why->empty();
}

// --- Transport -------------------------------------------------------------------------------

// The fuzzer's sockets: one UDP socket and one TCP connection, both from
// reserved ports so that uid 0 is believed. A wait for a reply ends early
// when the server has died.
class Link {
public:
    Link(int udp_port, int tcp_port, std::function<bool()> alive)
        : udp_port_(udp_port), tcp_port_(tcp_port), alive_(std::move(alive))
    {
    }
    ~Link()
    {
        drop_tcp();
        if (ufd_ >= 0)
            close(ufd_);
        for (int fd : stalled_)
            close(fd);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    void drop_tcp()
    {
        if (tfd_ >= 0)
            rpcw::close_reset(tfd_);
        tfd_ = -1;
    }

    // Sends msg: false when the connection would not take it.
    bool send(Proto p, const bytes &msg, size_t frag)
    {
        if (p == UDP) {
            if (ufd_ < 0) {
                ufd_ = rpcw::udp_socket();
                if (!rpcw::bind_reserved(ufd_))
                    throw std::runtime_error("no reserved port (needs root)");
            }
            rpcw::udp_send(ufd_, udp_port_, msg);
            return true;
        }
        if (tfd_ < 0)
            tfd_ = rpcw::tcp_connect_reserved(tcp_port_);
        try {
            rpcw::send_all(tfd_, rpcw::record(msg, frag));
        } catch (const std::exception &) {
            drop_tcp();
            return false;
        }
        return true;
    }

    // Sends msg and waits up to 30 s for the reply to xid, skipping others:
    // true with its bytes, false when none came or the connection closed
    // (which *why tells).
    bool exchange(Proto p, const bytes &msg, uint32_t xid, size_t frag, bytes *reply, std::string *why = nullptr)
    {
        if (!send(p, msg, frag)) {
            if (why != nullptr)
                *why = "the connection did not take the call";
            return false;
        }
        if (p == TCP) {
            const int64_t start = rpcw::now_ms();
            for (;;) {
                if (!rpcw::read_record(tfd_, *reply, 30000)) {
                    if (why != nullptr)
                        *why = rpcw::now_ms() - start >= 29000 ? "no reply within 30 s"
                                                               : "the connection closed without a reply";
                    drop_tcp();
                    return false;
                }
                if (reply->size() >= 4 && rpcw::get32(*reply, 0) == xid)
                    return true;
            }
        }
        // Sent again every 5 s, as a client would.
        for (int slice = 1; slice < 60; slice++) {
            while (rpcw::udp_recv(ufd_, *reply, 500))
                if (reply->size() >= 4 && rpcw::get32(*reply, 0) == xid)
                    return true;
            if (!alive_())
                break;
            if (slice % 10 == 0)
                rpcw::udp_send(ufd_, udp_port_, msg);
        }
        if (why != nullptr)
            *why = "no reply";
        return false;
    }

    // Sends msg on a new connection and closes it without reading. Such
    // connections come from unreserved ports: the 424 reserved ones would
    // run out in TIME_WAIT.
    void send_and_hang_up(const bytes &msg)
    {
        const int fd = rpcw::tcp_connect(tcp_port_);
        try {
            rpcw::send_all(fd, rpcw::record(msg));
        } catch (const std::exception &) {
            // the server may have closed first
        }
        close(fd);
    }

    // Sends bytes on a new connection (from an unreserved port) that stays
    // open (the last four).
    void stall(const bytes &b)
    {
        const int fd = rpcw::tcp_connect(tcp_port_);
        try {
            rpcw::send_all(fd, b);
        } catch (const std::exception &) {
            // the server may have closed first
        }
        stalled_.push_back(fd);
        if (stalled_.size() > 4) {
            close(stalled_.front());
            stalled_.erase(stalled_.begin());
        }
    }

    // A NULL call: whether it was answered. Over TCP on a new connection
    // when the server closed the one in use.
    bool ping(Proto p, uint32_t xid)
    {
        bytes reply;
        const bytes msg = rpcw::call_msg(xid, VIEW_PROGRAM, VIEW_VERSION, 0);
        return exchange(p, msg, xid, 0, &reply) || (p == TCP && alive_() && exchange(p, msg, xid, 0, &reply));
    }

private:
    int udp_port_, tcp_port_;
    std::function<bool()> alive_;
    int ufd_ = -1, tfd_ = -1;
    std::vector<int> stalled_;
};

// --- The run -------------------------------------------------------------------------------------

uint64_t env_number(const char *name, uint64_t dflt)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : dflt;
}

using vlmtest::has;

// Sanitizer reports, assertions, the database engine's errors and internal
// errors in a server's output: none of them may come of a client's request.
std::string fault_lines(const std::string &text)
{
    static const char *const marks[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                        "runtime error:",   "PFM_ASSERT",    "***ABORT***",
                                        "database error",   "INTERNAL ERROR"};
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        for (const char *m : marks)
            if (has(line, m)) {
                out += line + "\n";
                break;
            }
        start = end + 1;
    }
    return out;
}

std::string tail(const std::string &s, size_t n) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

// The replica's uuid read as an oid: the oid of the repository's own object.
tbs_oid_t replica_as_oid(const tbs_uuid_t &u)
{
    tbs_oid_t o;
    static_assert(sizeof o == sizeof u);
    memcpy(&o, &u, sizeof o);
    return o;
}

class LensdFuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(fuzz_records(), spec::standard());
        v->build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
            b.file(root, "priv.c", 0644, 3);
            const int32_t pdir = b.directory(root, "pdir");
            b.file(pdir, "x", 0600, 7);
            b.whiteout(root, "w");
            b.checked_out_copy(root, "co", 0644, 11);
        });
        v->start();
    }

    // The handles lensd gives for the tree, forged ones and the rest of
    // what the generators draw from.
    void gather()
    {
        Corpus &c = corpus;
        Client &cl = v->cl();
        corpus_identities(c, v->stg());

        const Answer root = v->root();
        ASSERT_EQ(0, root.status) << v->srv().output();
        c.real.push_back(
            {root.file, "root", {"f", "d", "l", "dangle", "co", "cd", "z.none", "w", "priv.c", "pdir"}, ""});
        auto take = [&](const Answer &a, const std::string &what) {
            ASSERT_EQ(0, a.status) << what << "\n" << v->srv().output();
            c.real.push_back({a.file, what, {}, ""});
            if (what == "d")
                c.real.back().names = {"b", "s"};
            if (what == "pdir")
                c.real.back().names = {"x"};
        };
        for (const char *n : {"f", "d", "l", "dangle", "co", "cd", "priv.c", "pdir"})
            take(lookup(cl, TCP, root.file, n), n);
        take(lookup(cl, TCP, root.file, "d", 0, "b"), "d/b");
        take(lookup(cl, TCP, root.file, "d", 0, "s"), "d/s");
        take(lookup(cl, TCP, root.file, "pdir", 0, "x"), "pdir/x");
        for (const char *n : {"f", "d", "cd"}) {
            const Answer e = lookup(cl, TCP, root.file, n, 1);
            if (e.status == 0)
                c.real.push_back({e.file, std::string(n) + " element", {}, ""});
        }
        // Extended names: branches and versions reached through their elements.
        const std::vector<std::string> in_branch{"0", "1", "REL1", "dev", "CHECKEDOUT", "CHECKEDOUT.126"};
        const struct {
            const char *first, *rest;
            std::vector<std::string> names;
        } extended[] = {{"f", "", {"main", "dev", "REL1", "1"}}, {"f", "main", in_branch},
                        {"f", "main/dev", in_branch},             {"f", "main/1", {}},
                        {"d", "main/0", {"b", "s"}},               {"co", "main", in_branch}};
        for (const auto &e : extended) {
            const Answer a = lookup(cl, TCP, root.file, e.first, 2, e.rest);
            if (a.status == 0 && a.consumed == strlen(e.rest))
                c.real.push_back({a.file, std::string(e.first) + "/" + e.rest + " (extended)", e.names, ""});
        }
        for (const Handle &h : c.real)
            if ((int32_t)h.fh.obj_dbid < 0)
                view_dbids.push_back(h.fh.obj_dbid);
        ASSERT_GE(view_dbids.size(), 3u) << "the view-private objects have handles";

        auto forge = [&](uint32_t obj, uint32_t elem, uint32_t flags, const std::string &what, const tbs_uuid_t &u) {
            c.forged.push_back({view_fhandle_t{u, obj, elem, 0, flags, 0}, what, {}, ""});
        };
        auto kinds = [&](const std::vector<uint32_t> &dbids, const char *kind, bool elem_side) {
            for (uint32_t d : dbids) {
                const uint32_t elem = elem_side ? d : (d / 10) * 10;
                forge(d, elem, elem_side ? FH_ELEM_SIDE : 0, std::string("forged ") + kind + " " + std::to_string(d),
                      c.replica);
                forge(d, elem, elem_side ? 0 : FH_ELEM_SIDE, std::string("forged ") + kind + " (other side)",
                      c.replica);
                forge(d, elem, 0, std::string("forged ") + kind + " of another replica", c.other);
            }
        };
        kinds(ELEMENTS, "element", true);
        kinds(BRANCHES, "branch", false);
        kinds(FILE_VERSIONS, "file version", false);
        kinds(DIR_VERSIONS, "directory version", false);
        kinds(LINKS, "link", false);
        kinds(OTHER_OBJECTS, "object", false);
        for (uint32_t d : view_dbids)
            for (int32_t delta : {0, 1, -1, 2, -2, 100}) {
                const uint32_t id = d + (uint32_t)delta;
                forge(id, id, FH_VIEW_OBJ, "forged view-private " + std::to_string((int32_t)id), c.replica);
                forge(id, id, 0, "forged view-private without its flag", c.replica);
                forge(id, id, FH_VIEW_OBJ, "forged view-private of another replica", c.other);
            }
        for (uint32_t d : {0xffffffffu, 0x80000000u, 0xfffffc18u})
            forge(d, d, FH_VIEW_OBJ, "forged view-private " + std::to_string((int32_t)d), c.replica);
        forge(0, 0, 0, "dbid 0", c.replica);
        forge(0, 120, 0, "dbid 0 of element 120", c.replica);
        forge(122, 0, 0, "element dbid 0", c.replica);
        forge(0, 0, FH_VIEW_OBJ, "dbid 0 view-private", c.replica);
        forge(102, 100, 0, "null replica", TBS_UUID_NULL);
        forge(102, 100, 0, "the view's uuid as replica", c.view);

        for (const std::vector<uint32_t> *kind : {&ELEMENTS, &BRANCHES, &FILE_VERSIONS, &DIR_VERSIONS, &LINKS,
                                                  &OTHER_OBJECTS})
            for (uint32_t d : *kind)
                c.oids.push_back(oid_num((int)d));
        c.oids.push_back(TBS_OID_NULL);
        c.oids.push_back(replica_as_oid(c.replica)); // the repository's own object
        for (const Handle &h : c.real) {
            const Answer a = getattr(cl, TCP, h.fh);
            if (a.status == 0)
                c.oids.push_back(a.vstat.obj_oid);
            // Element-side directories (elements, branches) hold the extended names.
            if (a.status == 0 && a.vstat.fstat.type == TBS_FTYPE_DIR)
                c.dirs.push_back(h);
        }
        ASSERT_GE(c.dirs.size(), 4u);
        for (uint32_t flags : {0x4u, 0x0u}) {
            view_bld_session_flags_req_t req{};
            req.hdr = cl.hdr();
            req.flags = flags;
            view_bld_session_reply_t rep{};
            cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
            if (rep.hdr.status == 0)
                c.sessions.push_back(rep.id);
        }
    }

    std::unique_ptr<LookupView> v;
    Corpus corpus;
    std::vector<uint32_t> view_dbids;
};

// What a failure prints: the seed, the call, its bytes, the calls before
// it and the command that replays the run up to it.
std::string failure_report(uint64_t seed, const std::vector<Call> &recent, const std::string &why)
{
    const Call &c = recent.back();
    std::string r = "fuzz failure at call #" + std::to_string(c.index) + " (seed " + std::to_string(seed) +
                    "): " + why + "\n  procedure " + std::to_string(c.proc) + " over " +
                    (c.proto == TCP ? "TCP" : "UDP") + ", " + kind_name(c.kind) + ", " + auth_name(c.auth) +
                    (c.frag != 0 ? ", fragments of " + std::to_string(c.frag) : "") + "\n  chosen: " + c.what +
                    "\n  call message (" + std::to_string(c.msg.size()) + " bytes):\n    " + hex(c.msg) + "\n";
    // A call whose caller hung up may be served after the next one.
    if (recent.size() > 1)
        r += "the calls before it:\n";
    for (size_t k = 0; k + 1 < recent.size(); k++) {
        const Call &p = recent[k];
        r += "  call #" + std::to_string(p.index) + ": procedure " + std::to_string(p.proc) + ", " +
             kind_name(p.kind) + (p.hang_up ? ", caller hung up" : "") +
             (p.stalled.empty() ? "" : ", caller stalled") + " (" + p.what + ")\n    " + hex(p.msg) + "\n";
    }
    return r + "  replay: VLM_FUZZ_SEED=" + std::to_string(seed) + " VLM_FUZZ_CALLS=" + std::to_string(c.index + 1) +
           " " + vlmtest::self_exe();
}

struct Tally {
    unsigned calls = 0, success = 0;
    std::map<int, unsigned> statuses; // of the replies that decoded
};

// Sends a call and judges its answer: "" when it is what the oracle
// predicts, else what went wrong.
std::string run_call(const Call &c, const Corpus &corpus, Link &link, Tally &t, std::string *seen)
{
    const Expect e = fuzz_expect(c, corpus);
    const uint32_t ping_xid = 0x80000000u | (uint32_t)c.index;
    t.calls++;
    if (!c.stalled.empty()) {
        link.stall(c.stalled);
        return link.ping(TCP, ping_xid) ? "" : "no answer to a NULL call while a caller stalls";
    }
    if (c.hang_up) {
        link.send_and_hang_up(c.msg);
        return link.ping(TCP, ping_xid) ? "" : "no answer to a NULL call after a caller hung up";
    }
    // A call that may go unanswered is followed by a NULL call at once.
    if (!e.must_reply) {
        (void)link.send(c.proto, c.msg, c.frag);
        return link.ping(c.proto, ping_xid) ? "" : "no answer to a NULL call after it";
    }
    bytes reply;
    std::string why;
    if (!link.exchange(c.proto, c.msg, c.xid, c.frag, &reply, &why))
        return why;
    rpcw::reply_t r;
    try {
        r = rpcw::parse_reply(reply);
    } catch (const std::exception &ex) {
        return std::string("the reply does not parse: ") + ex.what() + "\n  reply: " + hex(reply);
    }
    *seen = r.reply_stat == 1 ? "denied" : "accept " + std::to_string(r.accept_stat);
    if (r.reply_stat == 1)
        return e.allow_denied ? ""
                              : "denied (reject " + std::to_string(r.reject_stat) + ", auth " +
                                    std::to_string(r.auth_why) + ")";
    if (r.accept_stat != e.accept)
        return "accept status " + std::to_string(r.accept_stat) + ", expected " + std::to_string(e.accept);
    if (r.accept_stat == ACCEPT_SUCCESS)
        t.success++;
    if (!e.check_results)
        return "";
    int status = 0;
    if (!results_decode(c.proc, r.results, e.hdr_xid, &status, &why))
        return why + "\n  results: " + hex(r.results);
    t.statuses[status]++;
    *seen += ", status " + std::to_string(status);
    if (served_row(c.proc)->stops_server && status == 0)
        return "a caller that may not stop the server was let stop it";
    if (served_row(c.proc)->rebuilds_db && status == 0)
        return "a caller without WRITE on the view was let dump, load or recover its database";
    return "";
}

} // namespace

namespace {

// Checks that every row lensd serves has its generator.
void expect_every_row_generated()
{
    lensd_init_disp_table();
    for (uint32_t p = 1; p < VIEW_NPROCS; p++) {
        if (view_dir_disp_table[p].stub != nullptr) {
            ASSERT_NE(nullptr, served_row(p)) << "procedure " << p << " (" << view_dir_disp_table[p].name
                                              << ") is served but the fuzz table has no row for it";
        }
    }
    for (const ProcRow &r : SERVED) {
        ASSERT_NE(nullptr, view_dir_disp_table[r.proc].stub) << "row " << r.proc << " is not served";
    }
    std::vector<uint32_t> drawn(std::begin(DRAW_ORDER), std::end(DRAW_ORDER)), served;
    for (const ProcRow &r : SERVED)
        served.push_back(r.proc);
    uint64_t fnv = 0xcbf29ce484222325ull;
    for (size_t k = 0; k < DRAW_PINNED && k < drawn.size(); k++)
        fnv = (fnv ^ drawn[k]) * 0x100000001b3ull;
    ASSERT_EQ(DRAW_PINNED_FNV, fnv) << "the first " << DRAW_PINNED << " places of DRAW_ORDER changed: a new row goes at "
                                    << "the end of DRAW_ORDER, where it changes only the calls that draw it; a row put "
                                    << "in the middle moves every row after it and changes the calls of every seed";
    std::sort(drawn.begin(), drawn.end());
    ASSERT_EQ(served, drawn) << "DRAW_ORDER must hold every served row once (a new row at its end)";
    for (uint32_t p : WS_PROCS) {
        ASSERT_NE(nullptr, served_row(p)) << "workspace row " << p;
    }
}

// One run against v: calls made from the seed until the limit (a number of
// calls, or seconds when no number is given), each judged by the oracle;
// then every row of `must_answer` has answered SUCCESS at least once (in a
// run of 1000 calls or more), lensd still answers (root_status: the status
// of a call for the view's root), stops with status 0, and has written no
// sanitizer report, assertion, engine error or internal error.
void fuzz_run(LookupView &v, const Corpus &corpus, uint64_t default_seconds, uint64_t default_calls,
              const std::vector<uint32_t> &must_answer, const std::function<int()> &root_status)
{
    const uint64_t seed = env_number("VLM_FUZZ_SEED", 1);
    const uint64_t seconds = env_number("VLM_FUZZ_SECONDS", default_seconds);
    const uint64_t limit =
        env_number("VLM_FUZZ_CALLS", getenv("VLM_FUZZ_SECONDS") != nullptr ? 0 : default_calls);
    const bool trace = env_number("VLM_FUZZ_TRACE", 0) != 0; // a line per call, lensd's output at the end
    const std::vector<uint32_t> unserved = unserved_procs();
    printf("fuzz seed %llu, %s\n", (unsigned long long)seed,
           (limit != 0 ? std::to_string(limit) + " calls" : std::to_string(seconds) + " s").c_str());

    Link link(v.srv().udp(), v.srv().tcp(), [&v] { return v.srv().alive(); });
    std::map<uint32_t, Tally> tally;
    std::vector<Call> recent; // the last few, for a failure's report
    const int64_t deadline = rpcw::now_ms() + (int64_t)seconds * 1000;
    uint64_t i = 0;
    for (; limit != 0 ? i < limit : rpcw::now_ms() < deadline; i++) {
        recent.push_back(make_call(seed, i, corpus, unserved));
        if (recent.size() > 4)
            recent.erase(recent.begin());
        const Call &c = recent.back();
        std::string seen;
        const std::string why = run_call(c, corpus, link, tally[c.proc], &seen);
        if (trace)
            printf("#%llu %u %s %s (%s): %s\n", (unsigned long long)i, c.proc, c.proto == TCP ? "TCP" : "UDP",
                   kind_name(c.kind), c.what.c_str(), why.empty() ? seen.c_str() : why.c_str());
        if (!why.empty()) {
            // A server that died may close its sockets a moment before it ends.
            for (int k = 0; k < 40 && v.srv().alive(); k++)
                usleep(50000);
            ADD_FAILURE() << failure_report(seed, recent, why + (v.srv().alive() ? "" : "; lensd died"))
                          << "\n  lensd output:\n"
                          << tail(v.srv().output(), 4000);
            break;
        }
    }
    printf("%llu calls\n  proc  calls  success  statuses\n", (unsigned long long)i);
    for (const auto &[proc, t] : tally) {
        std::string st;
        for (const auto &[code, n] : t.statuses)
            st += " " + std::to_string(code) + ":" + std::to_string(n);
        printf("  %4u  %5u  %7u %s\n", proc, t.calls, t.success, st.c_str());
    }
    if (::testing::Test::HasFailure())
        return;

    if (i >= 1000) {
        for (uint32_t p : must_answer) {
            EXPECT_GT(tally[p].success, 0u) << "procedure " << p << " never answered SUCCESS";
        }
    }

    // Still answering, then a clean stop; no sanitizer report, assertion,
    // engine error or internal error on the way.
    EXPECT_EQ(0, root_status()) << tail(v.srv().output(), 4000);
    v.stop();
    const std::string log = vlmtest::read_file(v.site().view_log());
    const std::string internal = vlmtest::read_file(v.site().hostdata() + "/log/error_log");
    if (trace)
        printf("lensd output:\n%s\n", v.last_output().c_str());
    EXPECT_EQ(0, v.last_exit()) << tail(v.last_output(), 4000);
    EXPECT_EQ("", fault_lines(v.last_output())) << tail(v.last_output(), 4000);
    EXPECT_EQ("", fault_lines(log)) << tail(log, 4000);
    EXPECT_EQ("", internal) << "client requests made internal errors";
}

} // namespace

TEST_F(LensdFuzz, EveryRowAnswersGeneratedRequestsOverUdpAndTcp)
{
    ASSERT_NO_FATAL_FAILURE(expect_every_row_generated());
    ASSERT_NO_FATAL_FAILURE(gather());
    std::vector<uint32_t> all;
    for (const ProcRow &r : SERVED)
        all.push_back(r.proc);
    // A number of calls, not seconds: the same run on a fast machine and a
    // slow one, and within what the reserved ports bear (each connection
    // lensd makes to the repository again leaves one in TIME_WAIT a minute).
    fuzz_run(*v, corpus, 15, 10000, all, [this] { return v->root().status; });
}

namespace {

// The loaded records put in before lensd starts, beside what it loads: a
// chain of directories under src whose names bring a file's pathname near
// the 1023 bytes a listed pathname may hold, so that moves and loads there
// meet the bound. Each is (directory, leaf, element dbid, directory's
// element dbid, is a directory).
struct Seeded {
    std::string dir, leaf;
    int elem, dir_elem;
    bool is_dir;
};

std::vector<Seeded> seeded_records()
{
    const std::string p(250, 'p'), q(250, 'q'), r(250, 'r');
    const std::string deep = "vobs/a/src/deep", d1 = deep + "/" + p, d2 = d1 + "/" + q, d3 = d2 + "/" + r;
    return {{"vobs/a/src", "deep", 500, wsfix::SRC, true}, {deep, p, 501, 500, true},
            {d1, q, 502, 501, true},                        {d2, r, 503, 502, true},
            {d3, "f.c", 504, 503, false},                   {d3, std::string(200, 's'), 505, 503, false},
            {deep, "g.c", 506, 500, false}};
}

// The request fuzz on a snapshot view (false) and an automatic view (true)
// over the sweep's tree of the repository test double: src and its names
// loaded by lensd in an update session that most headers name, beside the
// seeded records; the calls lean towards the rows of loaded objects, load
// scopes, update sessions and the listings that read them.
class LensdFuzzWorkspace : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        w = std::make_unique<WsView>(WsKind{GetParam(), -1});
        w->v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
            for (const Seeded &r : seeded_records()) {
                db_frz_wso_info_t info{};
                info.replica_uuid = uuid_of(LOOKUP_REPLICA);
                info.dir_elem_oid = oid_num(r.dir_elem);
                info.elem_oid = oid_num(r.elem);
                info.ver_oid = oid_num(r.elem + 2);
                info.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
                info.ftype = r.is_dir ? 2 : 1;
                info.mtime = 1000;
                if (db_frz_ws_set_info(r.dir.c_str(), r.leaf.c_str(), &info) != 0)
                    throw std::runtime_error("seeded record " + r.dir + "/" + r.leaf);
            }
        });
        w->start();
    }

    void gather()
    {
        using namespace wsfix;
        Corpus &c = corpus;
        Client &cl = w->cl();
        c.workspace = true;
        c.session_pct = 60;
        corpus_identities(c, w->v.stg());

        // The update session the headers name, and two build sessions more.
        const uint32_t load = w->begin();
        ASSERT_NE(0u, load) << w->v.srv().output();
        c.sessions.push_back(load);
        for (uint32_t flags : {0x4u, 0x0u})
            if (const uint32_t s = open_bld_session(cl, TCP, flags); s != 0)
                c.sessions.push_back(s);

        std::vector<std::string> src_names;
        for (const auto &f : files())
            src_names.push_back(f.first);
        src_names.push_back("ln");
        // src and its names loaded as an update loads them.
        LoadRequest lr;
        lr.dir = w->root;
        lr.dir_pname = "vobs/a";
        lr.leaf = "src";
        lr.session = load;
        EXPECT_EQ(0, ws_load(cl, lr).status) << w->v.srv().output();
        int loaded = 0;
        for (const std::string &n : src_names)
            loaded += ws_load(cl, w->in_src(n, load)).status == 0;
        EXPECT_GT(loaded, 0) << w->v.srv().output();

        c.real.push_back({w->root, "root", {"src"}, "vobs/a"});
        c.real.push_back({w->src, "src", src_names, "vobs/a/src"});
        c.dirs = c.real;
        for (const std::string &n : src_names) {
            const Answer a = lookup(cl, TCP, w->src, n);
            if (a.status == 0)
                c.real.push_back({a.file, "src/" + n, {}, ""});
        }
        ASSERT_GE(c.real.size(), 5u) << w->v.srv().output();

        // Forged handles of every dbid of the tree, both sides, and of another replica.
        std::vector<uint32_t> dbids{100, 102, SRC, SRC_VER, LINK, BVZ_DEV, BVZ_DEV_VER, CO_VER};
        for (const auto &f : files())
            for (int k = 0; k < 3; k++)
                dbids.push_back((uint32_t)(f.second + k));
        for (uint32_t d : dbids) {
            const uint32_t elem = (d / 10) * 10;
            c.forged.push_back({view_fhandle_t{c.replica, d, elem, 0, FH_ELEM_SIDE, 0}, "forged element side " +
                                std::to_string(d), {}, ""});
            c.forged.push_back({view_fhandle_t{c.replica, d, elem, 0, 0, 0}, "forged " + std::to_string(d), {}, ""});
            c.forged.push_back({view_fhandle_t{c.other, d, elem, 0, 0, 0}, "forged of another replica", {}, ""});
            c.oids.push_back(oid_num((int)d));
        }
        for (const Seeded &r : seeded_records())
            c.oids.push_back(oid_num(r.elem));
        c.forged.push_back({view_fhandle_t{c.replica, 0, 0, 0, FH_VIEW_OBJ, 0}, "dbid 0 view-private", {}, ""});
        c.forged.push_back({view_fhandle_t{c.view, 102, 100, 0, 0, 0}, "the view's uuid as replica", {}, ""});
        c.oids.push_back(TBS_OID_NULL);
        c.oids.push_back(replica_as_oid(c.replica));
        c.oids.push_back(AUTOMATIC_LOAD_SCOPE_OID);
        for (const Handle &h : c.real)
            if (const Answer a = getattr(cl, TCP, h.fh); a.status == 0)
                c.oids.push_back(a.vstat.obj_oid);

        // The loaded directories and their leaves, the seeded ones included.
        c.ws_dirs = {"vobs/a", "vobs/a/src"};
        c.ws_leaves = src_names;
        c.ws_leaves.push_back("src");
        for (const Seeded &r : seeded_records()) {
            c.ws_leaves.push_back(r.leaf);
            if (r.is_dir)
                c.ws_dirs.push_back(r.dir + "/" + r.leaf);
        }
        c.ws_leaves.push_back("moved");
        c.ws_leaves.push_back(std::string(255, 'm'));
    }

    std::unique_ptr<WsView> w;
    Corpus corpus;
};

} // namespace

// Snapshot and automatic views see no internal error, whatever is asked of
// their loaded records: 4000 calls (VLM_FUZZ_CALLS or VLM_FUZZ_SECONDS for
// longer runs), every loaded-object row answered.
TEST_P(LensdFuzzWorkspace, LoadedObjectRowsAnswerGeneratedRequests)
{
    ASSERT_NO_FATAL_FAILURE(expect_every_row_generated());
    ASSERT_NO_FATAL_FAILURE(gather());
    fuzz_run(w->v, corpus, 15, 4000, WS_PROCS, [this] {
        return replica_root(w->cl(), TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), w->v.stg(), 0, "", V9PLUS,
                            "/vobs/a")
            .status;
    });
}

INSTANTIATE_TEST_SUITE_P(Views, LensdFuzzWorkspace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Automatic" : "Snapshot"; });

// Procedures 39, 40 and 41 from a caller with WRITE on the view change the
// view itself (dump, reload, both consistency passes), so each run starts
// lensd on a fresh copy of the view and sends them with force flags drawn
// from the seed: every call is answered, the server still serves and stops
// cleanly, and nothing reaches an assertion or an internal error.
TEST_F(LensdFuzz, MaintenanceRowsOnACopiedView)
{
    const uint64_t seed = env_number("VLM_FUZZ_SEED", 1);
    const std::string view = v->site().view(), pristine = v->site().root() + "/pristine";
    v->stop();
    ASSERT_EQ(0, vlmtest::run_program({"/bin/cp", "-a", view, pristine}, {}).status);
    std::mt19937_64 r(seed);
    for (int run = 0; run < 3; run++) {
        ASSERT_EQ(0, vlmtest::run_program({"/bin/rm", "-rf", view}, {}).status);
        ASSERT_EQ(0, vlmtest::run_program({"/bin/cp", "-a", pristine, view}, {}).status);
        v->start();
        std::string calls;
        for (int i = 0; i < 6; i++) {
            view_recover_req_t req{};
            req.hdr = v->cl().hdr();
            const uint32_t proc = 39 + (uint32_t)(r() % 3);
            req.force = r() % 4 == 0 ? (int32_t)r() : (int32_t)(r() % 2);
            view_null_reply_t rep{};
            const rpcw::reply_t rr =
                v->cl().call(TCP, proc, xdr_view_recover_req_t, &req, xdr_view_null_reply_t, &rep);
            calls += " " + std::to_string(proc) + "(" + std::to_string(req.force) + ")=" +
                     std::to_string(rr.accept_stat == 0 ? rep.hdr.status : -1);
            ASSERT_EQ(0u, rr.accept_stat) << "seed " << seed << " run " << run << ":" << calls;
            EXPECT_TRUE(rep.hdr.status == 0 || rep.hdr.status == TBS_ST_DIR_NOT_SELECTED || rep.hdr.status == TBS_ST_ENOENT ||
                        rep.hdr.status == TBS_ST_EEXIST)
                << "seed " << seed << " run " << run << ":" << calls << "\n"
                << tail(v->srv().output(), 4000);
        }
        printf("run %d:%s\n", run, calls.c_str());
        EXPECT_EQ(0, v->root().status) << calls << "\n" << tail(v->srv().output(), 4000);
        v->stop();
        EXPECT_EQ(0, v->last_exit()) << tail(v->last_output(), 4000);
        EXPECT_EQ("", fault_lines(v->last_output())) << calls << "\n" << tail(v->last_output(), 4000);
    }
    EXPECT_EQ("", vlmtest::read_file(v->site().hostdata() + "/log/error_log"));
}
