// Settings taken from the environment, path lists, and the names of
// dictionaries and database files; the rename list for the next open.
#include <cctype>
#include <cstring>

#include "runtime/ct/dbxtrn.h"

namespace {

// Fills the active task's path and name settings from the environment, builds the full names of
// dictionaries and database files, and keeps a list of file renames. initenv runs at the first
// open and fills just the fields that are still empty, so values stored by the dt_ path calls win.
// con_dbd and con_dbf put a directory or path element in front of a name and the working directory
// in front of that. dt_renfile queues renames on ren_list, and renfiles writes them into the file
// table during an open.
struct REN_ENTRY {
    // The entry owns both strings as heap copies; dt_renfile makes them and ren_free releases
    // them.
    char *ren_db_name;
    // Counted within its database: file 2 of a database whose ft_offset is 5 is file_table[7].
    int32_t file_no;
    char *file_name;
};

// False for an empty string, so callers need no separate length check.
bool ends_with(const char *s, char c)
{
    size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == c;
}

// Works in place, so the buffer needs one spare byte. An empty string stays empty, as a lone slash
// would turn "no directory" into the root.
void append_slash(char *s)
{
    if (*s && !ends_with(s, '/'))
        std::strcat(s, "/");
}

// Returns null when memory runs out and reports nothing; the caller does that with its own message
// number.
char *dup_str(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(d_alloc(n));
    if (p)
        std::memcpy(p, s, n);
    return p;
}

// Puts prefix in front of the text in buf (capacity FILENMLEN); false when it
// would not fit.
bool prepend(char *buf, const char *prefix)
{
    size_t pl = std::strlen(prefix), bl = std::strlen(buf);
    // The sum must stay below FILENMLEN so that the closing NUL still fits; on failure buf is
    // unchanged.
    if (pl + bl >= FILENMLEN)
        return false;
    // The regions overlap, hence memmove, and bl + 1 takes the NUL along.
    std::memmove(buf + pl, buf, bl + 1);
    std::memcpy(buf, prefix, pl);
    return true;
}

} // namespace

// Copies at most n - 1 characters and a NUL; non-zero when the text was cut.
int vpathcpy(char *out, const char *in, size_t n)
{
    // With no room even for a NUL, nothing is written and the text counts as cut.
    if (n == 0)
        return 1;
    size_t len = std::strlen(in);
    size_t k = len < n - 1 ? len : n - 1;
    std::memcpy(out, in, k);
    out[k] = '\0';
    // Copying "abcde" with n = 4 stores "abc" and returns 1.
    return len > k;
}

// Takes the engine's environment variables into the active task; a setting
// made by a call is never replaced. Every failure ends the open.
int initenv()
{
    TASK &t = db_global;
    const char *v;
    if (db_enter(-2, nullptr) != S_OKAY)
        return db_status;

    if (!t.dbdpath[0] && (v = std::getenv("DBDPATH")) != nullptr) {
        if (std::strlen(v) >= 2046)
            return dberr_code(S_NAMELEN, 472);
        std::strcpy(t.dbdpath, v);
    }
    if (!t.dbfpath[0] && (v = std::getenv("DBFPATH")) != nullptr) {
        if (std::strlen(v) > 2048)
            return dberr_code(S_NAMELEN, 473);
        std::strcpy(t.dbfpath, v);
    }
    if (!t.dbwdir[0] && (v = std::getenv("DBWDIR")) != nullptr) {
        if (std::strlen(v) > 1023)
            return dberr_code(S_NAMELEN, 474);
        std::strcpy(t.dbwdir, v);
        append_slash(t.dbwdir);
    }
    // An empty CTBPATH is treated as unset, which also keeps v[n - 1] below within the string.
    if (!t.ctbpath[0] && (v = std::getenv("CTBPATH")) != nullptr && *v) {
        size_t n = std::strlen(v);
        bool add = v[n - 1] != '/' && v[n - 1] != ':';
        // The limit counts the slash that may still be added.
        if (n + (add ? 1 : 0) > 1023)
            return dberr_code(S_NAMELEN, 475);
        std::strcpy(t.ctbpath, v);
        if (add)
            std::strcat(t.ctbpath, "/");
    }
    if (!t.dbuserid[0]) {
        v = std::getenv("DBUSERID");
        if (v == nullptr) {
            // With the lock manager in use a user must supply an id; without it a shared default
            // will do.
            if (t.db_lockmgr)
                return dberr_code(S_USERID, 476);
            v = "quarry";
        }
        if (std::strlen(v) >= FILENMLEN)
            return dberr_code(S_NAMELEN, 481);
        std::strcpy(t.dbuserid, v);
    }
    // Runs over the stored id, so one set earlier by a call is checked as well as one from the
    // environment.
    for (const char *p = t.dbuserid; *p; ++p) {
        // isalnum needs a value in the unsigned char range, so a plain char that may be negative
        // is converted first.
        auto c = static_cast<unsigned char>(*p);
        if (c & 0x80)
            return dberr_code(S_BADUSERID, 478);
        if (!std::isalnum(c) && c != '_')
            return dberr_code(S_BADUSERID, 477);
    }
    if (!t.dblog[0] && (v = std::getenv("DBLOG")) != nullptr) {
        if (std::strlen(v) >= FILENMLEN)
            return dberr_code(S_NAMELEN, 482);
        std::strcpy(t.dblog, v);
    }
    if (!t.dbtaf[0]) {
        v = std::getenv("DBTAF");
        const char *dir = v ? v : "";
        // The file names are appended directly to the directory, so it must end in a slash; a
        // DBTAF that is set but empty is refused here too.
        if (v && !ends_with(v, '/'))
            return dberr_code(S_NAMELEN, 480, "DBTAF must name a directory ending in '/'");
        // The three names are equally long, so one check covers them: "/db/" gives
        // "/db/quarry.tcf", "/db/quarry.tjf" and "/db/quarry.taf".
        if (std::strlen(dir) + std::strlen("quarry.taf") >= FILENMLEN)
            return dberr_code(S_NAMELEN, 483);
        std::strcpy(t.dbtcf, dir);
        std::strcat(t.dbtcf, "quarry.tcf");
        std::strcpy(t.dbtjf, dir);
        std::strcat(t.dbtjf, "quarry.tjf");
        std::strcpy(t.dbtaf, dir);
        std::strcat(t.dbtaf, "quarry.taf");
    }
    if (!t.dblmfile[0]) {
        v = std::getenv("LATCHD");
        if (v == nullptr)
            v = "latchd";
        if (std::strlen(v) >= 1024)
            return dberr_code(S_NAMELEN, 479);
        std::strcpy(t.dblmfile, v);
    }
    return db_status = S_OKAY;
}

int dt_dbdpath(const char *path, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    // The path is used while databases are being opened, so it cannot change under an open one.
    if (db_global.dbopen)
        return dberr_code(S_DBOPEN, 163);
    if (std::strlen(path) > 1020)
        return dberr_code(S_NAMELEN, 164);
    std::strcpy(db_global.dbdpath, path);
    return db_status = S_OKAY;
}

int dt_dbwdir(const char *path, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (db_global.dbopen)
        return dberr_code(S_DBOPEN, 165);
    if (std::strlen(path) > 1023)
        return dberr_code(S_NAMELEN, 166);
    std::strcpy(db_global.dbwdir, path);
    append_slash(db_global.dbwdir);
    return db_status = S_OKAY;
}

int dt_ctbpath(const char *path, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (db_global.dbopen)
        return dberr_code(S_DBOPEN, 352);
    size_t n = std::strlen(path);
    bool add = n > 0 && path[n - 1] != '/';
    // The stored path is at most 1024 characters, whether or not a slash has to be added.
    if (n > 1024 || (add && n > 1023))
        return dberr_code(S_NAMELEN, 353);
    std::strcpy(db_global.ctbpath, path);
    if (add)
        std::strcat(db_global.ctbpath, "/");
    return db_status = S_OKAY;
}

// Element n of a ';'-separated list with '/' appended, in a static buffer; a
// short list gives its last element to later n unless it ends in ';'.
char *get_element(const char *list, int n)
{
    // The next call overwrites this buffer; the two extra bytes leave room for the slash and the
    // NUL behind a full-length element.
    static char buf[FILENMLEN + 2];
    if (list == nullptr || *list == '\0')
        return nullptr;
    buf[0] = '\0';
    const char *p = list;
    for (int i = 0;; ++i) {
        size_t len = std::strcspn(p, ";");
        size_t k = len < FILENMLEN - 1 ? len : FILENMLEN - 1;
        std::memcpy(buf, p, k);
        buf[k] = '\0';
        if (i == n)
            break;
        // The list is used up, so its last element stays in buf: "a;b" with n = 5 gives "b/".
        if (p[len] == '\0')
            break;
        p += len + 1;
        if (*p == '\0') { // the list ends in ';'
            // A closing ';' stops the repetition: "a;b;" gives "b/" for n = 1 and null for n = 2.
            buf[0] = '\0';
            break;
        }
    }
    if (buf[0] == '\0')
        return nullptr;
    append_slash(buf);
    return buf;
}

// Full name of a dictionary: element + name + ".dbd", behind the working directory.
int con_dbd(char *out, const char *name, char *element)
{
    // An absolute name ignores the path element, though the working directory is still put in
    // front of it below.
    if (name[0] == '/') {
        if (std::strlen(name) >= FILENMLEN)
            return db_status = S_NAMELEN;
        std::strcpy(out, name);
    } else if (element) {
        // This changes the caller's element, which must therefore be writable with a byte to
        // spare.
        append_slash(element);
        size_t el = std::strlen(element);
        if (el >= 1021 || el + std::strlen(name) >= 1021)
            return db_status = S_NAMELEN;
        std::strcpy(out, element);
        std::strcat(out, name);
    } else {
        if (std::strlen(name) >= FILENMLEN)
            return db_status = S_NAMELEN;
        std::strcpy(out, name);
    }
    // Leaves room for the four characters of ".dbd" and the NUL.
    if (std::strlen(out) + 4 >= FILENMLEN)
        return db_status = S_NAMELEN;
    std::strcat(out, ".dbd");
    if (db_global.dbwdir[0] && !prepend(out, db_global.dbwdir))
        return dberr_code(S_NAMELEN, 350);
    return S_OKAY;
}

// Full name of a data or key file: the database's directory or the file-path
// element in front of a relative name, then the working directory.
int con_dbf(char *out, const char *fname, const char *dbname, char *element)
{
    if (std::strlen(fname) >= FILENMLEN)
        return db_status = S_NAMELEN;
    std::strcpy(out, fname);
    if (out[0] != '/') {
        // The directory part of dbname ends at its last '/', or at its last ':' if it has no
        // slash.
        const char *sep = std::strrchr(dbname, '/');
        if (!sep)
            sep = std::strrchr(dbname, ':');
        bool absolute_dir = false;
        if (sep) {
            char dir[FILENMLEN];
            size_t dl = static_cast<size_t>(sep - dbname) + 1;
            if (dl >= FILENMLEN)
                return db_status = S_NAMELEN;
            std::memcpy(dir, dbname, dl);
            dir[dl] = '\0';
            if (!prepend(out, dir))
                return db_status = S_NAMELEN;
            absolute_dir = dir[0] == '/';
        }
        // An absolute database directory makes the element pointless. With "a.dat", database
        // "sub/db" and element "/data/", the name becomes "sub/a.dat" and then "/data/sub/a.dat";
        // with database "/x/db" it is "/x/a.dat".
        if (!absolute_dir && element) {
            if (!ends_with(element, '/') && !ends_with(element, ';'))
                std::strcat(element, "/");
            if (!prepend(out, element))
                return db_status = S_NAMELEN;
        }
    }
    if (db_global.dbwdir[0] && !prepend(out, db_global.dbwdir))
        return dberr_code(S_NAMELEN, 350);
    return S_OKAY;
}

// Puts the working directory in front of name (a FILENMLEN buffer), in place.
int prefix_dbwdir(char *name)
{
    if (db_global.dbwdir[0] && !prepend(name, db_global.dbwdir))
        return dberr_code(S_NAMELEN, 350);
    return S_OKAY;
}

// The name without its leading working directory, in a static buffer. A name
// outside the working directory is a broken invariant and ends the process.
char *strip_dbwdir(const char *name)
{
    // The result is valid until the next call; a caller that keeps it must copy it.
    static char buf[FILENMLEN];
    size_t wl = std::strlen(db_global.dbwdir);
    if (wl) {
        if (std::strncmp(name, db_global.dbwdir, wl) != 0) {
            dberr_code(S_SYSERR, 351);
            std::abort();
        }
        name += wl;
    }
    vpathcpy(buf, name, sizeof buf);
    return buf;
}

// Queues a new name for file fno of a database that is not open yet. The number and the name's
// length are checked later by renfiles, when the file table exists.
int dt_renfile(const char *dbname, int fno, const char *newname, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    for (int i = 0; i < db_global.no_of_dbs; ++i)
        if (std::strcmp(db_global.db_table[i].db_name, dbname) == 0)
            return S_DBOPEN; // named database is open: refused without a report
    llist *ll = &db_global.ren_list;
    for (void **d = ll_first(ll); d; d = ll_next(ll)) {
        auto *r = static_cast<REN_ENTRY *>(*d);
        if (r->file_no == fno && std::strcmp(r->ren_db_name, dbname) == 0) {
            // The copy is made before the old name is freed, so running out of memory leaves the
            // earlier rename in force.
            char *copy = dup_str(newname);
            if (!copy)
                return dberr_code(S_NOMEMORY, 314);
            d_free(&r->file_name);
            r->file_name = copy;
            return db_status = S_OKAY;
        }
    }
    auto *r = static_cast<REN_ENTRY *>(d_calloc(1, sizeof(REN_ENTRY)));
    if (!r)
        return dberr_code(S_NOMEMORY, 315);
    r->ren_db_name = dup_str(dbname);
    r->file_name = dup_str(newname);
    r->file_no = fno;
    if (!r->ren_db_name || !r->file_name) {
        d_free(&r->ren_db_name);
        d_free(&r->file_name);
        d_free(&r);
        return dberr_code(S_NOMEMORY, 316);
    }
    // Once appended, the entry belongs to the list; if that fails it is still ours and is freed
    // here.
    if (ll_append(ll, r) != S_OKAY) {
        d_free(&r->ren_db_name);
        d_free(&r->file_name);
        d_free(&r);
        return db_status;
    }
    return db_status = S_OKAY;
}

// Applies the rename list to the databases added by the open in progress.
int renfiles()
{
    // Needs the file table that inittab has filled. Entries stay on the list after use, so they
    // apply again at later opens until dt_renclean or dt_closetask drops them.
    llist *ll = &db_global.ren_list;
    for (void **d = ll_first(ll); d; d = ll_next(ll)) {
        auto *r = static_cast<REN_ENTRY *>(*d);
        for (int i = old_no_of_dbs; i < db_global.no_of_dbs; ++i) {
            DB_ENTRY &db = db_global.db_table[i];
            if (std::strcmp(db.db_name, r->ren_db_name) != 0)
                continue;
            if (r->file_no < 0 || r->file_no >= db.Size_ft)
                return dberr_code(S_RENAME, 317);
            FILE_ENTRY &fe = db_global.file_table[db.ft_offset + r->file_no];
            if (std::strlen(r->file_name) >= FILENMLEN)
                return dberr_code(S_NAMELEN, 350);
            std::strcpy(fe.ft_name, r->file_name);
            if (prefix_dbwdir(fe.ft_name) != S_OKAY)
                return db_status;
        }
    }
    return db_status = S_OKAY;
}

void ren_free(llist *ll)
{
    // The entries and their strings go first, while the list can still be walked; ll_free then
    // drops the list itself.
    for (void **d = ll_first(ll); d; d = ll_next(ll)) {
        auto *r = static_cast<REN_ENTRY *>(*d);
        d_free(&r->ren_db_name);
        d_free(&r->file_name);
        d_free(&r);
    }
    ll_free(ll);
}

int dt_renclean(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    ren_free(&db_global.ren_list);
    return db_status = S_OKAY;
}
