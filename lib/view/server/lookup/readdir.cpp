// The directory reads of the view protocol: plain names (procedure 10),
// names with their states and objects (14) and with full attributes (135).
// Entries come from the directory cache in cookie order; "." and ".." are
// made here. The packed forms are the replies' in-memory entries.
#include <string.h>

#include <string>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

constexpr const char *SRC = "lib/view/server/lookup/readdir";

// The loop in readdir_ext_plus repeats while pass is below 16, so one request is packed at most
// seventeen times: the first pass and sixteen repeats.
constexpr uint32_t MAX_RESTARTS = 16; // a listing invalidated on every pass answers what it has

// Objects a listing takes: an element or a branch on the element side,
// else a directory version or a view directory. Other kinds are the
// client's choice of handle, not an internal error.
tbs_status_t listable(const cache_obj *dir, int elem_side)
{
    // Both readers ask this before they touch a record, so a handle of another kind is refused
    // without any directory being read.
    if (elem_side)
        return is_element(dir->mtype) || dir->mtype == VOB_MTYPE_BRANCH ? 0 : TBS_ST_EINVAL;
    return dir->mtype == VOB_MTYPE_DIR_VERSION || is_view_private(dir->mtype) ? 0 : TBS_ST_EINVAL;
}

// The directory's record, its view side's visibility evaluated unless
// elem_side: NULL with *st when it could not be had or evaluated (then no
// record is held).
rd_record *evaluated_record(view_call_ctx *ctx, cache_obj *dir, int elem_side, tbs_status_t *st)
{
    rd_record *rec = readdir_get(ctx, dir, st);
    // The element side skips the evaluation, so its callers must not rely on RD_VISIBLE or the
    // cached view state: packer::entry sends state 0 there and view_readdir leaves out its
    // visibility test.
    if (rec != nullptr && !elem_side && (*st = readdir_visibility_eval(ctx, dir, rec)) != 0) {
        // The hold is given back here because callers put only a record they were handed.
        readdir_put(rec);
        return nullptr;
    }
    return rec;
}

// The packed forms' lengths.
uint32_t plain_len(size_t name_len) { return (uint32_t)view_readdir_entry_len(name_len); }
uint32_t ext_len(size_t name_len) { return (uint32_t)view_readdir_ext_entry_len(name_len); }
uint32_t attr_len(size_t text_len) { return (uint32_t)view_plus_attr_len(text_len); }
// The length of an attribute part without link text. packer::entry sets this much aside before it
// resolves anything, and zero_attrs writes into it without checking for room.
constexpr uint32_t ATTR_MIN = (uint32_t)VIEW_PLUS_ATTR_MIN;

// A plain entry at p (room bytes): its length, 0 when it does not fit or
// its name cannot be sent.
uint32_t plain_entry(char *p, uint32_t room, uint32_t entno, uint32_t cookie, const char *name)
{
    const view_readdir_ent_t ent{entno, cookie};
    return (uint32_t)view_readdir_pack(p, room, &ent, name, strlen(name));
}

// An attribute part without object data: all zero, exactly its packed length.
uint32_t zero_attrs(char *p)
{
    const view_plus_attr_t none{};
    return (uint32_t)view_plus_attr_pack(p, ATTR_MIN, &none, "", 0);
}

// ok: the part is written, perhaps as zeros with an error bit in the state. full: the answer ends
// before this entry and the next call retries it. drop: the object is gone, so the entry is left
// out and the cookie moves past it.
enum class fill { ok, full, drop };

// The attribute part of obj at p, room bytes available (at least the
// minimum). A link's text over 1024 bytes is not sent (text length 0 and
// state bit 0x8) so the listing goes past it; a shorter one that does not
// fit makes the answer full. *len the part's bytes.
fill fill_plus_info(cache_obj *obj, uint32_t room, uint32_t *state, char *p, uint32_t *len)
{
    view_vstat_t vs{}, evs{};
    tbs_status_t st = fstat_vstat(obj, 0, &vs);
    // Only an object that no longer exists takes its name out of the listing. Any other failure
    // keeps the name, with zero attributes and the error bit, so one bad object does not end the
    // whole read.
    if (st == TBS_ST_NOT_FOUND || st == TBS_ST_NO_SUCH_OBJECT)
        return fill::drop;
    if (st != 0) {
        *state |= VIEW_NAME_STATE_RULE_ERROR;
        *len = zero_attrs(p);
        return fill::ok;
    }
    tbs_oid_t scope = TBS_OID_NULL;
    int32_t visited = 0;
    if (lookup_frz_auto_info(obj, &scope, &visited) != 0) {
        // Both values are cleared together, so a failed query cannot leave half an answer in the
        // part.
        scope = TBS_OID_NULL;
        visited = 0;
        *state |= VIEW_NAME_STATE_RULE_ERROR;
    }
    uint32_t text_len = 0;
    char text[VIEW_PLUS_TEXT_MAX + 1] = {};
    // The text is fetched by database id from the repository, so a link that is a view object does
    // not take this branch.
    if (obj->mtype == VOB_MTYPE_SLINK && !obj_isa_view_obj(obj)) {
        const uint64_t size = vs.fstat.size;
        // A declared size of 1024 is still fetched; 1025 sets the error bit and goes out with an
        // empty text.
        if (size > VIEW_PLUS_TEXT_MAX) {
            *state |= VIEW_NAME_STATE_RULE_ERROR;
        } else if (attr_len((size_t)size) > room) {
            // Decided on the declared size before the text is fetched. The text sent is never
            // longer than that size, so the pack below has its room.
            return fill::full;
        } else if (obj->vob == nullptr || obj->vob->vobh == nullptr) {
            *state |= VIEW_NAME_STATE_RULE_ERROR;
        } else if ((st = vob_slink_get_text(obj->vob->vobh, (vob_dbid_t)obj->dbid, VIEW_PLUS_TEXT_MAX + 1,
                                            text)) != 0) {
            (void)vob_print_error_dbid(obj->vob, "vob_slink_get_text", obj->dbid, st);
            // The link can vanish between reading its attributes and reading its text; it is then
            // dropped as if the first step had missed it.
            if (st == TBS_ST_NOT_FOUND || st == TBS_ST_NO_SUCH_OBJECT)
                return fill::drop;
            *state |= VIEW_NAME_STATE_RULE_ERROR;
            *len = zero_attrs(p);
            return fill::ok;
        } else {
            // The buffer is one byte longer than the limit, so this write stays inside it and the
            // text is terminated whatever the reply filled in.
            text[VIEW_PLUS_TEXT_MAX] = '\0';
            // The text as sent, never past the length its attributes declared.
            text_len = (uint32_t)strnlen(text, (size_t)size);
        }
    } else if (cache_obj *elem = obj_2elem(obj)) {
        // The element's attributes go beside the object's own. If they cannot be read they are
        // sent as zeros with the error bit, while the object's attributes still stand.
        st = fstat_vstat(elem, 0, &evs);
        if (st == TBS_ST_NOT_FOUND || st == TBS_ST_NO_SUCH_OBJECT)
            return fill::drop;
        if (st != 0) {
            evs = view_vstat_t{};
            *state |= VIEW_NAME_STATE_RULE_ERROR;
        }
    }
    view_plus_attr_t a{};
    a.obj = vs;
    a.elem = evs;
    a.load_scope_oid = scope;
    a.last_visited = (uint32_t)visited;
    *len = (uint32_t)view_plus_attr_pack(p, room, &a, text, text_len);
    if (*len == 0) // cannot happen: the text fits and is bounded
        *len = zero_attrs(p);
    return fill::ok;
}

// One extended or plus answer being packed.
struct packer {
    view_call_ctx *ctx;
    cache_obj *dir;
    int elem_side;
    uint32_t flags;
    int plus;
    char *buf;
    uint32_t size;
    // Bytes packed so far. room() subtracts unsigned, so this must never pass size; hence every
    // part is measured before it is written.
    uint32_t used = 0;
    // The cookie to resume after. It moves when an entry is packed, and also when one is left out
    // as denied or gone, so the next call does not try that one again.
    uint32_t cur = 0;

    uint32_t room() const { return size - used; }

    // passed: nothing was written, go on with the next entry. full: cur has not moved, so the next
    // call begins with this same entry. end: no later entry belongs to this listing.
    enum class add { packed, passed, full, end };

    // add_dirent_to_buff: one cached entry. The entry is copied first: the
    // resolutions below may change the record.
    add entry(const rd_entry *e, int listing)
    {
        if (e->cookie <= cur)
            return add::passed;
        // View entries follow the repository's in cookie order, so the first one ends an element
        // listing. A search for one name has no order to rely on and just passes it.
        if (elem_side && rd_is_view_entry(e))
            return listing ? add::end : add::passed;
        const uint32_t nl = (uint32_t)strlen(e->name);
        if (nl == 0 || nl > VIEW_DIRENT_NAME_MAX)
            return add::passed; // no reply carries such a name
        // Tested before any object is located, so an entry that cannot fit costs no lookups. A
        // link's text may need more than the minimum; fill_plus_info tests that itself.
        if (ext_len(nl) + (plus ? ATTR_MIN : 0) > room())
            return add::full;
        char name[VIEW_DIRENT_NAME_MAX + 1];
        memcpy(name, e->name, nl + 1);
        const int32_t dbid = e->dbid;
        const uint32_t eflags = e->flags, cookie = e->cookie;
        view_readdir_ext_ent_t f{};
        f.entry = (uint32_t)dbid;
        f.cookie = cookie;
        f.state = elem_side ? 0 : eflags & VIEW_NAME_STATE_REPLY_MASK;
        cache_obj *attr_obj = nullptr;
        // Both references last until the function returns, because attr_obj borrows from one of
        // them while the attribute part is filled.
        obj_held obj, ver;
        // Without flags the answer carries just the name, number, cookie and cached state, and no
        // object is looked up.
        if (flags != 0 && dbid != 0) {
            tbs_status_t st = TBS_ST_VOB_ERROR;
            if (dir->vob != nullptr)
                obj.reset(locate_dbid(dir->vob, dbid, 0, &st));
            // An object that cannot be located keeps its name in the answer, with the error bit
            // and the object fields left zero.
            if (!obj) {
                f.state |= VIEW_NAME_STATE_RULE_ERROR;
            } else {
                view_vstat_t scratch{};
                if (acl_check(ctx, obj.get(), elem_side, &scratch, ACL_CHECK_READ_ACLS, 0) != 0) {
                    // A denied object is left out silently. The cookie still moves past it, so a
                    // walk resumed from cur does not check it again.
                    cur = cookie;
                    return add::passed;
                }
                f.elem_oid = obj->oid;
                f.elem_mtype = obj->mtype;
                attr_obj = obj.get();
                // Names the evaluation found not visible are not resolved again; they go out with
                // the element's data and the cached state.
                if (!elem_side && (eflags & RD_VISIBLE) != 0) {
                    lookup_nep *nep = lookup_cm_name(ctx, dir, nullptr, name, &st);
                    if (nep == nullptr) {
                        const std::string dir_text = obj_2str(dir);
                        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RD_LOOKUP, name, dir_text.c_str(),
                                   tbs_strerror(st));
                        f.state |= VIEW_NAME_STATE_RULE_ERROR;
                    } else {
                        f.rule = (uint32_t)nep->rule;
                        // The fresh resolution replaces the state cached in the record, which may
                        // be older.
                        f.state = nep->state & VIEW_NAME_STATE_REPLY_MASK;
                        if ((nep->state & VIEW_NAME_STATE_NOT_VISIBLE) == 0 && nep->ver != nullptr) {
                            // A reference of its own is needed: lookup_nep_free below releases the
                            // one that came with the entry, and the attributes are read after
                            // that.
                            ver.reset(obj_inc_ref(nep->ver));
                            f.obj_oid = ver->oid;
                            f.obj_mtype = ver->mtype;
                            attr_obj = ver.get();
                        }
                        lookup_nep_free(nep);
                    }
                }
            }
        }
        char *p = buf + used;
        const uint32_t head = ext_len(nl);
        uint32_t part = 0;
        // The attribute part is written first, behind the space left for the head, because filling
        // it can add error bits that the head must carry. On full or drop, used has not moved, so
        // whatever was written is overwritten or never sent.
        if (plus) {
            if (attr_obj == nullptr) {
                part = zero_attrs(p + head);
            } else {
                uint32_t state = f.state;
                const fill r = fill_plus_info(attr_obj, room() - head, &state, p + head, &part);
                if (r == fill::full)
                    return add::full;
                if (r == fill::drop) {
                    cur = cookie;
                    return add::passed;
                }
                f.state = state;
            }
        }
        f.state &= VIEW_NAME_STATE_REPLY_MASK;
        (void)view_readdir_ext_pack(p, head, &f, name, nl);
        used += head + part;
        cur = cookie;
        return add::packed;
    }

    // "." or ".." (need: the bytes they must find free).
    bool dot(const char *name, uint32_t need, const view_readdir_ext_ent_t &f, cache_obj *attr_obj)
    {
        if (room() < need)
            return false;
        char *p = buf + used;
        const uint32_t head = ext_len((uint32_t)strlen(name));
        uint32_t part = 0;
        view_readdir_ext_ent_t g = f;
        if (plus) {
            // The dots are never dropped: if their attributes cannot be had or do not fit, zeros
            // go out in their place.
            if (attr_obj == nullptr || fill_plus_info(attr_obj, room() - head, &g.state, p + head, &part) != fill::ok)
                part = zero_attrs(p + head);
        }
        g.state &= VIEW_NAME_STATE_REPLY_MASK;
        (void)view_readdir_ext_pack(p, head, &g, name, strlen(name));
        used += head + part;
        cur = f.cookie;
        return true;
    }
};

// Resumes by cookie: from 0 both dots are packed, from 1 only "..", from 2 on neither. A request
// for ".." alone with cookie 0 is still answered, since its test is "at most 1". Lack of room is
// reported through full, not through the status.
tbs_status_t pack_dots(packer &pk, const view_vstat_t &attrs, bool want_dot, bool want_dotdot, bool *full)
{
    view_call_ctx *ctx = pk.ctx;
    cache_obj *dir = pk.dir;
    const bool vob_dir = !obj_isa_view_obj(dir) && !pk.elem_side;
    const uint32_t base_state = obj_isa_view_obj(dir) ? 1 : 0;
    if (want_dot && pk.cur == 0) {
        view_readdir_ext_ent_t f{};
        f.entry = attrs.fstat.ino;
        f.cookie = 1;
        f.state = base_state;
        if ((pk.flags & VIEW_READDIR_DOT_STATE) != 0 && !pk.elem_side) {
            char path[LOOKUP_PATH_MAX];
            tbs_status_t st = 0;
            lookup_nep *nep = lookup_parent(ctx, dir, path, sizeof path, 0, 1, &st);
            // Only an entry that selects this very directory may describe it. If the parent's name
            // now leads to another object, the base state is kept and no error is set.
            if (nep != nullptr && nep->ver == dir) {
                f.state = nep->state & VIEW_NAME_STATE_REPLY_MASK;
                f.rule = (uint32_t)nep->rule;
            } else if (nep == nullptr) {
                f.state |= VIEW_NAME_STATE_RULE_ERROR;
            }
            if (nep != nullptr)
                lookup_nep_free(nep);
        }
        cache_obj *attr_obj = nullptr;
        // A repository directory has two identities, the element and the version, and sends both
        // with attributes. A view directory or an element-side object has one, which goes in the
        // element fields, and a plus answer gives it zero attributes.
        if (vob_dir) {
            if (cache_obj *elem = obj_2elem(dir)) {
                f.elem_oid = elem->oid;
                f.elem_mtype = elem->mtype;
            }
            f.obj_oid = dir->oid;
            f.obj_mtype = dir->mtype;
            attr_obj = dir;
        } else {
            f.elem_oid = dir->oid;
            f.elem_mtype = dir->mtype;
        }
        if (!pk.dot(".", pk.plus ? 476 : 60, f, attr_obj)) {
            *full = true;
            return 0;
        }
    }
    if (want_dotdot && pk.cur <= 1) {
        // Room is tested before the parent is looked up, so dot() is later called with a need of
        // 0. With 500 bytes free in a plus answer, "." passes its test for 476, but less than 480
        // is then left: the answer holds "." alone with cookie 1, and the next call starts here.
        if (pk.room() < (pk.plus ? 480u : 64u)) {
            *full = true;
            return 0;
        }
        view_readdir_ext_ent_t f{};
        f.cookie = 2;
        f.state = base_state;
        int tv = 0;
        tbs_status_t st = 0;
        obj_held up(lookup_dot_dot(ctx, dir, 0, pk.elem_side, &tv, &st));
        cache_obj *attr_obj = nullptr;
        // An unknown parent does not fail the read: ".." goes out with the error bit and no
        // object. view_readdir returns the error instead.
        if (!up) {
            f.state |= VIEW_NAME_STATE_RULE_ERROR;
        } else if (!obj_isa_view_obj(up.get()) && !pk.elem_side && obj_2elem(up.get()) != nullptr) {
            cache_obj *elem = obj_2elem(up.get());
            f.entry = (uint32_t)elem->dbid;
            f.elem_oid = elem->oid;
            f.elem_mtype = elem->mtype;
            f.obj_oid = up->oid;
            f.obj_mtype = up->mtype;
            attr_obj = up.get();
        } else {
            f.entry = (uint32_t)up->dbid;
            f.elem_oid = up->oid;
            f.elem_mtype = up->mtype;
        }
        (void)pk.dot("..", 0, f, attr_obj);
    }
    return 0;
}

// The common body of the extended and plus reads. Each pass packs the whole answer from the start
// of the buffer, and the outputs are set only from the pass that is kept, so a discarded pass
// leaves no trace in them.
tbs_status_t readdir_ext_plus(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t &attrs,
                              uint32_t cookie, const char *name, uint32_t flags, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    const int plus = (flags & VIEW_READDIR_PLUS) != 0;
    if (plus && elem_side)
        return TBS_ST_EINVAL;
    tbs_status_t st = listable(dir, elem_side);
    if (st != 0)
        return st;
    if (name == nullptr)
        name = "";
    // An empty or missing name asks for the whole directory. Any other name asks for that one
    // entry, and the two dots are answered by pack_dots alone.
    const bool listing = name[0] == '\0';
    const bool is_dot = strcmp(name, ".") == 0, is_dotdot = strcmp(name, "..") == 0;
    for (uint32_t pass = 0;; pass++) {
        // The record is fetched and evaluated anew on each pass, which is what lets a repeat see
        // the changes that spoiled the last one.
        rd_record *rec = evaluated_record(ctx, dir, elem_side, &st);
        if (rec == nullptr)
            return st;
        packer pk{ctx, dir, elem_side, flags, plus, buffer, size};
        pk.cur = cookie;
        bool full = false;
        if ((st = pack_dots(pk, attrs, listing || is_dot, listing || is_dotdot, &full)) != 0) {
            readdir_put(rec);
            return st;
        }
        if (!full && !listing && !is_dot && !is_dotdot) {
            // One name: the repository's entry, then the view's.
            for (int side = 0; side < 2 && !full; side++) {
                // Searched anew for each side, because packing the first entry may have changed
                // the record. The view's entry is sent only if its cookie is above the one just
                // packed.
                rd_entry *e = readdir_find(rec, name, side);
                if (e != nullptr && pk.entry(e, 0) == packer::add::full)
                    full = true;
            }
        } else if (!full && listing) {
            for (rd_entry *e = rec->head; e != nullptr;) {
                // Resolving a name can remove entries, perhaps the current one, so e may be
                // followed only while this count stands still. With cookies 3, 5 and 8 and a
                // removal while packing 5, the walk restarts at the head and stops at 8.
                const uint32_t removed = rec->removed;
                const packer::add r = pk.entry(e, 1);
                if (r == packer::add::full) {
                    full = true;
                    break;
                }
                if (r == packer::add::end)
                    break;
                if (rec->removed != removed) {
                    // Entries left meanwhile: go on after the current cookie.
                    e = rec->head;
                    while (e != nullptr && e->cookie <= pk.cur)
                        e = e->next;
                } else {
                    e = e->next;
                }
            }
        }
        // Read before the record is put back. The element side is left out because its record is
        // not evaluated here, so a missing RD_EVALUATED says nothing about a change.
        const bool invalidated = !elem_side && (rec->state & (RD_COMPLETE | RD_EVALUATED)) !=
                                                   (RD_COMPLETE | RD_EVALUATED);
        readdir_put(rec);
        if (invalidated && pass < MAX_RESTARTS)
            continue; // names resolved while packing changed the record: answer afresh
        *next_cookie = pk.cur;
        *bytes = pk.used;
        if (full) {
            // An answer that filled up after at least one entry is a success with eof 0. With
            // nothing packed the buffer is too small for even one entry, and an empty success
            // would only invite the same call again.
            return pk.used > 0 ? 0 : TBS_ST_EINVAL;
        }
        if (!obj_isa_view_obj(dir) && !elem_side) {
            st = view_ws_remember_readdired(ctx, dir);
            // TBS_ST_OK_WITH_EXCEPTION means there was nothing to remember and counts as success.
            // On a real failure the outputs go back to their starting values, so the packed bytes
            // are not reported along with an error.
            if (st != 0 && st != TBS_ST_OK_WITH_EXCEPTION) {
                *next_cookie = cookie;
                *bytes = 0;
                return st;
            }
        }
        *eof = 1;
        return 0;
    }
}

} // namespace

// Packs names and numbers only. The outputs are written at the very end, so an error on the way,
// even after "." was packed, reports no bytes and the caller's own cookie.
tbs_status_t view_readdir(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                          uint32_t cookie, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                          char *buffer)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    tbs_status_t st = listable(dir, elem_side);
    if (st != 0)
        return st;
    uint32_t used = 0, cur = cookie;
    bool full = false;
    // Cookies 1 and 2 belong to the dots, so a cookie of 0 starts at "." and a cookie of 1 at
    // "..".
    if (cur == 0) {
        if (size - used < plain_len(1))
            full = true;
        else {
            used += plain_entry(buffer + used, size - used, attrs->fstat.ino, 1, ".");
            cur = 1;
        }
    }
    if (!full && cur == 1) {
        if (size - used < plain_len(2)) {
            full = true;
        } else {
            int tv = 0;
            obj_held up(lookup_dot_dot(ctx, dir, 0, elem_side, &tv, &st));
            if (!up)
                return st;
            view_vstat_t up_attrs{};
            if ((st = fstat_vstat(up.get(), elem_side, &up_attrs)) != 0)
                return st;
            used += plain_entry(buffer + used, size - used, up_attrs.fstat.ino, 2, "..");
            cur = 2;
        }
    }
    bool at_end = false;
    if (!full) {
        rd_record *rec = evaluated_record(ctx, dir, elem_side, &st);
        if (rec == nullptr)
            return st;
        // Assumed until an entry does not fit. It stays false when a dot did not fit, since the
        // entries were then not looked at.
        at_end = true;
        // Nothing in this loop resolves a name, so the record is walked straight through, without
        // the restarts readdir_ext_plus needs.
        for (const rd_entry *e = rec->head; e != nullptr; e = e->next) {
            if (e->cookie <= cur)
                continue;
            if (elem_side && rd_is_view_entry(e))
                break; // view-database names are not part of an element's namespace
            // Visibility counts only on the view side, where it was evaluated. An entry with id 0
            // has no number to send and is skipped on both sides.
            if ((!elem_side && (e->flags & RD_VISIBLE) == 0) || e->dbid == 0)
                continue;
            const size_t nl = strlen(e->name);
            if (nl > VIEW_DIRENT_NAME_MAX)
                continue; // no reply carries such a name
            // cur stays at the last entry sent, so the next call begins with this one.
            if (plain_len(nl) > size - used) {
                at_end = false;
                break;
            }
            used += plain_entry(buffer + used, size - used, (uint32_t)e->dbid, e->cookie, e->name);
            cur = e->cookie;
        }
        readdir_put(rec);
    }
    // Zero bytes are an error only when entries remain. A client that returns with the last
    // entry's cookie gets zero bytes, eof 1 and success.
    if (used == 0 && !at_end)
        return TBS_ST_EINVAL;
    *next_cookie = cur;
    *bytes = used;
    *eof = at_end ? 1 : 0;
    return 0;
}

tbs_status_t view_readdir_ext(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                              uint32_t cookie, const char *name, uint32_t flags, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    // The plus bit is masked off, so a caller of this form cannot get attribute parts it has not
    // allowed for.
    return readdir_ext_plus(ctx, dir, elem_side, *attrs, cookie, name, flags & ~VIEW_READDIR_PLUS, size, next_cookie, bytes, eof,
                            buffer);
}

tbs_status_t view_readdir_plus(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                               uint32_t cookie, const char *name, uint32_t size, uint32_t *next_cookie,
                               uint32_t *bytes, int *eof, char *buffer)
{
    return readdir_ext_plus(ctx, dir, elem_side, *attrs, cookie, name, VIEW_READDIR_PLUS_FLAGS, size, next_cookie, bytes, eof, buffer);
}

// Sets the "has been listed" flag in the directory's record. TBS_ST_OK_WITH_EXCEPTION tells the
// caller that the directory is not one to be remembered, which is no failure.
tbs_status_t view_ws_remember_readdired(view_call_ctx *ctx, cache_obj *dir)
{
    if (!view_is_automaticview)
        return TBS_ST_OK_WITH_EXCEPTION;
    char pname[LOOKUP_PATH_MAX];
    int at_root = 0;
    tbs_status_t st = 0;
    lookup_nep *nep = lookup_view_rel_pname(ctx, dir, pname, (int)sizeof pname, &at_root, &st);
    if (nep == nullptr)
        return st;
    // Only the pathname was wanted, and it is already in pname, so the entry and its target are
    // released at once.
    lookup_nep_free(nep);
    // A load root's record is kept under its whole pathname.
    view_frz_ws_key_t key;
    // The key is made of a directory part and a last component: "a/b/c" gives "a/b" and "c". At a
    // load root, or when there is no slash, the whole pathname goes in with an empty last
    // component.
    const char *slash = at_root ? nullptr : strrchr(pname, '/');
    if (slash == nullptr) {
        st = view_frz_ws_mk_key(ctx, pname, "", &key);
    } else {
        // The path is cut in place; the last component stays readable behind the new terminator.
        pname[slash - pname] = '\0';
        st = view_frz_ws_mk_key(ctx, pname, slash + 1, &key);
    }
    db_frz_wso_info_t info{};
    if (st == 0)
        st = view_frz_ws_get_info(ctx, &key, &info);
    // Only what "Automatic" holds is remembered; a directory without a
    // record is not one of them.
    if (st == TBS_ST_NOT_FOUND || (st == 0 && !tbs_oid_eq(&info.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID)))
        return TBS_ST_OK_WITH_EXCEPTION;
    // A record already marked is not written again, so repeated listings cost a read of the record
    // but no update.
    if (st != 0 || (info.flags & WSO_FLAG_READDIRED) != 0)
        return st;
    // The record just read is written back with one bit added, so its other fields are kept.
    info.flags |= WSO_FLAG_READDIRED;
    return view_frz_ws_set_info(ctx, &key, &info);
}
