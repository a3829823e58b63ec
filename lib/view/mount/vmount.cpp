// The mount's open and close: the connections, the storages, the tree of
// the repositories' tags, and the thread that tells the kernel to forget
// names whose change got no answer.
#include "lib/view/mount/vmount.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_status.h"
#include "lib/view/mount/vm_call.h"
#include "lib/view/mount/vm_list.h"

namespace vm {

// Has the kernel forget name in dir and dir's listing and attributes (a
// change of the name whose answer was lost: the server may have made it).
// The listing and attributes at once, before the change's caller has its
// answer (that takes no lock the caller holds); the name from the teller,
// as it takes the directory's lock, which the caller holds until then.
void forget_in_kernel(vmount_t *m, uint64_t dir, const std::string &name)
{
    ks_lock_t g(m->forget_mu);
    if (m->se == nullptr)
        return;
    (void)fuse_lowlevel_notify_inval_inode(m->se, dir, 0, 0);
    m->to_forget.emplace_back(dir, name);
    m->forget_cv.notify_one();
}

// Has the kernel forget what it holds of ino's attributes and data (a change
// of them whose answer was lost), before the change's caller has its answer.
void forget_attrs_in_kernel(vmount_t *m, uint64_t ino)
{
    ks_lock_t g(m->forget_mu);
    if (m->se != nullptr)
        (void)fuse_lowlevel_notify_inval_inode(m->se, ino, 0, 0);
}

namespace {

// The teller: tells the kernel, one by one, the names to forget.
void *teller_main(void *arg)
{
    vmount_t *m = static_cast<vmount_t *>(arg);
    ks_lock_t g(m->forget_mu);
    for (;;) {
        while (!m->forget_stop && m->to_forget.empty())
            m->forget_cv.wait(m->forget_mu);
        if (m->forget_stop)
            return nullptr;
        const auto [dir, name] = m->to_forget.front();
        m->to_forget.pop_front();
        struct fuse_session *se = m->se; // set before the teller starts, cleared once it ended
        g.unlock();
        (void)fuse_lowlevel_notify_inval_entry(se, dir, name.c_str(), name.size());
        g.lock();
    }
}

} // namespace

} // namespace vm

vmount_options_t vmount_default_options(void) { return {5.0, 5.0, 5, 8}; }

namespace vm {


vmount_t *vm_mount_make(const vmount_options_t &options, const std::string &tag,
                        std::vector<std::unique_ptr<vm_conn_t>> conns, const vmc_storage_t &view_stg,
                        std::vector<repo_t> repos)
{
    auto m = std::make_unique<vmount_t>();
    m->opt = options;
    m->tag = tag;
    clock_gettime(CLOCK_REALTIME, &m->started);
    m->all = std::move(conns);
    {
        ks_lock_t g(m->pool_mu);
        for (const auto &c : m->all)
            m->idle.push_back(c.get());
    }
    m->view_stg = view_stg;
    m->repos = std::move(repos);
    for (repo_t &r : m->repos)
        r.stg.repository = true; // only read, as the caller
    // An eighth of the process's descriptors (at least 64) stays for root
    // and the mount's own; of the rest, a user holds at most a quarter.
    struct rlimit files {};
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY
                             ? (rlim_t)1 << 20
                             : files.rlim_cur;
    const size_t all = (size_t)limit, reserve = std::max<size_t>(64, all / 8);
    m->max_held_by_users = all > reserve ? all - reserve : 0;
    m->max_held_per_user = m->max_held_by_users / 4;
    build_tree(m.get());
    return m.release();
}

} // namespace vm

tbs_status_t vmount_open(const char *tag, const vmount_options_t *options, vmount_t **out)
{
    using namespace vm;
    *out = nullptr;
    std::vector<std::unique_ptr<vm_conn_t>> conns;
    tbs_uuid_t view_uuid{};
    const int n = options->connections > 0 ? options->connections : 1;
    for (int i = 0; i < n; i++) {
        std::unique_ptr<vm_conn_t> c;
        const tbs_status_t st = vm_conn_open(tag, options->rpc_timeout, &c, &view_uuid);
        if (st != 0) {
            fprintf(stderr, "lensmount: the server of view %s: status %d (%s)\n", tag, st, tbs_strerror(st));
            return st;
        }
        conns.push_back(std::move(c));
    }
    char storage[1024] = "";
    const tbs_status_t st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 1, RGY_KEY_VIEW_UUID, &view_uuid,
                                                sizeof storage, storage, 0, nullptr, 0, nullptr, 0, nullptr);
    if (st != 0 || storage[0] != '/') {
        fprintf(stderr, "lensmount: the storage of view %s is not registered\n", tag);
        return st != 0 ? st : TBS_ST_NOT_FOUND;
    }
    // Every container is opened beneath these descriptors, as their owners.
    // A user's record names a storage of that user's: the path is followed
    // now, after the registry believed it, so the directory reached must
    // still be the writer's (a link swapped in meanwhile leads elsewhere).
    uid_t writer = 0;
    bool keeper = false;
    vmc_storage_t view_stg;
    int err = rgy_record_writer(RGY_CLASS_VIEW_OBJECT, &view_uuid, &writer, &keeper) != 0 ? ENOENT : 0;
    if (err == 0)
        err = vmc_storage_open(storage, keeper ? nullptr : &writer, &view_stg);
    if (err != 0) {
        vmc_storage_close(&view_stg);
        fprintf(stderr, "lensmount: the storage %s of view %s: %s\n", storage, tag,
                err == EPERM ? "not the directory of the user who registered it" : strerror(err));
        return TBS_ST_NOT_FOUND;
    }
    std::vector<repo_t> repos = registered_repositories();
    for (repo_t &r : repos)
        if (const int e = vmc_storage_open(r.storage.c_str(), nullptr, &r.stg); e != 0)
            fprintf(stderr, "lensmount: the storage %s of repository %s: %s (its files cannot be read)\n",
                    r.storage.c_str(), r.tag.c_str(), strerror(e));
    vmount_t *m = vm_mount_make(*options, tag, std::move(conns), view_stg, std::move(repos));
    m->view_uuid = view_uuid;
    // Each storage is followed by its registered name, as it was opened.
    m->followed.resize(1 + m->repos.size());
    for (size_t i = 0; i < m->followed.size(); i++) {
        followed_t &f = m->followed[i];
        f.mu = &m->stg_mu;
        ks_lock_t g(*f.mu);
        if (i == 0) {
            f.first = f.now = &m->view_stg;
            f.path = storage;
            f.owner_known = !keeper;
            f.owner = writer;
            f.view = true;
        } else {
            f.first = f.now = &m->repos[i - 1].stg;
            f.path = m->repos[i - 1].storage;
        }
    }
    *out = m;
    return 0;
}

const tbs_uuid_t *vmount_view_uuid(const vmount_t *m) { return &m->view_uuid; }

void vmount_set_session(vmount_t *m, struct fuse_session *se)
{
    bool running = false;
    {
        ks_lock_t g(m->forget_mu);
        running = m->se != nullptr;
        m->forget_stop = running;
        m->forget_cv.notify_one();
    }
    if (running) {
        vlthread_join(m->teller, nullptr);
        ks_lock_t g(m->forget_mu);
        m->se = nullptr;
        m->forget_stop = false;
        m->to_forget.clear();
    }
    if (se == nullptr)
        return;
    ks_lock_t g(m->forget_mu);
    m->se = se;
    if (vlthread_create(&m->teller, nullptr, vm::teller_main, m) != 0)
        m->se = nullptr; // the kernel then keeps names for their lifetimes
}

void vmount_close(vmount_t *m)
{
    if (m == nullptr)
        return;
    vmount_set_session(m, nullptr);
    // No operation runs any more: the locks are taken for the analysis.
    {
        ks_lock_t g(m->pool_mu);
        m->idle.clear();
    }
    m->all.clear();
    {
        vm::mount_lock_t g(m->mu);
        for (const auto &held : m->held_for) // each once, however many files shared it
            close(held.first);
    }
    vmc_storage_close(&m->view_stg);
    for (vm::repo_t &r : m->repos)
        vmc_storage_close(&r.stg);
    for (vm::followed_t &f : m->followed) {
        ks_lock_t g(*f.mu);
        for (auto &s : f.since)
            vmc_storage_close(s.get());
    }
    delete m;
}
