// viewdbfix: writes a view database of schema 10, 11 or 12 into a view
// storage directory for the tests and benchmarks of the dumpers and of the
// reformat at start-up.
//
//     viewdbfix -s SCHEMA [-p PRIVATE_FILES] [-l LOADED_OBJECTS] VIEW_DIR
//
// The view directory gets db/ (the schema's dictionary, its schema file and
// the database), the state file at 'i', and under .s the containers its
// view-private files name. Content: two repositories (names with a colon, a
// newline and a blank; one longer than its inline area; the two Vob flag
// bits), a repository directory cover holding a view-private directory,
// files (one over 4 GiB with 34-byte SIDs and a container path longer than
// its inline area), a symbolic link, a long name and a white-out; a config
// record naming a sub-object's; the freeze state; for schemas 11 and 12 the
// generation record and two load scopes beside the built-in ones (both
// names past their inline area, one as long as a scope name may be); two
// loaded objects, one with a link record and a long directory pathname, one
// with an item name past its inline area (in schema 10 the first is over
// 4 GiB). -p and -l add that many further view-private files (without
// containers, in the view-private directory) and loaded objects (a hundred
// to a directory).
//
// The shared records (repositories, inodes, names, config records, the
// loaded objects' directory and link records, byte chains) go through the
// view database layer, whose layouts the older schemas keep. The records
// that differ in the older schemas (load scopes, loaded objects, the
// generation record) are laid out here byte by byte at their documented
// offsets and owe nothing to a dumper's structures, so a layout slip on
// either side shows in the dumps. Schema 12 is written through the layer
// alone, with the content of schema 11.
//
// Exit status 0, 1 for a usage error, 2 when the database could not be
// written (a message on standard error).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/tessel_schema_10.h"
#include "lib/view/server/db/tessel_schema_11.h"

namespace {

struct fail {
    std::string what;
};

void check(tbs_status_t st, const std::string &what)
{
    if (st != 0)
        throw fail{what + ": status " + std::to_string(st)};
}
void check_engine(int st, const std::string &what)
{
    if (st != S_OKAY)
        throw fail{what + ": engine status " + std::to_string(st)};
}

tbs_uuid_t uuid_n(uint32_t n)
{
    tbs_uuid_t u{};
    u.time_low = 0x1000 + n;
    u.node[5] = (uint8_t)n;
    return u;
}
tbs_oid_t oid_n(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = 0x2000 + n;
    o.node[0] = (uint8_t)(n >> 8);
    o.node[1] = (uint8_t)(n >> 16);
    return o;
}

// --- Records by byte offset ----------------------------------------------------

constexpr size_t OLD_RECORD_SIZE = 244; // load scope, both loaded-object forms

struct raw_t {
    unsigned char b[OLD_RECORD_SIZE] = {};
    void u16(size_t at, uint16_t v) { memcpy(b + at, &v, 2); }
    void u32(size_t at, uint32_t v) { memcpy(b + at, &v, 4); }
    void id(size_t at, const tbs_uuid_t &v) { memcpy(b + at, &v, 16); }
    void id(size_t at, const tbs_oid_t &v) { memcpy(b + at, &v, 16); }
    void bytes(size_t at, const std::string &s, size_t room) { memcpy(b + at, s.data(), std::min(s.size(), room)); }
};

// Stores a new record of type rectype from raw; its address.
int32_t raw_create(int rectype, const raw_t &raw, const char *what)
{
    check_engine(dt_fillnew(rectype, raw.b, &view_db_task, VDB), std::string("fillnew ") + what);
    int32_t dba = 0;
    check_engine(dt_crget(&dba, &view_db_task, VDB), "crget");
    return dba;
}
void raw_rewrite(int32_t dba, const raw_t &raw, const char *what)
{
    check_engine(dt_crset(&dba, &view_db_task, VDB), std::string("crset ") + what);
    check_engine(dt_recwrite(raw.b, &view_db_task, VDB), std::string("recwrite ") + what);
}
// The overflow chain of a text past its inline room, owned by owner; 0 when
// it fits.
int32_t overflow(int32_t owner, const std::string &text, size_t room)
{
    int32_t head = 0;
    check(db_text_put_overflow(owner, (int)room, text.c_str(), text.size(), &head), "text overflow");
    return head;
}
// Makes a record of type rectype the last member of the system record's set.
void system_member(int set)
{
    check_engine(dt_connect(set, &view_db_task, VDB), "connect");
}

struct scope_t {
    tbs_oid_t oid;
    std::string name;
    tbs_uuid_t uuid;
    uint32_t word, flags;
};

struct wso_t {
    std::string dir_pname, item_name;
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_elem_oid, elem_oid, ver_oid, scope;
    tbs_uuid_t slink_replica;
    tbs_oid_t slink_elem, slink_ver;
    uint64_t size;
    int32_t ftype, mtime;
    uint32_t attr, flags;
    int32_t rule;
    uint32_t last_visited, last_modified_gn;
    bool has_slink() const { return slink_replica.time_low != 0 || slink_elem.time_low != 0; }
};

// Schema 11, record 17: oid 0, name 16 (192 inline), 32-bit length 208,
// overflow 212, name hash (the key) 216, u_long word 220, uuid 224, u_int
// word 240.
void scope_11(const scope_t &s)
{
    raw_t r;
    r.id(0, s.oid);
    r.bytes(16, s.name, 192);
    r.u32(208, (uint32_t)s.name.size());
    r.u32(216, db_hash_name(s.name.c_str()));
    r.u32(220, s.word);
    r.id(224, s.uuid);
    r.u32(240, s.flags);
    const int32_t dba = raw_create(db11::DB_LOAD_SCOPE, r, "load scope");
    if (const int32_t head = overflow(dba, s.name, 192); head != 0) {
        r.u32(212, (uint32_t)head);
        raw_rewrite(dba, r, "load scope");
    }
}

// Schema 11 (record 18) and schema 10 (record 14) loaded objects: ids at 0,
// 16, 32, 48; the size word 64; ftype 68; mtime 72; cksum 76; the flags word
// 80; rule 84; item-name hash (the key) 88; last visit 92; link record 96;
// directory record 100; item-name overflow 104; 16-bit length 108; the item
// name from 110, 114 bytes inline then the generation at 224 and the scope
// at 228 (schema 11), or 134 bytes inline (schema 10, whose word at 80 holds
// size bits 32 to 55 above the flags).
void wso_old(int schema, const wso_t &w)
{
    const size_t room = schema == 11 ? 114 : 134;
    raw_t r;
    r.id(0, w.replica_uuid);
    r.id(16, w.dir_elem_oid);
    r.id(32, w.elem_oid);
    r.id(48, w.ver_oid);
    r.u32(64, (uint32_t)w.size);
    r.u32(68, (uint32_t)w.ftype);
    r.u32(72, (uint32_t)w.mtime);
    r.u32(76, w.attr);
    r.u32(80, schema == 11 ? w.flags : (uint32_t)(w.size >> 32) << 8 | w.flags);
    r.u32(84, (uint32_t)w.rule);
    r.u32(88, db_hash_name(w.item_name.c_str()));
    r.u32(92, w.last_visited);
    int32_t dir_dba = 0;
    check(db_frz_ws_dir_create(w.dir_pname.c_str(), &dir_dba), "loaded-object directory");
    r.u32(100, (uint32_t)dir_dba);
    r.u16(108, (uint16_t)w.item_name.size());
    r.bytes(110, w.item_name, room);
    if (schema == 11) {
        r.u32(224, w.last_modified_gn);
        r.id(228, w.scope);
    }
    const int rectype = schema == 11 ? (int)db11::DB_WSO_EXT : (int)db10::DB_WSO;
    const int32_t dba = raw_create(rectype, r, "loaded object");
    r.u32(104, (uint32_t)overflow(dba, w.item_name, room));
    if (w.has_slink()) {
        db_wso_slink_t link{w.slink_replica, w.slink_elem, w.slink_ver, dba};
        check_engine(dt_fillnew(DB_WSO_SLINK, &link, &view_db_task, VDB), "fillnew link record");
        int32_t slink = 0;
        check_engine(dt_crget(&slink, &view_db_task, VDB), "crget");
        r.u32(96, (uint32_t)slink);
    }
    raw_rewrite(dba, r, "loaded object");
}

void wso_12(const wso_t &w)
{
    db_frz_wso_info_t info{};
    snprintf(info.dir_pname, sizeof info.dir_pname, "%s", w.dir_pname.c_str());
    snprintf(info.item_name, sizeof info.item_name, "%s", w.item_name.c_str());
    info.replica_uuid = w.replica_uuid;
    info.dir_elem_oid = w.dir_elem_oid;
    info.elem_oid = w.elem_oid;
    info.ver_oid = w.ver_oid;
    info.load_scope_oid = w.scope;
    info.slink_replica_uuid = w.slink_replica;
    info.slink_elem_oid = w.slink_elem;
    info.slink_ver_oid = w.slink_ver;
    info.size = w.size;
    info.ftype = w.ftype;
    info.mtime = w.mtime;
    info.attr = w.attr;
    info.flags = w.flags;
    info.rule = w.rule;
    info.last_visited = w.last_visited;
    info.last_modified_gn = w.last_modified_gn;
    check(db_frz_ws_set_info(info.dir_pname, info.item_name, &info), "loaded object");
}

void wso(int schema, const wso_t &w)
{
    if (schema == 12)
        wso_12(w);
    else
        wso_old(schema, w);
}

void scope(int schema, const scope_t &s)
{
    if (schema == 11) {
        scope_11(s);
        return;
    }
    view_frz_load_scope_info_t info{};
    info.load_scope_oid = s.oid;
    snprintf(info.name, sizeof info.name, "%s", s.name.c_str());
    info.uuid = s.uuid;
    info.word = s.word;
    info.flags = s.flags;
    check(db_frz_ws_set_load_scope_info(&s.oid, info.name, &s.uuid, &info), "load scope");
}

// --- The database --------------------------------------------------------------

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        throw fail{"cannot open " + from + ": " + strerror(errno)};
    std::string data;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;)
        data.append(buf, n);
    const bool read_ok = !ferror(in);
    fclose(in);
    if (!read_ok)
        throw fail{"cannot read " + from};
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        throw fail{"cannot create " + to + ": " + strerror(errno)};
    const bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    if (close(fd) != 0 || !ok)
        throw fail{"cannot write " + to};
}

void write_text_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        throw fail{"cannot create " + path + ": " + strerror(errno)};
    const bool ok = fputs(text.c_str(), f) >= 0;
    if (fclose(f) != 0 || !ok)
        throw fail{"cannot write " + path};
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw fail{"cannot make " + path + ": " + strerror(errno)};
}

// The dictionary and the schema file, then the engine database opened and
// initialised as the view database layer's own (the layer's open accepts
// schema 12 only).
void open_new(int schema)
{
    make_dir(DB_STG_DIR);
    make_dir(DB_DIR_NAME);
    const std::string dict_dir = schema == 12 ? std::string(VLM_BUILD_DIR "/etc")
                                              : VLM_BUILD_DIR "/testdata/view_db_" + std::to_string(schema);
    copy_file(dict_dir + "/" DB_DICT_FILE, DB_DICT_PATH, 0640);
    write_text_file(DB_SCHEMA_PATH, std::to_string(schema));
    // A new database starts from no state, whatever an earlier one left.
    if (unlink(DB_STATE_FILE) != 0 && errno != ENOENT)
        throw fail{std::string("cannot remove the old state file: ") + strerror(errno)};
    check(db_state_file_open(), "state file");

    check_engine(dt_opentask(&view_db_task), "opentask");
    check_engine(dt_dbwdir(DB_DIR_NAME, &view_db_task), "dbwdir");
    check_engine(d_setpages(1020, 4), "setpages");
    check_engine(dt_open(DB_NAME, "o", &view_db_task), "open");
    db_open = 1;
    cur_db_schema_version = schema;
    db_cr_file_fd = open(DB_STG_DIR "/" DB_CR_FILE, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (db_cr_file_fd < 0)
        throw fail{std::string("cannot open the config-record file: ") + strerror(errno)};
    if (schema == 12) {
        check(db_init_db(), "initialise");
    } else {
        check_engine(dt_initialize(&view_db_task, VDB), "initialize");
    }
    check(db_state_change(db_state_t::created), "state");
    check(db_state_change(db_state_t::modified), "state");
}

class writer_t {
public:
    explicit writer_t(int schema) : schema_(schema) {}

    void run(int private_files, int loaded_objects)
    {
        begin();
        if (schema_ != 12)
            initial_records();
        repositories();
        inodes();
        config_records();
        freeze();
        commit();
        begin();
        for (int i = 0; i < private_files; ++i) {
            private_file(i);
            if (i % 1000 == 999) {
                commit();
                begin();
            }
        }
        for (int i = 0; i < loaded_objects; ++i) {
            loaded_object(i);
            if (i % 1000 == 999) {
                commit();
                begin();
            }
        }
        commit();
    }

private:
    void begin()
    {
        if (tessel_db_trans_state == DB_TRANS_NULL)
            check(db_trans_start(1), "write transaction");
    }
    void commit()
    {
        if (tessel_db_trans_state == DB_TRANS_WRITE)
            check(db_trans_end(1), "commit");
    }

    // What a new database of the older schema holds before any use: the
    // free space of the config-record file, the freeze state, and in schema
    // 11 the built-in scopes and the generation record.
    void initial_records()
    {
        db_cr_free_t free_space{db_u64_make(0x7FFFFFFFFFFFFFFFull), db_u64_make(0)};
        check_engine(dt_fillnew(DB_CR_FREE, &free_space, &view_db_task, VDB), "fillnew free space");
        db_ws_frz_state_t state{0, 1};
        check_engine(dt_fillnew(DB_WS_FRZ_STATE, &state, &view_db_task, VDB), "fillnew freeze state");
        system_member(WS_FRZ_STATES);
        if (schema_ != 11)
            return;
        scope_11({AUTOMATIC_LOAD_SCOPE_OID, "Automatic", TBS_UUID_NULL, 0, 1});
        scope_11({OVERRIDE_HIDDEN_LOAD_SCOPE_OID, "Override-Hidden", TBS_UUID_NULL, 0, 1});
        // The generation record keeps schema 12's layout.
        db_ws_frz_gn_t gn{1, {1, 0}, 0};
        check_engine(dt_fillnew(db11::DB_WS_FRZ_GN, &gn, &view_db_task, VDB), "fillnew generation");
        system_member(db11::WS_FRZ_GNS);
    }

    void repositories()
    {
        const tbs_uuid_t u1 = uuid_n(1), u2 = uuid_n(2);
        check(db_vob_create(&u1, "host a:/vobs/with:colon\nand blank", &vob1_), "repository 1");
        check(db_vob_create(&u2, ("host b:" + std::string(300, 'v')).c_str(), &vob2_), "repository 2");
        check(db_vob_set_setwork_flag(vob1_, 1), "repository flag");
        check(db_vob_set_hlink_flag(vob2_, 1), "repository flag");
    }

    static tbs_fstat_db_t fstat(tbs_ftype_t type, uint32_t mode, uint32_t nlink, uint64_t size)
    {
        tbs_fstat_db_t fs{};
        fs.type = type;
        fs.mode = (tbs_fmode_t)mode;
        fs.nlink = nlink;
        fs.size = size;
        fs.usid = credutl_uid_to_sid((int)getuid());
        fs.gsid = credutl_gid_to_sid((int)getgid());
        fs.atime = {100, 1};
        fs.mtime = {200, 2};
        fs.ctime = {300, 3};
        fs.xtime = {400, 4};
        return fs;
    }
    // A SID of all 34 bytes.
    static credutl_sid_t big_sid(int seed)
    {
        credutl_sid_t s{};
        auto *b = reinterpret_cast<uint8_t *>(&s);
        b[0] = 34;
        for (int i = 1; i < 34; ++i)
            b[i] = (uint8_t)(0x40 + seed + i - 1);
        s.type = CREDUTL_SID_TYPE_OTHER;
        return s;
    }

    int32_t inode(uint32_t n, int32_t mtype, const tbs_fstat_db_t &fs, const std::string &text)
    {
        const tbs_oid_t oid = oid_n(n);
        int32_t dbid = 0;
        check(db_inode_create(vob1_, &oid, &fs, mtype, &dbid, nullptr), "inode");
        if (fs.type == TBS_FTYPE_DIR)
            check(db_dir_create(dbid), "directory");
        if (!text.empty())
            check(db_inode_write_text(dbid, text.c_str()), "inode text");
        return dbid;
    }
    void name(int32_t dir, const std::string &name, int32_t dbid, uint32_t flags = 0)
    {
        tbs_fstat_db_t dfs, fs;
        check(db_link(dir, name.c_str(), dbid, flags, &dfs, &fs, 1, nullptr, nullptr), "name " + name);
    }
    // A container in .s for a view-private file's text.
    static void container(const std::string &text)
    {
        make_dir(DB_STG_DIR "/" + text.substr(0, text.find('/')));
        write_text_file(DB_STG_DIR "/" + text, "data");
    }

    void inodes()
    {
        root_ = inode(1, 2, fstat(TBS_FTYPE_DIR, 0755, 1, 0), "");
        pdir_ = inode(2, 19, fstat(TBS_FTYPE_DIR, 0755, 2, 89), "");
        tbs_fstat_db_t big = fstat(TBS_FTYPE_REG, 0644, 1, 5ull << 30);
        big.usid = big_sid(1);
        big.gsid = big_sid(2);
        const std::string long_text = "00001/" + std::string(140, 'f');
        const int32_t big_file = inode(3, 19, big, long_text);
        const int32_t link = inode(4, 7, fstat(TBS_FTYPE_LNK, 0777, 1, 23), "link target with blanks");
        const int32_t five = inode(5, 21, fstat(TBS_FTYPE_REG, 0644, 1, 10), "00001/five");
        const int32_t six = inode(6, 21, fstat(TBS_FTYPE_REG, 0644, 1, 20), "");
        container(long_text);
        container("00001/five");
        name(root_, "sub dir", pdir_);
        name(root_, "new\nline", big_file);
        name(root_, "colon:name", link);
        name(root_, std::string(100, 'n'), five);
        name(root_, "gone me", 0, DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2);
        name(pdir_, "d o", six);
    }

    // A config record of a sub-object, and one of its parent that names it
    // and is referred to by the second repository.
    void config_records()
    {
        const tbs_uuid_t u1 = uuid_n(1), u2 = uuid_n(2);
        const tbs_oid_t o5 = oid_n(5), o6 = oid_n(6);
        tbs_cr_compressed_t sub{2, 3, const_cast<char *>("sub")}, parent{1, 6, const_cast<char *>("parent")};
        check(db_cr_create(&o6, &u1, 1, nullptr, 0, &sub, 0, 0), "config record");
        check(db_cr_create(&o5, &u1, 1, &o6, 1, &parent, 0, 0), "config record");
        check(db_cr_add_vob_ref(&o5, 1, &u2), "config record reference");
    }

    void freeze()
    {
        if (schema_ == 12) {
            check(db_frz_ws_set_state(1, 5, nullptr), "freeze state");
            const tbs_timeval_t t{1000, 2};
            check(db_frz_ws_set_gen(3, &t, 1), "generation");
        } else {
            check_engine(dt_findfm(WS_FRZ_STATES, &view_db_task, VDB), "find freeze state");
            db_ws_frz_state_t state{1, 5};
            check_engine(dt_recwrite(&state, &view_db_task, VDB), "write freeze state");
            if (schema_ == 11) {
                check_engine(dt_findfm(db11::WS_FRZ_GNS, &view_db_task, VDB), "find generation");
                db_ws_frz_gn_t gn{3, {1000, 2}, 1};
                check_engine(dt_recwrite(&gn, &view_db_task, VDB), "write generation");
            }
        }
        if (schema_ != 10) {
            // 1023 bytes: the longest name the scope store and the reload take.
            scope(schema_, {oid_n(40), "my scope: a" + std::string(1012, 'm'), uuid_n(41), 7, 3});
            scope(schema_, {oid_n(42), std::string(300, 's'), TBS_UUID_NULL, 0, 1});
        }
        wso_t w1 = base_wso(1);
        w1.dir_pname = std::string(300, 'p');
        w1.item_name = "item one";
        w1.scope = oid_n(40);
        w1.slink_replica = uuid_n(2);
        w1.slink_elem = oid_n(50);
        w1.slink_ver = oid_n(51);
        // Schema 11 keeps a 32-bit size only.
        w1.size = schema_ == 10 ? 0x123456789ull : 0x23456789u;
        w1.flags = 9;
        wso_t w2 = base_wso(2);
        w2.dir_pname = "top dir";
        w2.item_name = std::string(200, 'i');
        wso(schema_, w1);
        wso(schema_, w2);
    }

    wso_t base_wso(uint32_t n) const
    {
        wso_t w{};
        w.replica_uuid = uuid_n(1);
        w.dir_elem_oid = oid_n(100 + n);
        w.elem_oid = oid_n(200 + n);
        w.ver_oid = oid_n(300 + n);
        w.scope = schema_ == 10 ? TBS_OID_NULL : AUTOMATIC_LOAD_SCOPE_OID;
        w.ftype = 1;
        w.mtime = 1000;
        w.attr = 7;
        w.rule = -7;
        w.last_visited = 3;
        w.last_modified_gn = schema_ == 10 ? 0 : 4;
        return w;
    }

    void private_file(int i)
    {
        char leaf[32];
        snprintf(leaf, sizeof leaf, "f%06d.c", i);
        const int32_t dbid = inode(1000 + i, 19, fstat(TBS_FTYPE_REG, 0644, 1, (uint64_t)i), "");
        name(pdir_, leaf, dbid);
    }

    void loaded_object(int i)
    {
        char dir[32], item[32];
        snprintf(dir, sizeof dir, "bulk/d%04d", i / 100);
        snprintf(item, sizeof item, "o%06d.h", i);
        wso_t w = base_wso(1000 + i);
        w.dir_pname = dir;
        w.item_name = item;
        w.size = (uint64_t)i;
        wso(schema_, w);
    }

    int schema_;
    int32_t vob1_ = 0, vob2_ = 0, root_ = 0, pdir_ = 0;
};

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s -s 10|11|12 [-p PRIVATE_FILES] [-l LOADED_OBJECTS] VIEW_DIR\n", prog);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int schema = 0, private_files = 0, loaded_objects = 0;
    for (int c; (c = getopt(argc, argv, "s:p:l:")) != -1;) {
        char *end = nullptr;
        const long v = optarg != nullptr ? strtol(optarg, &end, 10) : -1;
        if (c == '?' || end == optarg || *end != '\0' || v < 0 || v > 10000000)
            return usage(argv[0]);
        (c == 's' ? schema : c == 'p' ? private_files : loaded_objects) = (int)v;
    }
    if (optind + 1 != argc || (schema != 10 && schema != 11 && schema != 12))
        return usage(argv[0]);
    if (chdir(argv[optind]) != 0) {
        fprintf(stderr, "viewdbfix: cannot enter %s: %s\n", argv[optind], strerror(errno));
        return 2;
    }
    if (access(DB_DICT_PATH, F_OK) == 0) {
        fprintf(stderr, "viewdbfix: %s already holds a view database\n", argv[optind]);
        return 2;
    }
    try {
        open_new(schema);
        writer_t(schema).run(private_files, loaded_objects);
        check(db_close_db(), "close");
    } catch (const fail &f) {
        fprintf(stderr, "viewdbfix: %s\n", f.what.c_str());
        return 2;
    }
    return 0;
}
