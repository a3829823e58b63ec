// A fake view server for the mount's operations in process: a small tree
// of objects answered at the level of the protocol's records, through a
// connection the mount's call layer takes as it takes a real one. Every
// reply goes through its XDR routine (encoded, then decoded into the
// caller's record), so the mount frees it as it frees a real one.
#pragma once

#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/ks_tirpc.h"
#include "lib/view/mount/vm_mount.h"

namespace vmtest {

// One object of the fake view: its identity (the oid the mount numbers it
// by), the handle it is known by now, and what the server says of it.
struct fobj_t {
    uint32_t id = 0;      // the oid's first word
    uint32_t dbid = 0;    // the handle's; changed by a recovery
    uint32_t parent = 0;  // id of its directory, 0 for the root
    std::string name;
    uint32_t type = TBS_FTYPE_REG;
    uint32_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t size = 0;
    tbs_timeval_t mtime{1700000000, 0};
    bool cacheable = true;
    bool view_private = true;
    std::string container; // beneath the view's storage
};

// What a call asked: the procedure, who asked, the handle's dbid, a
// setattr's changes, and what the test's probe saw at the call.
struct fcall_t {
    uint32_t proc = 0;
    uid_t uid = 0;
    uint32_t dbid = 0;
    view_set_attr_t sattr{};
    long probe = -1;
};

class FakeServer {
public:
    FakeServer()
    {
        memset(&vob_, 0x5a, sizeof vob_);
        fobj_t root;
        root.type = TBS_FTYPE_DIR;
        root.mode = 0755;
        root.view_private = false;
        add(root);
    }

    // Adds o (id and dbid given here when 0): its id.
    uint32_t add(const fobj_t &o)
    {
        std::lock_guard<std::mutex> g(mu_);
        return put(o);
    }
    uint32_t root() const { return 1; }
    fobj_t obj(uint32_t id)
    {
        std::lock_guard<std::mutex> g(mu_);
        return objs_.at(id);
    }
    // The id of name in directory parent, 0 when none.
    uint32_t id_of(uint32_t parent, const std::string &name)
    {
        std::lock_guard<std::mutex> g(mu_);
        const fobj_t *o = child(parent, name.c_str());
        return o != nullptr ? o->id : 0;
    }
    // A recovery of the view's database: every object gets a new handle.
    void renumber()
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &o : objs_)
            o.second.dbid += 5000;
    }
    // name in parent now names another object (a new id), as when another
    // client removed it and made a new one.
    void replace(uint32_t id)
    {
        std::lock_guard<std::mutex> g(mu_);
        fobj_t o = objs_.at(id);
        objs_.erase(id);
        o.id = o.dbid = 0;
        put(o);
    }
    // Object id goes, as when another client removed it.
    void remove(uint32_t id)
    {
        std::lock_guard<std::mutex> g(mu_);
        drop(id);
    }
    // The next call of proc is answered with status (the server's own).
    void fail_next(uint32_t proc, int32_t status)
    {
        std::lock_guard<std::mutex> g(mu_);
        fail_[proc] = status;
    }
    // The next call of proc gets no answer (as from a server that is away).
    void drop_next(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mu_);
        drop_[proc]++;
    }
    // The next call of proc is made (its change done) but gets no answer,
    // as from a server stopped before it answered.
    void drop_next_made(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mu_);
        drop_made_[proc]++;
    }
    // The next call of proc is made (its change done, its answer ready) but
    // its answer is held back until release(): meanwhile the test plays
    // another process's request, as the server answers it after the held one.
    void hold_next(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mu_);
        hold_[proc]++;
    }
    // The next call of proc waits, not yet made, until release(): the server
    // makes the calls the test plays meanwhile first.
    void hold_next_unmade(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mu_);
        hold_unmade_[proc]++;
    }
    // Waits until a call is held, or until gave_up says the request that was
    // to make it ended without it: whether one is held.
    bool wait_held(const std::function<bool()> &gave_up)
    {
        std::unique_lock<std::mutex> g(gate_mu_);
        gate_cv_.wait(g, [&] { return held_ > 0 || gave_up(); });
        return held_ > 0;
    }
    // Wakes wait_held, to look at its gave_up again.
    void poke()
    {
        std::lock_guard<std::mutex> g(gate_mu_);
        gate_cv_.notify_all();
    }
    // Lets the calls held so far have their answers.
    void release()
    {
        std::lock_guard<std::mutex> g(gate_mu_);
        released_ += held_;
        held_ = 0;
        gate_cv_.notify_all();
    }
    // The view's storage: a removed object's container goes with it, as the
    // server removes it at the last link.
    void storage_at(const std::string &dir)
    {
        std::lock_guard<std::mutex> g(mu_);
        storage_ = dir;
    }
    // Where the containers of files made from now on are: dir (beneath the
    // view's storage, ending in "/", or "") and "c_" before the name.
    void containers_in(const std::string &dir)
    {
        std::lock_guard<std::mutex> g(mu_);
        containers_ = dir + "c_";
    }
    // Run at each call, its result kept as the call's probe.
    void probe(std::function<long()> p) { probe_ = std::move(p); }
    std::vector<fcall_t> calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    size_t count(uint32_t proc)
    {
        size_t n = 0;
        for (const fcall_t &c : calls())
            n += c.proc == proc;
        return n;
    }
    const tbs_uuid_t &vob() const { return vob_; }

    // Answers a call of proc asked by uid: req, answered into rep through xr.
    tbs_status_t answer(uint32_t proc, void *req, xdrproc_t xr, void *rep, uid_t uid = 0)
    {
        bool hold = false, unmade = false;
        tbs_status_t st = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (auto it = hold_unmade_.find(proc); it != hold_unmade_.end() && it->second > 0) {
                it->second--;
                unmade = true;
            }
        }
        if (unmade)
            wait_released();
        {
            std::lock_guard<std::mutex> g(mu_);
            st = answer_locked(proc, uid, req, xr, rep);
            if (auto it = drop_made_.find(proc); it != drop_made_.end() && it->second > 0) {
                it->second--;
                return TBS_ST_TIMEOUT;
            }
            if (auto it = hold_.find(proc); it != hold_.end() && it->second > 0) {
                it->second--;
                hold = true;
            }
        }
        if (hold)
            wait_released();
        return st;
    }

private:
    // Counts this call held and waits for release(), outside the server's
    // lock: the other requests go on.
    void wait_released()
    {
        std::unique_lock<std::mutex> g(gate_mu_);
        const uint64_t mine = released_ + ++held_;
        gate_cv_.notify_all();
        gate_cv_.wait(g, [&] { return released_ >= mine; });
    }
    // Answers one call. mu_ is held.
    tbs_status_t answer_locked(uint32_t proc, uid_t uid, void *req, xdrproc_t xr, void *rep)
    {
        fcall_t rec;
        rec.proc = proc;
        rec.uid = uid;
        rec.probe = probe_ ? probe_() : -1;
        if (proc == VIEW_PROC_SETATTR) // what it carried, answered or not
            rec.sattr = static_cast<view_setattr_req_t *>(req)->sattr;
        if (auto it = drop_.find(proc); it != drop_.end() && it->second > 0) {
            it->second--;
            calls_.push_back(rec);
            return TBS_ST_TIMEOUT;
        }
        int32_t status = 0;
        if (auto it = fail_.find(proc); it != fail_.end()) {
            status = it->second;
            fail_.erase(it);
        }
        switch (proc) {
        case VIEW_PROC_REPLICA_ROOT: {
            view_getattr_reply_t r{};
            r.hdr.status = status;
            fill(objs_.at(root()), &r.file, &r.vstat);
            r.cacheable = objs_.at(root()).cacheable;
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_LOOKUP: {
            auto *q = static_cast<view_lookup_req_t *>(req);
            rec.dbid = q->dir.obj_dbid;
            view_lookup_reply_t r{};
            const fobj_t *d = by_handle(q->dir);
            const fobj_t *o = d == nullptr ? nullptr : child(d->id, q->name);
            r.hdr.status = status != 0 ? status : d == nullptr ? TBS_ST_ESTALE : o == nullptr ? TBS_ST_ENOENT : 0;
            if (r.hdr.status == 0) {
                fill(*o, &r.file, &r.vstat);
                r.cacheable = o->cacheable;
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_GETATTR: {
            auto *q = static_cast<view_getattr_req_t *>(req);
            rec.dbid = q->file.obj_dbid;
            view_getattr_reply_t r{};
            const fobj_t *o = by_handle(q->file);
            r.hdr.status = status != 0 ? status : o == nullptr ? TBS_ST_ESTALE : 0;
            if (r.hdr.status == 0)
                fill(*o, &r.file, &r.vstat);
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_REVALIDATE: { // nothing here selects another version
            auto *q = static_cast<view_getattr_req_t *>(req);
            rec.dbid = q->file.obj_dbid;
            view_root_reply_t r{};
            r.hdr.status = TBS_ST_ESTALE;
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_SETATTR: {
            auto *q = static_cast<view_setattr_req_t *>(req);
            rec.dbid = q->file.obj_dbid;
            rec.sattr = q->sattr;
            view_dir_reply_t r{};
            fobj_t *o = by_handle(q->file);
            r.hdr.status = status != 0 ? status : o == nullptr ? TBS_ST_ESTALE : 0;
            if (r.hdr.status == 0) {
                if (q->sattr.mask & VIEW_SATTR_MODE)
                    o->mode = q->sattr.mode & 07777;
                if (q->sattr.mask & VIEW_SATTR_SIZE)
                    o->size = q->sattr.size;
                if (q->sattr.mask & VIEW_SATTR_MTIME)
                    o->mtime = q->sattr.mtime;
                if (q->sattr.mask & VIEW_SATTR_USID)
                    o->uid = (uid_t)credutl_sid_to_uid(&q->sattr.usid);
                if (q->sattr.mask & VIEW_SATTR_GSID)
                    o->gid = (gid_t)credutl_sid_to_gid(&q->sattr.gsid);
                view_fhandle_t fh{};
                fill(*o, &fh, &r.vstat);
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_MKDIR: {
            auto *q = static_cast<view_mkdir_req_t *>(req);
            rec.dbid = q->dir.obj_dbid;
            view_symlink_reply_t r{};
            const fobj_t *d = by_handle(q->dir);
            r.hdr.status = making(status, d, q->name);
            if (r.hdr.status == 0) {
                fobj_t o;
                o.parent = d->id;
                o.name = q->name;
                o.type = TBS_FTYPE_DIR;
                o.mode = q->sattr.mode & 07777;
                fill(objs_.at(put(o)), &r.file, &r.vstat);
                view_fhandle_t dfh{};
                fill(*d, &dfh, &r.dir_vstat);
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_CREATE: {
            auto *q = static_cast<view_create_req_t *>(req);
            rec.dbid = q->dir.obj_dbid;
            view_create_reply_t r{};
            const fobj_t *d = by_handle(q->dir);
            r.hdr.status = making(status, d, q->name);
            std::string path;
            if (r.hdr.status == 0) {
                fobj_t o;
                o.parent = d->id;
                o.name = q->name;
                o.type = q->sattr.type;
                o.mode = q->sattr.mode & 07777;
                o.container = containers_ + q->name;
                const fobj_t &made = objs_.at(put(o));
                fill(made, &r.file, &r.vstat);
                view_fhandle_t dfh{};
                fill(*d, &dfh, &r.dir.vstat);
                path = made.container;
                r.path = const_cast<char *>(path.c_str());
                r.path_length = (uint32_t)path.size();
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_REMOVE:
        case VIEW_PROC_RMDIR: { // an empty directory, here as a file
            auto *q = static_cast<view_dir_req_t *>(req);
            rec.dbid = q->dir.obj_dbid;
            view_dir_mod_reply_t r{};
            const fobj_t *d = by_handle(q->dir);
            const fobj_t *o = d == nullptr ? nullptr : child(d->id, q->name);
            r.hdr.status = status != 0 ? status : d == nullptr ? TBS_ST_ESTALE : o == nullptr ? TBS_ST_ENOENT : 0;
            if (r.hdr.status == 0) {
                drop(o->id);
                view_fhandle_t dfh{};
                fill(*d, &dfh, &r.dir.vstat);
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_RENAME: { // files only: onto a name, its object goes
            auto *q = static_cast<view_rename_req_t *>(req);
            rec.dbid = q->from_dir.obj_dbid;
            view_dir_mod_reply_t r{};
            const fobj_t *from = by_handle(q->from_dir), *to = by_handle(q->to_dir);
            const fobj_t *o = from == nullptr ? nullptr : child(from->id, q->from_name);
            r.hdr.status = status != 0                          ? status
                           : from == nullptr || to == nullptr ? TBS_ST_ESTALE
                           : o == nullptr                      ? TBS_ST_ENOENT
                                                               : 0;
            if (r.hdr.status == 0) {
                const uint32_t id = o->id, to_id = to->id;
                if (const fobj_t *there = child(to_id, q->to_name); there != nullptr && there->id != id)
                    drop(there->id);
                objs_.at(id).parent = to_id;
                objs_.at(id).name = q->to_name;
                view_fhandle_t dfh{};
                fill(objs_.at(to_id), &dfh, &r.dir.vstat);
            }
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_READDIR_PLUS: { // the whole directory in one answer, cookies 1, 2, ... in id order
            auto *q = static_cast<view_readdir_ext_req_t *>(req);
            rec.dbid = q->dir.obj_dbid;
            view_readdir_plus_reply_t r{};
            const fobj_t *d = by_handle(q->dir);
            r.hdr.status = status != 0 ? status : d == nullptr ? TBS_ST_ESTALE : 0;
            std::vector<char> packed(q->size);
            uint32_t cookie = 0;
            bool full = false;
            for (const auto &[id, o] : objs_) {
                if (r.hdr.status != 0 || o.parent != d->id || id == root() || ++cookie <= q->cookie)
                    continue;
                view_readdir_ext_ent_t e{};
                e.entry = o.dbid;
                e.cookie = cookie;
                e.state = o.view_private ? VIEW_NAME_STATE_VIEW_OBJ : 0;
                view_plus_attr_t a{};
                view_fhandle_t fh{};
                fill(o, &fh, &a.obj);
                const size_t n = view_readdir_ext_pack(packed.data() + r.used, packed.size() - r.used, &e,
                                                       o.name.c_str(), o.name.size());
                const size_t an = n == 0 ? 0 : view_plus_attr_pack(packed.data() + r.used + n,
                                                                    packed.size() - r.used - n, &a, "", 0);
                if (an == 0) {
                    full = true;
                    break;
                }
                r.used += (uint32_t)(n + an);
            }
            r.eof = full ? FALSE : TRUE;
            r.size = q->size;
            r.buffer = r.used > 0 ? packed.data() : nullptr;
            return log_and_give(rec, xr, rep, r);
        }
        case VIEW_PROC_CLTXT: {
            auto *q = static_cast<view_readlink_req_t *>(req);
            rec.dbid = q->file.obj_dbid;
            view_cltxt_reply_t r{};
            const fobj_t *o = by_handle(q->file);
            r.hdr.status = status != 0 ? status : o == nullptr ? TBS_ST_ESTALE : 0;
            if (r.hdr.status == 0) {
                r.path = const_cast<char *>(o->container.c_str());
                r.length = (uint32_t)o->container.size();
            }
            return log_and_give(rec, xr, rep, r);
        }
        default:
            calls_.push_back(rec);
            return TBS_ST_TIMEOUT; // not played here: as a server that never answers
        }
    }

    // Removes object id, and its container when the storage is known. mu_
    // is held.
    void drop(uint32_t id)
    {
        if (!storage_.empty() && !objs_.at(id).container.empty())
            unlink((storage_ + "/" + objs_.at(id).container).c_str());
        objs_.erase(id);
    }
    // Puts o in (id and dbid given here when 0): its id. mu_ is held.
    uint32_t put(fobj_t o)
    {
        if (o.id == 0)
            o.id = ++last_id_;
        if (o.dbid == 0)
            o.dbid = 1000 + o.id;
        objs_[o.id] = o;
        return o.id;
    }
    void fill(const fobj_t &o, view_fhandle_t *fh, view_vstat_t *v) const
    {
        fh->vob_uuid = vob_;
        fh->obj_dbid = o.dbid;
        fh->flags = o.view_private ? VIEW_FH_VIEW_OBJ : 0;
        v->fstat.type = o.type;
        v->fstat.mode = o.mode;
        v->fstat.nlink = 1;
        v->fstat.usid = credutl_uid_to_sid((int)o.uid);
        v->fstat.gsid = credutl_gid_to_sid((int)o.gid);
        v->fstat.size = o.size;
        v->fstat.mtime = o.mtime;
        memcpy(&v->obj_oid, &o.id, sizeof o.id);
    }
    fobj_t *by_handle(const view_fhandle_t &fh)
    {
        for (auto &o : objs_)
            if (o.second.dbid == fh.obj_dbid)
                return &o.second;
        return nullptr;
    }
    const fobj_t *child(uint32_t dir, const char *name) const
    {
        for (const auto &o : objs_)
            if (o.second.parent == dir && o.second.id != root() && o.second.name == name)
                return &o.second;
        return nullptr;
    }
    // The status of a call that makes name in directory d: the one set for
    // the call, else stale without d, else EEXIST where name is taken.
    tbs_status_t making(tbs_status_t status, const fobj_t *d, const char *name) const
    {
        return status != 0 ? status : d == nullptr ? TBS_ST_ESTALE : child(d->id, name) != nullptr ? TBS_ST_EEXIST : 0;
    }
    // Logs rec and hands mine to the caller's record through xr.
    template <class R> tbs_status_t log_and_give(const fcall_t &rec, xdrproc_t xr, void *rep, R &mine)
    {
        calls_.push_back(rec);
        std::vector<char> buf(1 << 16);
        XDR x;
        xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        if (!xr(&x, &mine))
            throw std::runtime_error("the fake's reply does not encode");
        const u_int n = xdr_getpos(&x);
        xdr_destroy(&x);
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        const bool ok = xr(&x, rep);
        xdr_destroy(&x);
        if (!ok)
            throw std::runtime_error("the fake's reply does not decode");
        return 0;
    }

    std::mutex mu_;
    tbs_uuid_t vob_{};
    uint32_t last_id_ = 0;
    std::map<uint32_t, fobj_t> objs_;
    std::map<uint32_t, int32_t> fail_;
    std::map<uint32_t, int> drop_;
    std::map<uint32_t, int> drop_made_;
    std::map<uint32_t, int> hold_;
    std::map<uint32_t, int> hold_unmade_;
    std::string storage_;
    // The gate of held calls: how many wait, and how many were let go.
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    uint64_t held_ = 0, released_ = 0;
    std::vector<fcall_t> calls_;
    std::function<long()> probe_;
    std::string containers_ = "c_";
};

// A connection of the mount's pool to the fake server.
class FakeConn final : public vm::vm_conn_t {
public:
    explicit FakeConn(FakeServer *s) : s_(s) {}
    void fill_hdr(view_hdr_req_t *hdr) override { memset(hdr, 0, sizeof *hdr); }
    tbs_status_t call(const view_client_cred_t *cred, uint32_t proc, const char *, xdrproc_t, void *req, xdrproc_t xr,
                      void *rep) override
    {
        return s_->answer(proc, req, xr, rep, cred->uid);
    }
    void abort() override {}
    void reset_abort() override {}

private:
    FakeServer *s_;
};

} // namespace vmtest
