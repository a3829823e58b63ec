// Record-marking XDR stream (see ks_xdrrec.h).
#include "lib/rpc/ks_xdrrec.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

constexpr uint32_t LAST_FRAG = 0x80000000u;
constexpr uint32_t FRAG_LEN_MASK = 0x7fffffffu;

struct rec_strm {
    void *handle;
    ks_xdrrec_read_t readit;
    ks_xdrrec_write_t writeit;
    bool broken;
    uint32_t maxrec;

    // Output: records ended without sending (batched calls) come first, then
    // the header slot of the fragment being filled.
    char *out_base;
    char *frag_header;
    char *out_finger;
    char *out_boundry;

    // Input bytes read from the socket but not yet taken.
    char *in_base;
    unsigned recvsize;
    unsigned readsize; // at most recvsize: how much one read asks for
    char *in_finger;
    char *in_boundry;

    // Blocking mode: position inside the current record.
    uint32_t fbtbc;  // bytes left in the current fragment
    bool last_frag;  // the current fragment is the record's last
    uint64_t reclen; // data bytes of the current record announced so far
    bool idle_break; // broken by a read failure before the first byte of a record

    // Non-blocking mode: the record being assembled, then decoded.
    bool nonblock;
    char *rec_buf;
    size_t rec_cap;
    size_t rec_len;
    size_t rec_pos;
    size_t charged; // of rec_cap, what counts against the budget
    bool rec_ready; // rec_buf holds a whole record
    bool rec_fresh; // ... that has not been started on yet
    bool over_budget;
    bool over_share;                 // refused for its account's share of the budget
    ks_xdrrec_account_t *account;    // the peer it counts against, or null
    bool privileged;                 // never refused for the budget
    ks_xdrrec_limit_t limiter;
    unsigned head_len;
    uint32_t rec_limit; // the record's limit: maxrec until its limiter said
    bool limit_known;
    uint32_t hdr;
    int hdr_have;      // header bytes collected (0-4)
    bool in_frag;      // a fragment header was taken; frag_left bytes follow
    uint32_t frag_left;
    bool frag_last;
};

rec_strm *strm_of(XDR *xdrs) { return static_cast<rec_strm *>(xdrs->x_private); }

// Record-buffer bytes of all streams against the process's budget (0: none).
std::atomic<size_t> budget_bytes{KS_XDRREC_DEFAULT_BUDGET};
std::atomic<size_t> held_bytes{0};

size_t charge_of(size_t cap) { return cap > KS_XDRREC_FREE_BYTES ? cap : 0; }

// Counts a record buffer of cap bytes against the budget (and the stream's
// account) in place of what the stream counted; false, with nothing changed
// and the reason noted, when that would pass the budget or the account's
// share. A privileged stream is counted but never refused.
bool charge(rec_strm *rs, size_t cap)
{
    const size_t want = charge_of(cap);
    ks_xdrrec_account_t *const acct = rs->account;
    if (want <= rs->charged) {
        held_bytes -= rs->charged - want;
        if (acct != nullptr) acct->held -= rs->charged - want;
        rs->charged = want;
        return true;
    }
    const size_t more = want - rs->charged;
    const size_t limit = rs->privileged ? 0 : budget_bytes.load();
    if (acct != nullptr) {
        const size_t share = limit / KS_XDRREC_PEER_SHARES > rs->maxrec ? limit / KS_XDRREC_PEER_SHARES : rs->maxrec;
        size_t cur = acct->held.load();
        do {
            if (limit != 0 && cur + more > share) {
                rs->over_share = true;
                return false;
            }
        } while (!acct->held.compare_exchange_weak(cur, cur + more));
    }
    size_t cur = held_bytes.load();
    do {
        if (limit != 0 && cur + more > limit) {
            if (acct != nullptr) acct->held -= more;
            rs->over_budget = true;
            return false;
        }
    } while (!held_bytes.compare_exchange_weak(cur, cur + more));
    rs->charged = want;
    return true;
}

void release_record_buf(rec_strm *rs)
{
    free(rs->rec_buf);
    rs->rec_buf = nullptr;
    rs->rec_cap = 0;
    (void)charge(rs, 0);
}

unsigned fix_size(unsigned s)
{
    if (s < 100) return 4000;
    return (s + 3) & ~3u;
}

// --- output -----------------------------------------------------------------------

// Sends the buffered output: the batched records, then the fragment being
// filled, which eor marks the record's last. A non-final fragment with no
// data is not sent (peers refuse zero-length fragments).
bool flush_out(rec_strm *rs, bool eor)
{
    const uint32_t len = (uint32_t)(rs->out_finger - rs->frag_header - 4);
    char *end = rs->out_finger;
    if (!eor && len == 0) {
        end = rs->frag_header;
    } else {
        const uint32_t h = htonl(len | (eor ? LAST_FRAG : 0));
        memcpy(rs->frag_header, &h, 4);
    }
    const int total = (int)(end - rs->out_base);
    rs->frag_header = rs->out_base;
    rs->out_finger = rs->out_base + 4;
    if (total > 0 && rs->writeit(rs->handle, rs->out_base, total) != total) {
        rs->broken = true;
        return false;
    }
    return true;
}

bool_t put_bytes(XDR *xdrs, const char *addr, u_int len)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return FALSE;
    while (len > 0) {
        size_t room = (size_t)(rs->out_boundry - rs->out_finger);
        if (room == 0) {
            if (!flush_out(rs, false)) return FALSE;
            continue;
        }
        const size_t n = len < room ? len : room;
        memcpy(rs->out_finger, addr, n);
        rs->out_finger += n;
        addr += n;
        len -= (u_int)n;
    }
    return TRUE;
}

bool_t put_long(XDR *xdrs, const long *lp)
{
    const uint32_t v = htonl((uint32_t)*lp);
    rec_strm *rs = strm_of(xdrs);
    if (!rs->broken && rs->out_boundry - rs->out_finger >= 4) {
        memcpy(rs->out_finger, &v, 4);
        rs->out_finger += 4;
        return TRUE;
    }
    return put_bytes(xdrs, reinterpret_cast<const char *>(&v), 4);
}

// --- blocking input -------------------------------------------------------------

bool fill_input_buf(rec_strm *rs)
{
    if (rs->broken) return false;
    const int n = rs->readit(rs->handle, rs->in_base, (int)rs->readsize);
    if (n <= 0) {
        rs->broken = true;
        return false;
    }
    rs->in_finger = rs->in_base;
    rs->in_boundry = rs->in_base + n;
    return true;
}

// Takes len bytes of the socket input (buffered first), addr may be null to
// skip; *taken (when not null) counts the bytes taken, a failure's too.
bool get_input_bytes(rec_strm *rs, char *addr, size_t len, size_t *taken = nullptr)
{
    while (len > 0) {
        const size_t cur = (size_t)(rs->in_boundry - rs->in_finger);
        if (cur == 0) {
            if (!fill_input_buf(rs)) return false;
            continue;
        }
        const size_t n = len < cur ? len : cur;
        if (addr != nullptr) {
            memcpy(addr, rs->in_finger, n);
            addr += n;
        }
        rs->in_finger += n;
        len -= n;
        if (taken != nullptr) *taken += n;
    }
    return true;
}

// Checks a fragment header against the record's limit; false breaks the stream.
bool take_header(rec_strm *rs, uint32_t h, uint64_t reclen_so_far, uint32_t limit, uint32_t *len, bool *last)
{
    *last = (h & LAST_FRAG) != 0;
    *len = h & FRAG_LEN_MASK;
    if (*len == 0 || reclen_so_far + *len > limit) {
        rs->broken = true;
        return false;
    }
    return true;
}

bool set_input_fragment(rec_strm *rs)
{
    uint32_t h;
    // A failure before any byte of a record was taken leaves the stream in
    // step; one after part of its header came does not.
    const bool record_start = rs->reclen == 0;
    size_t taken = 0;
    if (!get_input_bytes(rs, reinterpret_cast<char *>(&h), 4, &taken)) {
        rs->idle_break = record_start && taken == 0;
        return false;
    }
    uint32_t len;
    bool last;
    if (!take_header(rs, ntohl(h), rs->reclen, rs->maxrec, &len, &last)) return false;
    rs->reclen += len;
    rs->fbtbc = len;
    rs->last_frag = last;
    return true;
}

// Reads record data across fragments; addr may be null to skip.
bool get_record_bytes(rec_strm *rs, char *addr, size_t len)
{
    while (len > 0) {
        if (rs->fbtbc == 0) {
            if (rs->last_frag) return false; // the record ends here
            if (!set_input_fragment(rs)) return false;
            continue;
        }
        const size_t n = len < rs->fbtbc ? len : rs->fbtbc;
        if (!get_input_bytes(rs, addr, n)) return false;
        if (addr != nullptr) addr += n;
        rs->fbtbc -= (uint32_t)n;
        len -= n;
    }
    return true;
}

// Skips the rest of the current record (blocking mode).
bool skip_rest_of_record(rec_strm *rs)
{
    while (rs->fbtbc > 0 || !rs->last_frag) {
        if (!get_input_bytes(rs, nullptr, rs->fbtbc)) return false;
        rs->fbtbc = 0;
        if (!rs->last_frag && !set_input_fragment(rs)) return false;
    }
    return true;
}

// --- non-blocking assembly -------------------------------------------------------

// Forgets the record taken (a large buffer goes back, so that an idle
// connection holds no more than a small one) and readies the next.
void discard_record(rec_strm *rs)
{
    rs->rec_ready = false;
    rs->rec_fresh = false;
    rs->rec_len = 0;
    rs->rec_pos = 0;
    rs->rec_limit = rs->maxrec;
    rs->limit_known = false;
    if (rs->rec_cap > KS_XDRREC_FREE_BYTES) release_record_buf(rs);
}

// Room for need bytes of the record. The buffer doubles, but never past the
// record's limit nor, in its last fragment, past the record's end.
bool reserve_record(rec_strm *rs, size_t need)
{
    if (need <= rs->rec_cap) return true;
    size_t cap = rs->rec_cap == 0 ? 1024 : rs->rec_cap * 2;
    if (cap < need) cap = need;
    if (cap > rs->rec_limit) cap = rs->rec_limit; // need never exceeds the limit
    if (rs->frag_last && cap > rs->rec_len + rs->frag_left) cap = rs->rec_len + rs->frag_left;
    if (!charge(rs, cap)) return false;
    char *p = static_cast<char *>(realloc(rs->rec_buf, cap));
    if (p == nullptr) {
        (void)charge(rs, rs->rec_cap);
        return false;
    }
    rs->rec_buf = p;
    rs->rec_cap = cap;
    return true;
}

// Moves buffered input into the record being assembled, reading more when
// allowed. 1: a record is complete; 0: more input is needed; -1: dead.
int assemble(rec_strm *rs, bool may_read)
{
    for (;;) {
        if (rs->in_finger == rs->in_boundry) {
            if (!may_read) return 0;
            const int n = rs->readit(rs->handle, rs->in_base, (int)rs->readsize);
            if (n == 0) return 0;
            if (n < 0) {
                rs->broken = true;
                return -1;
            }
            rs->in_finger = rs->in_base;
            rs->in_boundry = rs->in_base + n;
            // A short read emptied the socket: wait for the next readiness
            // instead of asking again.
            if ((unsigned)n < rs->readsize) may_read = false;
        }
        size_t avail = (size_t)(rs->in_boundry - rs->in_finger);
        if (!rs->in_frag) {
            const size_t want = 4 - (size_t)rs->hdr_have;
            const size_t n = avail < want ? avail : want;
            memcpy(reinterpret_cast<char *>(&rs->hdr) + rs->hdr_have, rs->in_finger, n);
            rs->hdr_have += (int)n;
            rs->in_finger += n;
            if (rs->hdr_have < 4) continue;
            rs->hdr_have = 0;
            uint32_t len;
            bool last;
            if (!take_header(rs, ntohl(rs->hdr), rs->rec_len, rs->rec_limit, &len, &last)) return -1;
            rs->in_frag = true;
            rs->frag_left = len;
            rs->frag_last = last;
            continue;
        }
        size_t n = avail < rs->frag_left ? avail : rs->frag_left;
        const bool deciding = !rs->limit_known && rs->limiter != nullptr;
        if (deciding && n > rs->head_len - rs->rec_len) n = rs->head_len - rs->rec_len; // the head alone first
        if (!reserve_record(rs, rs->rec_len + n)) {
            rs->broken = true;
            return -1;
        }
        memcpy(rs->rec_buf + rs->rec_len, rs->in_finger, n);
        rs->rec_len += n;
        rs->in_finger += n;
        rs->frag_left -= (uint32_t)n;
        if (deciding && rs->rec_len == rs->head_len) {
            rs->limit_known = true;
            const unsigned limit = rs->limiter(rs->handle, rs->rec_buf, rs->head_len);
            if (limit != 0 && limit < rs->maxrec) rs->rec_limit = limit;
            if (rs->rec_len + rs->frag_left > rs->rec_limit) {
                rs->broken = true;
                return -1;
            }
        }
        if (rs->frag_left > 0) continue;
        rs->in_frag = false;
        if (rs->frag_last) {
            rs->rec_ready = true;
            rs->rec_fresh = true;
            rs->rec_pos = 0;
            return 1;
        }
    }
}

// --- decoding ------------------------------------------------------------------

bool_t get_bytes(XDR *xdrs, char *addr, u_int len)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return FALSE;
    if (rs->nonblock) {
        if (!rs->rec_ready || rs->rec_len - rs->rec_pos < len) return FALSE;
        memcpy(addr, rs->rec_buf + rs->rec_pos, len);
        rs->rec_pos += len;
        return TRUE;
    }
    return get_record_bytes(rs, addr, len) ? TRUE : FALSE;
}

bool_t get_long(XDR *xdrs, long *lp)
{
    uint32_t v;
    if (!get_bytes(xdrs, reinterpret_cast<char *>(&v), 4)) return FALSE;
    *lp = (long)(int32_t)ntohl(v);
    return TRUE;
}

u_int get_postn(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    if (xdrs->x_op == XDR_ENCODE) return (u_int)(rs->out_finger - rs->frag_header);
    if (rs->nonblock) return (u_int)rs->rec_pos;
    return (u_int)(rs->reclen - rs->fbtbc);
}

bool_t set_postn(XDR *, u_int) { return FALSE; }

bool aligned(const char *p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }

int32_t *x_inline(XDR *xdrs, u_int len)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return nullptr;
    char *p = nullptr;
    if (xdrs->x_op == XDR_ENCODE) {
        if (rs->out_boundry - rs->out_finger >= (ptrdiff_t)len && aligned(rs->out_finger)) {
            p = rs->out_finger;
            rs->out_finger += len;
        }
    } else if (xdrs->x_op == XDR_DECODE) {
        if (rs->nonblock) {
            if (rs->rec_ready && rs->rec_len - rs->rec_pos >= len && aligned(rs->rec_buf + rs->rec_pos)) {
                p = rs->rec_buf + rs->rec_pos;
                rs->rec_pos += len;
            }
        } else if (len <= rs->fbtbc && rs->in_boundry - rs->in_finger >= (ptrdiff_t)len && aligned(rs->in_finger)) {
            p = rs->in_finger;
            rs->in_finger += len;
            rs->fbtbc -= len;
        }
    }
    return reinterpret_cast<int32_t *>(p);
}

void destroy(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs == nullptr) return;
    free(rs->out_base);
    free(rs->in_base);
    release_record_buf(rs);
    free(rs);
    xdrs->x_private = nullptr;
}

bool_t control(XDR *, int, void *) { return FALSE; }

const __rpc_xdr::xdr_ops rec_ops = {
    get_long, put_long, get_bytes, put_bytes, get_postn, set_postn, x_inline, destroy, control,
};

} // namespace

bool_t ks_xdrrec_create(XDR *xdrs, unsigned sendsize, unsigned recvsize, void *handle, ks_xdrrec_read_t readit,
                        ks_xdrrec_write_t writeit)
{
    auto *rs = static_cast<rec_strm *>(calloc(1, sizeof(rec_strm)));
    if (rs == nullptr) return FALSE;
    sendsize = fix_size(sendsize);
    recvsize = fix_size(recvsize);
    rs->out_base = static_cast<char *>(malloc(sendsize));
    rs->in_base = static_cast<char *>(malloc(recvsize));
    if (rs->out_base == nullptr || rs->in_base == nullptr) {
        free(rs->out_base);
        free(rs->in_base);
        free(rs);
        return FALSE;
    }
    rs->handle = handle;
    rs->readit = readit;
    rs->writeit = writeit;
    rs->maxrec = KS_XDRREC_DEFAULT_MAXREC;
    rs->rec_limit = rs->maxrec;
    rs->frag_header = rs->out_base;
    rs->out_finger = rs->out_base + 4;
    rs->out_boundry = rs->out_base + sendsize;
    rs->recvsize = recvsize;
    rs->readsize = recvsize;
    rs->in_finger = rs->in_boundry = rs->in_base;
    rs->last_frag = true; // no record started: the first skip starts one
    xdrs->x_op = XDR_DECODE;
    xdrs->x_ops = &rec_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = rs;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
    return TRUE;
}

void ks_xdrrec_setnonblock(XDR *xdrs, int maxrec)
{
    rec_strm *rs = strm_of(xdrs);
    rs->nonblock = true;
    ks_xdrrec_setmaxrec(xdrs, maxrec);
    if (rs->maxrec < rs->readsize) rs->readsize = rs->maxrec < 4 ? 4 : rs->maxrec;
}

void ks_xdrrec_setmaxrec(XDR *xdrs, int maxrec)
{
    rec_strm *rs = strm_of(xdrs);
    if (maxrec <= 0) return;
    rs->maxrec = (uint32_t)maxrec;
    if (!rs->limit_known || rs->rec_limit > rs->maxrec) rs->rec_limit = rs->maxrec;
}

void ks_xdrrec_setlimiter(XDR *xdrs, unsigned head_len, ks_xdrrec_limit_t limiter)
{
    rec_strm *rs = strm_of(xdrs);
    rs->limiter = head_len > 0 ? limiter : nullptr;
    rs->head_len = head_len;
}

void ks_xdrrec_set_budget(size_t bytes) { budget_bytes = bytes; }

size_t ks_xdrrec_budget(void) { return budget_bytes.load(); }

size_t ks_xdrrec_held(void) { return held_bytes.load(); }

bool_t ks_xdrrec_over_budget(XDR *xdrs) { return strm_of(xdrs)->over_budget ? TRUE : FALSE; }

bool_t ks_xdrrec_over_share(XDR *xdrs) { return strm_of(xdrs)->over_share ? TRUE : FALSE; }

void ks_xdrrec_set_account(XDR *xdrs, ks_xdrrec_account_t *account, bool privileged)
{
    rec_strm *rs = strm_of(xdrs);
    const size_t charged = rs->charged;
    (void)charge(rs, 0); // moved whole to the new account
    rs->account = account;
    rs->privileged = privileged;
    if (charged > 0) {
        held_bytes += charged;
        if (account != nullptr) account->held += charged;
        rs->charged = charged;
    }
}

bool_t ks_xdrrec_getrec(XDR *xdrs, int *status)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) {
        *status = KS_XDRREC_DIED;
        return FALSE;
    }
    if (rs->rec_ready) {
        if (rs->rec_fresh) return TRUE;
        discard_record(rs);
    }
    const int r = assemble(rs, true);
    if (r > 0) return TRUE;
    *status = r < 0 ? KS_XDRREC_DIED : KS_XDRREC_MOREREQS;
    return FALSE;
}

bool_t ks_xdrrec_partial(XDR *xdrs)
{
    const rec_strm *rs = strm_of(xdrs);
    if (!rs->nonblock || rs->rec_ready || rs->broken) return FALSE;
    return rs->hdr_have > 0 || rs->in_frag || rs->rec_len > 0 || rs->in_finger != rs->in_boundry;
}

bool_t ks_xdrrec_skiprecord(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return FALSE;
    if (rs->nonblock) {
        if (!rs->rec_ready) return FALSE;
        if (!rs->rec_fresh) {
            // the record was decoded already: the next must be assembled first
            discard_record(rs);
            return FALSE;
        }
        rs->rec_fresh = false;
        rs->rec_pos = 0;
        return TRUE;
    }
    if (!skip_rest_of_record(rs)) return FALSE;
    rs->last_frag = false;
    rs->reclen = 0;
    return TRUE;
}

bool_t ks_xdrrec_eof(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return TRUE;
    if (rs->nonblock) {
        if (rs->rec_ready) {
            if (rs->rec_fresh) return FALSE;
            discard_record(rs);
        }
        const int r = assemble(rs, false);
        return r > 0 ? FALSE : TRUE;
    }
    if (!skip_rest_of_record(rs)) return TRUE;
    return rs->in_finger == rs->in_boundry ? TRUE : FALSE;
}

bool_t ks_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow)
{
    rec_strm *rs = strm_of(xdrs);
    if (rs->broken) return FALSE;
    // Kept back: the record is closed in place and the next one starts behind it.
    if (!sendnow && rs->out_boundry - rs->out_finger >= 8) {
        const uint32_t h = htonl((uint32_t)(rs->out_finger - rs->frag_header - 4) | LAST_FRAG);
        memcpy(rs->frag_header, &h, 4);
        rs->frag_header = rs->out_finger;
        rs->out_finger += 4;
        return TRUE;
    }
    return flush_out(rs, true) ? TRUE : FALSE;
}

void ks_xdrrec_discard_output(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    rs->out_finger = rs->frag_header + 4;
}

bool_t ks_xdrrec_broken(XDR *xdrs) { return strm_of(xdrs)->broken ? TRUE : FALSE; }

bool_t ks_xdrrec_resume(XDR *xdrs)
{
    rec_strm *rs = strm_of(xdrs);
    if (!rs->broken) return TRUE;
    if (rs->nonblock || !rs->idle_break) return FALSE;
    rs->broken = false;
    rs->idle_break = false;
    rs->fbtbc = 0;
    rs->last_frag = true;
    rs->reclen = 0;
    return TRUE;
}
