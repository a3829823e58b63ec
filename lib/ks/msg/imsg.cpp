// Message catalogues and message output.
#include "lib/ks/msg/imsg.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <nl_types.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/clp.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/msg/imsg_state.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"

// --- Catalogue ---------------------------------------------------------------------------
// Indices that no part of this system prints keep their places (empty texts)
// so that the indices used stay fixed.

static const char *const imsg_texts[104] = {
    /* 0 */ "Unknown message type %d in file %s at line %d\n",
    "", "",
    /* 3 */ "Unable to open file \"%s\":  %s\n",
    /* 4 */ "Default:\n", "  (\".\" to accept default)\n", "Unable to process input: %s\n", "Input buffer overflow",
    "Ambiguous response\n", "Please answer with one of the following: ", "yes", "no", "abort", "proceed",
    /* 14 */ "Ok: ", "Warning: ", "Error: ", "System message: ",
    /* 18 */ "IMSG Internal error (%s) - NULL Message.\n",
    /* 19 */ "IMSG Internal error (%s) - tbl %ld, num %d.\n",
    /* 20-70 */ "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    /* 71 */ "%s. host \"%s\", pid %d, user \"%s\"\n",
    /* 72-102 */ "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "",
    /* 103 */ "String buffer too small.\n",
};
// Runs parallel to imsg_texts: entry i is the number cat_extractmsg passes to catgets for text i.
// Indices 0 to 17 map to index + 3 and indices 18 to 103 to index + 8, so text 3 has number 6 and
// text 103 has number 111. Both arrays must keep the same length and order, or a translation would
// appear under the wrong index.
static const uint16_t imsg_numbers[104] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 26, 27,
    28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67,
    68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87,
    88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107,
    108, 109, 110, 111,
};
const imsg_msg_table_t _imsg_ks_msg_table = imsg_catalogue("ks_lib", "ks/imsg", 10, imsg_texts, imsg_numbers);

// State shared by the whole process. Printing builds its text in out_buf here, so ks_product_crit
// has to stay held from building the prefix until the text is written or copied.
imsg_state_t imsg_st;

// --- Catalogue look-up ----------------------------------------------------------------------

struct imsg_cat_entry_t {
    nl_catd catd; // (nl_catd)-1 when none or the open failed
    // Owned copy of the library name; null marks an unused slot. A failed open keeps its name too,
    // so later look-ups of that library find the entry and use the built-in text without another
    // catopen.
    char *name;
    // Updated when an open catalogue is used; the smallest value is evicted once the five slots
    // all hold open catalogues.
    struct timeval last_use;
};
// Up to five catalogues stay open at once. The cache and its three helpers below are used under
// ks_product_crit.
static imsg_cat_entry_t imsg_cat_cache[5];
static int imsg_cat_cache_ready = 0;
// Slot of the latest look-up, tried first because consecutive messages often share a library; -1
// until the first look-up.
static int imsg_cat_last = -1;
// Next slot to try when an unused or failed one can be taken; it moves on by one each time, so
// libraries that fail to open do not keep replacing the same slot.
static int imsg_cat_cursor = 0;

// Returns the text of a message, translated if the library's catalogue can be opened. The result
// is either the built-in text or a copy owned by the calling thread, which its next look-up in an
// open catalogue frees, so a caller that keeps it must copy it. The index is not checked here;
// imsg_resolve does that beforehand.
static const char *cat_extractmsg(const imsg_msg_table_t *cat, int index)
{
    const char *builtin = cat->texts[index];
    // Callers such as imsg_initialize and imsg_print_core already hold this lock, so it has to be
    // one that the same thread can take again.
    vlthread_locked held(&ks_product_crit);
    if (!imsg_cat_cache_ready) {
        // Zero-filled memory would not do as the initial state, because an unopened catalogue is
        // marked by (nl_catd)-1.
        for (auto &e : imsg_cat_cache) e = imsg_cat_entry_t{(nl_catd)-1, nullptr, {0, 0}};
        imsg_cat_cache_ready = 1;
    }
    int use = -1;
    // The name is compared as well as the slot number, since the slot may belong to a different
    // library than the one wanted now.
    if (imsg_cat_last >= 0 && imsg_cat_cache[imsg_cat_last].name != nullptr &&
        strcmp(imsg_cat_cache[imsg_cat_last].name, cat->library) == 0)
        use = imsg_cat_last;
    int free_entry = -1;
    if (use < 0) {
        // First slot whose open failed. It is given up when no slot is unused, so that a working
        // catalogue is not closed while a failed one takes up room.
        int failed = -1;
        for (int i = 0; i < 5; i++) {
            imsg_cat_entry_t &e = imsg_cat_cache[i];
            if (e.name != nullptr && strcmp(e.name, cat->library) == 0) {
                use = i;
                break;
            }
            // Later unused slots overwrite earlier ones, so the highest one is remembered, while
            // the failed slot remembered is the lowest.
            if (e.name == nullptr) free_entry = i;
            else if (e.catd == (nl_catd)-1 && failed < 0) failed = i;
        }
        if (use < 0 && free_entry < 0) free_entry = failed;
    }
    if (use < 0) {
        int pick;
        if (free_entry >= 0) {
            pick = free_entry;
            // The cursor's slot takes precedence when it holds no open catalogue. On a fresh cache
            // the scan leaves free_entry at 4, yet the cursor selects 0, then 1, and so on up to
            // 4.
            if (imsg_cat_cache[imsg_cat_cursor].catd == (nl_catd)-1) pick = imsg_cat_cursor;
            imsg_cat_cursor = (imsg_cat_cursor + 1) % 5;
        } else {
            // All five slots hold open catalogues for other libraries, so the one used longest ago
            // is closed to make room.
            pick = 0;
            for (int i = 1; i < 5; i++) {
                const timeval &a = imsg_cat_cache[i].last_use, &b = imsg_cat_cache[pick].last_use;
                if (date_tv_cmp(a, b) < 0) pick = i;
            }
        }
        imsg_cat_entry_t &e = imsg_cat_cache[pick];
        // The old descriptor and name have to be released before they are overwritten, or each
        // replacement would leak them. The name may be null for an unused slot, which free
        // accepts.
        if (e.catd != (nl_catd)-1) catclose(e.catd);
        free(e.name);
        e.name = strdup(cat->library);
        e.catd = catopen(cat->library, 0);
        use = pick;
    }
    imsg_cat_last = use;
    imsg_cat_entry_t &e = imsg_cat_cache[use];
    // The built-in text stands whenever the catalogue is not open or the copy below cannot be
    // allocated.
    const char *result = builtin;
    if (e.catd != (nl_catd)-1) {
        e.last_use = date_clock_mono(&date_system_clock);
        ks_tls_t *tls = ks_tls_get();
        // The built-in text is passed as the default, so a message absent from the catalogue comes
        // back in its built-in wording.
        const char *t = catgets(e.catd, imsg_msg_set(cat), cat->numbers[index], builtin);
        // catgets may return a pointer into the catalogue, which a later eviction closes, so the
        // text is copied into storage that belongs to the thread.
        char *copy = strdup(t != nullptr ? t : builtin);
        free(tls->cat_str);
        tls->cat_str = copy;
        if (copy != nullptr) result = copy;
    }
    return result;
}

// Releases the last text cat_extractmsg returned to this thread. Clearing the pointer makes a
// second call harmless.
void imsg_cat_str_tls_destructor(ks_tls_t *tls)
{
    free(tls->cat_str);
    tls->cat_str = nullptr;
}

// Releases the copy of the name that imsg_get_app_name last gave this thread; pointers to it are
// invalid afterwards.
void imsg_app_name_tls_destructor(ks_tls_t *tls)
{
    free(tls->app_name);
    tls->app_name = nullptr;
}

// --- Initialisation -------------------------------------------------------------------------

static std::atomic<int> imsg_inited{0};

// Treats a variable set to the empty string like an unset one. On success buf holds the value,
// which imsg_initialize goes on to use as the start of the capture path.
static bool env_nonempty(const char *name, char *buf, size_t size)
{
    return getenv_safe(name, buf, size, nullptr) != nullptr && buf[0] != '\0';
}

// Fills imsg_st once, on first use by whichever function needs it. It must not call the formatting
// or printing functions, because they call back here while the flag is still 0 and would start the
// set-up again; for that reason it fetches its words from cat_extractmsg directly.
void imsg_initialize(void)
{
    // The acquire load pairs with the release store at the end: a thread that reads 1 here also
    // sees the completed imsg_st without taking the lock.
    if (imsg_inited.load(std::memory_order_acquire)) return;
    vlthread_locked held(&ks_product_crit);
    // Another thread may have finished the set-up while this one waited for the lock.
    if (imsg_inited.load()) {
        return;
    }
    // The streams are remembered as they are now; imsg_fputs later compares the saved output
    // stream with the current stdout to recognise daemon output.
    imsg_st.real_stdout = stdout;
    imsg_st.real_stderr = stderr;
    if (imsg_st.app_name == nullptr) imsg_st.app_name = strdup("noname");
    for (int t = 0; t < IMSG_NUM_TYPES; t++)
        imsg_st.out_fns[t] = t == IMSG_SUPPRESSED ? imsg_append_proc_suppress : imsg_append_proc_default;
    char buf[1024];
    if (env_nonempty("PRINT_SUBSYS", buf, sizeof buf)) imsg_st.show_subsys = 1;
    // Also turns on ok_switch, without which types 0 and 2 are printed with no prefix.
    if (env_nonempty("PRINT_SUBSYS_OK", buf, sizeof buf)) imsg_st.show_subsys = imsg_st.ok_switch = 1;
    if (env_nonempty("IMSG_IO_INTERLEAVE", buf, sizeof buf)) imsg_st.interleave = 1;
    // Upper or lower case does not matter, but the value has to be the word itself; a value of 1
    // leaves tagging off.
    if (getenv_safe("VELLUM_ENABLE_ATE_MESSAGES", buf, sizeof buf, nullptr) != nullptr && strcasecmp(buf, "True") == 0)
        imsg_st.tagging = 1;
    if (env_nonempty("VELLUM_IMSG_CAPTURE_LOG", buf, sizeof buf)) {
        char path[1100];
        // The process id gives each process its own log: the value "cap" in process 4242 gives
        // "cap.4242". The extra room in path holds the dot and the number after a full buf.
        snprintf(path, sizeof path, "%s.%d", buf, (int)getpid());
        // The path is kept even if the file cannot be opened now, since imsg_resolve opens it
        // afresh for each message.
        imsg_st.capture_path = strdup(path);
        FILE *f = fopen(path, "a+");
        if (f != nullptr) {
            fputs("## library : subsys : msg ID : msg text\n", f);
            fclose(f);
        }
    }
    char term[256];
    // Style sequences are prepared only for output to a terminal of known type, and not when
    // ks_no_bold objects.
    if (isatty(fileno(imsg_st.real_stdout)) && getenv_safe("TERM", term, sizeof term, nullptr) != nullptr && !ks_no_bold())
        imsg_term_setup(term);
    // Takes texts 14 to 17, the words "Ok: ", "Warning: ", "Error: " and "System message: ", as
    // words 0 to 3 for imsg_build_prefix. Each is copied because the next look-up may free the
    // previous result.
    for (int i = 0; i < 4; i++) imsg_st.words[i] = strdup(cat_extractmsg(&_imsg_ks_msg_table, 14 + i));
    // Stored last, so that no other thread skips the set-up before every field is filled.
    imsg_inited.store(1, std::memory_order_release);
}

// --- Small operations ------------------------------------------------------------------------

const char *imsg_strerror(int err)
{
    // The text lives in a buffer of the calling thread, so the thread's next call overwrites it
    // while other threads do not disturb it.
    ks_tls_t *tls = ks_tls_get();
    char *buf = ks_tls_area_buf(&tls->err_text, IMSG_MAX_ERR_LEN);
    // Zero, negative and unknown numbers have no description and are shown as digits, so -5
    // becomes "-5".
    if (err > 0 && strerrordesc_np(err) != nullptr) {
        char tmp[IMSG_MAX_ERR_LEN];
        // This form of strerror_r may return a fixed string and leave tmp unused, so the returned
        // pointer is what gets copied.
        const char *t = strerror_r(err, tmp, sizeof tmp);
        strutl_cpy_buf(buf, t, IMSG_MAX_ERR_LEN);
    } else {
        snprintf(buf, IMSG_MAX_ERR_LEN, "%ld", (long)err);
    }
    return buf;
}

// Keeps the part after the last slash, so "/opt/bin/tool" becomes "tool"; a null name becomes
// "noname". The copy is made before the old name is freed, and if that fails the old name stays.
void imsg_set_app_name(const char *name)
{
    imsg_initialize();
    const char *base = "noname";
    if (name != nullptr) {
        const char *slash = strrchr(name, '/');
        base = slash != nullptr ? slash + 1 : name;
    }
    char *copy = strdup(base);
    if (copy == nullptr) return;
    {
        vlthread_locked held(&ks_product_crit);
        free(imsg_st.app_name);
        imsg_st.app_name = copy;
    }
    if (IMSG_TRACING("ks/imsg", 1)) clp_log_cl_args(base, 0, nullptr);
}

// Returns a copy owned by the calling thread, because another thread may free the shared name at
// any time through imsg_set_app_name. The pointer holds until this thread's next successful call.
const char *imsg_get_app_name(void)
{
    imsg_initialize();
    ks_tls_t *tls = ks_tls_get();
    char *copy;
    {
        vlthread_locked held(&ks_product_crit);
        copy = strdup(imsg_st.app_name);
    }
    // Without memory for a new copy the thread's previous one, still intact, is returned, or the
    // fixed word if there is none.
    if (copy == nullptr) return tls->app_name != nullptr ? tls->app_name : "noname";
    free(tls->app_name);
    tls->app_name = copy;
    return copy;
}

void imsg_ate_enable_tagging(void)
{
    imsg_initialize();
    imsg_st.tagging = 1;
}
void imsg_ate_disable_tagging(void)
{
    // Set-up has to come first: run later, it could read the environment variable and switch
    // tagging on again, undoing this call.
    imsg_initialize();
    imsg_st.tagging = 0;
}
int imsg_ate_tagging_is_enabled(void)
{
    imsg_initialize();
    return imsg_st.tagging;
}

// Returns the former setting, so that a caller can change it for a while and then put it back.
int imsg_output_subsys(int on)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    int old = imsg_st.show_subsys;
    imsg_st.show_subsys = on;
    return old;
}

// While this is on, imsg_build_prefix leaves the prefix empty for every type, the time of trace
// messages included. The former setting is returned for restoring.
int imsg_suppress_prefix(int on)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    int old = imsg_st.suppress_prefix;
    imsg_st.suppress_prefix = on;
    return old;
}

// This is the type after imsg_print_core has mapped it, set just before output, so an output
// procedure can ask what it is being handed.
int imsg_cur_imsg_type(void) { return imsg_st.cur_type; }
int imsg_io_interleave(void)
{
    imsg_initialize();
    return imsg_st.interleave;
}

int imsg_in_gui(void)
{
    imsg_initialize();
    // Judged by type 0 alone: any procedure other than the default counts, the suppressing one
    // included.
    return imsg_st.out_fns[0] != imsg_append_proc_default;
}

// Function and data are replaced under one lock, since the data belongs to that function.
void imsg_set_clock_callback(imsg_clock_fn_t fn, void *data)
{
    vlthread_locked held(&ks_product_crit);
    imsg_st.clock_fn = fn;
    imsg_st.clock_data = data;
}

// Gives 0 when no callback is set. The pointer is read into a local once, so the test and the call
// use the same function.
int imsg_clock(void)
{
    imsg_clock_fn_t fn = imsg_st.clock_fn;
    return fn != nullptr ? fn(imsg_st.clock_data) : 0;
}

// --- Writing with styles -----------------------------------------------------------------------

int imsg_fputs(const char *text, FILE *stream)
{
    // Held for the whole text, so that messages from different threads do not mix within a line.
    vlthread_locked held(&ks_product_crit);
    // True when a daemon name is set and the text goes to the saved output stream while stdout
    // itself now refers to another one. Such output is kept to one line per message.
    const bool daemon_out = imsg_st.daemon_name != nullptr && stream == imsg_st.real_stdout && stream != stdout;
    const bool tty = isatty(fileno(stream));
    const bool multibyte = MB_CUR_MAX >= 2;
    int style = 0;
    int rc = 0;
    for (const char *p = text; *p != '\0' && rc == 0;) {
        if (imsg_is_style_seq(p)) {
            // A style sequence is four bytes: the third is '1' to switch on and anything else to
            // switch off, the fourth picks bold, standout or, by default, underline. Styles add up
            // until switched off.
            int bit = p[3] == 'B' ? IMSG_STYLE_BOLD : p[3] == 'I' ? IMSG_STYLE_STANDOUT : IMSG_STYLE_UNDERLINE;
            style = p[2] == '1' ? (style | bit) : (style & ~bit);
            // Other targets receive the text without the sequence, as the four bytes are skipped
            // either way.
            if (tty) imsg_term_style(stream, style);
            p += 4;
            continue;
        }
        // An inner newline becomes a bar so that the message stays on one log line; the final one
        // is kept. For example, two lines "a" and "b" come out as "a|b" and one newline.
        if (daemon_out && *p == '\n' && p[1] != '\0') {
            if (putc('|', stream) == EOF) rc = -1;
            p++;
            continue;
        }
        // A bar in the text itself is doubled, so a reader can tell it from a joined line.
        if (daemon_out && *p == '|') {
            if (fputs("||", stream) == EOF) rc = -1;
            p++;
            continue;
        }
        // Characters of several bytes are written whole, so none of their later bytes is mistaken
        // for a newline, bar or style sequence. A length below 1 is taken as one byte, or the loop
        // would not advance.
        int len = multibyte ? strutl_mblen(p, MB_CUR_MAX) : 1;
        if (len < 1) len = 1;
        if (fwrite(p, 1, (size_t)len, stream) != (size_t)len) rc = -1;
        p += len;
    }
    if (fflush(stream) == EOF) rc = -1;
    return rc;
}

// --- Formatting ------------------------------------------------------------------------------

// The date token that heads a daemon-log line, followed by a blank, and the
// line tag and a blank when one is set. Caller holds ks_product_crit.
bool imsg_write_stamp(FILE *stream)
{
    struct timeval tv;
    date_get_timeval(&tv);
    // The token is allocated for this call and freed below once written.
    char *tok = date_fmt_token_general(tv.tv_sec, DATE_TOKEN_DATE_TIME_USEC, DATE_STYLE_ISO, tv.tv_usec, 0);
    if (tok == nullptr) {
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 18, "imsg_print_time: date_fmt_token_general failed");
        return false;
    }
    if (imsg_st.line_tag != nullptr)
        fprintf(stream, "%s %s ", tok, imsg_st.line_tag);
    else
        fprintf(stream, "%s ", tok);
    free(tok);
    return true;
}

// Puts a stamp before the text when stamps are wanted. An even type gets one in any case, an odd
// type only when the previous text ended its line: after "part" without a newline, a following odd
// type continues unstamped.
void imsg_write_dated(int type, const char *text, FILE *stream)
{
    if (imsg_stamps_wanted()) {
        if (type % 2 == 0 || !imsg_st.line_open) imsg_write_stamp(stream);
        const size_t len = strlen(text);
        // An empty text leaves line_open as it was, since it neither opens nor ends a line.
        if (len > 0) imsg_st.line_open = text[len - 1] != '\n';
    }
    imsg_fputs(text, stream);
}

// A null or empty tag removes the current one. The tag is copied, so the caller may release its
// own string.
void imsg_set_daemon_line_tag(const char *tag)
{
    char *copy = tag != nullptr && *tag != '\0' ? strdup(tag) : nullptr;
    vlthread_locked held(&ks_product_crit);
    free(imsg_st.line_tag);
    imsg_st.line_tag = copy;
}

// Tagging and capture apply only to text formatted inside a print or a
// taggable formatter that started them; the marks belong to the thread.
static thread_local int imsg_fmt_started = 0;
static thread_local int imsg_fmt_force_tag = 0; // mode 3: tagged even with tagging off

namespace {
// Marks tagging and capture started (force: tagging on too) until the end of the scope.
struct imsg_fmt_start_t {
    // The former marks are saved before the constructor changes them. Scopes may therefore nest:
    // an internal error printed in the middle of a formatting call gives the outer call its marks
    // back.
    int started = imsg_fmt_started, forced = imsg_fmt_force_tag;
    explicit imsg_fmt_start_t(bool force)
    {
        imsg_fmt_started = 1;
        // Set but not cleared, so an unforced scope inside a forced one still tags.
        if (force) imsg_fmt_force_tag = 1;
    }
    ~imsg_fmt_start_t()
    {
        imsg_fmt_started = started;
        imsg_fmt_force_tag = forced;
    }
    // A copy would restore the saved marks a second time, at the wrong moment.
    imsg_fmt_start_t(const imsg_fmt_start_t &) = delete;
    imsg_fmt_start_t &operator=(const imsg_fmt_start_t &) = delete;
};
} // namespace

// Resolves the format of (catalogue, index): NULL after an internal-error message.
static const char *imsg_resolve(const void *catalogue, int index, const char *where_null, const char *where_bad)
{
    // An index of -1 means that the catalogue pointer is itself the format string, not a table.
    if (index == -1) {
        if (catalogue == nullptr) {
            imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 18, where_null);
            return nullptr;
        }
        return static_cast<const char *>(catalogue);
    }
    auto *cat = static_cast<const imsg_msg_table_t *>(catalogue);
    // The index is checked here because cat_extractmsg reads the texts and numbers arrays with it
    // unchecked. The error itself goes out through this unit's own table with a valid index, so it
    // does not end up here again.
    if (cat == nullptr || index < 0 || index >= imsg_msg_count(cat)) {
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 19, where_bad, (long)(intptr_t)catalogue, index);
        return nullptr;
    }
    const char *fmt = cat_extractmsg(cat, index);
    // Records the built-in wording, not the translation, with the catalogue number instead of the
    // index: index 3 of the table above is logged as 6. The file is opened and closed for each
    // message.
    if (imsg_st.capture_path != nullptr && imsg_fmt_started) {
        FILE *f = fopen(imsg_st.capture_path, "a+");
        if (f != nullptr) {
            fprintf(f, "%s : %s : %d : %s\n", cat->library, cat->domain, (int)cat->numbers[index], cat->texts[index]);
            fclose(f);
        }
    }
    return fmt;
}

// Belongs to the thread, so one thread may escape its texts while others print theirs unchanged.
static thread_local bool imsg_escaping = false;
static thread_local bool imsg_values_escaped = false; // the last imsg_format escaped its values

// The length of the valid UTF-8 character at p (of n bytes) that is not a
// C1 control, or 0.
static size_t imsg_utf8_len(const unsigned char *p, size_t n)
{
    // The bound is tested before the byte is read, so a character cut off by the end of the text
    // is rejected without reading past it.
    const auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < n && p[i] >= lo && p[i] <= hi; };
    // Lead bytes c0 and c1 could only start overlong forms. After c2, bytes 80 to 9f would encode
    // the C1 controls U+0080 to U+009F, so they are refused as well.
    if (p[0] >= 0xc2 && p[0] <= 0xdf) return cont(1, 0x80, 0xbf) && !(p[0] == 0xc2 && p[1] < 0xa0) ? 2 : 0;
    if (p[0] >= 0xe0 && p[0] <= 0xef) {
        // The second byte is narrowed for two leads: after e0 it must be at least a0, or the form
        // is overlong, and after ed at most 9f, which excludes the surrogates.
        const unsigned lo = p[0] == 0xe0 ? 0xa0 : 0x80, hi = p[0] == 0xed ? 0x9f : 0xbf;
        return cont(1, lo, hi) && cont(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        // After f0 the second byte starts at 90 to exclude overlong forms; after f4 it ends at 8f,
        // which keeps the value within U+10FFFF.
        const unsigned lo = p[0] == 0xf0 ? 0x90 : 0x80, hi = p[0] == 0xf4 ? 0x8f : 0xbf;
        return cont(1, lo, hi) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// text with what imsg_set_text_escaping promises escaped (a final newline
// kept when keep_last).
static std::string imsg_escape_text(const char *text, bool keep_last)
{
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const size_t n = strlen(text);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // Printable ASCII passes as it is and valid UTF-8 passes as a whole character; control
        // bytes, 0x7f and malformed bytes get length 0 and are escaped. A backslash in the text is
        // printable and stays single.
        size_t len = c >= 0x20 && c < 0x7f ? 1 : c >= 0x80 ? imsg_utf8_len(p + i, n - i) : 0;
        if (c == '\n' && keep_last && i + 1 == n) len = 1;
        if (len > 0) {
            out.append(text + i, len);
            i += len;
        } else {
            // One byte becomes four characters, the escape byte for instance "\x1b". Only that
            // byte is consumed, so the bytes after it are judged anew.
            out += {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
            i++;
        }
    }
    return out;
}

// fmt formatted with every string value escaped into out: false (out
// unfinished) when fmt holds a directive this cannot take apart.
static bool imsg_format_escaped(std::string *out, const char *fmt, va_list args)
{
    char directive[256];
    int pos = 0, next = 0, kind = 0, star_w = 0, star_p = 0;
    for (;;) {
        // No directive was found: if the search stopped before the end of the format, something
        // there could not be read and the whole attempt is given up, otherwise the rest is plain
        // text.
        if (!strutl_find_printf_directive(fmt, pos, sizeof directive, directive, &next, &kind, &star_w, &star_p)) {
            if (fmt[next] != '\0') return false;
            out->append(fmt + pos, (size_t)(next - pos));
            return true;
        }
        // next is the offset just after the directive. In "pid %d" it is 6, the directive is two
        // characters long, and so it starts at 4.
        const int start = next - (int)strlen(directive);
        // Without a known kind the type to read from the argument list is unknown, and a wrong
        // guess would misread every later value.
        if (start < pos || kind == strutl_printf_kind_unknown) return false;
        out->append(fmt + pos, (size_t)(start - pos));
        pos = next;
        if (kind == strutl_printf_kind_percent) {
            out->push_back('%');
            continue;
        }
        // Starred width and precision are int arguments placed before the value, width first, so
        // they have to be read in this order.
        const int width = star_w ? va_arg(args, int) : 0;
        const int precision = star_p ? va_arg(args, int) : 0;
        // One value as its directive (width and precision included) formats it.
        const auto format_value = [&](auto value) {
            std::string text;
            // snprintf returns the length needed, so the room doubles until the value fits with
            // its terminator: a value of 300 characters fails at 256 and fits at 512.
            for (size_t room = 256;; room *= 2) {
                text.resize(room);
                int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                if (star_w && star_p) n = snprintf(text.data(), room, directive, width, precision, value);
                else if (star_w) n = snprintf(text.data(), room, directive, width, value);
                else if (star_p) n = snprintf(text.data(), room, directive, precision, value);
                else n = snprintf(text.data(), room, directive, value);
#pragma GCC diagnostic pop
                if (n < 0) return std::string();
                if ((size_t)n < room) {
                    text.resize((size_t)n);
                    return text;
                }
            }
        };
        const auto one = [&](auto value) { out->append(format_value(value)); };
        switch (kind) {
        case strutl_printf_kind_string: {
            // The directive is applied before escaping, so a precision such as in "%.3s" limits
            // how much of the argument is read, and width counts the original bytes. A final
            // newline is escaped too, because it is part of a value.
            const char *v = va_arg(args, const char *);
            out->append(imsg_escape_text(format_value(v != nullptr ? v : "(null)").c_str(), false));
            break;
        }
        case strutl_printf_kind_pointer: one(va_arg(args, void *)); break;
        case strutl_printf_kind_double: one(va_arg(args, double)); break;
        // char and short values arrive promoted to int. Each case must read exactly the type its
        // directive names, or the following arguments go out of step.
        case strutl_printf_kind_int: one(va_arg(args, int)); break;
        case strutl_printf_kind_uint: one(va_arg(args, unsigned)); break;
        case strutl_printf_kind_long: one(va_arg(args, long)); break;
        case strutl_printf_kind_ulong: one(va_arg(args, unsigned long)); break;
        case strutl_printf_kind_longlong: one(va_arg(args, long long)); break;
        default: one(va_arg(args, unsigned long long)); break;
        }
    }
}

// The one formatter behind the print and buffer functions. It finds the format, then takes the
// tagged, the escaped or the plain way. A size of 0 means no limit, and -1 is returned when no
// format could be found. A result not below size tells the callers that grow their buffers that
// the text was cut.
static int imsg_format(char *buf, size_t size, const void *catalogue, int index, va_list args)
{
    imsg_initialize();
    const char *fmt = imsg_resolve(catalogue, index, "vsprintf/NOMSG", "vsprintf");
    if (fmt == nullptr) return -1;
    if (imsg_fmt_started && (imsg_st.tagging || imsg_fmt_force_tag)) {
        // Size 0 means no limit, as for the plain form: the caller's buffer must hold the text.
        const int limit = size == 0 || size > (size_t)INT_MAX ? INT_MAX : (int)size;
        return imsg_ate_vsnprintf(buf, limit, index == -1 ? nullptr : catalogue, index, fmt, args);
    }
    imsg_values_escaped = false;
    if (imsg_escaping) {
        // A caller's texts are values: they are shown escaped, the message's own lines kept.
        std::string text;
        va_list cp;
        // The escaping attempt uses up a copy, so that the plain formatting below can still read
        // the arguments from the start if the attempt fails.
        va_copy(cp, args);
        const bool whole = imsg_format_escaped(&text, fmt, cp);
        va_end(cp);
        if (whole) {
            imsg_values_escaped = true;
            // With a limit the text is cut to fit; without one it is copied whole with its
            // terminator. The full length is returned in both cases.
            if (size > 0) strutl_cpy_buf(buf, text.c_str(), size);
            else memcpy(buf, text.c_str(), text.size() + 1);
            return (int)std::min(text.size(), (size_t)INT_MAX);
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (size == 0) return vsprintf(buf, fmt, args);
    return strutl_vsnprintf(buf, size, fmt, args);
#pragma GCC diagnostic pop
}

int imsg_vsnprintf(char *buf, size_t size, const void *catalogue, int index, va_list args)
{
    return imsg_format(buf, size, catalogue, index, args);
}

// Has no limit: buf must be large enough for the finished text, including any tagging or escaping.
int imsg_vsprintf(char *buf, const void *catalogue, int index, va_list args)
{
    return imsg_format(buf, 0, catalogue, index, args);
}

int imsg_sprintf(char *buf, const void *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    int n = imsg_format(buf, 0, catalogue, index, ap);
    va_end(ap);
    return n;
}

// Mode 2 allows tagging if it is switched on, mode 3 tags regardless, and any other mode starts
// nothing, so it is tagged only inside a scope a caller has already started.
int imsg_vsnprintf_taggable(int mode, char *buf, size_t size, const void *catalogue, int index, va_list args)
{
    if (mode != 2 && mode != 3) return imsg_format(buf, size, catalogue, index, args);
    imsg_fmt_start_t start(mode == 3);
    return imsg_format(buf, size, catalogue, index, args);
}

int imsg_snprintf_taggable(int mode, char *buf, size_t size, const void *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    int n = imsg_vsnprintf_taggable(mode, buf, size, catalogue, index, ap);
    va_end(ap);
    return n;
}

// Uses mode 2 and so follows the tagging switch and the capture log, unlike imsg_vsnprintf, which
// starts no scope of its own.
int imsg_snprintf(char *buf, size_t size, const void *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    int n = imsg_vsnprintf_taggable(2, buf, size, catalogue, index, ap);
    va_end(ap);
    return n;
}

// Tries growing buffers from start up to max bytes. On success *out is an allocated string that
// the caller frees, and its length is returned. On failure the result is -1; the early failures
// leave *out untouched, so callers have to go by the return value.
int imsg_dynamic_len_vsnprintf(char **out, int start, int max, const void *catalogue, int index, va_list args)
{
    if (max < start || start < 1) {
        if (IMSG_TRACING("ks/imsg", 1))
            fprintf(stderr,
                    "ERROR im imsg_dynamic_len_vsnprintf(): passed max_size argument is greater than passed "
                    "start_size argument, or start_size argument is less or equal to 0.\nmax_size = %d,\tstart_size = %d\n",
                    max, start);
        return -1;
    }
    imsg_fmt_start_t started(false);
    // Growth for the case where formatting fails without giving a length: a fifth of the range.
    // With start 100 and max 600 the sizes tried are 100, 200 and so on up to 600.
    const float step = 0.2f * (float)(max - start);
    int size = start;
    while (size <= max) {
        auto *buf = static_cast<char *>(malloc((size_t)size));
        if (buf == nullptr) {
            if (IMSG_TRACING("ks/imsg", 1))
                fprintf(stderr, "ERROR in imsg_dynamic_len_vsnprintf(): cannot allocate a string of size %d\n", size);
            return -1;
        }
        va_list cp;
        // Each attempt consumes an argument list, so each gets a fresh copy.
        va_copy(cp, args);
        int n = imsg_format(buf, (size_t)size, catalogue, index, cp);
        va_end(cp);
        if (n >= 0 && n < size) {
            *out = buf;
            return n;
        }
        free(buf);
        int next;
        // The needed length is known, so the next attempt fits exactly: a text of 250 characters
        // leads to size 251. If that exceeds max, the loop ends in the error below.
        if (n >= size) {
            next = n + 1;
        } else {
            // With a range below 5 the step rounds down to 0, and the loop would repeat the same
            // size forever.
            if ((int)step == 0) break;
            next = size + (int)step;
        }
        size = next;
    }
    if (IMSG_TRACING("ks/imsg", 1))
        fprintf(stderr, "Error, max buffer size %d passed to imsg_dynamic_len_vsnprintf() is not sufficient to hold the string.\n",
                max);
    *out = nullptr;
    return -1;
}

int imsg_dynamic_len_snprintf(char **out, int start, int max, const void *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    int n = imsg_dynamic_len_vsnprintf(out, start, max, catalogue, index, ap);
    va_end(ap);
    return n;
}

// Time of day with milliseconds for trace prefixes.
static void imsg_trace_time(char *out, size_t size)
{
    struct timeval tv;
    date_get_timeval(&tv);
    struct tm tm;
    time_t s = tv.tv_sec;
    localtime_r(&s, &tm);
    char hms[16];
    strftime(hms, sizeof hms, "%H:%M:%S", &tm);
    // Microseconds are cut to milliseconds, so 123456 gives ".123" after the time.
    snprintf(out, size, "%.8s.%.3d", hms, (int)(tv.tv_usec / 1000) % 1000);
}

// The prefix of a message type, formatted into out. Caller holds ks_product_crit.
static void imsg_build_prefix(int type, const char *subsys, bool allow_subsys, char *out, size_t size)
{
    // Set first, so that types without a prefix leave an empty string behind.
    out[0] = '\0';
    if (imsg_st.suppress_prefix) return;
    // The subsystem is also shown while a log is active, even if it has not been switched on.
    const bool with_subsys = allow_subsys && (imsg_st.show_subsys || imsg_st.log.start_count > 0) && subsys != nullptr &&
                             subsys[0] != '\0';
    const char *word = nullptr;
    bool named = false, trace = false;
    switch (type) {
    case 0:
        // Type 0 has no prefix unless ok_switch is on, and then has both name and word. Type 2
        // below gets the name alone.
        named = imsg_st.ok_switch;
        if (imsg_st.ok_switch) word = imsg_st.words[0];
        break;
    case 2:
        named = imsg_st.ok_switch;
        break;
    case 4:
        named = true;
        word = imsg_st.words[1];
        break;
    case 6:
        named = true;
        word = imsg_st.words[2];
        break;
    case 8:
        trace = true;
        break;
    default:
        // Types 1, 3, 5, 7, 9 and 10 stay without a prefix. A type out of range gets the word
        // "System message: " with no program name before it.
        if (type < 0 || type > 10) word = imsg_st.words[3];
        break;
    }
    if (trace) {
        char t[48];
        imsg_trace_time(t, sizeof t);
        if (with_subsys)
            snprintf(out, size, ">>> %s (%s/%s): ", t, imsg_st.app_name, subsys);
        else
            snprintf(out, size, ">>> %s (%s): ", t, imsg_st.app_name);
        return;
    }
    if (named) {
        if (with_subsys)
            snprintf(out, size, "%s/%s: ", imsg_st.app_name, subsys);
        else
            snprintf(out, size, "%s: ", imsg_st.app_name);
    }
    // Appended after the name, so type 4 from program "tool" and subsystem "net" gives "tool/net:
    // Warning: ".
    if (word != nullptr) strutl_cpy_buf(out + strlen(out), word, size - strlen(out));
}

int imsg_snprintf_type(char *buf, size_t size, int type, const void *catalogue, int index, ...)
{
    imsg_initialize();
    ks_tls_t *tls = ks_tls_get();
    char *line = ks_tls_area_buf(&tls->line_buf, IMSG_LINE_BUF_LEN);
    {
        vlthread_locked held(&ks_product_crit);
        // The prefix is built under the lock because it reads the shared name and words, but into
        // a buffer of this thread, so the copying and formatting after it need no lock.
        imsg_build_prefix(type, nullptr, false, line, IMSG_LINE_BUF_LEN);
    }
    // A prefix that does not fit is an error of its own; the message is then not formatted at all.
    if (strutl_cpy_buf(buf, line, size) != 0) {
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 103);
        return -1;
    }
    size_t used = strlen(buf);
    va_list ap;
    va_start(ap, index);
    // The result counts the message text alone, not the prefix already in buf.
    int n = imsg_format(buf + used, size - used, catalogue, index, ap);
    va_end(ap);
    return n;
}

// --- Printing --------------------------------------------------------------------------------------

static std::atomic<imsg_line_gate_fn_t> imsg_line_gate{nullptr};
static thread_local bool imsg_gate_dropped = false; // the last gated line was not written

// Passing null removes the gate, after which every line passes. The store is atomic because
// printing threads load the pointer without a lock.
void imsg_set_line_gate(imsg_line_gate_fn_t gate) { imsg_line_gate.store(gate); }

void imsg_set_text_escaping(bool on) { imsg_escaping = on; }

// Whether a line of type (catalogue, index) passes the gate.
static bool imsg_gate_passes(int type, const void *catalogue, int index)
{
    // Loaded once, so a gate removed meanwhile by another thread cannot turn the call below into
    // one through null.
    const imsg_line_gate_fn_t gate = imsg_line_gate.load();
    // Lines outside the warning and error range pass and leave imsg_gate_dropped alone, so they
    // may come between a warning and its continuation.
    if (gate == nullptr || type < IMSG_WARNING || type > IMSG_ERROR_CONT)
        return true;
    // A continuation shares the fate of the line it belongs to, without asking the gate again.
    if (type == IMSG_WARNING_CONT || type == IMSG_ERROR_CONT)
        return !imsg_gate_dropped;
    const char *kind = nullptr;
    // The gate is shown the untranslated format, not the finished text, so its decision does not
    // depend on language or values.
    if (index == -1) {
        kind = static_cast<const char *>(catalogue);
    } else {
        auto *cat = static_cast<const imsg_msg_table_t *>(catalogue);
        if (index >= 0 && index < imsg_msg_count(cat))
            kind = cat->texts[index];
    }
    // An index outside the table leaves kind null and the line passes, so that imsg_resolve can
    // report the error.
    imsg_gate_dropped = kind != nullptr && !gate(type, kind);
    return !imsg_gate_dropped;
}

// The way every message goes: gate, prefix, formatting into the shared out_buf, then a stream, an
// output procedure or both. args is only copied from for formatting, because the text may have to
// be formatted twice.
static void imsg_print_core(bool deliver, int type, const char *subsys_arg, const void *catalogue, int index,
                            va_list args)
{
    if (deliver) pfm_test_raise(nullptr);
    imsg_initialize();
    const char *subsys = "";
    if (index != -1) {
        if (catalogue == nullptr) {
            imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 19, "print_sharedv", (long)0, index);
            return;
        }
        // A subsystem given by the caller overrides the catalogue's domain; plain format strings
        // have none.
        subsys = subsys_arg != nullptr ? subsys_arg : static_cast<const imsg_msg_table_t *>(catalogue)->domain;
    }
    if (deliver && !imsg_gate_passes(type, catalogue, index))
        return;
    ks_tls_t *tls = ks_tls_get();
    char *prefix = ks_tls_area_buf(&tls->prefix_fmt, IMSG_PREFIX_LEN * 4);
    const bool bad_type = type < 0 || type > 10;
    // An unknown type is reported by a message of its own, and the original message still goes
    // out, routed as an error further down.
    if (bad_type) imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 0, type, __FILE__, __LINE__);

    imsg_daemon_before_message();

    vlthread_locked held(&ks_product_crit);
    imsg_build_prefix(type, subsys, true, prefix, IMSG_PREFIX_LEN * 4);
    // Allocated with the first message and then kept; it grows for long messages and does not
    // shrink.
    if (imsg_st.out_buf == nullptr) {
        imsg_st.out_buf = static_cast<char *>(malloc(16384));
        if (imsg_st.out_buf == nullptr) pfm_assert_fail("out_buf_p != NULL", __FILE__, __LINE__);
        imsg_st.out_buf_size = 16384;
    }
    // If the prefix does not fit, plen is 0 and the message is written without one.
    size_t plen = strutl_cpy_buf(imsg_st.out_buf, prefix, imsg_st.out_buf_size) == 0 ? strlen(prefix) : 0;
    int mlen;
    {
        imsg_fmt_start_t started(false);
        va_list cp;
        va_copy(cp, args);
        mlen = imsg_format(imsg_st.out_buf + plen, imsg_st.out_buf_size - plen, catalogue, index, cp);
        va_end(cp);
        // The text was cut, so the buffer grows to what is needed and the message is formatted
        // again from a new copy of the arguments. A prefix of 10 and a text of 20000 characters
        // need 20011 bytes.
        if (mlen >= 0 && plen + (size_t)mlen >= imsg_st.out_buf_size) {
            size_t want = plen + (size_t)mlen + 1;
            char *nb = static_cast<char *>(realloc(imsg_st.out_buf, want));
            if (nb == nullptr) pfm_assert_fail("out_buf_p != NULL", __FILE__, __LINE__);
            imsg_st.out_buf = nb;
            imsg_st.out_buf_size = want;
            va_copy(cp, args);
            mlen = imsg_format(imsg_st.out_buf + plen, imsg_st.out_buf_size - plen, catalogue, index, cp);
            va_end(cp);
        }
    }
    if (mlen >= 0 && imsg_escaping && !imsg_values_escaped) {
        // Formatted whole (a directive imsg_format could not take apart): all is shown escaped.
        const std::string shown = imsg_escape_text(imsg_st.out_buf + plen, true);
        // Escaping can make the text up to four times as long, so the room is checked again before
        // it is copied back.
        if (plen + shown.size() >= imsg_st.out_buf_size) {
            char *nb = static_cast<char *>(realloc(imsg_st.out_buf, plen + shown.size() + 1));
            if (nb == nullptr) pfm_assert_fail("out_buf_p != NULL", __FILE__, __LINE__);
            imsg_st.out_buf = nb;
            imsg_st.out_buf_size = plen + shown.size() + 1;
        }
        memcpy(imsg_st.out_buf + plen, shown.c_str(), shown.size() + 1);
    }
    if (mlen < 0) {
        // When formatting failed the buffer's contents are not relied on; the prefix alone is
        // sent.
        imsg_st.out_buf[plen] = '\0';
        if (IMSG_TRACING("ks/imsg", 1))
            fprintf(stderr, "There was some kind of error in imsg_print_sharedv_util. (sz: %d).\n", (int)imsg_st.out_buf_size);
    }

    int rtype = bad_type ? IMSG_ERROR : type;
    // Types 2 and 3 are folded into 0 and 1 only under the default procedure; one installed for
    // them still sees the original type.
    if (rtype == 2 && imsg_st.out_fns[2] == imsg_append_proc_default) rtype = 0;
    if (rtype == 3 && imsg_st.out_fns[3] == imsg_append_proc_default) rtype = 1;
    if (rtype == IMSG_ERROR || rtype == IMSG_ERROR_CONT || rtype == IMSG_WARNING || rtype == IMSG_WARNING_CONT)
        imsg_daemon_keep_error(imsg_st.out_buf);
    // Set before output, because imsg_append_proc_default chooses its stream by it and other
    // procedures may query it.
    imsg_st.cur_type = rtype;
    imsg_out_fn_t proc = imsg_st.out_fns[rtype];
    void *info = imsg_st.redirect_info;
    const bool logging = imsg_st.log.start_count > 0;
    // The suppressing procedure counts as foreign too, which is what keeps its messages off the
    // stream.
    const bool foreign = proc != nullptr && proc != imsg_append_proc_default;
    bool to_stream = true;
    if (!logging && foreign) {
        // A negative value means the environment has not been consulted yet; the answer is kept
        // from then on. A non-zero number sends messages to the stream as well as to the
        // procedure, suppressed ones included.
        if (imsg_st.dup_output < 0) {
            char buf[64];
            int v = 0;
            if (getenv_safe("IMSG_DUP_OUTPUT", buf, sizeof buf, nullptr) != nullptr && sscanf(buf, "%d", &v) == 1 && v != 0)
                imsg_st.dup_output = 1;
            else
                imsg_st.dup_output = 0;
        }
        to_stream = imsg_st.dup_output == 1;
    }
    if (to_stream) {
        // An active log receives every type and bypasses the procedures; otherwise types up to 3
        // go to standard output and higher ones to standard error.
        FILE *stream = logging ? imsg_st.log.stream : (rtype <= 3 ? imsg_st.real_stdout : imsg_st.real_stderr);
        imsg_write_dated(rtype, imsg_st.out_buf, stream);
    }
    if (!logging && foreign) {
        if (proc == imsg_append_proc_suppress) {
            proc(info, imsg_st.out_buf);
        } else {
            // The procedure gets its own copy: another thread's message may
            // reuse the shared buffer while the lock is released.
            char *copy = strdup(imsg_st.out_buf);
            // Released before the call, so this message does not hold up other threads while the
            // procedure runs. The copy belongs to this function and is freed after the call, so a
            // procedure that wants the text later must copy it.
            held.unlock();
            if (copy != nullptr) {
                proc(info, copy);
                free(copy);
            }
            return;
        }
    }
}

void imsg_print_rawv(int type, const char *subsys, const void *catalogue, int index, va_list args)
{
    imsg_print_core(true, type, subsys, catalogue, index, args);
}

void imsg_print_raw(int type, const char *subsys, const void *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    imsg_print_core(true, type, subsys, catalogue, index, ap);
    va_end(ap);
}

void imsg_print(int type, const imsg_msg_table_t *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    imsg_print_core(true, type, nullptr, catalogue, index, ap);
    va_end(ap);
}

// This overload is for text given directly and expects an index of -1; with any other index the
// pointer would be read as a message table.
void imsg_print(int type, const char *format, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    imsg_print_core(true, type, nullptr, format, index, ap);
    va_end(ap);
}

void imsg_print_shared(int type, const char *subsys, const imsg_msg_table_t *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    imsg_print_core(true, type, subsys, catalogue, index, ap);
    va_end(ap);
}

void imsg_print_sharedv(int type, const char *subsys, const imsg_msg_table_t *catalogue, int index, va_list args)
{
    imsg_print_core(true, type, subsys, catalogue, index, args);
}

// Despite the name the message is still written. What is left out is the pfm_test_raise call and
// the gate, so no gate can drop it.
void imsg_print_nodeliver(int type, const imsg_msg_table_t *catalogue, int index, ...)
{
    va_list ap;
    va_start(ap, index);
    imsg_print_core(false, type, nullptr, catalogue, index, ap);
    va_end(ap);
}

// --- Output procedures -------------------------------------------------------------------------------

void imsg_append_proc_default(void *, const char *text)
{
    // imsg_print_core recognises this procedure by its address and writes the text itself; the
    // body serves direct calls and picks the stream by the type printed last.
    vlthread_locked held(&ks_product_crit);
    const bool logging = imsg_st.log.start_count > 0;
    FILE *stream = logging ? imsg_st.log.stream : (imsg_st.cur_type <= 3 ? imsg_st.real_stdout : imsg_st.real_stderr);
    imsg_write_dated(imsg_st.cur_type, text, stream);
}

// Its address matters as much as its empty body, since it is compared against to tell suppressed
// types from redirected ones.
void imsg_append_proc_suppress(void *, const char *) {}

void imsg_set_redirect_procs(const imsg_out_fn_t procs[], int count, void *info)
{
    // Set-up must come first, as it fills the procedure table with defaults and would otherwise
    // overwrite what is installed here.
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    // Types from count upwards keep their procedures, and entries beyond IMSG_NUM_TYPES are
    // ignored. The one info pointer serves all types.
    for (int i = 0; i < count && i < IMSG_NUM_TYPES; i++) imsg_st.out_fns[i] = procs[i];
    imsg_st.redirect_info = info;
}

// Counterpart of imsg_set_redirect_procs: what it returns can be handed back there to restore the
// state. info may be null.
void imsg_get_redirect_procs(int count, imsg_out_fn_t procs[], void **info)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    for (int i = 0; i < count && i < IMSG_NUM_TYPES; i++) procs[i] = imsg_st.out_fns[i];
    if (info != nullptr) *info = imsg_st.redirect_info;
}

// Wrappers that call a front end's procedure with its own info.
static void imsg_dispatch_out_fn(void *, const char *text)
{
    // The info passed in is ignored, because it is the table-wide redirect_info; the front end's
    // own pointer is used instead.
    imsg_out_fn_t p = imsg_st.redir_out_proc;
    if (p != nullptr) p(imsg_st.redir_out_info, text);
}

static void imsg_dispatch_err_fn(void *, const char *text)
{
    imsg_out_fn_t p = imsg_st.redir_err_proc;
    // The type is set to error before the call, so a front end that asks for it sees warnings as
    // errors too.
    imsg_st.cur_type = IMSG_ERROR;
    if (p != nullptr) p(imsg_st.redir_err_info, text);
}

// These go into the table directly and not through a wrapper, because imsg_print_core recognises
// them by address.
static bool imsg_standard_proc(imsg_out_fn_t p)
{
    return p == nullptr || p == imsg_append_proc_default || p == imsg_append_proc_suppress;
}

void imsg_redirect_output(imsg_out_fn_t out_proc, void *out_info, imsg_out_fn_t err_proc, void *err_info)
{
    imsg_initialize();
    vlthread_locked held(&ks_product_crit);
    imsg_st.redir_out_proc = out_proc;
    imsg_st.redir_out_info = out_info;
    imsg_st.redir_err_proc = err_proc;
    imsg_st.redir_err_info = err_info;
    // A null procedure means the default one, while a front end's own is reached through the
    // wrapper that supplies its info.
    imsg_out_fn_t o = imsg_standard_proc(out_proc) ? (out_proc ? out_proc : imsg_append_proc_default) : imsg_dispatch_out_fn;
    imsg_out_fn_t e = imsg_standard_proc(err_proc) ? (err_proc ? err_proc : imsg_append_proc_default) : imsg_dispatch_err_fn;
    imsg_st.out_fns[0] = imsg_st.out_fns[1] = o;
    // Types 0 and 1 take the output procedure and 4 to 9 the error procedure; 2, 3 and 10 keep
    // whatever was installed for them.
    for (int t = 4; t <= 9; t++) imsg_st.out_fns[t] = e;
}

// Sends output and errors to the same procedure. The structure is read during the call, but its
// info pointer is kept and must stay valid as long as the redirection lasts.
void imsg_use_window(const imsg_window_t *window)
{
    imsg_redirect_output(window->proc, window->info, window->proc, window->info);
}

// Reports the procedures as they were given to imsg_redirect_output, null included, and not the
// wrappers placed in the table. Any of the four pointers may be null.
void imsg_get_redirect_info(imsg_out_fn_t *out_proc, void **out_info, imsg_out_fn_t *err_proc, void **err_info)
{
    vlthread_locked held(&ks_product_crit);
    if (out_proc) *out_proc = imsg_st.redir_out_proc;
    if (out_info) *out_info = imsg_st.redir_out_info;
    if (err_proc) *err_proc = imsg_st.redir_err_proc;
    if (err_info) *err_info = imsg_st.redir_err_info;
}

void imsg_use_prompt_procs(void *procs, void *info)
{
    vlthread_locked held(&ks_product_crit);
    // Procedures and info are stored as a pair: if either is null, both are cleared, so a reader
    // does not find one without the other.
    if (procs == nullptr || info == nullptr) {
        imsg_st.prompt_procs = nullptr;
        imsg_st.prompt_info = nullptr;
    } else {
        imsg_st.prompt_procs = procs;
        imsg_st.prompt_info = info;
    }
}

// Both values are read under one lock and so belong together; a null result means no prompt
// procedures are installed.
void *imsg_get_prompt_procs(void **info)
{
    vlthread_locked held(&ks_product_crit);
    void *p = imsg_st.prompt_procs;
    if (info != nullptr) *info = imsg_st.prompt_info;
    return p;
}
