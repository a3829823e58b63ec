// repotestd: the repository test double. It serves the repository protocol
// (program 390518, version 2) over TCP on 127.0.0.1 for the replicas of a
// fixture file, registers each replica with the location broker and the
// registry as a repository server would be, and logs every request. The
// docs/repotestd.md describes the fixture format, the switches and the
// request log.
//
// Usage: repotestd -f FIXTURE [-l REQUEST_LOG] [-p PORT]
//   prints "tcp PORT" when ready; SIGHUP re-reads the fixture (server
//   handles stay valid); SIGTERM (or SIGINT) removes the broker records and
//   exits 0; a bad fixture exits 2 naming the file and line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/platform/tbs_text_mode.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/vob/vob_proto.h"
#include "tools/repotestd/answers.h"
#include "tools/repotestd/fixture.h"

namespace {

using S = vob_serve_side;
using repotestd::fixture_t;
using repotestd::replica_t;

// --- Process state -------------------------------------------------------------------------

fixture_t fixture;
std::string fixture_path;
int log_fd = -1;
unsigned long seq = 0;
unsigned reload_gen = 0;
locbroker_sock_rec_t listener_rec{};
// Server handles given by registration, by number; they outlive reloads.
std::map<uint32_t, std::string> handles;
uint32_t next_handle = 1;

// A cleartext preparation given by 55 and not yet cleaned up by 54, by the
// number in the record's word (which the client sends back unread).
struct given_prep_t {
    std::string replica;
    std::string pool;      // the cleartext pool
    std::string container; // the container made for it, below the pool
    std::string name;      // the cleartext name it may become
    bool hands_off = false; // a `prep` line's answer: no file is touched
};
std::map<uint32_t, given_prep_t> given_preps;
uint32_t next_container = 1;

// Set by the signal-handler thread, cleared by the loop.
std::atomic<bool> hup_pending{false};
std::atomic<bool> term_pending{false};
rt_event hup_event;
rt_event term_event;

// Writes one line to the request log (nothing without one); the line is
// on disk, as far as write goes, before the caller answers.
void log_line(const std::string &text)
{
    if (log_fd < 0)
        return;
    std::string line = text + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(log_fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= (size_t)n;
    }
}

// --- Registration --------------------------------------------------------------------------

// Makes each replica of `now` findable as a repository server on this
// process's port: its broker record under the replica uuid, its registry
// object record (host, storage path, family oid) and tag record (tag, empty,
// storage path, mount options). Replicas of `before` that are gone lose
// their broker records. 0, or the first failing status.
tbs_status_t register_replicas(const fixture_t *before, const fixture_t &now)
{
    if (before != nullptr)
        for (const replica_t &r : before->replicas)
            if (now.by_uuid(r.uuid) == nullptr)
                locbroker_unregister_server(&r.uuid);
    locbroker_handle_t broker = nullptr;
    tbs_status_t st = locbroker_get_handle(nullptr, &broker);
    if (st != 0)
        return st;
    const locbroker_server_key_t key{VOBRPC_PROGRAM, VOBRPC_VERSION, LOCBROKER_SOCK_TCP};
    for (const replica_t &r : now.replicas) {
        char family[TBS_UUID_STR_LEN];
        tbs_oid_to_str(&r.family, family);
        const char *object[] = {r.host.c_str(), r.stg.c_str(), family, nullptr};
        const char *tag[] = {r.tag.c_str(), "", r.gpath.c_str(), r.mntopts.c_str(), nullptr};
        st = locbroker_register_server(broker, &key, &r.uuid, r.stg.c_str(), &listener_rec, 1);
        if (st == 0)
            st = rgy_put_record(RGY_CLASS_VOB_OBJECT, &r.uuid, object);
        if (st == 0)
            st = rgy_put_record(RGY_CLASS_VOB_TAG, &r.uuid, tag);
        if (st != 0)
            break;
    }
    locbroker_free_handle(broker);
    return st;
}

void unregister_replicas()
{
    for (const replica_t &r : fixture.replicas)
        locbroker_unregister_server(&r.uuid);
}

// --- One request -----------------------------------------------------------------------------

// What the request log shows of a request, gathered while it is served.
struct request_t {
    unsigned long seq = 0;
    int proc = 0;
    bool has_handle = false;
    uint32_t handle = 0;
    int32_t group = 0;
    const replica_t *replica = nullptr;
    std::string keys;             // procedure-specific " key=value" pairs
    bool unbounded = false;       // texts go whole, whatever size the request gave
    const repotestd::fault_t *broken = nullptr; // a normal answer gets these broken values
    // Reply storage that lives until the reply is sent.
    std::vector<uint32_t> words;
    std::vector<uint32_t> words2;
    std::vector<vob_nsdir_entry_t> entries;
    std::deque<std::string> names; // names made for broken entries (a deque keeps them in place)
    std::string text;
    credutl_sid_credentials_t owner{};
    std::vector<vob_event_t> events;
    std::vector<vob_event_legacy_t> legacy_events;
    std::vector<vob_ckout_t> ckouts;
    std::vector<tbs_sid_acl_h> acls;
    ~request_t()
    {
        for (tbs_sid_acl_h &a : acls)
            tbs_sid_acl_free(&a);
    }

    void key(const char *name, long long value)
    {
        // Without a log nobody reads them: a benchmark's server does no more than answer.
        if (log_fd >= 0)
            keys += " " + std::string(name) + "=" + std::to_string(value);
    }
    // A text key: "-" when empty, blanks and percent signs %-escaped.
    void key_text(const char *name, const std::string &value)
    {
        if (log_fd < 0)
            return;
        std::string v;
        for (char ch : value)
            v += ch == ' ' ? std::string("%20") : ch == '%' ? std::string("%25") : std::string(1, ch);
        keys += " " + std::string(name) + "=" + (v.empty() ? std::string("-") : v);
    }
};

void log_request(const request_t &rq, const std::string &result)
{
    if (log_fd < 0)
        return;
    std::string line = std::to_string(rq.seq) + " proc=" + std::to_string(rq.proc);
    line += " handle=" + (rq.has_handle ? std::to_string(rq.handle) : std::string("-"));
    line += " group=" + (rq.has_handle ? std::to_string(rq.group) : std::string("-"));
    line += " replica=" + (rq.replica != nullptr ? rq.replica->name : std::string("-"));
    line += " result=" + result + rq.keys;
    log_line(line);
}

// Which replica the request is about: its handle's, or the one registration names.
template <class O>
void note_target(request_t &rq, const O &req)
{
    if constexpr (requires { req.handle.server_handle; }) {
        rq.has_handle = true;
        rq.handle = req.handle.server_handle;
        rq.group = req.handle.group_state;
        auto it = handles.find(rq.handle);
        if (it != handles.end())
            rq.replica = fixture.by_name(it->second);
    } else if constexpr (requires { req.replica_uuid; }) {
        rq.replica = fixture.by_uuid(req.replica_uuid);
    }
}

enum fault_outcome_t { FAULT_NONE, FAULT_UNAVAIL, FAULT_ANSWER };

// Applies the first switch that matches the request: PROC_UNAVAIL, a
// status answer (in *status), a delay before the normal answer, or a
// normal answer whose texts ignore the request's size.
fault_outcome_t apply_fault(request_t &rq, int *status)
{
    for (repotestd::fault_t &f : fixture.faults) {
        if (f.proc != rq.proc || f.count == 0)
            continue;
        if (!f.replica.empty() && (rq.replica == nullptr || rq.replica->name != f.replica))
            continue;
        if (f.count > 0)
            f.count--;
        switch (f.kind) {
        case repotestd::FAULT_UNAVAILABLE:
            return FAULT_UNAVAIL;
        case repotestd::FAULT_STATUS:
            *status = f.value;
            return FAULT_ANSWER;
        case repotestd::FAULT_UNBOUNDED:
            rq.unbounded = true;
            return FAULT_NONE;
        case repotestd::FAULT_DBID:
        case repotestd::FAULT_ELEM:
        case repotestd::FAULT_MTYPE:
        case repotestd::FAULT_ENTRIES:
        case repotestd::FAULT_TEXTLEN:
            rq.broken = &f;
            return FAULT_NONE;
        case repotestd::FAULT_DELAY: {
            // The whole server waits: it serves one request at a time.
            struct timespec ts{f.value / 1000, (long)(f.value % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            return FAULT_NONE;
        }
        }
    }
    return FAULT_NONE;
}

// The answers of the procedures served so far; any other number answers
// PROC_UNAVAIL after its request has been read and logged.
template <int N>
struct handler {
    static constexpr bool served = false;
};

// The request's replica, or the status of a request on an unknown handle.
int replica_of(const request_t &rq, const replica_t **r)
{
    *r = rq.replica;
    return rq.replica != nullptr ? 0 : TBS_ST_ERROR;
}

template <>
struct handler<1> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_contact_over<S> &req, vob_contact_back<S> &rep)
    {
        rq.key("rev", req.revision);
        const bool ok = std::find(fixture.accept.begin(), fixture.accept.end(), req.revision) != fixture.accept.end();
        rep.revision = ok ? req.revision : fixture.offer;
        return ok ? 0 : TBS_ST_VERSION_MISMATCH;
    }
};

template <>
struct handler<58> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_register_over<S> &req, vob_register_back<S> &rep)
    {
        if (rq.replica == nullptr)
            return TBS_ST_NOT_FOUND;
        rep.handle = next_handle++;
        handles[rep.handle] = rq.replica->name;
        rq.key("new", rep.handle);
        return 0;
    }
};

// The positions of the entries naming an object, in file order.
const std::vector<size_t> &entries_naming(const replica_t &r, uint32_t obj)
{
    static const std::vector<size_t> none;
    auto it = r.index.entries_naming.find(obj);
    return it != r.index.entries_naming.end() ? it->second : none;
}

// A branch's versions by dbid (none for a branch without any).
const std::vector<uint32_t> &vers_of_branch(const replica_t &r, uint32_t branch)
{
    static const std::vector<uint32_t> none;
    auto it = r.index.vers_of_branch.find(branch);
    return it != r.index.vers_of_branch.end() ? it->second : none;
}

template <>
struct handler<6> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        rq.key("num", req.arg2);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (uint32_t dbid : vers_of_branch(*r, req.arg1))
            if (const repotestd::ver_t &v = r->vers.at(dbid); v.numbered && v.num == req.arg2) {
                rep.value = dbid;
                return 0;
            }
        return TBS_ST_NOT_FOUND;
    }
};

// One batch of a list of dbids from the cursor's position; the reply's
// cursor is the next position, 0 after the last. 1072 for a cursor past the end.
int dbids_reply(request_t &rq, const std::vector<uint32_t> &all, uint32_t cursor, uint32_t batch,
                vob_dbids_back<S> &rep)
{
    if (cursor > all.size())
        return TBS_ST_EINVAL;
    const size_t end = std::min(all.size(), (size_t)cursor + batch);
    rq.words.assign(all.begin() + cursor, all.begin() + (long)end);
    rep.count = (uint32_t)rq.words.size();
    rep.dbids = rq.words.data();
    rep.cursor = end < all.size() ? (uint32_t)end : 0;
    return 0;
}

template <>
struct handler<8> {
    static constexpr bool served = true;
    // The cursor is the position of the next version (by number) on the branch.
    static int run(request_t &rq, vob_batch_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->branches.count(req.arg1) == 0)
            return TBS_ST_NOT_FOUND;
        std::vector<std::pair<uint32_t, uint32_t>> vers; // number, dbid
        for (uint32_t dbid : vers_of_branch(*r, req.arg1))
            if (const repotestd::ver_t &v = r->vers.at(dbid); v.numbered)
                vers.emplace_back(v.num, dbid);
        std::sort(vers.begin(), vers.end());
        std::vector<uint32_t> dbids;
        for (const auto &[num, dbid] : vers)
            dbids.push_back(dbid);
        return dbids_reply(rq, dbids, req.cursor, req.batch, rep);
    }
};

// 87: the replica's objects of one meta type (an `obj` line's `mtype=`) in
// dbid order; the cursor is the next one's position.
template <>
struct handler<87> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_batch_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("kind", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        std::vector<uint32_t> dbids;
        for (const auto &[dbid, o] : r->objs)
            if ((uint32_t)o.mtype == req.arg1)
                dbids.push_back(dbid);
        return dbids_reply(rq, dbids, req.cursor, req.batch, rep);
    }
};

// 27: a well-known object (a `wk INDEX DBID` line).
template <>
struct handler<27> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("index", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->wks.find(req.arg1);
        if (it == r->wks.end())
            return TBS_ST_NOT_FOUND;
        rep.value = it->second;
        return 0;
    }
};

// The object of any kind with this dbid: its oid, or NULL.
const tbs_oid_t *oid_of(const replica_t &r, uint32_t dbid)
{
    if (auto it = r.objs.find(dbid); it != r.objs.end())
        return &it->second.oid;
    if (auto it = r.elems.find(dbid); it != r.elems.end())
        return &it->second.oid;
    if (auto it = r.branches.find(dbid); it != r.branches.end())
        return &it->second.oid;
    if (auto it = r.vers.find(dbid); it != r.vers.end())
        return &it->second.oid;
    if (auto it = r.slinks.find(dbid); it != r.slinks.end())
        return &it->second.oid;
    return nullptr;
}

// A text answer for a buffer of size bytes: 1084 when it does not fit
// (unless the request is to be answered unbounded).
int text_reply(request_t &rq, const std::string &text, uint32_t size, char **out)
{
    if (!rq.unbounded && text.size() + 1 > size)
        return TBS_ST_ENAMETOOLONG;
    rq.text = text;
    *out = rq.text.data();
    return 0;
}

// Whether credentials (user, primary group, groups) may use the replica:
// its owner or a member of its group.
bool may_access(const replica_t &r, const credutl_sid_t &user, const credutl_sid_t &group, int count,
                const credutl_sid_t *groups)
{
    if (credutl_sid_to_uid(&user) == (int)r.owner || credutl_sid_to_gid(&group) == (int)r.group)
        return true;
    for (int i = 0; i < count; i++)
        if (credutl_sid_to_gid(&groups[i]) == (int)r.group)
            return true;
    return false;
}

template <>
struct handler<2> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->branches.find(req.arg1);
        if (it == r->branches.end())
            return TBS_ST_NOT_FOUND;
        rep.value = it->second.elem;
        return 0;
    }
};

template <>
struct handler<9> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_do_ref_over<S> &req, vob_status_back<S> &)
    {
        rq.key("change", req.change);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        // The reference count lives in the fixture in force: a reload starts it again.
        for (repotestd::do_t &d : const_cast<replica_t *>(r)->dos)
            if (tbs_oid_eq(&d.oid, &req.do_oid)) {
                if (d.refs + req.change < 0)
                    return TBS_ST_EINVAL;
                d.refs += req.change;
                rq.key("refs", d.refs);
                return 0;
            }
        return TBS_ST_NOT_FOUND;
    }
};

template <>
struct handler<15> {
    static constexpr bool served = true;
    // (label type, version) pairs of the element's versions, by version dbid
    // and then in the version's label order; the cursor is the next pair's position.
    static int run(request_t &rq, vob_batch_over<S> &req, vob_label_vers_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->elems.count(req.arg1) == 0)
            return TBS_ST_NOT_FOUND;
        std::vector<uint32_t> vers; // the element's, by dbid
        if (auto bs = r->index.branches_of_elem.find(req.arg1); bs != r->index.branches_of_elem.end())
            for (uint32_t branch : bs->second) {
                const std::vector<uint32_t> &on = vers_of_branch(*r, branch);
                vers.insert(vers.end(), on.begin(), on.end());
            }
        std::sort(vers.begin(), vers.end());
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t dbid : vers)
            for (uint32_t label : r->vers.at(dbid).labels)
                pairs.emplace_back(label, dbid);
        size_t pos = req.cursor;
        if (pos > pairs.size())
            return TBS_ST_EINVAL;
        const size_t end = std::min(pairs.size(), pos + req.batch);
        for (size_t i = pos; i < end; i++) {
            rq.words.push_back(pairs[i].first);
            rq.words2.push_back(pairs[i].second);
        }
        rep.count = (uint32_t)rq.words.size();
        rep.labels = rq.words.data();
        rep.vers = rq.words2.data();
        rep.cursor = end < pairs.size() ? (uint32_t)end : 0;
        return 0;
    }
};

// The entries of list from position cookie on, as many as the entry array
// and the name buffer hold; each entry's cookie is the position after it.
// 1084 when not even one name fits.
int entries_reply(request_t &rq, const std::vector<const repotestd::entry_t *> &list, uint32_t cookie,
                  uint32_t names_size, uint32_t entries_len, vob_nsdir_back<S> &rep)
{
    // Cookies rise along the list (file order within one directory).
    size_t i = (size_t)(std::lower_bound(list.begin(), list.end(), cookie,
                                         [](const repotestd::entry_t *e, uint32_t c) { return e->cookie < c; }) -
                        list.begin());
    uint32_t used = 0;
    for (; i < list.size() && rq.entries.size() < entries_len; i++) {
        const std::string &name = list[i]->name;
        if (!rq.unbounded && used + name.size() + 1 > names_size)
            break;
        used += (uint32_t)name.size() + 1;
        rq.entries.push_back({list[i]->cookie + 1, list[i]->dbid, const_cast<char *>(name.c_str())});
    }
    if (rq.entries.empty() && i < list.size() && entries_len > 0)
        return TBS_ST_ENAMETOOLONG;
    rep.count = (uint32_t)rq.entries.size();
    rep.entries = rq.entries.data();
    rep.end = i == list.size() ? 1 : 0;
    return 0;
}

template <>
struct handler<17> {
    static constexpr bool served = true;
    // Entries from position cookie on (the first entry is at 2), as many as
    // the entry array and the name buffer hold; each entry's cookie is the
    // position after it, where the next read goes on.
    static int run(request_t &rq, vob_nsdir_next_over<S> &req, vob_nsdir_back<S> &rep)
    {
        rq.key("dir", req.dir);
        rq.key("cookie", req.cookie);
        rq.key("entries", req.entries_len);
        rq.key("names", req.names_size);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        std::vector<const repotestd::entry_t *> dir;
        if (auto at = r->index.entries_of_dir.find(req.dir); at != r->index.entries_of_dir.end())
            for (size_t i : at->second)
                dir.push_back(&r->entries[i]);
        if (dir.empty() && r->vers.count(req.dir) == 0)
            return TBS_ST_NOT_FOUND;
        return entries_reply(rq, dir, req.cookie, req.names_size, req.entries_len, rep);
    }
};

template <>
struct handler<16> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_str_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("dir", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        const std::string name = req.str != nullptr ? req.str : "";
        auto it = r->index.entry_named.find({req.arg1, name});
        if (it == r->index.entry_named.end())
            return TBS_ST_NOT_FOUND;
        rep.value = it->second;
        return 0;
    }
};

template <>
struct handler<18> {
    static constexpr bool served = true;
    // The entries naming obj, from position cookie on, as procedure 17 gives them.
    static int run(request_t &rq, vob_nsdir_obj_next_over<S> &req, vob_nsdir_back<S> &rep)
    {
        rq.key("dir", req.dir);
        rq.key("obj", req.obj);
        rq.key("cookie", req.cookie);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        std::vector<const repotestd::entry_t *> named;
        bool dir_known = r->vers.count(req.dir) != 0;
        if (auto at = r->index.entries_of_dir.find(req.dir); at != r->index.entries_of_dir.end()) {
            dir_known = true;
            for (size_t i : at->second)
                if (r->entries[i].dbid == req.obj)
                    named.push_back(&r->entries[i]);
        }
        if (!dir_known)
            return TBS_ST_NOT_FOUND;
        return entries_reply(rq, named, req.cookie, req.names_size, req.entries_len, rep);
    }
};

template <>
struct handler<21> {
    static constexpr bool served = true;
    // Cursors are positions the request carries: nothing to free.
    static int run(request_t &rq, vob_cursor_over<S> &req, vob_cursor_back<S> &rep)
    {
        rq.key("cursor", req.cursor);
        rep.cursor = 0;
        const replica_t *r;
        return replica_of(rq, &r);
    }
};

template <>
struct handler<25> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->root == 0)
            return TBS_ST_NOT_FOUND;
        rep.value = r->root;
        return 0;
    }
};

template <>
struct handler<37> {
    static constexpr bool served = true;
    // The directories whose versions have an entry naming the object, in
    // entry order: flag 0 their directory elements, any other flag the
    // directory versions themselves. The cursor is the next one's position.
    static int run(request_t &rq, vob_batch2_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("obj", req.arg1);
        rq.key("flag", req.arg2);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (oid_of(*r, req.arg1) == nullptr)
            return TBS_ST_NOT_FOUND;
        std::vector<uint32_t> dirs;
        for (size_t i : entries_naming(*r, req.arg1)) {
            const repotestd::entry_t &e = r->entries[i];
            uint32_t d = e.dir;
            if (req.arg2 == 0) {
                auto v = r->vers.find(e.dir);
                auto b = v != r->vers.end() ? r->branches.find(v->second.branch) : r->branches.end();
                if (b == r->branches.end())
                    continue;
                d = b->second.elem;
            }
            if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
                dirs.push_back(d);
        }
        return dbids_reply(rq, dirs, req.cursor, req.batch, rep);
    }
};

template <>
struct handler<42> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("ver", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->vers.find(req.arg1);
        if (it == r->vers.end())
            return TBS_ST_NOT_FOUND;
        rep.value = it->second.branch;
        return 0;
    }
};

template <>
struct handler<26> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_time_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->clock_set) {
            rep.time = {r->clock_sec, r->clock_usec};
        } else {
            struct timeval now;
            date_get_timeval(&now);
            rep.time = {(int32_t)(now.tv_sec + r->clock_offset), (int32_t)now.tv_usec};
        }
        return 0;
    }
};

template <>
struct handler<32> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_text_over<S> &req, vob_text_back<S> &rep)
    {
        rq.key("obj", req.obj);
        rq.key("size", req.size);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->objs.find(req.obj);
        if (it == r->objs.end() || it->second.name.empty())
            return TBS_ST_NOT_FOUND;
        return text_reply(rq, it->second.name, req.size, &rep.text);
    }
};

template <>
struct handler<33> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_oid_back<S> &rep)
    {
        rq.key("obj", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        const tbs_oid_t *oid = oid_of(*r, req.arg1);
        if (oid == nullptr)
            return TBS_ST_NOT_FOUND;
        rep.oid = *oid;
        return 0;
    }
};

template <>
struct handler<34> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("obj", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return repotestd::obj_get_type(*r, req.arg1, &rep.value);
    }
};

template <>
struct handler<38> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_oid_over<S> &req, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return repotestd::oid_to_dbid(*r, req.oid, &rep.value);
    }
};

template <>
struct handler<40> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_text_over<S> &req, vob_text_back<S> &rep)
    {
        rq.key("slink", req.obj);
        rq.key("size", req.size);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->slinks.find(req.obj);
        if (it == r->slinks.end())
            return TBS_ST_NOT_FOUND;
        return text_reply(rq, it->second.text, req.size, &rep.text);
    }
};

template <>
struct handler<47> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_idstr_time_over<S> &req, vob_word2_back<S> &rep)
    {
        rq.key("elem", req.elem);
        rq.key("time", req.time);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return repotestd::idstr_time_to_version(*r, req.elem, req.idstr, req.time, &rep.value, &rep.value2);
    }
};

template <>
struct handler<52> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_status_back<S> &)
    {
        const replica_t *r;
        return replica_of(rq, &r);
    }
};

template <>
struct handler<67> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_uuid_over<S> &req, vob_ckout_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (const repotestd::ckout_t &c : r->ckouts)
            if (c.elem == req.arg1 && tbs_uuid_eq(&c.view, &req.uuid)) {
                rep.ckout = {c.elem, c.branch, c.ver, c.view};
                return 0;
            }
        return TBS_ST_NOT_FOUND;
    }
};

template <>
struct handler<74> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_owner_sid_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        rq.owner.user = credutl_uid_to_sid((int)r->owner);
        rq.owner.group = credutl_gid_to_sid((int)r->group);
        rq.owner.count = 0;
        rep.owner = &rq.owner;
        return 0;
    }
};

template <>
struct handler<19> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_status_back<S> &)
    {
        rq.key("action", req.arg1);
        const replica_t *r;
        return replica_of(rq, &r);
    }
};

template <>
struct handler<24> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        rep.value = r->gen;
        return 0;
    }
};

template <>
struct handler<28> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_uuid_over<S> &req, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (const auto &[dbid, v] : r->views)
            if (tbs_uuid_eq(&v.uuid, &req.uuid)) {
                rep.value = dbid;
                return 0;
            }
        return TBS_ST_NOT_FOUND;
    }
};

template <>
struct handler<59> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_h_over<S> &, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        rep.value = (uint32_t)r->replicated;
        return 0;
    }
};

// The attributes of an element, branch, version, link or an `obj` given a
// status (a derived object's, say) as a file status. Directory elements
// (meta type 2) and directory versions (3) are directories; such objects
// are files.
const repotestd::attrs_t *attrs_of(const replica_t &r, uint32_t dbid, int *type)
{
    if (auto it = r.objs.find(dbid); it != r.objs.end()) {
        *type = 1;
        return it->second.has_attrs ? &it->second.attrs : nullptr;
    }
    if (auto it = r.elems.find(dbid); it != r.elems.end()) {
        *type = it->second.mtype == 2 ? 2 : 1;
        return &it->second.attrs;
    }
    if (auto it = r.branches.find(dbid); it != r.branches.end()) {
        *type = 1;
        return &it->second.attrs;
    }
    if (auto it = r.vers.find(dbid); it != r.vers.end()) {
        *type = it->second.mtype == 3 ? 2 : 1;
        return &it->second.attrs;
    }
    if (auto it = r.slinks.find(dbid); it != r.slinks.end()) {
        *type = 5;
        return &it->second.attrs;
    }
    return nullptr;
}

// The status record of an object: 0, or 1002 for an object without attributes.
int fill_fstat(const replica_t &r, uint32_t dbid, tbs_fstat_db_t *f)
{
    int type = 0;
    const repotestd::attrs_t *a = attrs_of(r, dbid, &type);
    if (a == nullptr)
        return TBS_ST_NOT_FOUND;
    f->type = (tbs_ftype_t)type;
    f->mode = (tbs_fmode_t)a->mode;
    f->nlink = 1;
    f->usid = credutl_uid_to_sid((int)a->uid);
    f->gsid = credutl_gid_to_sid((int)a->gid);
    f->size = a->size;
    f->ino = dbid;
    f->mtime = f->ctime = f->xtime = f->atime = {(int32_t)a->mtime, 0};
    return 0;
}

template <>
struct handler<70> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_fstat_back<S> &rep)
    {
        rq.key("obj", req.arg1);
        // Every answer carries a status record whose ids encode.
        rep.fstat.usid = rep.fstat.gsid = CREDUTL_SID_NOBODY;
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return fill_fstat(*r, req.arg1, &rep.fstat);
    }
};

// What procedures 71 and 72 tell of an object: its meta type, its element
// (an element or link is its own; an `obj` has its `elem=`, types and other
// objects none) and
// whether that element is checked out to the view whose object is view_obj.
// 0, or 1002 for an object the replica lacks.
int view_info_of(const replica_t &r, uint32_t dbid, uint32_t view_obj, int32_t *mtype, uint32_t *elem,
                 uint32_t *checked_out)
{
    *elem = 0;
    if (auto it = r.objs.find(dbid); it != r.objs.end()) {
        *mtype = it->second.mtype;
        *elem = it->second.elem;
    } else if (auto e = r.elems.find(dbid); e != r.elems.end()) {
        *mtype = e->second.mtype;
        *elem = dbid;
    } else if (auto b = r.branches.find(dbid); b != r.branches.end()) {
        *mtype = 11;
        *elem = b->second.elem;
    } else if (auto v = r.vers.find(dbid); v != r.vers.end()) {
        *mtype = v->second.mtype;
        if (auto vb = r.branches.find(v->second.branch); vb != r.branches.end())
            *elem = vb->second.elem;
    } else if (r.slinks.count(dbid) != 0) {
        *mtype = 7;
        *elem = dbid;
    } else {
        return TBS_ST_NOT_FOUND;
    }
    *checked_out = 0;
    auto view = r.views.find(view_obj);
    if (view != r.views.end() && *elem != 0)
        for (const repotestd::ckout_t &c : r.ckouts)
            if (c.elem == *elem && tbs_uuid_eq(&c.view, &view->second.uuid))
                *checked_out = 1;
    return 0;
}

template <>
struct handler<71> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_view_info_over<S> &req, vob_view_info_back<S> &rep)
    {
        rq.key("obj", req.obj);
        rq.key("want", req.want_fstat);
        rq.key("view", req.view_obj);
        rep.fstat.usid = rep.fstat.gsid = CREDUTL_SID_NOBODY;
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        const tbs_oid_t *oid = oid_of(*r, req.obj);
        if (oid == nullptr)
            return TBS_ST_NOT_FOUND;
        if (int st = view_info_of(*r, req.obj, req.view_obj, &rep.mtype, &rep.elem, &rep.checked_out))
            return st;
        rep.oid = *oid;
        if (req.want_fstat != 0)
            (void)fill_fstat(*r, req.obj, &rep.fstat);
        return 0;
    }
};

template <>
struct handler<72> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_view_info_oid_over<S> &req, vob_view_info_oid_back<S> &rep)
    {
        rq.key("want", req.want_fstat);
        rq.key("view", req.view_obj);
        rep.fstat.usid = rep.fstat.gsid = CREDUTL_SID_NOBODY;
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (int st = repotestd::oid_to_dbid(*r, req.oid, &rep.dbid))
            return st;
        rq.key("obj", rep.dbid);
        if (int st = view_info_of(*r, rep.dbid, req.view_obj, &rep.mtype, &rep.elem, &rep.checked_out))
            return st;
        if (req.want_fstat != 0)
            (void)fill_fstat(*r, rep.dbid, &rep.fstat);
        return 0;
    }
};

template <>
struct handler<82> {
    static constexpr bool served = true;
    // An element's `rolemap=` oid, the null oid when it has none.
    static int run(request_t &rq, vob_w2_over<S> &req, vob_oid_back<S> &rep)
    {
        rq.key("obj", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->elems.find(req.arg1);
        if (it == r->elems.end())
            return TBS_ST_NOT_FOUND;
        rep.oid = it->second.rolemap;
        return 0;
    }
};

template <>
struct handler<78> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("mtype", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        rep.value = std::find(r->acl_mtypes.begin(), r->acl_mtypes.end(), (int)req.arg1) != r->acl_mtypes.end();
        return 0;
    }
};

template <>
struct handler<81> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_oid_w1_over<S> &req, vob_eacl_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (const repotestd::rolemap_t &m : r->rolemaps) {
            if (!tbs_oid_eq(&m.oid, &req.oid))
                continue;
            rq.acls.clear();
            for (const repotestd::eacl_pair_t &p : m.pairs) {
                const tbs_sid_ace_t ace{credutl_uid_to_sid((int)p.uid), p.perms};
                tbs_sid_acl_h acl = TBS_SID_ACL_H_NULL;
                if (tbs_sid_acl_create(&ace, 1, &acl) != 0)
                    return TBS_ST_ERROR;
                rep.info.pairs[rep.info.count++] = {p.kind, acl};
                rq.acls.push_back(acl);
            }
            rep.acl_time = {m.time_sec, m.time_usec};
            rep.policy_oid = m.policy;
            return 0;
        }
        return TBS_ST_NOT_FOUND;
    }
};

// One event of the fixture as either record form: the element's oid from
// its `elem` line (null when there is none).
template <class E>
E event_record(const replica_t &r, const repotestd::event_t &e)
{
    E v{};
    v.event_num = e.serial;
    v.kind = e.kind;
    v.time = e.time;
    v.obj = e.obj;
    v.obj_oid = e.oid;
    v.elem = e.elem;
    auto el = r.elems.find(e.elem);
    if (el != r.elems.end())
        v.elem_oid = el->second.oid;
    v.mtype = e.mtype;
    v.aux = e.aux;
    v.op = e.op;
    return v;
}

// The events 83 and 56 answer into *out: mode 1 the newest only, mode 2
// those after the number given, in serial order, at most `batch`. 0, the
// handle's status, or 1072 for another mode.
template <class E>
int events_reply(request_t &rq, const vob_events_over<S> &req, std::vector<E> *out)
{
    rq.key("mode", req.mode);
    rq.key("after", req.event_num);
    const replica_t *r;
    if (int st = replica_of(rq, &r))
        return st;
    std::vector<const repotestd::event_t *> evs;
    for (const repotestd::event_t &e : r->events)
        evs.push_back(&e);
    std::sort(evs.begin(), evs.end(), [](auto *a, auto *b) { return a->serial < b->serial; });
    out->clear();
    if (req.mode == VOB_EVENTS_NEWEST) {
        if (!evs.empty() && req.batch > 0)
            out->push_back(event_record<E>(*r, *evs.back()));
    } else if (req.mode == VOB_EVENTS_AFTER) {
        for (const repotestd::event_t *e : evs)
            if (e->serial > req.event_num && out->size() < req.batch)
                out->push_back(event_record<E>(*r, *e));
    } else {
        return TBS_ST_EINVAL;
    }
    rq.key("count", (long long)out->size());
    return 0;
}

template <>
struct handler<83> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_events_over<S> &req, vob_events_back<S> &rep)
    {
        const int st = events_reply(rq, req, &rq.events);
        rep.count = (uint32_t)rq.events.size();
        rep.events = rq.events.data();
        return st;
    }
};

// 56: the events of 83 in the short (68-byte) form.
template <>
struct handler<56> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_events_over<S> &req, vob_events_legacy_back<S> &rep)
    {
        const int st = events_reply(rq, req, &rq.legacy_events);
        rep.count = (uint32_t)rq.legacy_events.size();
        rep.events = rq.legacy_events.data();
        return st;
    }
};

// 49: the data container "POOL/PATH" of a `ver`'s or `obj`'s `data=`.
template <>
struct handler<49> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_data_pname_over<S> &req, vob_text_back<S> &rep)
    {
        rq.key("obj", req.obj);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        std::string data;
        if (auto v = r->vers.find(req.obj); v != r->vers.end())
            data = v->second.data;
        else if (auto o = r->objs.find(req.obj); o != r->objs.end())
            data = o->second.data;
        if (data.empty())
            return TBS_ST_NOT_FOUND;
        return text_reply(rq, data, req.size, &rep.text);
    }
};

// 64 and 65: a `view` line's `work=` or `hlink=`.
template <int N>
struct view_mark_handler {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("view", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->views.find(req.arg1);
        if (it == r->views.end())
            return TBS_ST_NOT_FOUND;
        rep.value = (uint32_t)(N == 64 ? it->second.work : it->second.hlink);
        return 0;
    }
};
template <>
struct handler<64> : view_mark_handler<64> {};
template <>
struct handler<65> : view_mark_handler<65> {};

// 66: an `obj`'s `vermap=` (1002 without one).
template <>
struct handler<66> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("type", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->objs.find(req.arg1);
        if (it == r->objs.end() || !it->second.has_vermap)
            return TBS_ST_NOT_FOUND;
        rep.value = it->second.vermap;
        return 0;
    }
};

// --- Cleartexts ----------------------------------------------------------------------------------

// The element type object of an element, or NULL.
const repotestd::obj_t *eltype_of(const replica_t &r, uint32_t elem)
{
    auto e = r.elems.find(elem);
    if (e == r.elems.end())
        return nullptr;
    auto t = r.objs.find(e->second.eltype);
    return t != r.objs.end() ? &t->second : nullptr;
}

// The replica's first cleartext pool, "" when it has none.
std::string cltxt_pool_of(const replica_t &r)
{
    for (const repotestd::pool_t &p : r.pools)
        if (p.kind == repotestd::POOL_CLEARTEXT)
            return p.name;
    return "";
}

// The cleartext name of a version: V<ver>, or V<ver>.<text-mode text>.
std::string cltxt_name_of(uint32_t ver, const std::string &mode)
{
    std::string name = "V";
    name += std::to_string(ver);
    if (!mode.empty()) {
        name += '.';
        name += mode;
    }
    return name;
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 55: a version's cleartext prepared. An existing POOL/NAME answers that
// text; otherwise the record names the source container (the version's
// data=POOL/PATH), the element type's manager, the cleartext pool and
// name and a fresh container tmp<N>, and the text is empty.
template <>
struct handler<55> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_cltxt_prep_over<S> &req, vob_cltxt_prep_back<S> &rep)
    {
        const std::string mode = req.text_mode != nullptr ? req.text_mode : "";
        rq.key("ver", req.ver);
        rq.key_text("mode", mode);
        rq.text.clear();
        rep.text = rq.text.data();
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto v = r->vers.find(req.ver);
        if (v == r->vers.end())
            return TBS_ST_NOT_FOUND;
        auto branch = r->branches.find(v->second.branch);
        const repotestd::obj_t *type = branch != r->branches.end() ? eltype_of(*r, branch->second.elem) : nullptr;
        const std::string &data = v->second.data;
        const size_t slash = data.find('/');
        const std::string pool = cltxt_pool_of(*r);
        std::map<std::string, std::string> f{{"src_pool", data.substr(0, slash)},
                                             {"src_path", slash == std::string::npos ? "" : data.substr(slash + 1)},
                                             {"cltxt_pool", pool},
                                             {"cltxt_name", cltxt_name_of(req.ver, mode)},
                                             {"container", "tmp" + std::to_string(next_container)},
                                             {"mgr", type != nullptr ? type->mgr : ""}};
        auto prep = r->preps.find(req.ver);
        const bool hands_off = prep != r->preps.end();
        if (hands_off) {
            for (const auto &[k, val] : prep->second.fields)
                f[k] = val;
            auto text = prep->second.fields.find("text");
            if (mode.empty() && text != prep->second.fields.end()) {
                rq.key("kept", 1);
                return text_reply(rq, text->second, req.size, &rep.text);
            }
        } else {
            if (data.empty() || slash == std::string::npos || pool.empty() || type == nullptr)
                return TBS_ST_NOT_FOUND;
            if (is_file(r->stg + "/" + pool + "/" + f["cltxt_name"])) {
                rq.key("kept", 1);
                return text_reply(rq, pool + "/" + f["cltxt_name"], req.size, &rep.text);
            }
        }
        rq.key("kept", 0);
        if (req.size < 1)
            return TBS_ST_ENAMETOOLONG;
        const uint32_t id = next_container++;
        vob_cltxt_prep_t &p = rep.prep;
        p.ver_oid = v->second.oid;
        p.src_form = 1;
        p.word = (int32_t)id;
        (void)strutl_cpy_buf(p.cltxt_pool, f["cltxt_pool"].c_str(), sizeof p.cltxt_pool);
        (void)strutl_cpy_buf(p.cltxt_name, f["cltxt_name"].c_str(), sizeof p.cltxt_name);
        (void)strutl_cpy_buf(p.src_pool, f["src_pool"].c_str(), sizeof p.src_pool);
        (void)strutl_cpy_buf(p.src_pname, f["src_path"].c_str(), sizeof p.src_pname);
        (void)strutl_cpy_buf(p.tmgr, f["mgr"].c_str(), sizeof p.tmgr);
        (void)strutl_cpy_buf(p.cltxt_container, f["container"].c_str(), sizeof p.cltxt_container);
        given_preps[id] = {r->name, f["cltxt_pool"], f["container"], f["cltxt_name"], hands_off};
        rq.key_text("container", f["container"]);
        return 0;
    }
};

// 54: a preparation given back. A cleartext name renames the container to
// it and answers "POOL/NAME"; an empty one removes the container and
// answers "". A record 55 did not give (or gave already back) is 1001.
template <>
struct handler<54> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_cltxt_cleanup_over<S> &req, vob_text_back<S> &rep)
    {
        const std::string name = req.prep.cltxt_name;
        rq.key_text("name", name);
        rq.key_text("container", req.prep.cltxt_container);
        rq.text.clear();
        rep.text = rq.text.data();
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = given_preps.find((uint32_t)req.prep.word);
        if (it == given_preps.end() || it->second.replica != r->name)
            return TBS_ST_ERROR;
        const given_prep_t g = it->second;
        if (!name.empty() && name != g.name)
            return TBS_ST_EINVAL;
        const std::string text = name.empty() ? "" : g.pool + "/" + name;
        if (text.size() + 1 > req.size)
            return TBS_ST_ENAMETOOLONG;
        given_preps.erase(it);
        if (!g.hands_off) {
            const std::string container = r->stg + "/" + g.pool + "/" + g.container;
            if (!name.empty()) {
                if (rename(container.c_str(), (r->stg + "/" + text).c_str()) != 0)
                    return TBS_ST_ERROR;
            } else if (unlink(container.c_str()) != 0 && errno != ENOENT) {
                return TBS_ST_ERROR;
            }
        }
        return text_reply(rq, text, req.size, &rep.text);
    }
};

// 57: whether an element's type is of text files (its `text=`).
template <>
struct handler<57> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        const repotestd::obj_t *type = eltype_of(*r, req.arg1);
        if (type == nullptr)
            return TBS_ST_NOT_FOUND;
        rep.value = (uint32_t)type->text;
        return 0;
    }
};

// 73: a version's cleartext pathname "POOL/NAME" for a text mode, flag 1
// when it exists.
template <>
struct handler<73> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_cltxt_pname_over<S> &req, vob_text_flag_back<S> &rep)
    {
        rq.key("ver", req.ver);
        rq.key("mode", req.text_mode);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->vers.count(req.ver) == 0)
            return TBS_ST_NOT_FOUND;
        const std::string pool = cltxt_pool_of(*r);
        if (pool.empty())
            return TBS_ST_NOT_FOUND;
        const std::string text = pool + "/" + cltxt_name_of(req.ver, tbs_text_mode_to_str((int)req.text_mode));
        rep.flag = is_file(r->stg + "/" + text) ? 1 : 0;
        return text_reply(rq, text, req.size, &rep.text);
    }
};

// 84 and 86: whether the credentials of the request may use the replica.
template <template <class> class O>
struct access_handler {
    static constexpr bool served = true;
    static int run(request_t &rq, O<S> &req, vob_word_back<S> &rep)
    {
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        const auto &c = req.creds;
        rep.value = r->access == repotestd::ACCESS_ALL    ? 1
                    : r->access == repotestd::ACCESS_NONE ? 0
                    : may_access(*r, c.user, c.group, c.count, c.groups) ? 1 : 0;
        rq.key("uid", credutl_sid_to_uid(&c.user));
        return 0;
    }
};

template <>
struct handler<84> : access_handler<vob_sid_creds_over> {};
template <>
struct handler<86> : access_handler<vob_whole_creds_over> {};

// --- Branches, versions, labels and checkouts of the extended namespace ----------------------

// The dbid of the first branch (by dbid) for which pred holds, or 0.
template <class P>
uint32_t first_branch(const replica_t &r, P pred)
{
    for (const auto &[dbid, b] : r.branches)
        if (pred(b))
            return dbid;
    return 0;
}

// A word answer: value, or 1002 when it is 0 (nothing matched).
int found(uint32_t value, vob_word_back<S> &rep)
{
    rep.value = value;
    return value != 0 ? 0 : TBS_ST_NOT_FOUND;
}

// 3: the branch's version whose `labels=` holds the label type.
template <>
struct handler<3> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        rq.key("label", req.arg2);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (uint32_t dbid : vers_of_branch(*r, req.arg1))
            if (const repotestd::ver_t &v = r->vers.at(dbid);
                std::find(v.labels.begin(), v.labels.end(), req.arg2) != v.labels.end())
                return found(dbid, rep);
        return TBS_ST_NOT_FOUND;
    }
};

// 4: a branch's `parent=` (1002 for a main branch).
template <>
struct handler<4> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->branches.find(req.arg1);
        return found(it != r->branches.end() ? it->second.parent : 0, rep);
    }
};

// 5: the sub-branch of a branch type (the first by dbid).
template <>
struct handler<5> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        rq.key("type", req.arg2);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return found(first_branch(*r, [&](const auto &b) { return b.parent == req.arg1 && b.type == req.arg2; }),
                     rep);
    }
};

// 7: a branch's sub-branches in dbid order, batched as 8.
template <>
struct handler<7> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_batch_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->branches.count(req.arg1) == 0)
            return TBS_ST_NOT_FOUND;
        std::vector<uint32_t> subs;
        for (const auto &[dbid, b] : r->branches)
            if (b.parent == req.arg1)
                subs.push_back(dbid);
        return dbids_reply(rq, subs, req.cursor, req.batch, rep);
    }
};

// 10: an element's branch of a branch type (the first by dbid).
template <>
struct handler<10> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w2_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        rq.key("type", req.arg2);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (auto bs = r->index.branches_of_elem.find(req.arg1); bs != r->index.branches_of_elem.end())
            for (uint32_t dbid : bs->second)
                if (r->branches.at(dbid).type == req.arg2)
                    return found(dbid, rep);
        return TBS_ST_NOT_FOUND;
    }
};

// 12: an element's `main=`.
template <>
struct handler<12> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->elems.find(req.arg1);
        return found(it != r->elems.end() ? it->second.main : 0, rep);
    }
};

// 13: a version identifier of an element (a label type's name, or 47's syntax).
template <>
struct handler<13> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_str_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        return repotestd::idstr_to_version(*r, req.arg1, req.str, &rep.value);
    }
};

// 39: the `obj` of a meta type and `name=`.
template <>
struct handler<39> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_str_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("mtype", req.arg1);
        const std::string name = req.str != nullptr ? req.str : "";
        rq.key_text("name", name);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (name.empty())
            return TBS_ST_NOT_FOUND;
        auto it = r->index.obj_named.find({(int)req.arg1, name}); // (int) is modular: any meta type matches as before
        return found(it != r->index.obj_named.end() ? it->second : 0, rep);
    }
};

// 41: an `obj`'s `occurs=`.
template <>
struct handler<41> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("type", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->objs.find(req.arg1);
        if (it == r->objs.end())
            return TBS_ST_NOT_FOUND;
        rep.value = it->second.occurs;
        return 0;
    }
};

// 44: a version's `num=` (1002 for a checked-out version, which has none).
template <>
struct handler<44> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("ver", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->vers.find(req.arg1);
        if (it == r->vers.end() || !it->second.numbered)
            return TBS_ST_NOT_FOUND;
        rep.value = it->second.num;
        return 0;
    }
};

// 45: the version of a branch checked out to a view.
template <>
struct handler<45> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_uuid_over<S> &req, vob_word_back<S> &rep)
    {
        rq.key("branch", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (const repotestd::ckout_t &c : r->ckouts)
            if (c.branch == req.arg1 && tbs_uuid_eq(&c.view, &req.uuid))
                return found(c.ver, rep);
        return TBS_ST_NOT_FOUND;
    }
};

// 48: a version's `labels=` in order, batched as 8.
template <>
struct handler<48> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_batch_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("ver", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        auto it = r->vers.find(req.arg1);
        if (it == r->vers.end())
            return TBS_ST_NOT_FOUND;
        return dbids_reply(rq, it->second.labels, req.cursor, req.batch, rep);
    }
};

// 68: an element's checkouts in file order, batched as 8.
template <>
struct handler<68> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_batch_over<S> &req, vob_ckouts_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (r->elems.count(req.arg1) == 0)
            return TBS_ST_NOT_FOUND;
        std::vector<vob_ckout_t> all;
        for (const repotestd::ckout_t &c : r->ckouts)
            if (c.elem == req.arg1)
                all.push_back({c.elem, c.branch, c.ver, c.view});
        if (req.cursor > all.size())
            return TBS_ST_EINVAL;
        const size_t end = std::min(all.size(), (size_t)req.cursor + req.batch);
        rq.ckouts.assign(all.begin() + req.cursor, all.begin() + (long)end);
        rep.count = (uint32_t)rq.ckouts.size();
        rep.ckouts = rq.ckouts.data();
        rep.cursor = end < all.size() ? (uint32_t)end : 0;
        return 0;
    }
};

// 69: the checkout of a version.
template <>
struct handler<69> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_w1_over<S> &req, vob_ckout_back<S> &rep)
    {
        rq.key("ver", req.arg1);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        for (const repotestd::ckout_t &c : r->ckouts)
            if (c.ver == req.arg1) {
                rep.ckout = {c.elem, c.branch, c.ver, c.view};
                return 0;
            }
        return TBS_ST_NOT_FOUND;
    }
};

// 85: the versions of a directory element whose `entry` lines name the
// element, in entry order without repeats, batched as 8.
template <>
struct handler<85> {
    static constexpr bool served = true;
    static int run(request_t &rq, vob_batch2_over<S> &req, vob_dbids_back<S> &rep)
    {
        rq.key("elem", req.arg1);
        rq.key("dir", req.arg2);
        rq.key("cursor", req.cursor);
        rq.key("batch", req.batch);
        const replica_t *r;
        if (int st = replica_of(rq, &r))
            return st;
        if (oid_of(*r, req.arg1) == nullptr || r->elems.count(req.arg2) == 0)
            return TBS_ST_NOT_FOUND;
        std::vector<uint32_t> vers;
        for (size_t i : entries_naming(*r, req.arg1)) {
            const repotestd::entry_t &e = r->entries[i];
            auto v = r->vers.find(e.dir);
            auto b = v != r->vers.end() ? r->branches.find(v->second.branch) : r->branches.end();
            if (b != r->branches.end() && b->second.elem == req.arg2 &&
                std::find(vers.begin(), vers.end(), e.dir) == vers.end())
                vers.push_back(e.dir);
        }
        return dbids_reply(rq, vers, req.cursor, req.batch, rep);
    }
};

// The reply storage of a reply's events, by its record form.
std::vector<vob_event_t> &events_of(request_t &rq, vob_events_back<S> &) { return rq.events; }
std::vector<vob_event_legacy_t> &events_of(request_t &rq, vob_events_legacy_back<S> &) { return rq.legacy_events; }

// Breaks the values of a good answer the fault names, by what the reply
// shape carries: dbids (a word reply's word, 72's dbid, the dbids of batches
// and directory entries, 15's label types and versions, a checkout's branch
// and version), element dbids (71, 72, a checkout's element, events), meta
// types (71, 72, events), arrays (batches, directory entries, events,
// checkouts: as many entries as asked, the answer's own repeated, whatever
// batch the request allowed) and texts (32, 40, 49 and each directory entry's name: that
// many bytes, whatever size the request gave). A shape without such a
// value is sent as it is.
template <class B>
void break_reply(request_t &rq, const repotestd::fault_t &f, B &rep)
{
    const uint32_t v = f.word;
    // An array of v entries, its own entries repeated (fill when it had none).
    auto grow = [v](auto &vec, const auto &fill) {
        const size_t had = vec.size();
        vec.resize(v, fill);
        for (size_t i = had; had != 0 && i < vec.size(); i++)
            vec[i] = vec[i % had];
    };
    switch (f.kind) {
    case repotestd::FAULT_DBID:
        if constexpr (requires { rep.value; })
            rep.value = v;
        if constexpr (requires { rep.dbid; })
            rep.dbid = v;
        if constexpr (requires { rep.ckout.ver; })
            rep.ckout.branch = rep.ckout.ver = v;
        if constexpr (requires { rep.dbids; } || requires { rep.vers; })
            for (uint32_t &w : rq.words)
                w = v;
        if constexpr (requires { rep.vers; })
            for (uint32_t &w : rq.words2)
                w = v;
        if constexpr (requires { rep.names; })
            for (vob_nsdir_entry_t &e : rq.entries)
                e.dbid = v;
        if constexpr (requires { rep.ckouts; })
            for (vob_ckout_t &c : rq.ckouts)
                c.branch = c.ver = v;
        break;
    case repotestd::FAULT_ELEM:
        if constexpr (requires { rep.elem; })
            rep.elem = v;
        if constexpr (requires { rep.ckout.elem; })
            rep.ckout.elem = v;
        if constexpr (requires { rep.events; })
            for (auto &e : events_of(rq, rep))
                e.elem = v;
        if constexpr (requires { rep.ckouts; })
            for (vob_ckout_t &c : rq.ckouts)
                c.elem = v;
        break;
    case repotestd::FAULT_MTYPE:
        if constexpr (requires { rep.mtype; })
            rep.mtype = (int32_t)v;
        if constexpr (requires { rep.events; })
            for (auto &e : events_of(rq, rep))
                e.mtype = (int32_t)v;
        break;
    case repotestd::FAULT_ENTRIES:
        if constexpr (requires { rep.dbids; }) {
            grow(rq.words, 1u);
            rep.count = v;
            rep.dbids = rq.words.data();
        }
        if constexpr (requires { rep.vers; }) {
            grow(rq.words, 1u);
            grow(rq.words2, 1u);
            rep.count = v;
            rep.labels = rq.words.data();
            rep.vers = rq.words2.data();
        }
        if constexpr (requires { rep.names; }) {
            static char fill_name[] = "x";
            grow(rq.entries, vob_nsdir_entry_t{2, 1, fill_name});
            rep.count = v;
            rep.entries = rq.entries.data();
        }
        if constexpr (requires { rep.events; }) {
            auto &evs = events_of(rq, rep);
            grow(evs, typename std::remove_reference_t<decltype(evs)>::value_type{});
            rep.count = v;
            rep.events = evs.data();
        }
        if constexpr (requires { rep.ckouts; }) {
            grow(rq.ckouts, vob_ckout_t{});
            rep.count = v;
            rep.ckouts = rq.ckouts.data();
        }
        break;
    case repotestd::FAULT_TEXTLEN:
        if constexpr (requires { rep.text; }) {
            rq.text.assign(v, 'x');
            rep.text = rq.text.data();
        }
        if constexpr (requires { rep.names; })
            for (vob_nsdir_entry_t &e : rq.entries) {
                rq.names.emplace_back(v, 'x');
                e.name = rq.names.back().data();
            }
        break;
    default:
        break;
    }
}

template <int N, template <class> class O, template <class> class B>
void serve(ks_svcxprt_t *xprt, request_t &rq)
{
    const auto over = reinterpret_cast<xdrproc_t>(&vob_xdr<S, O>);
    const auto back = reinterpret_cast<xdrproc_t>(&vob_xdr<S, B>);
    O<S> req{};
    if (!ks_svc_getargs(xprt, over, &req)) {
        log_request(rq, "garbage");
        (void)ks_svcerr_decode(xprt);
        (void)ks_svc_freeargs(xprt, over, &req);
        return;
    }
    note_target(rq, req);
    B<S> rep{};
    int status = 0;
    const fault_outcome_t fault = apply_fault(rq, &status);
    if (fault == FAULT_UNAVAIL || (fault == FAULT_NONE && !handler<N>::served)) {
        log_request(rq, "unavail");
        (void)ks_svcerr_noproc(xprt);
        (void)ks_svc_freeargs(xprt, over, &req);
        return;
    }
    if constexpr (handler<N>::served) {
        if (fault == FAULT_NONE)
            status = handler<N>::run(rq, req, rep);
        if (status == 0 && rq.broken != nullptr)
            break_reply(rq, *rq.broken, rep);
    }
    // A switched status answers with zeros; a handler's failure says what it says.
    rep.status = status;
    log_request(rq, std::to_string(status));
    (void)ks_svc_sendreply(xprt, back, &rep);
    (void)ks_svc_freeargs(xprt, over, &req);
}

typedef void (*serve_fn)(ks_svcxprt_t *, request_t &);

std::array<serve_fn, VOBRPC_NPROCS + 1> make_serve_table()
{
    std::array<serve_fn, VOBRPC_NPROCS + 1> t{};
#define SERVE_ROW(n, proc, call, over, back) t[n] = &serve<n, over, back>;
    VOB_PROC_LIST(SERVE_ROW)
    VOB_PROC_LIST_DIRECT(SERVE_ROW)
#undef SERVE_ROW
    return t;
}

void dispatch(ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    static const std::array<serve_fn, VOBRPC_NPROCS + 1> table = make_serve_table();
    request_t rq;
    rq.seq = ++seq;
    rq.proc = (int)req->rq_proc;
    if (req->rq_proc == 0) {
        log_request(rq, "0");
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    }
    if (req->rq_proc > VOBRPC_NPROCS || table[req->rq_proc] == nullptr) {
        log_request(rq, "unavail");
        (void)ks_svcerr_noproc(xprt);
        return;
    }
    table[req->rq_proc](xprt, rq);
}

// --- Signals and the loop ------------------------------------------------------------------------

void reload(void *)
{
    hup_pending.store(false);
    fixture_t fresh;
    std::string err;
    if (!repotestd::fixture_load(fixture_path, &fresh, &err)) {
        // The old fixture stays in force.
        fprintf(stderr, "repotestd: reload refused: %s\n", err.c_str());
        log_line("reload failed");
        return;
    }
    const tbs_status_t st = register_replicas(&fixture, fresh);
    if (st != 0)
        fprintf(stderr, "repotestd: cannot register the replicas: %s\n", tbs_strerror(st));
    fixture = std::move(fresh);
    log_line("reload gen=" + std::to_string(++reload_gen));
}

void stop(void *) { rt_shutdown(); }

void hup_catcher(int)
{
    if (hup_pending.exchange(true))
        return;
    (void)rt_sched_int(reload, nullptr, 0, &hup_event, sizeof hup_event);
}

void term_catcher(int)
{
    if (term_pending.exchange(true))
        return;
    (void)rt_sched_int(stop, nullptr, 0, &term_event, sizeof term_event);
}

void on_ready(ks_fdset_t *ready, void *) { ks_svc_getreqset(ready); }

// A listening socket on 127.0.0.1:port, or -1 after a message.
int listen_loopback(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("repotestd: socket");
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        perror("repotestd: 127.0.0.1");
        close(fd);
        return -1;
    }
    listener_rec.fd = fd;
    listener_rec.port = ntohs(sin.sin_port);
    memcpy(listener_rec.addr, &sin, sizeof sin);
    listener_rec.kind = LOCBROKER_SOCK_TCP;
    return fd;
}

int usage()
{
    fprintf(stderr, "usage: repotestd -f FIXTURE [-l REQUEST_LOG] [-p PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    const char *log_path = nullptr;
    unsigned long port = 0;
    int c;
    while ((c = getopt(argc, argv, "f:l:p:")) != -1) {
        switch (c) {
        case 'f':
            fixture_path = optarg;
            break;
        case 'l':
            log_path = optarg;
            break;
        case 'p': {
            char *end = nullptr;
            port = strtoul(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || port > 65535)
                return usage();
            break;
        }
        default:
            return usage();
        }
    }
    if (fixture_path.empty() || optind != argc)
        return usage();
    std::string err;
    if (!repotestd::fixture_load(fixture_path, &fixture, &err)) {
        fprintf(stderr, "repotestd: %s\n", err.c_str());
        return 2;
    }
    if (log_path != nullptr) {
        log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            fprintf(stderr, "repotestd: %s: %s\n", log_path, strerror(errno));
            return 1;
        }
    }
    (void)pfm_signal(SIGPIPE, SIG_IGN);
    (void)pfm_signal(SIGHUP, hup_catcher);
    (void)pfm_signal(SIGTERM, term_catcher);
    (void)pfm_signal(SIGINT, term_catcher);

    const int fd = listen_loopback((unsigned)port);
    if (fd < 0)
        return 1;
    ks_svcxprt_t *tcp = ks_svctcp_create(fd, 0, 0);
    if (tcp == nullptr || !ks_svc_register(tcp, VOBRPC_PROGRAM, VOBRPC_VERSION, dispatch, 0)) {
        fprintf(stderr, "repotestd: cannot serve on 127.0.0.1\n");
        return 1;
    }
    const tbs_status_t st = register_replicas(nullptr, fixture);
    if (st != 0) {
        fprintf(stderr, "repotestd: cannot register the replicas: %s\n", tbs_strerror(st));
        unregister_replicas();
        return 1;
    }
    printf("tcp %u\n", (unsigned)listener_rec.port);
    fflush(stdout);

    rt_handle_fd_set(RT_READ, on_ready, &ks_svc_fdset, nullptr);
    rt_run();
    unregister_replicas();
    ks_svc_unregister(VOBRPC_PROGRAM, VOBRPC_VERSION);
    if (log_fd >= 0)
        close(log_fd);
    return 0;
}
