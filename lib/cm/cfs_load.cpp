// Compiled config-spec loader: reads ".compiled_spec" (formats 9 to 12)
// into a new spec through the builder.
//
// The file may come from a client (it is stored as given and then loaded),
// so every count and length is checked against what the file can hold
// before anything is read or allocated by it.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <array>

#include "lib/cm/cfs.h"
#include "lib/cm/cfs_msg.h"
#include "lib/tbs/tbs_product.h"

namespace {

constexpr int FORMAT_OLDEST = 9;
constexpr int FORMAT_NEWEST = 12;
constexpr int AREA_CHUNK = 1024;
constexpr int TOKEN_BUF = 64;     // an id token is at most 50 characters
constexpr int LIMIT_SHOWN = 2046; // the limit the too-long message has always shown
constexpr int LONG_TEXT_SHOWN = 30;

// The load in progress: one at a time.
struct cfs_load_state_t {
    const char *path = nullptr;
    FILE *fp = nullptr;
    int version = 0;
    long long size = 0; // bytes in the file
};
cfs_load_state_t cfs_load;

void trouble() { imsg_print(IMSG_ERROR, &_cfs_cm_msg_table, CFS_MSG_TROUBLE_LOADING); }

// A token, number or text that cannot be read; err is the reason shown.
bool cfs_print_read_err(int err)
{
    trouble();
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_READ_FILE, cfs_load.path, imsg_strerror(err));
    if (IMSG_TRACING(CFS_SUBSYS, 1))
        imsg_print(IMSG_TRACE, &_cfs_cm_msg_table, CFS_MSG_ERROR_AT_BYTE, (int)ftell(cfs_load.fp));
    return false;
}

// The reason of a read that found nothing usable at c (EOF or a stray character).
bool read_failed(int c)
{
    if (c == EOF)
        return cfs_print_read_err(ferror(cfs_load.fp) ? (errno != 0 ? errno : EIO) : ENODATA);
    return cfs_print_read_err(EINVAL);
}

bool unexpected(int line)
{
    tbs_log_int_error(CFS_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__, line, nullptr);
    return false;
}

// A decimal number as "%d" reads it (white space, a sign, digits), within
// [lo, hi]; anything outside is a read failure.
bool read_number(long long lo, long long hi, long long *out)
{
    FILE *fp = cfs_load.fp;
    errno = 0;
    int c;
    do
        c = getc(fp);
    while (c != EOF && isspace(c));
    bool neg = false;
    if (c == '-' || c == '+') {
        neg = c == '-';
        c = getc(fp);
    }
    if (c == EOF || !isdigit(c))
        return read_failed(c);
    unsigned long long v = 0;
    bool big = false;
    for (; c != EOF && isdigit(c); c = getc(fp)) {
        if (v > (ULLONG_MAX - 9) / 10)
            big = true;
        else
            v = v * 10 + (unsigned)(c - '0');
    }
    if (c != EOF)
        ungetc(c, fp);
    else if (ferror(fp))
        return read_failed(c);
    if (big || v > (unsigned long long)LLONG_MAX)
        return cfs_print_read_err(ERANGE);
    const long long value = neg ? -(long long)v : (long long)v;
    if (value < lo || value > hi)
        return cfs_print_read_err(ERANGE);
    *out = value;
    return true;
}

bool read_int(int *out)
{
    long long v;
    if (!read_number(INT_MIN, INT_MAX, &v))
        return false;
    *out = (int)v;
    return true;
}

// cfs_load_string: a text field "<length>:<text>" into the scratch area.
// Without null_ok a length of 0 is a read failure; with it *out is NULL.
bool cfs_load_string(bool null_ok, char **out)
{
    *out = nullptr;
    long long len;
    if (!read_number(LLONG_MIN, LLONG_MAX, &len))
        return false;
    const int colon = getc(cfs_load.fp);
    if (colon != ':')
        return read_failed(colon);
    if (len < 0)
        return cfs_print_read_err(ERANGE);
    if (len > CFS_TEXT_MAX) {
        char head[LONG_TEXT_SHOWN + 1] = "";
        if (fgets(head, sizeof head, cfs_load.fp) == nullptr)
            head[0] = '\0';
        head[strcspn(head, "\n")] = '\0';
        imsg_print(IMSG_ERROR, &_cfs_cm_msg_table, CFS_MSG_STRING_TOO_LONG, head, LIMIT_SHOWN);
        trouble();
        return false;
    }
    if (len == 0)
        return null_ok ? true : cfs_print_read_err(EINVAL);
    std::array<char, CFS_TEXT_MAX + 2> buf;
    errno = 0;
    if (fgets(buf.data(), (int)len + 1, cfs_load.fp) == nullptr)
        return read_failed(EOF);
    size_t n = strlen(buf.data());
    // Line input: a newline ends the text early.
    if (n > 0 && buf[n - 1] == '\n')
        buf[--n] = '\0';
    else if ((long long)n < len && feof(cfs_load.fp))
        return read_failed(EOF);
    if ((*out = cfs_build_string(0, buf.data(), 0)) == nullptr) {
        trouble();
        return false;
    }
    return true;
}

// An id token of at most 50 characters; *parsed is false when it is not an id.
bool read_oid(tbs_oid_t *oid, bool *parsed)
{
    char buf[TOKEN_BUF];
    errno = 0;
    const int got = tbs_fscanf_oid(cfs_load.fp, sizeof buf, 0, buf);
    if (got != 1)
        return read_failed(got == EOF ? EOF : 0);
    *parsed = tbs_str_to_oid(buf, oid) == 0;
    return true;
}

// The white space that ends a rule; only a read error fails (the end of the
// file may follow the last rule).
bool skip_space()
{
    int c;
    errno = 0;
    do
        c = getc(cfs_load.fp);
    while (c != EOF && isspace(c));
    if (c != EOF)
        return ungetc(c, cfs_load.fp) != EOF || cfs_print_read_err(EIO);
    return !ferror(cfs_load.fp) || cfs_print_read_err(errno != 0 ? errno : EIO);
}

// An oid field that must parse: a text that is not an id fails the load.
bool load_oid(tbs_oid_t *oid)
{
    bool parsed = false;
    if (!read_oid(oid, &parsed))
        return false;
    if (!parsed)
        trouble();
    return parsed;
}

// cfs_load_config_obj: the entries of a -config rule, each behind a header
// (rule number, 0, sequence number 1, 2, ...), ended by a header with
// sequence number 0; then the rule's table.
bool cfs_load_config_obj(cfs_rule_t *rule)
{
    for (long long expected = 1;; expected++) {
        long long num, zero, seq;
        if (!read_number(0, UINT32_MAX, &num) || !read_number(INT_MIN, INT_MAX, &zero) ||
            !read_number(INT_MIN, INT_MAX, &seq))
            return false;
        if (num != rule->num || zero != 0 || (seq != expected && seq != 0)) {
            trouble();
            return false;
        }
        if (seq == 0)
            break;
        char *pname;
        tbs_oid_t vob_oid, ver_oid;
        if (!cfs_load_string(true, &pname) || !load_oid(&vob_oid) || !load_oid(&ver_oid) || !skip_space())
            return false;
        if (cfs_build_config_obj(rule, pname != nullptr ? pname : "", &vob_oid, &ver_oid) == nullptr) {
            trouble();
            return false;
        }
    }
    if (cfs_build_config_ht(rule) != 0) {
        trouble();
        return false;
    }
    return true;
}

// An element rule's fields after its header.
cfs_rule_t *load_elem_rule(char *text)
{
    int nums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    long long time = 0;
    const int count = cfs_load.version >= 12 ? 8 : 7;
    for (int k = 0; k < count; k++) {
        if (k == 4) {
            if (!read_number(LONG_MIN, LONG_MAX, &time))
                return nullptr;
        } else if (!read_int(&nums[k])) {
            return nullptr;
        }
    }
    const int file_only = nums[0], dir_only = nums[1], has_type = nums[2], nocheckout = nums[5], mkbranch = nums[6],
              extra = nums[7];
    int time_flag = nums[3];
    char *type_name, *brtype, *time_text = nullptr;
    if (!cfs_load_string(true, &type_name) || !cfs_load_string(true, &brtype))
        return nullptr;
    if (cfs_load.version >= 10 && !cfs_load_string(true, &time_text))
        return nullptr;
    int sel_kind;
    if (!read_int(&sel_kind))
        return nullptr;
    char *sel_value = nullptr;
    switch (sel_kind) {
    case CFS_SEL_VERSION:
    case CFS_SEL_CONFIG:
        if (!cfs_load_string(false, &sel_value))
            return nullptr;
        break;
    case CFS_SEL_CHECKEDOUT:
        if (!cfs_load_string(true, &sel_value))
            return nullptr;
        break;
    case CFS_SEL_NONE:
    case CFS_SEL_ERROR:
        break;
    case CFS_SEL_VERSION_TIME:
        // Only format 9 has a version selector with a time of its own.
        if (cfs_load.version != 9) {
            unexpected(__LINE__);
            return nullptr;
        }
        if (!cfs_load_string(false, &sel_value))
            return nullptr;
        sel_kind = CFS_SEL_VERSION;
        time_flag = 1;
        break;
    default:
        unexpected(__LINE__);
        return nullptr;
    }
    if (cfs_load.version == 9 && time_flag && !cfs_load_string(true, &time_text))
        return nullptr;

    // Options in the order the rule's numbers and texts give them.
    list_t *scope = nullptr, *opts = nullptr;
    bool made = true;
    auto add = [&made](list_t **list, cfs_opt_t *opt) {
        made = made && opt != nullptr;
        *list = cfs_build_add_to_list(0, *list, opt);
    };
    if (file_only)
        add(&scope, cfs_build_opt0(CFS_OPT_FILE));
    if (dir_only)
        add(&scope, cfs_build_opt0(CFS_OPT_DIRECTORY));
    if (has_type)
        add(&scope, cfs_build_opt1(CFS_OPT_ELTYPE, type_name));
    if (nocheckout)
        add(&opts, cfs_build_elem_opt0(CFS_EOPT_NOCHECKOUT));
    if (extra)
        add(&opts, cfs_build_elem_opt0(CFS_EOPT_EXTRA));
    if (brtype != nullptr && brtype[0] != '\0')
        add(&opts, cfs_build_elem_opt1(CFS_EOPT_MKBRANCH, brtype));
    if (time_flag)
        add(&opts, cfs_build_elem_opt1(CFS_EOPT_TIME, time_text));
    cfs_selector_t *sel = cfs_build_sel1(sel_kind, sel_value);
    cfs_rule_t *rule = made && sel != nullptr ? cfs_build_elem_rule(text, sel, scope, opts) : nullptr;
    if (rule == nullptr) {
        trouble();
        return nullptr;
    }
    rule->u.elem.time = (int)time;
    // The flag says whether the rule carries the option itself; a branch
    // type without it was inherited from a mkbranch block.
    rule->u.elem.mkbranch = mkbranch;
    return rule;
}

// cfs_load_rule: rule i, its header and its kind's fields, into slot i.
bool cfs_load_rule(cfs_t *cfs, uint32_t i)
{
    long long num;
    int kind, prefix_len;
    char *text;
    tbs_oid_t vob_oid;
    if (!read_number(LLONG_MIN, LLONG_MAX, &num) || !read_int(&kind) || !cfs_load_string(true, &text) ||
        !load_oid(&vob_oid) || !read_int(&prefix_len))
        return false;
    if (num != (long long)i) {
        trouble();
        return false;
    }
    cfs_rule_t *rule = nullptr;
    char *t1, *t2, *t3;
    long long n;
    int flag;
    switch (kind) {
    case CFS_RULE_ELEMENT:
        // The pattern tail starts prefix_len characters into the text.
        if (text != nullptr && (prefix_len < 0 || (size_t)prefix_len > strlen(text)))
            return cfs_print_read_err(ERANGE);
        if ((rule = load_elem_rule(text)) == nullptr)
            return false;
        break;
    case CFS_RULE_TIME:
        if (!cfs_load_string(false, &t1) || !read_number(LONG_MIN, LONG_MAX, &n))
            return false;
        if ((rule = cfs_build_time_rule(t1)) != nullptr)
            rule->u.time.time = (int)n;
        break;
    case CFS_RULE_END_TIME:
        if (!cfs_load_string(true, &t1))
            return false;
        rule = cfs_build_end_time_rule(t1);
        break;
    case CFS_RULE_MKBRANCH:
        if (!cfs_load_string(false, &t1) || !read_int(&flag))
            return false;
        rule = cfs_build_mkbranch_rule(t1, flag);
        break;
    case CFS_RULE_END_MKBRANCH:
        if (!cfs_load_string(true, &t1))
            return false;
        rule = cfs_build_end_mkbranch_rule(t1);
        break;
    case CFS_RULE_LOAD: {
        if (!read_int(&flag))
            return false;
        list_t *pnames = cfs_build_add_to_list(1, nullptr, nullptr);
        for (;;) {
            if (!cfs_load_string(true, &t1))
                return false;
            if (t1 == nullptr)
                break;
            char *kept = cfs_build_string(1, t1, 0);
            if (kept == nullptr) {
                trouble();
                return false;
            }
            cfs_build_add_to_list(1, pnames, kept);
        }
        rule = cfs_build_scope_rule(pnames, flag);
        break;
    }
    case CFS_RULE_IDENTITY:
        if (!cfs_load_string(false, &t1) || !cfs_load_string(false, &t2) || !cfs_load_string(false, &t3) ||
            !read_int(&flag))
            return false;
        if ((rule = cfs_build_identity_rule(t1, t2, t3)) != nullptr)
            rule->u.identity.version = flag;
        break;
    case CFS_RULE_STRM:
        rule = cfs_build_strm_rule();
        break;
    case CFS_RULE_END_STRM:
        rule = cfs_build_end_strm_rule();
        break;
    default:
        return unexpected(__LINE__);
    }
    if (rule == nullptr) {
        trouble();
        return false;
    }
    if (!skip_space())
        return false;
    rule->num = i;
    rule->vob_oid = vob_oid;
    rule->prefix_len = prefix_len;
    rule->tail = rule->text != nullptr ? rule->text + prefix_len : nullptr;
    cfs->rules[i] = rule;
    if (kind == CFS_RULE_ELEMENT && rule->u.elem.sel_kind == CFS_SEL_CONFIG)
        return cfs_load_config_obj(rule);
    return true;
}

// Everything after the file is open: the spec, or NULL after a message.
cfs_t *load_spec()
{
    long long version;
    if (!read_number(INT_MIN, INT_MAX, &version))
        return nullptr;
    if (version > FORMAT_NEWEST || version < FORMAT_OLDEST) {
        imsg_print(IMSG_ERROR, &_cfs_cm_msg_table, version > FORMAT_NEWEST ? CFS_MSG_FORMAT_NEWER : CFS_MSG_FORMAT_OLDER,
                   (int)version, FORMAT_NEWEST);
        return nullptr;
    }
    cfs_load.version = (int)version;
    char uuid_text[TOKEN_BUF];
    errno = 0;
    const int got = tbs_fscanf_uuid(cfs_load.fp, sizeof uuid_text, 0, uuid_text);
    if (got != 1) {
        read_failed(got == EOF ? EOF : 0);
        return nullptr;
    }
    // Every rule takes bytes of the file: a count beyond its size cannot be
    // true and must not size the rule array.
    long long n;
    if (!read_number(LLONG_MIN, LLONG_MAX, &n))
        return nullptr;
    if (n < 0 || n > cfs_load.size) {
        cfs_print_read_err(ERANGE);
        return nullptr;
    }
    tbs_uuid_t uuid;
    if (tbs_str_to_uuid(uuid_text, &uuid) != 0) {
        trouble();
        return nullptr;
    }
    cfs_t *cfs = cfs_build_cfs(&uuid);
    if (cfs == nullptr || cfs_build_rules(cfs, (uint32_t)n) != 0) {
        trouble();
        return nullptr;
    }
    for (uint32_t i = 1; i <= (uint32_t)n; i++)
        if (!cfs_load_rule(cfs, i))
            return nullptr;
    return cfs;
}

} // namespace

tbs_status_t cfs_load_compiled(const char *path, cfs_t **out)
{
    *out = nullptr;
    cfs_load = cfs_load_state_t{};
    cfs_load.path = path;
    cfs_load.fp = fopen(path, "re");
    if (cfs_load.fp == nullptr) {
        const int err = errno;
        trouble();
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path, imsg_strerror(err));
        return TBS_ST_ERROR;
    }
    struct stat st;
    if (fstat(fileno(cfs_load.fp), &st) == 0)
        cfs_load.size = st.st_size;
    stg_area_t keep = stg_create_area(AREA_CHUNK);
    stg_area_t scratch = stg_create_area(AREA_CHUNK);
    cfs_t *cfs = nullptr;
    if (keep == STG_AREA_NULL || scratch == STG_AREA_NULL) {
        trouble();
    } else {
        cfs_build_init(keep, scratch);
        cfs = load_spec();
    }
    if (scratch != STG_AREA_NULL)
        stg_delete_area(&scratch);
    if (fclose(cfs_load.fp) != 0) {
        const int err = errno;
        trouble();
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CLOSE_FILE, path, imsg_strerror(err));
        cfs = nullptr;
    }
    cfs_load.fp = nullptr;
    cfs_build_init(STG_AREA_NULL, STG_AREA_NULL);
    if (cfs == nullptr) {
        if (keep != STG_AREA_NULL)
            stg_delete_area(&keep);
        return TBS_ST_ERROR;
    }
    *out = cfs;
    return 0;
}
