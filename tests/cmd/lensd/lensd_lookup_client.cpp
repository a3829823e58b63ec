// The helpers declared in lensd_lookup_client.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_lookup_client.h"

namespace lensdtest {

namespace detail {

// Converts the V8 form of the attributes to the current one, so that tests can compare one vstat
// type whichever form they asked for. Five members are carried over. Anything else in view_vstat_t
// reads as zero after a V8 call, which means "not filled from the reply" and not a value the
// server sent.
void widen(const view_vstat_v8_t &v8, view_vstat_t *vs)
{
    *vs = view_vstat_t{};
    // The whole struct is reset before these copies, so nothing from an earlier use of *vs can
    // survive next to the new values.
    vs->fstat = v8.fstat;
    vs->mtype = v8.mtype;
    vs->elem_oid = v8.elem_oid;
    vs->obj_oid = v8.obj_oid;
    vs->event_time = v8.event_time;
}

} // namespace detail

// Returns the new session id, or 0 when any step failed. Because 0 doubles as the failure value, a
// caller has to test for it before passing the id on as the session argument of lookup or
// read_dir. The reason for a failure is not reported.
uint32_t open_bld_session(Client &cl, Proto p, uint32_t flags)
{
    view_bld_session_flags_req_t req{};
    req.hdr = cl.hdr();
    req.flags = flags;
    view_bld_session_reply_t rep{};
    const rpcw::reply_t r = cl.call(p, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    // Three layers can fail separately: the RPC message may be denied, the accepted call may not
    // have been executed successfully, and the procedure itself may report a status in its own
    // header. rep.id has meaning after all three are zero.
    if (r.reply_stat != 0 || r.accept_stat != 0 || rep.hdr.status != 0) return 0;
    return rep.id;
}

int close_bld_session(Client &cl, uint32_t id, Proto p)
{
    view_bld_session_free_req_t req{};
    req.hdr = cl.hdr();
    req.id = id;
    view_null_reply_t rep{};
    cl.call(p, 31, xdr_view_bld_session_free_req_t, &req, xdr_view_null_reply_t, &rep);
    return rep.hdr.status;
}

// Sends one request layout and picks the procedure by form: V8 goes to 100, and any other form,
// V9PLUS included, goes to 107. The session id travels in the request header and not in the body.
// The results are copied whatever the status is, so a test can look at denial or consumed after a
// failed lookup too.
Answer lookup(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, uint32_t mode,
              const std::string &residual, Form f, uint32_t session)
{
    view_lookup_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    // The XDR request struct has plain char pointers, hence the const_cast. Encoding only reads
    // the text. The request borrows the caller's buffer and owns nothing, so the string must stay
    // alive and unchanged until the call has returned.
    req.name = const_cast<char *>(name.c_str());
    req.mode = mode;
    req.residual = const_cast<char *>(residual.c_str());
    // Generic because the V8 and current replies are unrelated types that happen to share these
    // member names. The vstat is left out here since its type differs between the two and needs
    // its own handling in each branch.
    auto body = [](const auto &rep, Answer &a) {
        a.denial = rep.denial;
        a.file = rep.file;
        a.consumed = rep.consumed;
        a.cacheable = rep.cacheable != 0;
        a.lvut = rep.lvut;
    };
    if (f == V8)
        return detail::exchange(cl, p, 100, xdr_view_lookup_req_t, &req, xdr_view_lookup_v8_reply_t,
                                [&](const view_lookup_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    // The V8 vstat is a different struct and cannot be assigned
                                    // directly, so it goes through widen.
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 107, xdr_view_lookup_req_t, &req, xdr_view_lookup_reply_t,
                            [&](const view_lookup_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                            });
}

// Has three reply layouts for one request: 101 for V8, 132 for V9PLUS and 121 otherwise. The
// V9PLUS reply is the one that also fills load_scope_oid and last_visited; with the other forms
// these two keep the defaults of Answer.
Answer lookup_ext(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int want_branch,
                  uint32_t mkbranch_limit, Form f)
{
    view_lookup_ext_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.mkbranch_limit = mkbranch_limit;
    req.want_branch = want_branch;
    auto body = [](const auto &rep, Answer &a) {
        // On a failed call the shared members stay at their defaults. This return leaves just the
        // inner lambda, so the calling lambda still copies the vstat, and the extra V9PLUS
        // members, from the failed reply.
        if (a.status != 0)
            return;
        a.file = rep.file;
        a.state = rep.state;
        a.rule = rep.rule;
        a.branch_oid = rep.branch_oid;
        // XDR can leave a string pointer null when nothing was decoded into it, and building a
        // std::string from null is undefined, so null becomes the empty string. The assignment
        // copies the text, which makes the Answer independent of the reply's memory.
        a.mkbranch = rep.mkbranch != nullptr ? rep.mkbranch : "";
    };
    if (f == V8)
        return detail::exchange(cl, p, 101, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_v8_reply_t,
                                [&](const view_lookup_ext_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    if (f == V9PLUS)
        return detail::exchange(cl, p, 132, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_v9plus_reply_t,
                                [&](const view_lookup_ext_v9plus_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.load_scope_oid = rep.load_scope_oid;
                                    a.last_visited = rep.last_visited;
                                });
    return detail::exchange(cl, p, 121, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_reply_t,
                            [&](const view_lookup_ext_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                            });
}

// Uses 22 for V8, 131 for V9PLUS and 108 otherwise, with the same request each time. The V8 branch
// does not set denial, so after a V8 call that member holds its default and says nothing about
// access. As in lookup, the members are copied without looking at the status.
Answer getattr(Client &cl, Proto p, const view_fhandle_t &fh, Form f)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    auto body = [](const auto &rep, Answer &a) {
        a.file = rep.file;
        a.lvut = rep.lvut;
        a.cacheable = rep.cacheable != 0;
    };
    if (f == V8)
        return detail::exchange(cl, p, 22, xdr_view_getattr_req_t, &req, xdr_view_getattr_v8_reply_t,
                                [&](const view_getattr_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    if (f == V9PLUS)
        return detail::exchange(cl, p, 131, xdr_view_getattr_req_t, &req, xdr_view_getattr_v9plus_reply_t,
                                [&](const view_getattr_v9plus_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.denial = rep.denial;
                                    a.load_scope_oid = rep.load_scope_oid;
                                    a.last_visited = rep.last_visited;
                                });
    return detail::exchange(cl, p, 108, xdr_view_getattr_req_t, &req, xdr_view_getattr_reply_t,
                            [&](const view_getattr_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                                a.denial = rep.denial;
                            });
}

// Sends the same request as getattr but to procedures that answer with a root reply, from which
// just the handle and the vstat are taken. V8 uses 16; V9PLUS has no branch of its own and shares
// 106 with the default form. Members such as lvut, cacheable and denial are not set here.
Answer revalidate(Client &cl, Proto p, const view_fhandle_t &fh, Form f)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    if (f == V8)
        return detail::exchange(cl, p, 16, xdr_view_getattr_req_t, &req, xdr_view_root_v8_reply_t,
                                [](const view_root_v8_reply_t &rep, Answer &a) {
                                    a.file = rep.file;
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 106, xdr_view_getattr_req_t, &req, xdr_view_root_reply_t,
                            [](const view_root_reply_t &rep, Answer &a) {
                                a.file = rep.file;
                                a.vstat = rep.vstat;
                            });
}

// The request itself depends on the form, unlike in lookup or getattr. V9PLUS has a separate
// struct with a tag; for the other forms the tag argument is ignored, so a test that depends on it
// must ask for V9PLUS.
Answer replica_root(Client &cl, Proto p, const tbs_uuid_t &replica, const std::string &host, const std::string &stg,
                    uint32_t kind, const std::string &residual, Form f, const std::string &tag)
{
    auto body = [](const auto &rep, Answer &a) {
        a.file = rep.file;
        a.lvut = rep.lvut;
        a.cacheable = rep.cacheable != 0;
    };
    // Handled first and returned from within the block, because its request type differs. The
    // reply type is the same as for the default form, so the two branches fill the same members of
    // the Answer.
    if (f == V9PLUS) {
        view_replica_root_v9plus_req_t req{};
        req.hdr = cl.hdr();
        req.replica_uuid = replica;
        req.host = const_cast<char *>(host.c_str());
        req.host_path = const_cast<char *>(stg.c_str());
        req.tag = const_cast<char *>(tag.c_str());
        req.root_kind = kind;
        req.residual = const_cast<char *>(residual.c_str());
        return detail::exchange(cl, p, 124, xdr_view_replica_root_v9plus_req_t, &req, xdr_view_getattr_reply_t,
                                [&](const view_getattr_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.denial = rep.denial;
                                });
    }
    view_replica_root_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    req.host = const_cast<char *>(host.c_str());
    req.host_path = const_cast<char *>(stg.c_str());
    req.root_kind = kind;
    req.residual = const_cast<char *>(residual.c_str());
    // V8 and the default form share the request built above and differ in procedure and reply
    // type. The V8 branch leaves denial at its default.
    if (f == V8)
        return detail::exchange(cl, p, 23, xdr_view_replica_root_req_t, &req, xdr_view_getattr_v8_reply_t,
                                [&](const view_getattr_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 105, xdr_view_replica_root_req_t, &req, xdr_view_getattr_reply_t,
                            [&](const view_getattr_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                                a.denial = rep.denial;
                            });
}

// Looks an object up by oid inside a replica. V9PLUS is treated like the default form and goes to
// 120.
Answer find_oid(Client &cl, Proto p, const tbs_uuid_t &replica, const tbs_oid_t &oid, Form f)
{
    view_find_oid_req_t req{};
    req.hdr = cl.hdr();
    // Just the uuid of the handle is filled in; the rest of it stays zero from the initialisation
    // of req. The object is named by req.oid and not by the handle.
    req.file.vob_uuid = replica;
    req.oid = oid;
    if (f == V8)
        return detail::exchange(cl, p, 34, xdr_view_find_oid_req_t, &req, xdr_view_find_oid_v8_reply_t,
                                [](const view_find_oid_v8_reply_t &rep, Answer &a) {
                                    a.file = rep.file;
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 120, xdr_view_find_oid_req_t, &req, xdr_view_find_oid_reply_t,
                            [](const view_find_oid_reply_t &rep, Answer &a) {
                                a.file = rep.file;
                                a.vstat = rep.vstat;
                            });
}

// Has one wire form, so there is no Form argument. The two sizes are sent as separate limits, size
// for path and ext_size for ext_path.
Answer gpath(Client &cl, Proto p, const view_fhandle_t &fh, int extended, uint32_t size, uint32_t ext_size)
{
    view_gpath_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.extended = extended;
    req.path_limit = size;
    req.ext_path_limit = ext_size;
    return detail::exchange(cl, p, 15, xdr_view_gpath_req_t, &req, xdr_view_gpath_reply_t,
                            [](const view_gpath_reply_t &rep, Answer &a) {
                                // Either string may be absent from the reply. A null pointer
                                // leaves the matching member as it was, so the two are tested
                                // separately.
                                if (rep.path != nullptr)
                                    a.path = rep.path;
                                if (rep.ext_path != nullptr)
                                    a.ext_path = rep.ext_path;
                            });
}

// Borrows the getattr request, since a header and a file handle are all that is sent. The reply
// has no body of interest, so the caller gets the bare status.
int vob_save_path(Client &cl, Proto p, const view_fhandle_t &fh)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    return detail::exchange_status(cl, p, 45, xdr_view_getattr_req_t, &req, xdr_view_null_reply_t);
}

namespace detail {

// Walks a packed buffer of variable-length entries and appends them to *out. Each unpacker returns
// the number of bytes it used, with 0 taken as failure. The result is true when the entries end
// exactly at used, and an empty buffer counts as well formed. On false, the entries decoded before
// the bad one remain in *out. For example, with used = 100 and a first entry of 40 bytes, the
// second is unpacked from offset 40 with 60 bytes left.
bool unpack_listing(ReadKind kind, const char *buf, size_t used, std::vector<Dirent> *out)
{
    size_t off = 0;
    while (off < used) {
        Dirent d;
        const char *name = nullptr;
        size_t name_len = 0, len = 0;
        // The kind must be the one the buffer was requested with. The entry layouts differ and the
        // choice here rests on kind alone, not on anything read from the data.
        if (kind == READDIR) {
            view_readdir_ent_t e{};
            len = view_readdir_unpack(buf + off, used - off, &e, &name, &name_len);
            d.entry = e.entry;
            d.cookie = e.cookie;
        } else {
            view_readdir_ext_ent_t e{};
            len = view_readdir_ext_unpack(buf + off, used - off, &e, &name, &name_len);
            d.entry = e.entry;
            d.cookie = e.cookie;
            d.state = e.state;
            d.rule = e.rule;
            d.elem_oid = e.elem_oid;
            d.elem_mtype = e.elem_mtype;
            d.obj_oid = e.obj_oid;
            d.obj_mtype = e.obj_mtype;
            // A READDIR_PLUS entry is followed directly by an attribute block, which starts where
            // the entry ended. The block is read only if the entry itself unpacked, because
            // otherwise its start is unknown.
            if (len != 0 && kind == READDIR_PLUS) {
                const char *text = nullptr;
                size_t text_len = 0;
                const size_t alen = view_plus_attr_unpack(buf + off + len, used - off - len, &d.attr, &text,
                                                          &text_len);
                // The text comes with an explicit length. When the attribute block failed to
                // unpack, the length is forced to 0 so that leftover values are not used.
                d.text.assign(text != nullptr ? text : "", alen != 0 ? text_len : 0);
                // The step to the next entry has to cover both parts: an entry of 40 bytes with a
                // 24-byte block advances by 64. A failed block turns the whole length into 0, so
                // the check below rejects the entry as a unit instead of keeping it without
                // attributes.
                len = alen == 0 ? 0 : len + alen;
            }
        }
        // Tested before the name is touched, since name may still be null after a failed unpack.
        // It also keeps the loop finite: a length of 0 would leave off where it is and decode the
        // same bytes again.
        if (len == 0)
            return false;
        // Copied by length, so the name does not need a terminating NUL in the buffer and stays
        // valid after the buffer is gone.
        d.name.assign(name, name_len);
        out->push_back(std::move(d));
        off += len;
    }
    return true;
}

} // namespace detail

// Makes a single directory read; list_dir is the one that follows the cursor. READDIR has its own
// smaller request, so name and flags have no effect for that kind. client_size is not put into the
// request but handed to read_stream, while size is what the server sees.
Listing read_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t cookie, uint32_t size,
                 const std::string &name, uint32_t flags, uint32_t client_size, uint32_t session)
{
    if (kind == READDIR) {
        view_readdir_req_t req{};
        req.hdr = cl.hdr(VIEW_UUID, session);
        req.dir = dir;
        req.cookie = cookie;
        req.size = size;
        return detail::read_stream(cl, p, kind, xdr_view_readdir_req_t, &req, xdr_view_readdir_reply_t, client_size);
    }
    view_readdir_ext_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    req.cookie = cookie;
    req.name = const_cast<char *>(name.c_str());
    req.flags = flags;
    req.size = size;
    // The EXT and PLUS kinds send the same request type but decode different replies, so kind and
    // the reply's XDR routine have to be changed together.
    if (kind == READDIR_EXT)
        return detail::read_stream(cl, p, kind, xdr_view_readdir_ext_req_t, &req, xdr_view_readdir_ext_reply_t,
                                   client_size);
    return detail::read_stream(cl, p, kind, xdr_view_readdir_ext_req_t, &req, xdr_view_readdir_plus_reply_t,
                               client_size);
}

// Passes no name, flags, client size or session, so the defaults declared for read_dir apply.
Listing readdir(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie, uint32_t size)
{
    return read_dir(cl, p, READDIR, dir, cookie, size);
}

// The order of flags and name here is the reverse of that in read_dir, so take care when
// forwarding arguments.
Listing readdir_ext(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie, uint32_t flags,
                    const std::string &name, uint32_t size)
{
    return read_dir(cl, p, READDIR_EXT, dir, cookie, size, name, flags);
}

// Takes no flags argument and sends 7, the same value list_dir uses for this kind. A test that
// needs other flags with READDIR_PLUS has to call read_dir itself.
Listing readdir_plus(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie, const std::string &name,
                     uint32_t size)
{
    return read_dir(cl, p, READDIR_PLUS, dir, cookie, size, name, 7);
}

// Reads a directory to its end by feeding the cursor of one reply into the next request. For
// example, a first call with cookie 0 that ends at cursor 5 is followed by a call with cookie 5.
// At most max_calls requests are made; if that limit stops the loop, eof is still false, which is
// how a caller recognises a partial listing.
Listing list_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t size, uint32_t flags,
                 int max_calls)
{
    Listing all;
    uint32_t cookie = 0;
    while (all.calls < max_calls) {
        // For READDIR_PLUS the flags argument is replaced by 7; for the plain READDIR kind
        // read_dir ignores it.
        Listing l = read_dir(cl, p, kind, dir, cookie, size, "", kind == READDIR_PLUS ? 7 : flags);
        all.calls++;
        // Status, eof and well_formed describe the latest call, while used and entries add up over
        // the calls. A failure on the third call therefore gives that failure's status together
        // with the entries of the first two.
        all.status = l.status;
        all.eof = l.eof;
        all.well_formed = l.well_formed;
        all.used += l.used;
        // Appended before the stop conditions are tested, so entries that came with the last
        // reply, or ahead of a malformed one, are kept.
        all.entries.insert(all.entries.end(), l.entries.begin(), l.entries.end());
        all.cursor = l.cursor;
        if (l.status != 0 || l.eof || !l.well_formed)
            break;
        // The reply was good and was not the end, yet it brought no entries or left the cursor in
        // place. Asking again would repeat the same request until max_calls ran out and could
        // duplicate entries, so this is reported as a malformed listing. With cookie 5, a reply
        // whose cursor is again 5 ends here.
        if (l.entries.empty() || l.cursor == cookie) {
            all.well_formed = false;
            break;
        }
        cookie = l.cursor;
    }
    return all;
}

// Builds attributes for the create, mkdir, symlink and setattr helpers. The type and mode bits are
// set in every case. Bits passed in more_mask are only announced here: the matching members are
// zero until the caller fills them in on the returned struct.
view_set_attr_t set_attr(uint32_t type, uint32_t mode, uint32_t more_mask)
{
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE | more_mask;
    sa.type = type;
    sa.mode = mode;
    return sa;
}

// Creates a file through 4 for V8 or 110 otherwise. Both replies go through the same generic body,
// with no separate vstat step here because take_new handles what the replies to new objects have
// in common.
Answer ns_create(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
                 const view_set_attr_t &sattr, uint32_t path_limit, Form f, tbs_timeval_t dir_mtime)
{
    view_create_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr = sattr;
    req.path_limit = path_limit;
    req.dir_mtime = dir_mtime;
    auto body = [](const auto &rep, Answer &a) {
        // Runs before the status test, so take_new also sees failed replies. The path members
        // below are filled on success alone.
        detail::take_new(rep, a);
        if (a.status != 0)
            return;
        a.path_length = rep.path_length;
        a.path = rep.path != nullptr ? rep.path : "";
    };
    if (f == V8)
        return detail::exchange(cl, p, 4, xdr_view_create_req_t, &req, xdr_view_create_v8_reply_t,
                                [&](const view_create_v8_reply_t &rep, Answer &a) { body(rep, a); });
    return detail::exchange(cl, p, 110, xdr_view_create_req_t, &req, xdr_view_create_reply_t,
                            [&](const view_create_reply_t &rep, Answer &a) { body(rep, a); });
}

// Mkdir is answered with the symlink reply type, so ns_mkdir and ns_symlink read their results in
// the same way. A change to that reply struct affects both helpers.
Answer ns_mkdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, const view_set_attr_t &sattr,
                Form f, tbs_timeval_t dir_mtime)
{
    view_mkdir_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr = sattr;
    req.dir_mtime = dir_mtime;
    if (f == V8)
        return detail::exchange(cl, p, 8, xdr_view_mkdir_req_t, &req, xdr_view_symlink_v8_reply_t,
                                [](const view_symlink_v8_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
    return detail::exchange(cl, p, 112, xdr_view_mkdir_req_t, &req, xdr_view_symlink_reply_t,
                            [](const view_symlink_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
}

// Differs from ns_mkdir in the request, which also carries the link text, and in the procedures: 7
// for V8 and 116 otherwise.
Answer ns_symlink(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, const std::string &text,
                  const view_set_attr_t &sattr, Form f, tbs_timeval_t dir_mtime)
{
    view_symlink_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.text = const_cast<char *>(text.c_str());
    req.sattr = sattr;
    req.dir_mtime = dir_mtime;
    if (f == V8)
        return detail::exchange(cl, p, 7, xdr_view_symlink_req_t, &req, xdr_view_symlink_v8_reply_t,
                                [](const view_symlink_v8_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
    return detail::exchange(cl, p, 116, xdr_view_symlink_req_t, &req, xdr_view_symlink_reply_t,
                            [](const view_symlink_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
}

namespace detail {

// Shared by ns_link and ns_wink, whose requests are identical and which differ in procedure
// numbers. proc is the current procedure and v8_proc the V8 one. Both are plain integers, and
// target and dir have the same type too, so swapping either pair compiles without complaint and
// sends the wrong call.
Answer link_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &target,
                 const view_fhandle_t &dir, const std::string &name, Form f, tbs_timeval_t dir_mtime)
{
    view_link_req_t req{};
    req.hdr = cl.hdr();
    req.target = target;
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.dir_mtime = dir_mtime;
    return dir_mod_call(cl, p, proc, v8_proc, xdr_view_link_req_t, &req, f);
}

// The counterpart of link_call for operations that need just a directory and a name, used by
// ns_remove and ns_rmdir. The current procedure number comes before the V8 one here as well.
Answer dir_name_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &dir,
                     const std::string &name, Form f, tbs_timeval_t dir_mtime)
{
    view_dir_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.dir_mtime = dir_mtime;
    return dir_mod_call(cl, p, proc, v8_proc, xdr_view_dir_req_t, &req, f);
}

} // namespace detail

Answer ns_link(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir, const std::string &name,
               Form f, tbs_timeval_t dir_mtime)
{
    return detail::link_call(cl, p, 115, 20, target, dir, name, f, dir_mtime);
}

Answer ns_wink(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir, const std::string &name,
               Form f, tbs_timeval_t dir_mtime)
{
    return detail::link_call(cl, p, 123, 28, target, dir, name, f, dir_mtime);
}

Answer ns_remove(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f,
                 tbs_timeval_t dir_mtime)
{
    return detail::dir_name_call(cl, p, 111, 5, dir, name, f, dir_mtime);
}

Answer ns_rmdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f,
                tbs_timeval_t dir_mtime)
{
    return detail::dir_name_call(cl, p, 113, 9, dir, name, f, dir_mtime);
}

// Builds its request directly, since no other helper has two directories and two names. The only
// modification time sent is the one for the destination directory; there is none for the source.
Answer ns_rename(Client &cl, Proto p, const view_fhandle_t &from_dir, const std::string &from_name,
                 const view_fhandle_t &to_dir, const std::string &to_name, Form f, tbs_timeval_t to_dir_mtime)
{
    view_rename_req_t req{};
    req.hdr = cl.hdr();
    req.from_dir = from_dir;
    req.from_name = const_cast<char *>(from_name.c_str());
    req.to_dir = to_dir;
    req.to_name = const_cast<char *>(to_name.c_str());
    req.to_dir_mtime = to_dir_mtime;
    return detail::dir_mod_call(cl, p, 114, 6, xdr_view_rename_req_t, &req, f);
}

// Success is the condition for reading the vstat. After a failure the Answer carries its default
// vstat, so check the status before comparing attributes.
Answer ns_setattr(Client &cl, Proto p, const view_fhandle_t &fh, const view_set_attr_t &sattr, Form f)
{
    view_setattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.sattr = sattr;
    if (f == V8)
        return detail::exchange(cl, p, 3, xdr_view_setattr_req_t, &req, xdr_view_dir_v8_reply_t,
                                [](const view_dir_v8_reply_t &rep, Answer &a) {
                                    if (a.status == 0)
                                        detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 109, xdr_view_setattr_req_t, &req, xdr_view_dir_reply_t,
                            [](const view_dir_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.vstat = rep.vstat;
                            });
}

// The directory and name sit in a nested arg struct, unlike in the ns_ requests. The flag is
// passed through unchanged.
int white_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int flag)
{
    view_white_out_req_t req{};
    req.hdr = cl.hdr();
    req.arg.dir = dir;
    req.arg.name = const_cast<char *>(name.c_str());
    req.flag = flag;
    return detail::exchange_status(cl, p, 36, xdr_view_white_out_req_t, &req, xdr_view_null_reply_t);
}

// Reuses a request type named for another call because it has the needed shape, a header plus the
// directory and name argument. There is no flag as in white_out.
int unwhite_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name)
{
    view_valid_time_get_req_t req{};
    req.hdr = cl.hdr();
    req.arg.dir = dir;
    req.arg.name = const_cast<char *>(name.c_str());
    return detail::exchange_status(cl, p, 37, xdr_view_valid_time_get_req_t, &req, xdr_view_null_reply_t);
}

// The numeric uid and gid are turned into sids before sending, as the request carries credentials
// in that form. On success the path chosen for the container is returned in path; on failure path
// keeps its default.
Answer create_container(Client &cl, Proto p, const std::string &path, uint32_t type, uint32_t mode, uint32_t uid,
                        uint32_t gid, bool unique)
{
    view_create_container_req_t req{};
    req.hdr = cl.hdr();
    req.path = const_cast<char *>(path.c_str());
    req.unique = unique;
    req.creds.user = credutl_uid_to_sid((int)uid);
    req.creds.group = credutl_gid_to_sid((int)gid);
    req.type = type;
    req.mode = mode;
    return detail::exchange(cl, p, 25, xdr_view_create_container_req_t, &req, xdr_view_create_container_reply_t,
                            [](const view_create_container_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.path = rep.path != nullptr ? rep.path : "";
                            });
}

// The value is copied regardless of the status, so a value of 0 proves nothing until the status
// has been checked.
Answer getprop(Client &cl, Proto p, uint32_t prop)
{
    view_getprop_req_t req{};
    req.hdr = cl.hdr();
    req.prop = prop;
    return detail::exchange(cl, p, 54, xdr_view_getprop_req_t, &req, xdr_view_getprop_reply_t,
                            [](const view_getprop_reply_t &rep, Answer &a) { a.value = rep.value; });
}

int setprop(Client &cl, Proto p, uint32_t prop, uint32_t value)
{
    view_setprop_req_t req{};
    req.hdr = cl.hdr();
    req.prop = prop;
    req.value = value;
    return detail::exchange_status(cl, p, 55, xdr_view_setprop_req_t, &req, xdr_view_setprop_reply_t);
}

// Sends a request with nothing but the header. The owner is set on success and otherwise keeps its
// default.
Answer getown_sid(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange(cl, p, 91, xdr_view_null_req_t, &req, xdr_view_getown_sid_reply_t,
                            [](const view_getown_sid_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.owner = rep.owner;
                            });
}

// Fetches the events of one VOB, with bound and max_events passed on as given. On failure kind and
// events stay at their defaults, so an empty list alone does not tell "no events" from "failed".
Answer events_get_vob(Client &cl, Proto p, const tbs_uuid_t &vob, uint32_t bound, uint32_t max_events)
{
    view_events_get_vob_req_t req{};
    req.hdr = cl.hdr();
    req.vob_uuid = vob;
    req.bound = bound;
    req.max_events = max_events;
    return detail::exchange(cl, p, 32, xdr_view_events_get_vob_req_t, &req, xdr_view_events_get_vob_reply_t,
                            [](const view_events_get_vob_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.kind = rep.kind;
                                // A reply without events may have a null array. The range is
                                // copied into the vector, so the Answer does not point into the
                                // decoded reply.
                                if (rep.events != nullptr)
                                    a.events.assign(rep.events, rep.events + rep.num_events);
                            });
}

// Does by hand what exchange does for the other helpers, because the test also needs the undecoded
// result bytes. That makes this function responsible for the RPC checks, the decoding and the
// release of the reply.
Answer eacl_rolemap(Client &cl, Proto p, const tbs_uuid_t &vob, const tbs_oid_t &obj, tbs_timeval_t acl_time,
                    uint32_t pos)
{
    view_eacl_rolemap_req_t req{};
    req.hdr = cl.hdr();
    req.vob_uuid = vob;
    req.obj_oid = obj;
    req.cursor.acl_time = acl_time;
    req.cursor.pos = pos;
    Answer a;
    const rpcw::reply_t r = cl.call_raw(p, 119, encode(xdr_view_eacl_rolemap_req_t, &req));
    // A call refused at the RPC level has no results to decode, so a default Answer is returned,
    // without an exception.
    if (r.reply_stat != 0 || r.accept_stat != 0)
        return a;
    // Must be zeroed before decoding: XDR allocates memory where it finds a null pointer and
    // writes through any other pointer.
    view_eacl_rolemap_reply_t rep{};
    if (!decode(xdr_view_eacl_rolemap_reply_t, r.results, &rep)) {
        // A decode that fails halfway may already have allocated parts of the reply. They are
        // released before the throw, which would otherwise leak them.
        xdr_free((xdrproc_t)xdr_view_eacl_rolemap_reply_t, (char *)&rep);
        throw std::runtime_error("reply did not decode");
    }
    a.status = rep.hdr.status;
    // The first eight result bytes are left out, so a result of 100 bytes gives 92 in raw and
    // raw[0] is result byte 8. This is done for error replies too.
    a.raw.assign(r.results.begin() + 8, r.results.end());
    if (a.status == 0) {
        // The list pointer can be null in a successful reply; acl then stays empty while the
        // position, cursor and times are still taken.
        if (rep.acl.acl != nullptr)
            a.acl.assign(rep.acl.acl->entries, rep.acl.acl->entries + rep.acl.acl->count);
        a.acl_pos = rep.acl.pos;
        a.cursor = rep.cursor;
        // Answer has no members of its own for these two values: acl_time is returned in lvut and
        // policy_oid in branch_oid. Tests of this call have to read them there.
        a.lvut = rep.acl_time;
        a.branch_oid = rep.policy_oid;
    }
    // Has to come after the last use of rep. What the Answer keeps from the list has been copied
    // by then.
    xdr_free((xdrproc_t)xdr_view_eacl_rolemap_reply_t, (char *)&rep);
    return a;
}

// The caller chooses the procedure, so one helper serves several calls. It fits only procedures
// that take a view_recover_req_t and answer with a null reply.
int maintain(Client &cl, uint32_t proc, int force, Proto p)
{
    view_recover_req_t req{};
    req.hdr = cl.hdr();
    req.force = force;
    return detail::exchange_status(cl, p, proc, xdr_view_recover_req_t, &req, xdr_view_null_reply_t);
}

int reload_spec(Client &cl, Proto p) { return cl.null_call(p, 30); }

// Differs from reload_spec in using procedure 84 with a flags word, where the plain version sends
// no arguments of its own through procedure 30.
int reload_spec_ext(Client &cl, Proto p, uint32_t flags)
{
    view_reload_spec_ext_req_t req{};
    req.hdr = cl.hdr();
    req.flags = flags;
    return detail::exchange_status(cl, p, 84, xdr_view_reload_spec_ext_req_t, &req, xdr_view_null_reply_t);
}

// The answer arrives in the readlink reply type, so the formatted rule is found in text and its
// reported length in path_length.
Answer spec_rule_format(Client &cl, Proto p, uint32_t rule, int follow, int selector_only, uint32_t size)
{
    view_spec_rule_format_req_t req{};
    req.hdr = cl.hdr();
    req.rule = rule;
    req.follow = follow;
    req.selector_only = selector_only;
    req.size = size;
    return detail::exchange(cl, p, 35, xdr_view_spec_rule_format_req_t, &req, xdr_view_readlink_reply_t,
                            [](const view_readlink_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                // This is the length stated in the reply, not the size of the
                                // string stored below, so a test can compare the two.
                                a.path_length = rep.length;
                                a.text = rep.text != nullptr ? rep.text : "";
                            });
}

// Returns two strings: the source in text and the compiled form in compiled. Either one becomes
// empty if the reply has a null pointer for it.
Answer get_config_spec(Client &cl, Proto p, int compiled)
{
    view_get_config_spec_req_t req{};
    req.hdr = cl.hdr();
    req.compiled = compiled;
    return detail::exchange(cl, p, 94, xdr_view_get_config_spec_req_t, &req, xdr_view_get_config_spec_reply_t,
                            [](const view_get_config_spec_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.text = rep.spec != nullptr ? rep.spec : "";
                                a.compiled = rep.compiled != nullptr ? rep.compiled : "";
                            });
}

// Both the source text and its compiled form are sent in every call; an empty compiled string goes
// out as an empty string, not as a null pointer.
int set_config_spec(Client &cl, Proto p, const std::string &text, const std::string &compiled, uint32_t flags)
{
    view_set_config_spec_req_t req{};
    req.hdr = cl.hdr();
    req.spec = const_cast<char *>(text.c_str());
    req.compiled = const_cast<char *>(compiled.c_str());
    req.flags = flags;
    return detail::exchange_status(cl, p, 95, xdr_view_set_config_spec_req_t, &req, xdr_view_null_reply_t);
}

// The limit is sent to the server, and nothing is cut on this side. The length and the text are
// set on success only.
Answer readlink(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t limit)
{
    view_readlink_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.limit = limit;
    return detail::exchange(cl, p, 29, xdr_view_readlink_req_t, &req, xdr_view_readlink_reply_t,
                            [](const view_readlink_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.path_length = rep.length;
                                a.text = rep.text != nullptr ? rep.text : "";
                            });
}

// The construct argument selects procedure 12 instead of 17; request and reply types are the same
// for both. Although the request is the one readlink uses, the result lands in path and not in
// text.
Answer cltxt(Client &cl, Proto p, const view_fhandle_t &fh, bool construct, uint32_t limit)
{
    view_readlink_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.limit = limit;
    return detail::exchange(cl, p, construct ? 12 : 17, xdr_view_readlink_req_t, &req, xdr_view_cltxt_reply_t,
                            [](const view_cltxt_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.path_length = rep.length;
                                a.path = rep.path != nullptr ? rep.path : "";
                                a.in_vob = rep.in_vob != 0;
                            });
}

// Like change_mtype, leaves the choice between the two forms to vstat_call, which takes the
// current procedure number first and the V8 one second.
Answer change_oid(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mode, Form f)
{
    view_change_oid_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.mode = mode;
    return detail::vstat_call(cl, p, 118, 13, xdr_view_change_oid_req_t, &req, f);
}

// The request differs from that of change_oid in its last member, an mtype instead of a mode, and
// must be paired with its own XDR routine.
Answer change_mtype(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mtype, Form f)
{
    view_change_mtype_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.mtype = mtype;
    return detail::vstat_call(cl, p, 117, 18, xdr_view_change_mtype_req_t, &req, f);
}

// The replica, oid and name are sent for every kind. A caller still has to supply all three, even
// for a kind that is not about one of them.
int invalidate(Client &cl, Proto p, uint32_t kind, const tbs_uuid_t &replica, const tbs_oid_t &oid,
               const std::string &name)
{
    view_invalidate_req_t req{};
    req.hdr = cl.hdr();
    req.kind = kind;
    req.replica_uuid = replica;
    req.oid = oid;
    req.name = const_cast<char *>(name.c_str());
    return detail::exchange_status(cl, p, 19, xdr_view_invalidate_req_t, &req, xdr_view_null_reply_t);
}

// hlink selects procedure 65 instead of 63. The cookie in the Answer is the kind of value
// cleanup_vobs takes, and it is copied without a status check, so test the status before using it.
Answer set_vobs(Client &cl, Proto p, const std::vector<tbs_uuid_t> &vobs, bool hlink)
{
    // The request needs a non-const array pointer, and the copy provides one without casting away
    // const from the caller's vector. It has to live until the exchange below is done.
    std::vector<tbs_uuid_t> copy = vobs;
    view_setwork_set_vobs_req_t req{};
    req.hdr = cl.hdr();
    req.num_vobs = (u_int)copy.size();
    // An empty list is sent as a null pointer with a count of 0, so the request does not depend on
    // what data() returns for an empty vector.
    req.vobs = copy.empty() ? nullptr : copy.data();
    return detail::exchange(cl, p, hlink ? 65 : 63, xdr_view_setwork_set_vobs_req_t, &req,
                            xdr_view_setwork_set_vobs_reply_t,
                            [](const view_setwork_set_vobs_reply_t &rep, Answer &a) { a.cookie = rep.cookie; });
}

// Pass the same hlink value as to set_vobs, so that the calls pair up: 63 with 64, or 65 with 66.
int cleanup_vobs(Client &cl, Proto p, int32_t cookie, bool hlink)
{
    view_setwork_cleanup_req_t req{};
    req.hdr = cl.hdr();
    req.cookie = cookie;
    return detail::exchange_status(cl, p, hlink ? 66 : 64, xdr_view_setwork_cleanup_req_t, &req, xdr_view_null_reply_t);
}

// An empty uuids can mean a failed call, a null array or an empty list. The status tells the first
// case from the others.
Answer get_vobs(Client &cl, Proto p, bool hlink)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange(cl, p, hlink ? 67 : 58, xdr_view_null_req_t, &req, xdr_view_setwork_get_vobs_reply_t,
                            [](const view_setwork_get_vobs_reply_t &rep, Answer &a) {
                                if (a.status == 0 && rep.vobs != nullptr)
                                    a.uuids.assign(rep.vobs, rep.vobs + rep.num_vobs);
                            });
}

} // namespace lensdtest

namespace lensdtest {

// Linear search that returns the first match, so a duplicate name later in the listing goes
// unnoticed. The pointer refers into entries: it is valid while the Listing lives and entries is
// not changed, so do not call this on a temporary and keep the result. Returns null when the name
// is absent.
const Dirent *Listing::find(const std::string &name) const
{
    for (const Dirent &d : entries)
        if (d.name == name)
            return &d;
    return nullptr;
}

// Keeps the order of the entries and any duplicates, so a test can compare the sequence the server
// sent as well as its contents.
std::vector<std::string> Listing::names() const
{
    std::vector<std::string> v;
    for (const Dirent &d : entries)
        v.push_back(d.name);
    return v;
}

} // namespace lensdtest
