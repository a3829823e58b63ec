// The tests' own builder of a view's database, used while no server runs
// on the view: view-private files and directories, white-outs, checked-out
// copies and checkout marks, entered under cover inodes of repository
// directories the way the view operations store them, through the view
// database layer in one write transaction; and a reader for what a server
// left there after it stopped.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"

namespace vlmtest {

class ViewDbBuilder {
public:
    // Name states as the view database stores them.
    static constexpr uint32_t EXISTS = 0x1000, WHITEOUT = 0x800, NO_OBJECT = 0x400, CHECKEDOUT = 0x20;

    // Opens the database of the view storage directory view_dir (made first
    // when the view has none yet) with the installation's dictionary under
    // VLM_BIN_DIR/.., internal errors logged under hostdata. Throws on failure.
    ViewDbBuilder(const std::string &view_dir, const std::string &hostdata)
    {
        if (getcwd(old_cwd_, sizeof old_cwd_) == nullptr || chdir(view_dir.c_str()) != 0)
            throw std::runtime_error("cannot enter " + view_dir);
        setenv("VELLUMHOME", VLM_BIN_DIR "/..", 1);
        setenv("VLM_HOSTDATA_DIR", hostdata.c_str(), 1);
        check(db_state_file_open(), "state file");
        // An empty .new_db asks for a new database (made here without the
        // tests' support library, so that the benchmarks can build with it).
        if (db_state_get() == db_state_t::empty) {
            const int fd = open(".new_db", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || close(fd) != 0)
                throw std::runtime_error("cannot write .new_db");
        }
        int created = 0;
        check(view_db_init_int(&created), "open");
        if (!view_db_is_open())
            throw std::runtime_error("the view database did not open");
    }

    ~ViewDbBuilder()
    {
        if (tessel_db_trans_state == DB_TRANS_WRITE)
            (void)db_trans_abort(1);
        else if (tessel_db_trans_state == DB_TRANS_READ)
            (void)db_trans_abort(0);
        (void)view_db_close();
        (void)db_state_file_close();
        if (chdir(old_cwd_) != 0)
            abort();
    }
    ViewDbBuilder(const ViewDbBuilder &) = delete;
    ViewDbBuilder &operator=(const ViewDbBuilder &) = delete;

    // The view database's record of a replica ("host:storage path"), made when missing.
    int32_t vob(const tbs_uuid_t &replica, const std::string &host, const std::string &stg)
    {
        write();
        int32_t dbid = 0;
        if (db_vob_lookup(&replica, &dbid) == 0)
            return dbid;
        check(db_vob_create(&replica, (host + ":" + stg).c_str(), &dbid), "repository record");
        return dbid;
    }

    // The cover inode of a repository object (oid, meta type): a directory
    // for directory elements and versions (2, 3); made when missing.
    int32_t cover(int32_t vob_dbid, const tbs_oid_t &oid, int mtype)
    {
        write();
        int32_t dbid = 0;
        if (db_inode_lookup(vob_dbid, &oid, &dbid) == 0)
            return dbid;
        const bool dir = mtype == 2 || mtype == 3;
        tbs_fstat_db_t fs{};
        fs.type = dir ? TBS_FTYPE_DIR : mtype == 7 ? TBS_FTYPE_LNK : TBS_FTYPE_REG;
        fs.mode = (tbs_fmode_t)~0u;
        fs.usid = fs.gsid = CREDUTL_SID_DONTCARE;
        check(db_inode_create(vob_dbid, &oid, &fs, mtype, &dbid, nullptr), "cover inode");
        if (dir)
            check(db_dir_create(dbid), "cover directory");
        vob_ = vob_dbid;
        return dbid;
    }

    // A view-private file (meta type 19) entered as name in directory dir.
    int32_t file(int32_t dir, const std::string &name, uint32_t mode = 0644, uint64_t size = 0)
    {
        return add(dir, name, TBS_FTYPE_REG, mode, size, 0);
    }

    // A view-private directory.
    int32_t directory(int32_t dir, const std::string &name, uint32_t mode = 0755)
    {
        return add(dir, name, TBS_FTYPE_DIR, mode, 0, 0);
    }

    // The view's copy of a file checked out to it: a view-private file whose
    // name carries the checkout mark.
    int32_t checked_out_copy(int32_t dir, const std::string &name, uint32_t mode = 0644, uint64_t size = 0)
    {
        return add(dir, name, TBS_FTYPE_REG, mode, size, CHECKEDOUT);
    }

    // A white-out hiding the repository's name.
    void whiteout(int32_t dir, const std::string &name) { link(dir, name, 0, WHITEOUT); }

    // A checkout mark without a copy (as a server records a checkout it learnt of).
    void checkout_mark(int32_t dir, const std::string &name) { link(dir, name, 0, CHECKEDOUT); }

    // A name referring to an inode already made (a cover, say).
    void name(int32_t dir, const std::string &name, int32_t dbid) { link(dir, name, dbid, 0); }

    // Commits what was built.
    void commit()
    {
        if (tessel_db_trans_state == DB_TRANS_WRITE)
            check(db_trans_end(1), "commit");
    }

    // A name's target dbid and stored state; false when the name is absent.
    bool entry(int32_t dir, const std::string &name, int32_t *dbid, uint32_t *flags)
    {
        commit();
        check(db_trans_start(0), "read");
        const tbs_status_t st = db_dir_entry_lookup(dir, name.c_str(), dbid, flags);
        (void)db_trans_end(0);
        if (st != 0 && st != TBS_ST_NOT_FOUND)
            check(st, "entry look-up");
        return st == 0;
    }

    // The inode of a repository object's cover, 0 when none.
    int32_t find_cover(int32_t vob_dbid, const tbs_oid_t &oid)
    {
        commit();
        check(db_trans_start(0), "read");
        int32_t dbid = 0;
        const tbs_status_t st = db_inode_lookup(vob_dbid, &oid, &dbid);
        (void)db_trans_end(0);
        return st == 0 ? dbid : 0;
    }

private:
    static void check(tbs_status_t st, const char *what)
    {
        if (st != 0)
            throw std::runtime_error(std::string("view database fixture: ") + what + ": " + std::to_string(st));
    }

    void write()
    {
        if (tessel_db_trans_state == DB_TRANS_NULL)
            check(db_trans_start(1), "write");
    }

    // A fresh oid for a view-private object.
    tbs_oid_t new_oid()
    {
        tbs_oid_t o{};
        o.time_low = 0x76690000u + (uint32_t)++made_;
        o.node[0] = 0x76;
        o.node[5] = (uint8_t)getpid();
        return o;
    }

    int32_t add(int32_t dir, const std::string &name, tbs_ftype_t type, uint32_t mode, uint64_t size, uint32_t flags)
    {
        write();
        if (vob_ == 0)
            throw std::runtime_error("view database fixture: a cover comes first");
        tbs_fstat_db_t fs{};
        fs.type = type;
        fs.mode = (tbs_fmode_t)mode;
        fs.usid = credutl_uid_to_sid((int)getuid());
        fs.gsid = credutl_gid_to_sid((int)getgid());
        fs.size = size;
        fs.mtime = fs.ctime = fs.atime = fs.xtime = {1700000000, 0};
        if (type == TBS_FTYPE_DIR) {
            fs.nlink = 1;
            fs.size = 89;
        }
        const tbs_oid_t oid = new_oid();
        int32_t dbid = 0;
        check(db_inode_create(vob_, &oid, &fs, 19, &dbid, nullptr), "view-private inode");
        if (type == TBS_FTYPE_DIR)
            check(db_dir_create(dbid), "view-private directory");
        link(dir, name, dbid, flags);
        return dbid;
    }

    void link(int32_t dir, const std::string &name, int32_t dbid, uint32_t flags)
    {
        write();
        tbs_fstat_db_t dir_fs{}, fs{};
        const uint32_t state = dbid == 0 ? ((flags & 0x1820) | EXISTS | NO_OBJECT) : (flags & 0x820) | EXISTS;
        check(db_link(dir, name.c_str(), dbid, state, &dir_fs, dbid == 0 ? nullptr : &fs, 1, nullptr, nullptr),
              "name");
    }

    char old_cwd_[4096] = {};
    int32_t vob_ = 0;
    int made_ = 0;
};

} // namespace vlmtest
