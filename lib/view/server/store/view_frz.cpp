// The freeze (load) state of snapshot and automatic views and their update
// sessions: the state and counter records of the view database behind a
// process-wide cache, the running session (memory only), the generation of
// automatic views, and the state a spec change must wait for. Who may ask
// is the operations' to check.
// Everything runs on the server's single request thread.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/view/view_ws_text.h"

namespace {

constexpr const char *COMPILED_SPEC = ".compiled_spec";
// Capacity of the pathname array at its first growth. It doubles from there, so the 17th pathname
// takes it to 32.
constexpr uint32_t SCOPES_FIRST_CAPACITY = 16;

// The state as last read or written; the generation part is dropped when a
// session begins or ends and read again on next use.
struct frz_cache_t {
    // Covers state and counter, which are filled together by get_state() and write_state().
    uint32_t state_known;
    int32_t state;
    // Has two sources: load_gen() takes it from the generation record, write_state() from the
    // state it has just replaced.
    int32_t previous;
    uint32_t counter;
    // Covers generation and gen_time. Code that may change the generation record clears it, so
    // that the next load_gen() goes to the database.
    uint32_t gen_known;
    uint32_t generation;
    tbs_timeval_t gen_time;
};
frz_cache_t cached_frz_state{};
// The state was read once in this server's life (its first read prints it).
bool state_announced = false;

// The running (or last) update session.
struct reload_state_t {
    // A session is running while start_time is set and end_time is 0; joining depends on that
    // pair.
    time_t start_time;
    time_t end_time;
    char *user;
    char *process;
    // The state found when the session began. A snapshot view falls back to it at the end; an
    // automatic view uses the previous state of its generation record instead.
    int32_t state_before;
    // Begins not yet matched by an end, counted for automatic views only.
    uint32_t nesting;
    uint32_t objects_written;
    int full_update;
    // Build session id of the starter, 0 if it had none. Ending the session does not clear it.
    uint32_t owner_session;
    // Build session id of the joined client, 0 while nobody has joined.
    uint32_t joined_session;
    time_t join_time;
    time_t join_end_time;
    int resume;
    int keep_generation;
    // Database number of the session, 0 until a session has begun since view_frz_init().
    // view_frz_get_gen() uses that 0 to tell an update left over from an earlier server run from
    // one of its own.
    uint32_t session_number;
    // The starter's user, so that a caller without a build session may end
    // only its own session unless it is the view's owner or root.
    credutl_sid_t owner_user;
};
reload_state_t view_frz_reload_state{};

// 0 stands for a caller without a build session, so code comparing ids has to treat 0 separately.
uint32_t caller_id(const view_call_ctx *ctx) { return ctx != nullptr && ctx->bld_rec != nullptr ? ctx->bld_rec->id : 0; }

// Without a build session this is the zero time, which then goes to the database as the time of
// the new session.
tbs_timeval_t caller_ref_time(const view_call_ctx *ctx)
{
    return ctx != nullptr && ctx->bld_rec != nullptr ? ctx->bld_rec->ref_time : tbs_timeval_t{};
}

bool is_snapshot()
{
    return lensd.view_workspace != 0;
}

const char *state_text(int32_t state) { return view_frz_state_to_str((view_frz_state_t)state); }

const char *or_unknown(const char *text) { return text != nullptr && *text != '\0' ? text : "<unknown>"; }

// Replaces an owned string. Null is stored as an empty string, which or_unknown() later prints as
// "<unknown>".
void set_text(char **field, const char *text)
{
    stg_free(*field);
    *field = stg_strdup(text != nullptr ? text : "");
}

// Runs fn in a transaction: committed on 0, abandoned otherwise. A read
// asked for inside the caller's open transaction runs in that one.
template <typename Fn> tbs_status_t in_trans(int write, Fn fn)
{
    // The open transaction belongs to the caller, so fn's status is only passed back and nothing
    // is ended here. A write does not take this way and starts a transaction of its own.
    if (!write && tessel_db_trans_state != DB_TRANS_NULL)
        return fn();
    view_db_trans trans(view_db_trans::PLAIN);
    const tbs_status_t st = trans.start(write);
    if (st != 0)
        return st;
    return trans.end(fn());
}

// Writes the state (and the counter unless DB_FRZ_KEEP_COUNTER) in one
// write transaction; an automatic view's generation record takes the old
// state as its previous state. The cache changes only after the commit.
tbs_status_t write_state(int32_t state, uint32_t counter, int32_t *previous)
{
    int32_t old = 0;
    uint32_t stored = 0;
    int32_t stored_state = 0;
    uint32_t gen = 0;
    tbs_timeval_t gen_time{};
    tbs_status_t st = in_trans(1, [&] {
        // The counter argument may be DB_FRZ_KEEP_COUNTER rather than a number, so the record is
        // read back in the same transaction to learn the counter that the cache must hold.
        tbs_status_t s = db_frz_ws_set_state(state, counter, &old);
        if (s == 0)
            s = db_frz_ws_get_state(&stored_state, &stored);
        // Generation and time go back unchanged; only the previous state is replaced. Going from
        // LOADED to UPDATING leaves LOADED in the record, which is what an interrupted or ended
        // update returns to.
        if (s == 0 && view_is_automaticview) {
            int32_t kind = 0;
            if ((s = db_frz_ws_get_gen(&gen, &gen_time, &kind)) == 0)
                s = db_frz_ws_set_gen(gen, &gen_time, old);
        }
        return s;
    });
    if (st != 0) {
        // These two statuses go back to the caller without a message from here.
        if (st != TBS_ST_EROFS && st != TBS_ST_VERSION_MISMATCH)
            view_op_failed("view_frz_db_set_freeze_state", st);
        return st;
    }
    (void)db_state_purify(); // committed: a failed sync was reported, the idle sync retries
    // Reached only after the commit. On failure the cache still matches the database, which kept
    // its old records.
    cached_frz_state.state = state;
    cached_frz_state.counter = stored;
    cached_frz_state.previous = old;
    cached_frz_state.state_known = 1;
    view_ws_trace(1, "view_frz_set_freeze_state: prev: \"%s\" new: \"%s\".\n", state_text(old), state_text(state));
    if (previous != nullptr)
        *previous = old;
    return 0;
}

// The generation part of the cache, read once (read transaction).
tbs_status_t load_gen(void)
{
    // Holds until a begin, an end or view_frz_set_gen() clears gen_known. A failed read leaves the
    // cache as it was, and the next call tries again.
    if (cached_frz_state.gen_known)
        return 0;
    uint32_t gen = 0;
    tbs_timeval_t when{};
    int32_t kind = 0;
    const tbs_status_t st = in_trans(0, [&] { return db_frz_ws_get_gen(&gen, &when, &kind); });
    if (st != 0)
        return st;
    cached_frz_state.generation = gen;
    cached_frz_state.gen_time = when;
    // The third value of the generation record is the previous state that write_state() puts
    // there.
    cached_frz_state.previous = kind;
    cached_frz_state.gen_known = 1;
    return 0;
}

// The cached state, read (and at a server's first read repaired) when
// not known yet.
tbs_status_t get_state(view_call_ctx *ctx, int32_t *state)
{
    if (cached_frz_state.state_known) {
        *state = cached_frz_state.state;
        return 0;
    }
    // A view without a workspace has no state records, so the answer is cached without opening a
    // transaction.
    if (!is_snapshot()) {
        cached_frz_state.state = VIEW_FRZ_STATE_NO_LOAD_RULES;
        cached_frz_state.state_known = 1;
        *state = 0;
        return 0;
    }
    int32_t value = 0;
    uint32_t counter = 0;
    // The database layer prints "Unable to load view's "load" state".
    tbs_status_t st = in_trans(0, [&] { return db_frz_ws_get_state(&value, &counter); });
    if (st != 0) {
        state_announced = true;
        return st;
    }
    if (!state_announced) {
        imsg_print(IMSG_OUT_PLAIN, &_view_view_msg_table, VIEW_MSG_FRZ_STATE, state_text(value));
        // The running session lives in memory only, so UPDATING at the first read means that the
        // server which ran it is gone. If the repair below fails, state_known and state_announced
        // stay unset and the next call starts over.
        if (value == VIEW_FRZ_STATE_UPDATING) {
            // An update was cut off by a server stop.
            int32_t back = VIEW_FRZ_STATE_NEEDS_FULL_UPDATE;
            bool reset = true;
            // An automatic view returns to the state before the update. If that was
            // NEEDS_FULL_UPDATE, it stays UPDATING: the next view_frz_begin_load_session()
            // recognises this pair, ends the old session by force and starts a new one.
            if (view_is_automaticview) {
                if ((st = load_gen()) != 0)
                    return st;
                back = cached_frz_state.previous;
                reset = back != VIEW_FRZ_STATE_NEEDS_FULL_UPDATE;
            }
            if (reset) {
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_FRZ_RESETTING, state_text(value),
                           state_text(back));
                if ((st = write_state(back, DB_FRZ_KEEP_COUNTER, nullptr)) != 0)
                    return st;
                value = back;
                // write_state() has read the counter back into the cache; taking it from there
                // keeps the assignment below from storing an older one.
                counter = cached_frz_state.counter;
            }
        }
    }
    state_announced = true;
    const int32_t previous = cached_frz_state.previous;
    cached_frz_state.state = value;
    cached_frz_state.counter = counter;
    cached_frz_state.previous = previous;
    cached_frz_state.state_known = 1;
    *state = value;
    return 0;
}

// Number of load rules (snapshot view) or load scopes (automatic view).
tbs_status_t count_scopes(view_call_ctx *ctx, uint32_t *count)
{
    *count = 0;
    // A snapshot view counts the pathnames in its compiled spec file, an automatic view the load
    // scopes in its database.
    if (!view_is_automaticview)
        return view_frz_get_scopes(ctx, nullptr, count);
    view_frz_load_scope_info_t *list = nullptr;
    int n = 0;
    const tbs_status_t st = in_trans(0, [&] { return db_frz_get_load_scopes(&list, &n); });
    if (st == 0) {
        *count = (uint32_t)n;
        db_frz_free_load_scopes(list);
    }
    return st;
}

// The load-rule pathnames of the compiled spec at path, as
// view_frz_get_scopes gives them.
tbs_status_t scopes_of(const char *path, char ***pnames, uint32_t *count)
{
    *count = 0;
    if (pnames != nullptr)
        *pnames = nullptr;
    // A view without a config spec has no load rules.
    if (access(path, F_OK) != 0 && errno == ENOENT)
        return 0;
    // An access() failure other than ENOENT also gets here, so that the loader reports it.
    cfs_t *spec = nullptr;
    tbs_status_t st = cfs_load_compiled(path, &spec);
    if (st != 0) {
        view_op_failed("cfs_load_compiled", st);
        return st;
    }
    char **array = nullptr;
    uint32_t capacity = 0, n = 0;
    uint32_t cursor = 0, rule = 0;
    // Each round yields one rule with its list of pathnames; rule 0 marks the end of the spec. An
    // error leaves the loop instead of returning, so the spec is still freed and the caller still
    // receives the strings gathered so far, which it has to free.
    for (;;) {
        list_t *list = nullptr;
        if ((st = cfs_next_scope_rule(spec, &cursor, &rule, &list)) != 0) {
            view_op_failed("cfs_next_scope_rule", st);
            break;
        }
        if (rule == 0)
            break;
        void *data = nullptr;
        // What is counted is pathnames, not rules: one rule listing three pathnames adds three.
        // Elements without text are skipped.
        for (list_elem_t *e = list != nullptr ? list_next(list, nullptr, &data) : nullptr; e != nullptr;
             e = list_next(list, e, &data)) {
            const char *text = static_cast<const char *>(data);
            if (text == nullptr)
                continue;
            // With a null pnames the loop only counts and allocates no array or strings.
            if (pnames != nullptr) {
                if (n == capacity) {
                    capacity = capacity == 0 ? SCOPES_FIRST_CAPACITY : capacity * 2;
                    array = static_cast<char **>(stg_realloc(array, (int)(capacity * sizeof *array)));
                }
                // A copy, because the spec is freed before the caller sees the array.
                array[n] = stg_strdup(text);
            }
            n++;
        }
    }
    (void)cfs_free(&spec);
    if (pnames != nullptr)
        *pnames = array;
    *count = n;
    return st;
}

} // namespace

void view_ws_trace(int level, const char *format, ...)
{
    // Checked first so that nothing is formatted while tracing is off. The arguments are still
    // evaluated at the call.
    if (!IMSG_TRACING("view/ws", level))
        return;
    va_list args;
    va_start(args, format);
    imsg_print_rawv(IMSG_TRACE, "view/ws", format, -1, args);
    va_end(args);
}

// Only prints; the caller still has to return st itself.
void view_op_failed(const char *op, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, op, tbs_strerror(st));
}

void view_ws_trace_called(const char *name) { view_ws_trace(3, "%s called\n", name); }

tbs_status_t view_frz_init(void)
{
    // The strings must go before the record is overwritten, or their pointers would be lost.
    stg_free(view_frz_reload_state.user);
    stg_free(view_frz_reload_state.process);
    view_frz_reload_state = reload_state_t{};
    cached_frz_state = frz_cache_t{};
    // Together with the emptied cache this makes the next get_state() read the database, print the
    // state and repair an interrupted update.
    state_announced = false;
    if (!view_is_automaticview)
        return 0;
    return load_gen();
}

tbs_status_t view_frz_get_freeze_state(view_call_ctx *ctx, view_frz_state_t *state)
{
    int32_t s = 0;
    // get_state() sets s only on success. After a failure *state is 0, which is not an answer, so
    // callers have to check the status first.
    const tbs_status_t st = get_state(ctx, &s);
    *state = (view_frz_state_t)s;
    return st;
}

tbs_status_t view_frz_set_freeze_state(view_call_ctx *, view_frz_state_t state, view_frz_state_t *previous)
{
    int32_t old = 0;
    // Does not check whether the change of state makes sense; that is left to the caller. The
    // session counter is kept, and *previous is written only on success.
    const tbs_status_t st = write_state((int32_t)state, DB_FRZ_KEEP_COUNTER, &old);
    if (st == 0 && previous != nullptr)
        *previous = (view_frz_state_t)old;
    return st;
}

tbs_status_t view_frz_get_gen(view_call_ctx *ctx, uint32_t *session, uint32_t *generation, tbs_timeval_t *time,
                              view_frz_state_t *previous)
{
    int32_t state = 0;
    tbs_status_t st = get_state(ctx, &state);
    if (st != 0)
        return st;
    if (session != nullptr) {
        const reload_state_t &rs = view_frz_reload_state;
        // During an update begun by this server the number comes from memory, and the stored
        // counter must have reached it: number 8 with counter 7 is an error, with counter 8 the
        // answer is 8. After a restart the number is 0 and the counter is given.
        if (state == VIEW_FRZ_STATE_UPDATING && rs.session_number != 0) {
            if (cached_frz_state.counter < rs.session_number)
                return TBS_ST_LENSD_ERROR;
            *session = rs.session_number;
        } else {
            *session = cached_frz_state.counter;
        }
    }
    if (generation != nullptr || time != nullptr || previous != nullptr) {
        if ((st = load_gen()) != 0)
            return st;
        if (generation != nullptr)
            *generation = cached_frz_state.generation;
        if (time != nullptr)
            *time = cached_frz_state.gen_time;
        if (previous != nullptr)
            *previous = (view_frz_state_t)cached_frz_state.previous;
    }
    return 0;
}

tbs_status_t view_frz_set_gen(view_call_ctx *ctx, uint32_t session, uint32_t generation, const tbs_timeval_t *time)
{
    int32_t state = 0;
    tbs_status_t st = get_state(ctx, &state);
    // A session or generation of 0 leaves that part alone. The counter is stored by writing the
    // current state again.
    if (st == 0 && session != 0)
        st = write_state(state, session, nullptr);
    if (st == 0 && generation != 0) {
        int32_t previous = 0;
        st = in_trans(1, [&] {
            // The previous state is read in the same transaction and written back, since the
            // record is stored as a whole.
            tbs_status_t s = db_frz_ws_get_gen(nullptr, nullptr, &previous);
            if (s == 0)
                s = db_frz_ws_set_gen(generation, time, previous);
            return s;
        });
        // Cleared even if the write failed, which costs no more than another read.
        cached_frz_state.gen_known = 0;
    }
    return st;
}

tbs_status_t view_frz_begin_load_session(view_call_ctx *ctx, uint32_t flags, const char *user, const char *process,
                                         uint32_t *session, int *busy)
{
    // A refusal is reported as status 0 with *busy set to 1, so callers must look at both.
    // *session is written only when a session was begun or nested into.
    reload_state_t &rs = view_frz_reload_state;
    *busy = 0;
    const bool resume = (flags & VIEW_FRZ_SESS_RESUME) != 0;
    const bool full = (flags & VIEW_FRZ_SESS_FULL_UPDATE) != 0;
    view_ws_trace_called("view_frz_begin_reload_session");
    // A full update makes a new generation even with RESUME. Otherwise a resumed session keeps it,
    // and so does each session of an automatic view.
    const bool keep_generation = !full && (resume || view_is_automaticview);
    tbs_status_t st = 0;
    if (flags & VIEW_FRZ_SESS_JOIN) {
        // The user text names the owner's build session.
        char *end = nullptr;
        const unsigned long owner = user != nullptr ? strtoul(user, &end, 10) : 0;
        // The whole text must be a number: "12" can match owner 12, while "12x" and an empty text
        // are answered as busy. Joining leaves the state and the database untouched.
        const bool number = user != nullptr && *user != '\0' && end != nullptr && *end == '\0';
        const bool running = rs.start_time != 0 && rs.end_time == 0;
        if (number && running && rs.owner_session != 0 && owner == rs.owner_session) {
            rs.joined_session = caller_id(ctx);
            rs.join_time = date_wall_seconds();
        } else {
            *busy = 1;
        }
        return 0;
    }
    int32_t state = 0;
    if ((st = get_state(ctx, &state)) != 0)
        return st;
    const bool force = (flags & VIEW_FRZ_SESS_FORCE) != 0;
    bool automatic_path = false, forced_end = false;
    // An update is already running. An automatic view may nest into it, a snapshot view may end it
    // with FORCE, and without FORCE a snapshot caller is told busy.
    if (state == VIEW_FRZ_STATE_UPDATING) {
        if (view_is_automaticview)
            automatic_path = true;
        else if (force)
            forced_end = true;
        else {
            *busy = 1;
            return 0;
        }
    } else if (state > (int32_t)VIEW_FRZ_STATE_UPDATING || state < 0) {
        *busy = 1;
        return 0;
    } else {
        automatic_path = view_is_automaticview != 0;
    }
    if (automatic_path) {
        // Counted before the checks below, so the paths that give up have to take it back. A
        // nested begin keeps its count until its matching end.
        rs.nesting++;
        tbs_timeval_t gen_time{};
        view_frz_state_t previous = VIEW_FRZ_STATE_NO_LOAD_RULES;
        if ((st = view_frz_get_gen(ctx, nullptr, nullptr, &gen_time, &previous)) != 0) {
            rs.nesting--;
            return st;
        }
        if (state == VIEW_FRZ_STATE_UPDATING) {
            // After view_frz_spec_set() the state is UPDATING, the previous state
            // NEEDS_FULL_UPDATE and nesting 1. The next begin makes it 2 and falls through to a
            // forced end, so that the caller gets a session of its own. That one has another
            // previous state, so later begins nest.
            if (rs.nesting > 2 || previous != VIEW_FRZ_STATE_NEEDS_FULL_UPDATE) {
                // Nested into the running session.
                if (session != nullptr)
                    *session = rs.session_number;
                return 0;
            }
            forced_end = true;
        }
    }
    if (forced_end) {
        // Must come before the new session's names and start time replace those of the old one.
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_FRZ_FORCED_END, date_fmt_short_date_time(rs.start_time),
                   or_unknown(rs.user), or_unknown(rs.process), or_unknown(user), or_unknown(process));
        // Calls the _ext form because view_frz_end_load_session() would only lower nesting from 2
        // to 1 and return with the session still open. An automatic view's session is ended as
        // successful, a snapshot view's as failed.
        st = view_frz_end_load_session_ext(ctx, VIEW_FRZ_END_FORCED, view_is_automaticview ? 1 : 0);
        if (view_is_automaticview && rs.nesting > 0)
            rs.nesting--;
        if (st != 0)
            return st;
        // The forced end has changed the state, and this new value becomes state_before.
        if ((st = get_state(ctx, &state)) != 0)
            return st;
    }
    // The database session: a new number unless an automatic view resumes.
    tbs_timeval_t when = caller_ref_time(ctx);
    // A begin that fails counts no session (the database's side is put back
    // with its transaction).
    auto uncount = [&] {
        if (automatic_path && rs.nesting > 0)
            rs.nesting--;
    };
    // A resumed session carries on with the time of the existing generation instead of the
    // caller's reference time.
    if (resume) {
        if ((st = load_gen()) != 0) {
            uncount();
            return st;
        }
        when = cached_frz_state.gen_time;
    }
    uint32_t number = 0;
    st = in_trans(1, [&] { return db_frz_ws_begin_load_session(resume, keep_generation, &when, &number); });
    // Dropped whether or not the begin succeeded, so the next use reads what the database really
    // holds.
    cached_frz_state.gen_known = 0;
    if (st != 0) {
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            view_op_failed("db_frz_ws_begin_load_session", st);
        uncount();
        return st;
    }
    // The database session and the state are written in two transactions. If the second fails, the
    // session opened by the first is ended again.
    if ((st = write_state(VIEW_FRZ_STATE_UPDATING, DB_FRZ_KEEP_COUNTER, nullptr)) != 0) {
        (void)db_frz_ws_end_load_session(); // the first failure is the answer
        uncount();
        return st;
    }
    // The record is filled only now that both writes have succeeded; a begin that failed earlier
    // leaves the old names and times readable.
    set_text(&rs.user, user);
    set_text(&rs.process, process);
    rs.start_time = date_wall_seconds();
    rs.end_time = 0;
    rs.state_before = state;
    rs.objects_written = 0;
    rs.full_update = full ? 1 : 0;
    rs.owner_session = caller_id(ctx);
    rs.owner_user = ctx != nullptr ? ctx->creds.user : credutl_sid_t{};
    rs.joined_session = 0;
    rs.resume = resume ? 1 : 0;
    rs.keep_generation = keep_generation ? 1 : 0;
    rs.session_number = number;
    if (session != nullptr)
        *session = number;
    // For an automatic view this means a full update without RESUME, the one case that starts a
    // new generation.
    if (view_is_automaticview && !keep_generation && !resume) {
        // A new generation starts without the hidden records.
        st = in_trans(1, [&] { return db_frz_delete_load_scope_wsos(&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, 0); });
        if (st != 0) {
            (void)db_frz_ws_end_load_session(); // the first failure is the answer
            return st;
        }
    }
    return 0;
}

tbs_status_t view_frz_end_load_session(view_call_ctx *ctx, uint32_t flags, int success)
{
    reload_state_t &rs = view_frz_reload_state;
    if (view_is_automaticview) {
        // Only the outermost end closes the session: after two begins the first end lowers nesting
        // from 2 to 1 and returns, the second reaches 0 and goes on. Snapshot views do not nest
        // and always go on.
        if (rs.nesting > 0)
            rs.nesting--;
        if (rs.nesting > 0)
            return 0; // an inner begin ended
    }
    return view_frz_end_load_session_ext(ctx, flags, success);
}

tbs_status_t view_frz_end_load_session_ext(view_call_ctx *ctx, uint32_t flags, int success)
{
    reload_state_t &rs = view_frz_reload_state;
    view_ws_trace_called("view_frz_end_load_session_ext");
    uint32_t count = 0;
    // Counted before anything is changed, so that a spec or database that can't be read leaves the
    // session open.
    tbs_status_t st = count_scopes(ctx, &count);
    if (st != 0)
        return st;
    int32_t previous = rs.state_before;
    if (view_is_automaticview) {
        if ((st = load_gen()) != 0)
            return st;
        // Read before the closing write, which will replace the record's previous state with
        // UPDATING.
        previous = cached_frz_state.previous;
    }
    const bool full_done = success && rs.full_update;
    const uint32_t id = caller_id(ctx);
    // This comes before the check of state and flags, so a joined client needs no end flag. The
    // state changes only if a full update succeeded.
    if (rs.joined_session != 0 && id == rs.joined_session) {
        // The joined client ends its part; the session stays open.
        rs.joined_session = 0;
        rs.join_end_time = date_wall_seconds();
        store_upkeep().load_ended();
        if (full_done) {
            // One scope gives LOADED on a snapshot view but NO_LOAD_RULES on an automatic one,
            // which needs at least two.
            const int32_t next =
                count != 0 && (count > 1 || !view_is_automaticview) ? VIEW_FRZ_STATE_LOADED : VIEW_FRZ_STATE_NO_LOAD_RULES;
            if ((st = write_state(next, DB_FRZ_KEEP_COUNTER, nullptr)) != 0)
                return st;
            view_ws_trace(2, "%s: new state: \"%s\".\n", "view_frz_end_load_session_ext", state_text(next));
        }
        return 0;
    }
    int32_t state = 0;
    if ((st = get_state(ctx, &state)) != 0)
        return st;
    // The caller must pass FORCED or MAY_END, and an update must be running; a second end
    // therefore fails here.
    if (state != VIEW_FRZ_STATE_UPDATING || (flags & (VIEW_FRZ_END_FORCED | VIEW_FRZ_END_MAY_END)) == 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_END_WRONG_STATE);
        return TBS_ST_ERROR;
    }
    (void)db_frz_ws_end_load_session(); // in memory only: cannot fail here
    rs.end_time = date_wall_seconds();
    cached_frz_state.gen_known = 0;
    store_upkeep().load_ended();
    // By default the view returns to its earlier state, so a partial update from NEEDS_FULL_UPDATE
    // still needs the full one. After a successful full update two scopes give LOADED and none
    // gives NO_LOAD_RULES. A single scope on an automatic view gives LOADED only if the view had
    // no load rules before.
    int32_t next = previous;
    if (full_done) {
        if (count == 0)
            next = VIEW_FRZ_STATE_NO_LOAD_RULES;
        else if (previous == VIEW_FRZ_STATE_NO_LOAD_RULES || count > 1 || !view_is_automaticview)
            next = VIEW_FRZ_STATE_LOADED;
        else
            next = VIEW_FRZ_STATE_NO_LOAD_RULES;
    } else if (previous == VIEW_FRZ_STATE_NO_LOAD_RULES && count != 0) {
        next = VIEW_FRZ_STATE_LOADED;
    }
    if ((st = write_state(next, DB_FRZ_KEEP_COUNTER, nullptr)) != 0)
        return st;
    view_ws_trace(2, "%s: new state: \"%s\".\n", "view_frz_end_load_session_ext", state_text(next));
    return 0;
}

tbs_status_t view_frz_ok_to_set_spec(view_call_ctx *ctx, int *refuse)
{
    *refuse = 0;
    int32_t state = 0;
    tbs_status_t st = get_state(ctx, &state);
    if (st != 0)
        return st;
    // Depends on the numeric order of the states: those below UPDATING allow a new spec, UPDATING
    // and above refuse it.
    if (state < (int32_t)VIEW_FRZ_STATE_UPDATING)
        return 0;
    *refuse = 1;
    // The exception is an update that a spec change itself started: its previous state is
    // NEEDS_FULL_UPDATE, and another spec may replace the first. If the lookup fails, *refuse
    // stays 1.
    if (state == VIEW_FRZ_STATE_UPDATING && view_is_automaticview) {
        view_frz_state_t previous = VIEW_FRZ_STATE_NO_LOAD_RULES;
        if ((st = view_frz_get_gen(ctx, nullptr, nullptr, nullptr, &previous)) != 0)
            return st;
        if (previous == VIEW_FRZ_STATE_NEEDS_FULL_UPDATE)
            *refuse = 0;
    }
    return 0;
}

tbs_status_t view_frz_spec_set(view_call_ctx *ctx, uint32_t flags, const char *compiled)
{
    if (!is_snapshot())
        return 0;
    int32_t state = 0;
    tbs_status_t st = get_state(ctx, &state);
    uint32_t rules = 0;
    // compiled names the file of the spec to be set; null means the one now in the view's
    // directory.
    if (st == 0)
        st = compiled != nullptr ? scopes_of(compiled, nullptr, &rules) : view_frz_get_scopes(ctx, nullptr, &rules);
    int refuse = 0;
    if (st == 0)
        st = view_frz_ok_to_set_spec(ctx, &refuse);
    if (st != 0)
        return st;
    if (refuse) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_FRZ_SPEC_WRONG_STATE, __FILE__, __LINE__, nullptr,
                          state_text(state));
        return TBS_ST_ERROR;
    }
    // Without rules before or after there is nothing to load. Flag bit 0 also leaves the state
    // alone, but the checks above have been made by then.
    if ((rules != 0 || state != VIEW_FRZ_STATE_NO_LOAD_RULES) && (flags & 1u) == 0) {
        if ((st = write_state(VIEW_FRZ_STATE_NEEDS_FULL_UPDATE, DB_FRZ_KEEP_COUNTER, nullptr)) != 0)
            return st;
        // An automatic view opens its full update at once. NEEDS_FULL_UPDATE had to be written
        // first, so that the begin records it as the previous state, which the exception in
        // view_frz_ok_to_set_spec() looks for.
        if (view_is_automaticview) {
            int busy = 0;
            st = view_frz_begin_load_session(ctx, VIEW_FRZ_SESS_FULL_UPDATE, "", "", nullptr, &busy);
        }
    }
    return st;
}

tbs_status_t view_frz_get_reload_state(view_call_ctx *ctx, int *keep_generation, int *resume, uint32_t *nesting)
{
    int32_t state = 0;
    const tbs_status_t st = get_state(ctx, &state);
    if (st != 0)
        return st;
    // Outside an update the record describes a session that is over, so it is not handed out.
    if (state != VIEW_FRZ_STATE_UPDATING)
        return TBS_ST_EINVAL;
    const reload_state_t &rs = view_frz_reload_state;
    if (keep_generation != nullptr)
        *keep_generation = rs.keep_generation;
    if (resume != nullptr)
        *resume = rs.resume;
    if (nesting != nullptr)
        *nesting = rs.nesting;
    return 0;
}

tbs_status_t view_frz_get_scopes(view_call_ctx *, char ***pnames, uint32_t *count)
{
    *count = 0;
    if (pnames != nullptr)
        *pnames = nullptr;
    char path[1024];
    const char *dir = lensd.view_host_path != nullptr && lensd.view_host_path[0] != '\0' ? lensd.view_host_path : ".";
    // A nonzero result means that the joined path did not fit the buffer.
    if (ws_concat_pname_sz(path, sizeof path, dir, COMPILED_SPEC)) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    return scopes_of(path, pnames, count);
}

// The two strings still belong to the session record: the next begin or view_frz_init() frees
// them, so callers must not free them or keep the pointers.
view_frz_reload_rec_t view_frz_reload_rec(void)
{
    const reload_state_t &rs = view_frz_reload_state;
    return {rs.start_time, rs.end_time, rs.user, rs.process};
}

void view_frz_count_written(void) { view_frz_reload_state.objects_written++; }

// Keeps its value after the session has ended, until the next begin; after view_frz_init() it is
// 0.
view_frz_state_t view_frz_get_state_before(view_call_ctx *)
{
    return (view_frz_state_t)view_frz_reload_state.state_before;
}

tbs_status_t view_frz_mk_info(view_call_ctx *, uint32_t flags, const tbs_oid_t *dir_elem_oid, const char *leaf,
                              const tbs_oid_t *elem_oid, const tbs_oid_t *ver_oid, int32_t rule, int32_t mtype,
                              db_frz_wso_info_t *info, int *loadable)
{
    *loadable = 0;
    // Other types are no error: the status is 0, *loadable stays 0 and *info is not touched.
    if (mtype != VOB_MTYPE_DIR_VERSION && mtype != VOB_MTYPE_DO_VERSION && mtype != VOB_MTYPE_SLINK && mtype != VOB_MTYPE_VERSION)
        return 0;
    const char *name = leaf != nullptr ? leaf : "";
    // A name as long as the buffer is refused too, which leaves room for the terminating null that
    // strcpy() writes below.
    if (strlen(name) >= sizeof info->item_name)
        return TBS_ST_ENAMETOOLONG;
    *info = db_frz_wso_info_t{};
    info->flags = flags;
    info->dir_elem_oid = dir_elem_oid != nullptr ? *dir_elem_oid : TBS_OID_NULL;
    strcpy(info->item_name, name);
    info->elem_oid = elem_oid != nullptr ? *elem_oid : TBS_OID_NULL;
    info->ver_oid = ver_oid != nullptr ? *ver_oid : TBS_OID_NULL;
    info->rule = rule;
    *loadable = 1;
    return 0;
}

int view_frz_is_eq_info(view_call_ctx *, const db_frz_wso_info_t *a, const db_frz_wso_info_t *b)
{
    if (a == b)
        return 1;
    if (a == nullptr || b == nullptr)
        return 0;
    // Directory and item name are left out of the comparison, so the same element and version
    // under another name still count as equal.
    return a->rule == b->rule && a->flags == b->flags && tbs_oid_eq(&a->elem_oid, &b->elem_oid) &&
           tbs_oid_eq(&a->ver_oid, &b->ver_oid);
}

tbs_status_t view_frz_set_info(view_call_ctx *)
{
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_SET_INFO_NYI);
    return TBS_ST_ERROR;
}

view_frz_caller_t view_frz_caller(const view_call_ctx *ctx)
{
    const reload_state_t &rs = view_frz_reload_state;
    const uint32_t id = caller_id(ctx);
    view_frz_caller_t who{};
    who.in_build_session = id != 0;
    // Also true when neither the caller nor the starter has a build session, since both ids are 0;
    // starter_user then tells the users apart.
    who.starter = id == rs.owner_session;
    who.starter_user = ctx != nullptr && memcmp(&ctx->creds.user, &rs.owner_user, sizeof rs.owner_user) == 0;
    // With nobody joined the field is 0, as is the id of a caller without
    // a build session: only a joined client counts.
    who.joined = rs.joined_session != 0 && id == rs.joined_session;
    return who;
}

bool view_frz_names_build_session(uint32_t id)
{
    const reload_state_t &rs = view_frz_reload_state;
    // Without the test for 0, a caller without a build session would match an empty field. The
    // starter's id still matches after its session has ended, until the next begin.
    return id != 0 && (rs.owner_session == id || rs.joined_session == id);
}
