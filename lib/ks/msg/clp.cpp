// Command-line parsing from flag tables, and the command-string tokenizer.
#include "lib/ks/msg/clp.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>
#include <wctype.h>

#include <vector>

#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/evutl.h"

namespace {

// Splits command strings into words and reads a command line flag by flag against a descriptor
// table. The create functions check the table, build one state entry per descriptor and return a
// handle holding a cursor. clp_get_next_flag_value, clp_get_next_arg and clp_get_next_subarg move
// that cursor over argv and share its position and pending fields. A broken handle ends the
// process after a message, while a mistake in the typed command line comes back as status 1.
// clp_parse_string and clp_argv_to_string convert between a string and a vector without a handle.
const char *const clp_texts[] = {
    "Bad flag descriptors - cannot have nested CLP_START_MUTUAL_EXCLUSIONs\n",                              // 0
    "Bad flag descriptors - CLP_END_MUTUAL_EXCLUSION without matching CLP_START_MUTUAL_EXCLUSION\n",        // 1
    "Bad flag descriptors: \"%s\" and \"%s\" have the same value. Define one as CLP_ALIAS_FLAG\n",         // 2
    "Bad flag descriptors - alias flag \"%s\" defined without a non-alias flag with the same value\n",     // 3
    "Bad command line: unterminated quoted string\n",                                                      // 4
    "Illegal duplicate use of flag \"%s\"\n",                                                              // 5
    "Illegal use of mutually exclusive flags \"%s\" and \"%s\"\n",                                          // 6
    "BAD MAGIC: Command line parsing handle\n",                                                            // 7
    "NULL HANDLE: Command line parsing handle\n",                                                          // 8
    "BAD FLAGS PTR: Command line parsing handle\n",                                                        // 9
    "BAD CONSTRAINTS PTR: Command line parsing handle\n",                                                  // 10
    "BAD ARGV PTR: Command line parsing handle\n",                                                         // 11
    "BAD ARGV ARRAY: Command line parsing handle\n",                                                       // 12
    "NULL STORAGE AREA: Cannot switch parsing flags\n",                                                    // 13
    "Unrecognized option \"%s\"\n",                                                                        // 14
    "Obsolete command or flag: \"%s\"\n",                                                                  // 15
    "Obsolete syntax was used.\n",                                                                         // 16
    "Token buffer overflow, max size is %d.\n",                                                            // 17
};
const uint16_t clp_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// Indexes into clp_texts, so both must keep the same order. The arguments of each imsg_print call
// have to fit the %s and %d of the text it selects.
enum {
    MSG_NESTED = 0,
    MSG_UNMATCHED_END = 1,
    MSG_SAME_VALUE = 2,
    MSG_ALIAS_NO_TARGET = 3,
    MSG_UNTERMINATED = 4,
    MSG_DUPLICATE = 5,
    MSG_EXCLUSIVE = 6,
    MSG_BAD_MAGIC = 7,
    MSG_NULL_HANDLE = 8,
    MSG_BAD_FLAGS = 9,
    MSG_BAD_STATE = 10,
    MSG_BAD_ARGV = 11,
    MSG_BAD_ARGV_ARRAY = 12,
    MSG_NULL_AREA = 13,
    MSG_UNRECOGNIZED = 14,
    MSG_OBSOLETE_FLAG = 15,
    MSG_OBSOLETE = 16,
    MSG_TOKEN_OVERFLOW = 17,
};

// Includes the terminating NUL, so a word may have at most 8191 bytes.
constexpr int TOKEN_BUF_SIZE = 8192;
constexpr int HANDLE_AREA_SIZE = 1000;

} // namespace

const imsg_msg_table_t _clp_ks_msg_table = imsg_catalogue("ks_lib", "clp", 3, clp_texts, clp_numbers);

// fill_state finds the limits of a group by comparing descriptor names with the names of these two
// markers.
const clp_flag_desc_t start_mutex_list = CLP_START_MUTUAL_EXCLUSION;
const clp_flag_desc_t end_mutex_list = CLP_END_MUTUAL_EXCLUSION;

namespace {

// Programming errors end the process after their message.
[[noreturn]] void misuse(int index)
{
    imsg_print(IMSG_ERROR, &_clp_ks_msg_table, index);
    abort();
}

void check_magic(const clp_handle_t *h)
{
    if (h == nullptr) misuse(MSG_NULL_HANDLE);
    // clp_destroy_hdl clears the magic, so a handle still in readable memory after that is caught
    // here.
    if (h->magic != CLP_HANDLE_MAGIC) misuse(MSG_BAD_MAGIC);
}

void check_handle(const clp_handle_t *h)
{
    check_magic(h);
    if (h->flags == nullptr) misuse(MSG_BAD_FLAGS);
    if (h->state == nullptr) misuse(MSG_BAD_STATE);
    if (h->argv == nullptr) misuse(MSG_BAD_ARGV);
    // Only the argument at the cursor is tested, and only while one is left, as argv[argc] may
    // well be NULL.
    if (h->position < h->argc && h->argv[h->position] == nullptr) misuse(MSG_BAD_ARGV_ARRAY);
}

int count_descriptors(const clp_flag_desc_t *flags)
{
    int n = 0;
    while (flags[n].name != nullptr) n++;
    return n;
}

bool is_alias(const clp_flag_desc_t &d) { return (d.flags & CLP_ALIAS_FLAG) != 0; }
bool is_marker(const clp_flag_desc_t &d)
{
    return d.value == CLP_START_MUTEX_VALUE || d.value == CLP_END_MUTEX_VALUE;
}

// Checks group brackets (ending the process when broken) and values; false
// after message 2 for two non-alias flags of one value.
bool validate_table(const clp_flag_desc_t *flags, int n)
{
    // The brackets are checked in a pass of their own, before any comparison of values, since a
    // broken group ends the process while a repeated value only makes the caller fail.
    bool in_group = false;
    for (int i = 0; i < n; i++) {
        if (flags[i].value == CLP_START_MUTEX_VALUE) {
            if (in_group) misuse(MSG_NESTED);
            in_group = true;
        } else if (flags[i].value == CLP_END_MUTEX_VALUE) {
            if (!in_group) misuse(MSG_UNMATCHED_END);
            in_group = false;
        }
    }
    for (int i = 0; i < n; i++) {
        if (is_alias(flags[i]) || is_marker(flags[i])) continue;
        for (int j = i + 1; j < n; j++) {
            // Aliases share the value of their flag on purpose, and markers of one kind share
            // theirs, so neither takes part in the comparison.
            if (is_alias(flags[j]) || is_marker(flags[j])) continue;
            if (flags[i].value == flags[j].value) {
                imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_SAME_VALUE, flags[i].name, flags[j].name);
                return false;
            }
        }
    }
    return true;
}

// Fills a state entry per descriptor; an alias points at the non-alias flag
// of its value within its group (searched backwards, then forwards).
void fill_state(const clp_flag_desc_t *flags, int n, clp_flag_state_t *state)
{
    for (int i = 0; i < n; i++) {
        state[i].used = 0;
        // index has two uses: for an alias it is the descriptor it stands for, and for a group's
        // start marker it later holds the flag chosen from that group.
        state[i].index = -1;
        if (!is_alias(flags[i])) continue;
        int target = -1;
        for (int j = i - 1; j >= 0 && target < 0; j--) {
            // Stops at the nearest start marker. In a table of start marker, "-a" with value 1, an
            // alias with value 1 and end marker, the alias at 2 finds "-a" at 1 and gets index 1.
            if (strcmp(flags[j].name, start_mutex_list.name) == 0) break;
            if (!is_alias(flags[j]) && flags[j].value == flags[i].value) target = j;
        }
        for (int j = i + 1; j < n && target < 0; j++) {
            if (strcmp(flags[j].name, end_mutex_list.name) == 0) break;
            if (!is_alias(flags[j]) && flags[j].value == flags[i].value) target = j;
        }
        if (target < 0) {
            // Not sent through misuse, because this message needs the alias's name as an argument.
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_ALIAS_NO_TARGET, flags[i].name);
            abort();
        }
        state[i].index = target;
    }
}

int read_obso_mode(void)
{
    char buf[256];
    // With the variable unset the mode is 1, the same as "WARN". "FAIL" gives 2, and any other
    // value gives 0, which silences the obsolete check.
    if (getenv_safe("VELLUM_OBSO_SYN", buf, sizeof buf, nullptr) == nullptr) return 1;
    if (strcasecmp(buf, "WARN") == 0) return 1;
    if (strcasecmp(buf, "FAIL") == 0) return 2;
    return 0;
}

// argv and flags are kept as pointers and not copied, so both must outlive the handle. own is the
// area made for this handle, or STG_AREA_NULL when the caller supplied one.
clp_handle_t *make_handle(int argc, char **argv, const clp_flag_desc_t *flags, stg_area_t area, stg_area_t own)
{
    const int n = count_descriptors(flags);
    if (!validate_table(flags, n)) return nullptr;
    auto *h = static_cast<clp_handle_t *>(stg_alloc(area, (int)sizeof(clp_handle_t)));
    // An empty table still asks for one entry, which avoids a request for zero bytes.
    auto *state = static_cast<clp_flag_state_t *>(stg_alloc(area, (int)sizeof(clp_flag_state_t) * (n > 0 ? n : 1)));
    if (h == nullptr || state == nullptr) {
        // Heap blocks have to be given back one by one. In any other area the pieces stay until
        // that area is deleted.
        if (area == STG_AREA_HEAP) {
            stg_free(h);
            stg_free(state);
        }
        return nullptr;
    }
    fill_state(flags, n, state);
    h->magic = CLP_HANDLE_MAGIC;
    h->own_area = own;
    h->argc = argc;
    h->argv = argv;
    h->position = 0;
    h->pending = nullptr;
    h->end_of_flags = 0;
    h->ndesc = n;
    h->flags = flags;
    h->state = state;
    h->obso_mode = read_obso_mode();
    h->last_flag_name = nullptr;
    return h;
}

// --- Tokenizer ------------------------------------------------------------------

int char_len(const char *s)
{
    int n = strutl_mblen(s, MB_CUR_MAX);
    // An invalid or incomplete sequence counts as one byte, so scanning always moves on.
    return n > 0 ? n : 1;
}

bool is_blank(const char *s, int len)
{
    if (len == 1) return isspace((unsigned char)*s) != 0;
    wchar_t wc;
    mbstate_t st{};
    return mbrtowc(&wc, s, (size_t)len, &st) == (size_t)len && iswspace((wint_t)wc);
}

// Takes the next word of *pos into the per-thread token buffer: 0 with the
// word and its length, 1 after a message, 2 when no word is left.
int get_next_token(const char **pos, char **word, int *wlen)
{
    ks_tls_t *tls = ks_tls_get();
    // The buffer belongs to the thread and is reused, so a returned word holds only until the next
    // call on that thread.
    char *buf = ks_tls_area_buf(&tls->token_buf, TOKEN_BUF_SIZE);
    const char *p = *pos;
    int len = 0;
    char quote = 0;
    bool started = false;
    auto store = [&](const char *src, int n) -> bool {
        // Keeps one byte for the NUL, which is written without a further check when the word ends.
        if (len + n > TOKEN_BUF_SIZE - 1) {
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_TOKEN_OVERFLOW, TOKEN_BUF_SIZE);
            return false;
        }
        memcpy(buf + len, src, (size_t)n);
        len += n;
        return true;
    };
    while (*p != '\0') {
        const int cl = char_len(p);
        if (quote == 0) {
            if (is_blank(p, cl)) {
                // The blank is not consumed; the next call skips it along with any other leading
                // blanks.
                if (started) break;
                p += cl;
                continue;
            }
            started = true;
            if (*p == '\'' || *p == '"') {
                quote = *p++;
                continue;
            }
            // Outside quotes the backslash is dropped and only the escaped character is stored.
            // Inside quotes, further down, both bytes are kept.
            if (*p == '\\' && (p[1] == '\'' || p[1] == '"' || p[1] == '\\')) {
                if (!store(p + 1, 1)) return 1;
                p += 2;
                continue;
            }
            if (!store(p, cl)) return 1;
            p += cl;
            continue;
        }
        // Inside a quoted section.
        if (*p == quote) {
            // A closing quote ends the word even when text follows at once: "ab"cd gives the words
            // ab and cd. Text before the opening quote does belong to the word, and an empty pair
            // of quotes gives a word of length 0.
            p++;
            *pos = p;
            buf[len] = '\0';
            *word = buf;
            *wlen = len;
            return 0;
        }
        if (*p == '\\' && (p[1] == '\'' || p[1] == '"' || p[1] == '\\')) {
            if (!store(p, 2)) return 1;
            p += 2;
            continue;
        }
        if (!store(p, cl)) return 1;
        p += cl;
    }
    *pos = p;
    // Only blanks, or a quote opened with nothing after it: no word.
    if (len == 0) return 2;
    // The text ran out inside a quoted section that already had some content.
    if (quote != 0) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_UNTERMINATED);
        return 1;
    }
    buf[len] = '\0';
    *word = buf;
    *wlen = len;
    return 0;
}

// Splits command into words in area. The vector is sized by the words
// actually found, so no word is ever dropped.
int split_words(const char *command, stg_area_t area, int *count, char ***vector)
{
    *count = 0;
    *vector = nullptr;
    std::vector<char *> words;
    auto drop = [&] {
        // Words in a real area are left there and go when that area is deleted.
        if (area == STG_AREA_HEAP)
            for (char *w : words) stg_free(w);
    };
    const char *pos = command != nullptr ? command : "";
    for (;;) {
        char *tok = nullptr;
        int tlen = 0;
        const int r = get_next_token(&pos, &tok, &tlen);
        if (r == 2) break;
        if (r == 1) {
            drop();
            return 1;
        }
        // Each word is copied, because the next call to get_next_token overwrites the token
        // buffer.
        auto *w = static_cast<char *>(stg_alloc(area, tlen + 1));
        if (w == nullptr) {
            drop();
            return 1;
        }
        memcpy(w, tok, (size_t)tlen + 1);
        words.push_back(w);
    }
    // No words is a success with count 0 and a NULL vector; callers must allow for that.
    if (words.empty()) return 0;
    auto *vec = static_cast<char **>(stg_alloc(area, (int)(sizeof(char *) * (words.size() + 1))));
    if (vec == nullptr) {
        drop();
        return 1;
    }
    for (size_t i = 0; i < words.size(); i++) vec[i] = words[i];
    // The extra NULL entry ends the vector in the usual argv manner and is not part of count.
    vec[words.size()] = nullptr;
    *count = (int)words.size();
    *vector = vec;
    return 0;
}

// A handle lives in the caller's area, or in one of its own (*own) when the
// caller gives none; false when that area cannot be made.
bool handle_area(stg_area_t *area, stg_area_t *own)
{
    // With a caller's area *own stays STG_AREA_NULL, which later tells clp_destroy_hdl that there
    // is no area to delete.
    if (*area != STG_AREA_NULL) return true;
    *own = stg_create_area(HANDLE_AREA_SIZE);
    if (*own == STG_AREA_NULL) return false;
    stg_set_incr(*own, HANDLE_AREA_SIZE);
    *area = *own;
    return true;
}

} // namespace

// --- Handles ---------------------------------------------------------------------

clp_handle_t *clp_create_hdl_using_argv(int argc, char **argv, const clp_flag_desc_t *flags, stg_area_t area)
{
    if (flags == nullptr) misuse(MSG_BAD_FLAGS);
    stg_area_t own = STG_AREA_NULL;
    if (!handle_area(&area, &own)) return nullptr;
    clp_handle_t *h = make_handle(argc, argv, flags, area, own);
    // Deleting the handle's own area also releases whatever make_handle had allocated before it
    // failed.
    if (h == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return h;
}

clp_handle_t *clp_create_hdl_using_string(const char *command, const clp_flag_desc_t *flags, stg_area_t area)
{
    if (flags == nullptr) misuse(MSG_BAD_FLAGS);
    stg_area_t own = STG_AREA_NULL;
    if (!handle_area(&area, &own)) return nullptr;
    int count = 0;
    char **vec = nullptr;
    clp_handle_t *h = nullptr;
    if (split_words(command, area, &count, &vec) == 0) {
        // An empty command has no vector, yet check_handle treats a NULL argv as a broken handle.
        // This shared one-entry vector takes its place, with argc 0.
        static char *empty_argv[1] = {nullptr};
        h = make_handle(count, vec != nullptr ? vec : empty_argv, flags, area, own);
    }
    if (h == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return h;
}

void clp_destroy_hdl(clp_handle_t **handle)
{
    if (handle == nullptr || *handle == nullptr) return;
    check_magic(*handle);
    // The handle itself lies in its own area, so the area must be read out before the deletion.
    // With a caller's area the memory stays, and just the magic and the caller's pointer are
    // cleared.
    stg_area_t own = (*handle)->own_area;
    (*handle)->magic = 0;
    if (own != STG_AREA_NULL) stg_delete_area(&own);
    *handle = nullptr;
}

clp_handle_t *clp_save_hdl(clp_handle_t *handle)
{
    check_magic(handle);
    // The copy needs an area that goes away together with the handle, so a handle in a caller's
    // area cannot be saved and gives NULL.
    if (handle->own_area == STG_AREA_NULL) return nullptr;
    auto *copy = static_cast<clp_handle_t *>(stg_alloc(handle->own_area, (int)sizeof(clp_handle_t)));
    if (copy == nullptr) return nullptr;
    *copy = *handle;
    return copy;
}

int clp_restore_hdl(clp_handle_t *handle, const clp_handle_t *saved)
{
    check_magic(handle);
    // The cursor, the pending text and the table in use go back to the saved moment, which also
    // undoes a clp_switch_flags made since. Used marks live in the shared state array and are not
    // rolled back.
    check_magic(saved);
    *handle = *saved;
    return 0;
}

// Replaces the table in the middle of a command line, for instance once a subcommand is known. The
// cursor stays where it is, and the new table starts with no flag marked as used.
int clp_switch_flags(clp_handle_t *handle, const clp_flag_desc_t *flags, stg_area_t area)
{
    if (handle == nullptr) misuse(MSG_NULL_HANDLE);
    if (flags == nullptr) misuse(MSG_BAD_FLAGS);
    const int n = count_descriptors(flags);
    if (!validate_table(flags, n)) return 1;
    if (area == STG_AREA_NULL) area = handle->own_area;
    if (area == STG_AREA_NULL) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_NULL_AREA);
        return 1;
    }
    auto *state = static_cast<clp_flag_state_t *>(stg_alloc(area, (int)sizeof(clp_flag_state_t) * (n > 0 ? n : 1)));
    if (state == nullptr) return 1;
    // The handle is changed only after the table has passed and its state is filled, so a return
    // of 1 leaves it on the old table.
    fill_state(flags, n, state);
    handle->flags = flags;
    handle->ndesc = n;
    handle->state = state;
    handle->last_flag_name = nullptr;
    return 0;
}

// --- Parsing ----------------------------------------------------------------------

int clp_match(const char *text, const char *pattern)
{
    // Brackets in the pattern enclose the optional tail: "-l[ist]" accepts "-l", "-li" and
    // "-list", but not "-lx" or "-listx". Once the "[" has been passed, the text may end anywhere;
    // before that it must reach the "[" or the pattern's end.
    bool abbrev = false;
    const char *t = text;
    const char *p = pattern;
    while (*t != '\0') {
        if (*p == *t) {
            p++;
            t++;
        } else if (*p == '[') {
            p++;
            abbrev = true;
        } else {
            return 0;
        }
    }
    return (abbrev || *p == '\0' || *p == '[') ? 1 : 0;
}

namespace {

// The obsolete check of a matched name: false when it makes the call fail.
bool obsolete_ok(clp_handle_t *h, const clp_flag_desc_t &matched)
{
    // Tests the descriptor whose name was typed and not the one it stands for, so an old alias can
    // be obsolete while its flag remains current.
    if ((matched.flags & CLP_OBSOLETE_FLAG) == 0 || h->obso_mode == 0) return true;
    const int type = h->obso_mode == 2 ? IMSG_ERROR : IMSG_WARNING;
    if (matched.name != nullptr)
        imsg_print(type, &_clp_ks_msg_table, MSG_OBSOLETE_FLAG, matched.name);
    else
        imsg_print(type, &_clp_ks_msg_table, MSG_OBSOLETE);
    return h->obso_mode != 2;
}

void set_pending(clp_handle_t *h) { h->pending = h->position < h->argc ? h->argv[h->position] : nullptr; }

} // namespace

// Gives 0 with a value, 1 after an error and 2 when no flag stands at the cursor. An error does
// not move the cursor, so a caller that goes on must step over the argument itself.
int clp_get_next_flag_value(clp_handle_t *h, int quiet, int *value)
{
    check_handle(h);
    *value = -1;
    if (h->position >= h->argc || h->end_of_flags) return 2;
    const char *arg = h->argv[h->position];
    if (strcmp(arg, "--") == 0) {
        // Remembered in the handle: later calls give 2 even when an argument looks like a flag.
        // "--" itself is passed over, so clp_get_next_arg starts behind it.
        h->end_of_flags = 1;
        h->position++;
        return 2;
    }
    int group = -1;
    int match = -1;
    for (int i = 0; i < h->ndesc; i++) {
        const clp_flag_desc_t &d = h->flags[i];
        if (d.value == CLP_START_MUTEX_VALUE) {
            // group follows the scan and, when a name matches, is the start marker of the group
            // around it, or -1 outside any group. That marker's state entry records which member
            // was chosen.
            group = i;
            continue;
        }
        if (d.value == CLP_END_MUTEX_VALUE) {
            group = -1;
            continue;
        }
        // The first match in table order wins, so where two patterns accept the same abbreviation
        // the earlier one is taken.
        if (clp_match(arg, d.name)) {
            match = i;
            break;
        }
    }
    if (match < 0) {
        // An argument without a leading "-" that matches nothing is an ordinary argument and not
        // an error. Names without "-" can still be flags if the table lists them.
        if (arg[0] != '-') return 2;
        if (!quiet) imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_UNRECOGNIZED, arg);
        return 1;
    }
    const clp_flag_desc_t &matched = h->flags[match];
    // Set before the checks below, so the name is also available after a duplicate or exclusive
    // error.
    h->last_flag_name = matched.name;
    // Use is recorded on the flag behind an alias, so giving a flag once by its own name and once
    // by its alias counts as a duplicate.
    const int target = is_alias(matched) ? h->state[match].index : match;
    const clp_flag_desc_t &t = h->flags[target];
    clp_flag_state_t *gs = group >= 0 ? &h->state[group] : nullptr;
    auto exclusive = [&] {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_EXCLUSIVE, matched.name, h->flags[gs->index].name);
        return 1;
    };
    if (t.flags & CLP_REPEATABLE_FLAG) {
        if (!obsolete_ok(h, matched)) return 1;
        if (gs != nullptr) {
            if (!gs->used) {
                gs->used = 1;
                gs->index = target;
            } else if (gs->index != target) {
                return exclusive();
            }
        }
    } else {
        // Tested before the group, so repeating a flag is reported as a duplicate. If the group is
        // already taken further down, it was another member that took it.
        if (h->state[target].used) {
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_DUPLICATE, matched.name);
            return 1;
        }
        if (!obsolete_ok(h, matched)) return 1;
        if (gs != nullptr) {
            if (gs->used) return exclusive();
            gs->used = 1;
            gs->index = target;
        }
    }
    h->state[target].used = 1;
    h->position++;
    // Makes the argument after the flag ready for clp_get_next_subarg; clp_get_next_arg can fetch
    // it whole instead.
    set_pending(h);
    *value = t.value;
    return 0;
}

// Ignores the flag table altogether, so it also fetches a flag's value that begins with "-".
int clp_get_next_arg(clp_handle_t *h, char **arg)
{
    check_magic(h);
    if (h->argv == nullptr) misuse(MSG_BAD_ARGV);
    if (h->position >= h->argc) {
        *arg = nullptr;
        return 2;
    }
    *arg = h->argv[h->position++];
    set_pending(h);
    return 0;
}

int clp_unget_arg(clp_handle_t *h)
{
    check_magic(h);
    if (h->position <= 0) return 2;
    // Moves the cursor only. Used marks stay, so a flag that is stepped back over and read again
    // is a duplicate unless it is repeatable.
    h->position--;
    set_pending(h);
    return 0;
}

int clp_get_next_subarg(clp_handle_t *h, char **text)
{
    check_magic(h);
    // The end of a list is reported once with 2, and the same call already prepares the argument
    // at the cursor for the next list.
    if (h->pending == nullptr) {
        set_pending(h);
        *text = nullptr;
        return 2;
    }
    // The pointers are equal just for the first piece, so the cursor advances once per argument.
    // For "a,b" the calls give "a", then "b", then 2.
    if (h->position < h->argc && h->pending == h->argv[h->position]) h->position++;
    char *piece = h->pending;
    char *comma = strchr(piece, ',');
    if (comma != nullptr) {
        *comma = '\0';
        h->pending = comma + 1;
    } else {
        h->pending = nullptr;
    }
    *text = piece;
    return 0;
}

int clp_get_last_flag_name(clp_handle_t *h, int strip, int size, char *buf)
{
    check_magic(h);
    if (h->last_flag_name == nullptr) return 2;
    // No room for even a NUL: the buffer is left alone and the call still succeeds.
    if (size <= 0) return 0;
    if (!strip) {
        strutl_cpy_buf(buf, h->last_flag_name, (size_t)size);
        return 0;
    }
    int n = 0;
    // Drops the brackets of the table's name: "-l[ist]" becomes "-list", or "-li" with size 4.
    for (const char *p = h->last_flag_name; *p != '\0' && n < size - 1; p++)
        if (*p != '[' && *p != ']') buf[n++] = *p;
    buf[n] = '\0';
    return 0;
}

char *clp_get_command_name(clp_handle_t *h, char **name)
{
    // Reads argv[0] wherever the cursor stands, and gives NULL for a missing handle or an empty
    // command.
    char *cmd = (h != nullptr && h->argv != nullptr && h->argc > 0) ? h->argv[0] : nullptr;
    if (name != nullptr) *name = cmd;
    return cmd;
}

int clp_get_argc(clp_handle_t *h) { return h != nullptr ? h->argc : 0; }

// --- Command strings --------------------------------------------------------------

int clp_parse_string(const char *command, stg_area_t area, int *count, char ***vector)
{
    return split_words(command, area, count, vector);
}

int clp_argv_to_string(int argc, char *const *argv, stg_area_t area, char escape, char **out)
{
    *out = nullptr;
    int total = 1;
    // Three extra bytes per argument cover a separating blank and either two added quotes or two
    // escape characters; the initial 1 is for the NUL. For "ls" and "my file" that is 1 + 5 + 10 =
    // 16, of which 13 are used.
    for (int i = 0; i < argc; i++) total += (int)strlen(argv[i]) + 3;
    auto *s = static_cast<char *>(stg_alloc(area, total));
    if (s == nullptr) return 1;
    int len = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        const size_t alen = strlen(a);
        if (i > 0) s[len++] = ' ';
        if (a[0] == '\'' || a[0] == '"') {
            // An argument that opens with a quote must end with the same one. The length test
            // keeps a lone quote from counting as its own partner.
            if (alen < 2 || a[alen - 1] != a[0]) {
                imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_UNTERMINATED);
                if (area == STG_AREA_HEAP) stg_free(s);
                return 1;
            }
            if (escape != '\0') s[len++] = escape;
            // Copies the opening quote and the content but not the closing quote, so that the
            // escape character can go in front of it. With a backslash as escape, both outer
            // quotes come out escaped.
            memcpy(s + len, a, alen - 1);
            len += (int)alen - 1;
            if (escape != '\0') s[len++] = escape;
            s[len++] = a[alen - 1];
        } else if (strpbrk(a, " \t\r\n?*~[]") != nullptr) {
            s[len++] = '"';
            memcpy(s + len, a, alen);
            len += (int)alen;
            s[len++] = '"';
        } else {
            memcpy(s + len, a, alen);
            len += (int)alen;
        }
    }
    s[len] = '\0';
    *out = s;
    return 0;
}

int clp_check_obsolete(void)
{
    char buf[256];
    // Reads the variable afresh by the same rules as read_obso_mode, for callers without a handle.
    // Only "FAIL" gives 1; a warning still counts as success.
    if (getenv_safe("VELLUM_OBSO_SYN", buf, sizeof buf, nullptr) == nullptr || strcasecmp(buf, "WARN") == 0) {
        imsg_print(IMSG_WARNING, &_clp_ks_msg_table, MSG_OBSOLETE);
        return 0;
    }
    if (strcasecmp(buf, "FAIL") == 0) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, MSG_OBSOLETE);
        return 1;
    }
    return 0;
}
