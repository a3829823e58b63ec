// Cleartext construction.
#include "lib/vob/vob_cltxt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/platform/fileutl_rm.h"
#include "lib/platform/poolmap.h"
#include "lib/platform/tbs_mgr.h"
#include "lib/platform/tbs_text_mode.h"
#include "lib/tbs/tbs_product.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_utl.h"
#include "lib/vob/vob_xfer.h"

namespace {

// --- Messages ------------------------------------------------------------------------------

enum cltxt_msg_index {
    CLTXT_MSG_SERVER_OP = 0,
    CLTXT_MSG_NO_TMPFILE,
    CLTXT_MSG_TOO_SMALL,
    CLTXT_MSG_BAD_FIELD,
    CLTXT_MSG_BAD_PNAME,
    CLTXT_MSG_COUNT
};
const char *const cltxt_texts[] = {
    "vobrpc server operation \"%s\" failed for VOB \"%s:%s\": %s.\n"
    "           Additional information may be available in the cellard_log on host \"%s\".\n",
    "(%s) Unable to create temporary file: %s.\n",
    "String buffer too small.\n",
    "Refused cleartext preparation from VOB \"%s:%s\": %s \"%s\" is not %s.\n",
    "Refused cleartext pathname from VOB \"%s:%s\": \"%s\" lies outside its storage.\n",
};
const uint16_t cltxt_numbers[] = {1, 2, 3, 4, 5};
static_assert(sizeof cltxt_texts / sizeof cltxt_texts[0] == CLTXT_MSG_COUNT, "one text per index");
const imsg_msg_table_t cltxt_msgs = imsg_catalogue("vob_lib", "vob", 10, cltxt_texts, cltxt_numbers);

enum tsop_msg_index {
    TSOP_MSG_CANT_CONSTRUCT = 0,
    TSOP_MSG_MGR_FAILED,
    TSOP_MSG_UNEXPECTED,
    TSOP_MSG_BAD_MGR,
    TSOP_MSG_COUNT
};
const char *const tsop_texts[] = {
    "Unable to construct version.\n",
    "Type manager \"%s\" failed %s operation.\n",
    "Unexpected value (%d) returned by type manager \"%s\"\n",
    "Type manager name \"%s\" is not a plain name.\n",
};
const uint16_t tsop_numbers[] = {1, 2, 3, 4};
static_assert(sizeof tsop_texts / sizeof tsop_texts[0] == TSOP_MSG_COUNT, "one text per index");
const imsg_msg_table_t tsop_msgs = imsg_catalogue("vob_lib", "vob/tsop", 11, tsop_texts, tsop_numbers);

constexpr const char *CONSTRUCT_OP = "construct_version";
constexpr int PNAME = VOB_PNAME_SIZE;

// Type-manager answers.
constexpr int TMGR_FAILED = 1;
constexpr int TMGR_RETRY = 2;
constexpr int TMGR_SRC_CHANGED = 101;
constexpr int TMGR_SRC_SAME = 102;

void trace(const char *subsys, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void trace(const char *subsys, int level, const char *format, ...)
{
    if (!IMSG_TRACING(subsys, level))
        return;
    va_list ap;
    va_start(ap, format);
    imsg_print_rawv(IMSG_TRACE, subsys, format, -1, ap);
    va_end(ap);
}

// A path that does not fit its buffer: the internal-error entry naming where.
tbs_status_t too_small(const char *file, int line)
{
    tbs_log_int_error("vob", &cltxt_msgs, CLTXT_MSG_TOO_SMALL, file, line, nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// out = a, or a "/" b when b is not NULL; TBS_ST_ENAMETOOLONG (internal error
// at file:line) when it does not fit size bytes.
tbs_status_t join(char *out, int size, const char *a, const char *b, const char *file, int line)
{
    const int cut =
        b != nullptr ? strutl_concat(out, (size_t)size, 3, a, "/", b) : strutl_cpy_buf(out, a, (size_t)size);
    if (cut != 0) {
        out[0] = '\0';
        return too_small(file, line);
    }
    return 0;
}

// Appends "/" b to out (size bytes) when out is not empty; TBS_ST_ENAMETOOLONG
// as join.
tbs_status_t append_when_set(char *out, int size, const char *b, const char *file, int line)
{
    if (out[0] == '\0')
        return 0;
    const size_t len = strlen(out);
    if (strutl_concat(out + len, (size_t)size - len, 2, "/", b) != 0) {
        out[0] = '\0';
        return too_small(file, line);
    }
    return 0;
}

// --- Checking what the server sends ------------------------------------------------------------

// Calls fn(component) for each component of path (empty ones skipped) until it returns false.
template <class Fn>
bool each_component(std::string_view path, Fn &&fn)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && !fn(part))
            return false;
        start = slash + 1;
    }
    return true;
}

bool has_dotdot(std::string_view path)
{
    return !each_component(path, [](std::string_view c) { return c != ".."; });
}

// A pool name: exactly one component, not "." or "..".
bool one_component(const char *s)
{
    return s[0] != '\0' && strchr(s, '/') == nullptr && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

// A pathname inside a pool: relative, not empty, no ".." component.
bool relative_below(const char *s) { return s[0] != '\0' && s[0] != '/' && !has_dotdot(s); }

// 1 when the absolute path lies strictly under the absolute directory dir,
// comparing components ("." and empty ones skipped); path holds no "..".
bool lies_under(const char *path, const char *dir)
{
    if (dir == nullptr || dir[0] != '/' || path[0] != '/' || has_dotdot(path) || has_dotdot(dir))
        return false;
    std::string_view rest(path);
    bool ok = each_component(dir, [&](std::string_view want) {
        if (want == ".")
            return true;
        for (;;) {
            while (!rest.empty() && rest[0] == '/')
                rest.remove_prefix(1);
            const size_t end = std::min(rest.find('/'), rest.size());
            const std::string_view got = rest.substr(0, end);
            rest.remove_prefix(end);
            if (got == ".")
                continue;
            return got == want;
        }
    });
    if (!ok)
        return false;
    return !each_component(rest, [](std::string_view c) { return c == "."; });
}

// The fsname of the handle for messages.
struct fsname_t {
    char host[256] = "";
    char path[256] = "";
    explicit fsname_t(const vob_vob_h_t *h) { (void)vob_ob_get_fsname(h, sizeof host, host, sizeof path, path); }
};

tbs_status_t refuse_field(const vob_vob_h_t *h, const char *field, const char *value, const char *should_be)
{
    const fsname_t fs(h);
    imsg_print(IMSG_ERROR, &cltxt_msgs, CLTXT_MSG_BAD_FIELD, fs.host, fs.path, field, value, should_be);
    return TBS_ST_ERROR;
}

// The fields of a record this call will use: every record's cleartext pool,
// container and name; the plain record's source pool and pathname and its
// type manager too. 0, or TBS_ST_ERROR after a message naming the first bad
// field.
tbs_status_t check_record(const vob_vob_h_t *h, const vob_cltxt_prep_t &p, bool plain)
{
    static constexpr const char *ONE = "one pool name";
    static constexpr const char *BELOW = "a relative pathname without \"..\"";
    if (!one_component(p.cltxt_pool))
        return refuse_field(h, "cleartext pool", p.cltxt_pool, ONE);
    if (!relative_below(p.cltxt_container))
        return refuse_field(h, "cleartext container", p.cltxt_container, BELOW);
    if (p.cltxt_name[0] != '\0' && !relative_below(p.cltxt_name))
        return refuse_field(h, "cleartext name", p.cltxt_name, BELOW);
    if (!plain)
        return 0;
    if (!one_component(p.src_pool))
        return refuse_field(h, "source pool", p.src_pool, ONE);
    if (!relative_below(p.src_pname))
        return refuse_field(h, "source pathname", p.src_pname, BELOW);
    if (!tbs_mgr_name_ok(p.tmgr))
        return refuse_field(h, "type manager", p.tmgr, "a plain name");
    return 0;
}

// A pathname of an existing cleartext from the server: relative without
// "..", or absolute under the storage directory or a pool-map directory.
// 0, or TBS_ST_ERROR after a message.
tbs_status_t check_server_pname(const vob_vob_h_t *h, const char *stg, const char *pname)
{
    bool ok = false;
    if (pname[0] != '/') {
        ok = !has_dotdot(pname);
    } else {
        ok = lies_under(pname, stg);
        vob_poolmaps_t *maps = nullptr;
        if (!ok && vob_ob_get_poolmaps(h, &maps) == 0 && maps != nullptr)
            for (int i = 0; !ok && i < maps->count; i++)
                ok = lies_under(pname, maps->entries[i].dir);
    }
    if (ok)
        return 0;
    const fsname_t fs(h);
    imsg_print(IMSG_ERROR, &cltxt_msgs, CLTXT_MSG_BAD_PNAME, fs.host, fs.path, pname);
    return TBS_ST_ERROR;
}

// A failed repository operation, unless its status speaks for itself.
void report(const vob_vob_h_t *h, const char *op, tbs_status_t st)
{
    if (st == TBS_ST_NOT_FOUND || st == TBS_ST_VOBDB_NEEDS_RECOVERY || st == TBS_ST_VOBDB_LOCKED || st == TBS_ST_ENOSPC)
        return;
    const fsname_t fs(h);
    imsg_print(IMSG_ERROR, &cltxt_msgs, CLTXT_MSG_SERVER_OP, op, fs.host, fs.path, tbs_strerror(st), fs.host);
}

// --- Temporary files -------------------------------------------------------------------------

// A local temporary file of one call: removed exactly once, by remove() or
// at the latest when the record goes.
struct tmp_file_t {
    char path[PNAME] = "";
    bool mine = false;
    tmp_file_t() = default;
    tmp_file_t(const tmp_file_t &) = delete;
    tmp_file_t &operator=(const tmp_file_t &) = delete;
    ~tmp_file_t() { remove(); }

    // A new empty file "vobver..." in the default temporary directory: 0, or
    // TBS_ST_ERROR after a message.
    tbs_status_t make()
    {
        FILE *f = fileutl_tmpfile_ext_binary(nullptr, "vobver", nullptr, path, sizeof path);
        if (f == nullptr) {
            const int err = errno;
            path[0] = '\0';
            imsg_print(IMSG_ERROR, &cltxt_msgs, CLTXT_MSG_NO_TMPFILE, "vob_ver_construct_cltxt", strerror(err));
            return TBS_ST_ERROR;
        }
        mine = true;
        if (fclose(f) != 0) {
            remove();
            imsg_print(IMSG_ERROR, &cltxt_msgs, CLTXT_MSG_NO_TMPFILE, "vob_ver_construct_cltxt", strerror(errno));
            return TBS_ST_ERROR;
        }
        return 0;
    }
    // A file a transfer made at this path is this call's to remove.
    void adopt() { mine = path[0] != '\0'; }
    void remove()
    {
        if (mine)
            (void)fileutl_rm(path, 0);
        mine = false;
    }
};

} // namespace

// --- The type manager ----------------------------------------------------------------------------

tbs_status_t tsop_construct_ver_invoke(const char *tmgr, const char *src_dir, const char *src_pname,
                                       const char *dst_dir, const char *dst_pname, const tbs_oid_t *ver_oid,
                                       int *src_changed)
{
    trace("vob/tsop", 3, "%s called\n", "tsop_construct_ver_invoke");
    *src_changed = 0;
    if (!tbs_mgr_name_ok(tmgr)) {
        imsg_print(IMSG_ERROR, &tsop_msgs, TSOP_MSG_BAD_MGR, tmgr != nullptr ? tmgr : "");
        return TBS_ST_ERROR;
    }
    const bool has_src = src_pname != nullptr && src_pname[0] != '\0';
    const bool has_dst = dst_pname != nullptr && dst_pname[0] != '\0';
    char source[PNAME];
    char dest[PNAME];
    if (tbs_status_t st = join(source, PNAME, src_dir, has_src ? src_pname : nullptr, "lib/vob/tsop_n", 79))
        return st;
    if (tbs_status_t st = join(dest, PNAME, dst_dir, has_dst ? dst_pname : nullptr, "lib/vob/tsop_n", 90))
        return st;
    char oid_text[TBS_UUID_STR_LEN];
    tbs_oid_to_str(ver_oid, oid_text);
    trace("vob/tsop", 4, "tmgr=%s source=%s destination=%s oid=%s\n", tmgr, source, dest, oid_text);
    char *argv[] = {nullptr, source, dest, oid_text, nullptr};
    (void)sysutl_nfs_flush(dest);
    int result = 0;
    if (tbs_status_t st = tbs_mgr_invoke_op(tmgr, CONSTRUCT_OP, argv, &result)) {
        imsg_print(IMSG_ERROR, &tsop_msgs, TSOP_MSG_CANT_CONSTRUCT);
        return st;
    }
    trace("vob/tsop", 4, "result=%d\n", result);
    switch (result) {
    case TMGR_FAILED:
        imsg_print(IMSG_ERROR, &tsop_msgs, TSOP_MSG_MGR_FAILED, tmgr, CONSTRUCT_OP);
        return TBS_ST_ERROR;
    case TMGR_RETRY:
        return VOB_ST_TMGR_RETRY;
    case TMGR_SRC_CHANGED:
        *src_changed = 1;
        return 0;
    case TMGR_SRC_SAME:
        return 0;
    default:
        imsg_print(IMSG_ERROR, &tsop_msgs, TSOP_MSG_UNEXPECTED, result, tmgr);
        return TBS_ST_ERROR;
    }
}

tbs_status_t ver_construct_cltxt_invoke(const char *stg, const char *dest, const char *source,
                                        vob_cltxt_prep_t *prep)
{
    trace("vob/ver", 3, "%s called\n", "ver_construct_cltxt_invoke");
    const bool has_dest = dest != nullptr && dest[0] != '\0';
    const bool has_source = source != nullptr && source[0] != '\0';
    char dst_dir[PNAME];
    char src_dir[PNAME];
    tbs_status_t st = has_dest ? join(dst_dir, PNAME, dest, nullptr, "lib/vob/ver_n", 71)
                               : join(dst_dir, PNAME, stg, prep->cltxt_pool, "lib/vob/ver_n", 71);
    if (st == 0)
        st = has_source ? join(src_dir, PNAME, source, nullptr, "lib/vob/ver_n", 85)
                        : join(src_dir, PNAME, stg, prep->src_pool, "lib/vob/ver_n", 85);
    int changed = 0;
    const char *src_pname = has_source ? nullptr : prep->src_pname;
    if (st == 0)
        st = tsop_construct_ver_invoke(prep->tmgr, src_dir, src_pname, dst_dir,
                                       has_dest ? nullptr : prep->cltxt_container, &prep->ver_oid, &changed);
    if (st == 0 && changed) {
        const char *base = prep->src_form == 0 ? src_dir : prep->src_pool;
        st = join(prep->src_container, PNAME, base, src_pname != nullptr ? src_pname : nullptr, "lib/vob/ver_n", 85);
    }
    if (st != 0)
        prep->cltxt_name[0] = '\0';
    return st;
}

// --- Line ends ---------------------------------------------------------------------------------

namespace {

constexpr size_t IO_CHUNK = 1 << 16;

// All of n bytes to fd: true, or false with errno.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// One read: its count, 0 at the end, -1 on an error.
ssize_t read_some(int fd, char *p, size_t n)
{
    for (;;) {
        const ssize_t r = read(fd, p, n);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// A byte-stream line-end converter: feed() turns a chunk into out, finish()
// gives what a pending CR still owes at the end.
struct converter_t {
    int mode;
    bool unformat;
    bool pending_cr = false; // mode 3 formatting: a CR not yet known to be followed by LF
    int64_t lines = 0;

    // out must hold 2 * n + 1 bytes.
    size_t feed(const char *in, size_t n, char *out)
    {
        if (!unformat && (mode == TBS_TEXT_MODE_INSERT_CR || mode == TBS_TEXT_MODE_STRIP_CR))
            return feed_lf(in, n, out);
        char *o = out;
        for (size_t i = 0; i < n; i++) {
            const char c = in[i];
            if (!unformat) {
                if (mode == TBS_TEXT_MODE_TRANSPARENT) {
                    if (pending_cr) {
                        pending_cr = false;
                        if (c != '\n')
                            *o++ = '\r';
                    }
                    if (c == '\r')
                        pending_cr = true;
                    else
                        *o++ = c;
                } else {
                    *o++ = c;
                }
                continue;
            }
            switch (mode) {
            case TBS_TEXT_MODE_INSERT_CR:
                if (c == '\n')
                    lines++;
                if (c != '\r')
                    *o++ = c;
                break;
            case TBS_TEXT_MODE_STRIP_CR:
                if (c == '\r')
                    lines++;
                *o++ = c == '\r' ? '\n' : c;
                break;
            case TBS_TEXT_MODE_TRANSPARENT:
                if (c == '\n') {
                    lines++;
                    *o++ = '\r';
                }
                *o++ = c;
                break;
            default:
                if (c == '\n')
                    lines++;
                *o++ = c;
            }
        }
        return (size_t)(o - out);
    }
    // Modes 1 and 2 formatting: runs between LFs copied whole.
    size_t feed_lf(const char *in, size_t n, char *out)
    {
        char *o = out;
        const char *end = in + n;
        while (in < end) {
            const char *lf = static_cast<const char *>(memchr(in, '\n', (size_t)(end - in)));
            const size_t run = (size_t)((lf != nullptr ? lf : end) - in);
            memcpy(o, in, run);
            o += run;
            in += run;
            if (lf == nullptr)
                break;
            if (mode == TBS_TEXT_MODE_INSERT_CR) {
                *o++ = '\r';
                *o++ = '\n';
            } else {
                *o++ = '\r';
            }
            in++;
        }
        return (size_t)(o - out);
    }
    size_t finish(char *out)
    {
        if (!pending_cr)
            return 0;
        pending_cr = false;
        out[0] = '\r';
        return 1;
    }
};

// Copies in to out through the converter: 0, or TBS_ST_EIO on a read or write
// error.
tbs_status_t convert(int in, int out, converter_t &conv)
{
    static thread_local char inbuf[IO_CHUNK];
    static thread_local char outbuf[2 * IO_CHUNK + 1];
    for (;;) {
        const ssize_t n = read_some(in, inbuf, sizeof inbuf);
        if (n < 0)
            return TBS_ST_EIO;
        if (n == 0)
            break;
        const size_t m = conv.feed(inbuf, (size_t)n, outbuf);
        if (out >= 0 && !write_all(out, outbuf, m))
            return TBS_ST_EIO;
    }
    const size_t m = conv.finish(outbuf);
    if (out >= 0 && m > 0 && !write_all(out, outbuf, m))
        return TBS_ST_EIO;
    return 0;
}

} // namespace

tbs_status_t ver_format_cltxt(const char *stg, const char *source, const char *dest, int text_mode,
                              vob_cltxt_prep_t *prep)
{
    trace("vob/ver", 3, "%s called\n", "ver_format_cltxt");
    char src[PNAME];
    char dst[PNAME];
    tbs_status_t st = source[0] == '/' ? join(src, PNAME, source, nullptr, "lib/vob/ver_n", 167)
                                       : join(src, PNAME, stg, source, "lib/vob/ver_n", 167);
    if (st == 0) {
        if (dest != nullptr && dest[0] != '\0')
            st = join(dst, PNAME, dest, nullptr, "lib/vob/ver_n", 197);
        else if (prep->cltxt_container[0] != '\0')
            st = strutl_concat(dst, PNAME, 5, stg, "/", prep->cltxt_pool, "/", prep->cltxt_container) != 0
                     ? too_small("lib/vob/ver_n", 197)
                     : 0;
        else
            st = join(dst, PNAME, stg, prep->cltxt_pool, "lib/vob/ver_n", 197);
    }
    if (st != 0) {
        prep->cltxt_name[0] = '\0';
        return st;
    }
    trace("vob/ver", 4, "source=%s destination=%s text_mode=%d\n", src, dst, text_mode);
    const int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = out >= 0 ? open(src, O_RDONLY | O_CLOEXEC) : -1;
    if (out < 0 || in < 0) {
        if (out >= 0)
            (void)close(out);
        prep->cltxt_name[0] = '\0';
        return TBS_ST_NOT_FOUND;
    }
    converter_t conv{text_mode, false};
    st = convert(in, out, conv);
    if (close(out) != 0 && st == 0)
        st = TBS_ST_EIO;
    (void)close(in);
    if (st != 0)
        prep->cltxt_name[0] = '\0';
    return st;
}

tbs_status_t ver_unformat_cltxt(const char *path, int text_mode, int64_t *lines, char **tmp_path)
{
    trace("vob/ver", 3, "%s called\n", "ver_unformat_cltxt");
    *lines = 0;
    *tmp_path = nullptr;
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return TBS_ST_NOT_FOUND;
    const fileutl_fd_guard in_held(in);
    char *name = nullptr;
    int out = -1;
    if (text_mode != TBS_TEXT_MODE_NONE) {
        name = static_cast<char *>(stg_malloc(PNAME));
        if (name == nullptr) {
            return TBS_ST_ERROR;
        }
        FILE *f = fileutl_tmpfile_ext_binary(nullptr, "vobver", nullptr, name, PNAME);
        if (f != nullptr)
            out = dup(fileno(f));
        if (f != nullptr)
            (void)fclose(f);
        if (out < 0) {
            if (f != nullptr)
                (void)fileutl_rm(name, 0);
            stg_free(name);
            return TBS_ST_NOT_FOUND;
        }
    }
    converter_t conv{text_mode, true};
    tbs_status_t st = convert(in, out, conv);
    if (out >= 0 && close(out) != 0 && st == 0)
        st = TBS_ST_EIO;
    if (st != 0) {
        if (name != nullptr) {
            (void)fileutl_rm(name, 0);
            stg_free(name);
        }
        return st;
    }
    *lines = conv.lines;
    *tmp_path = name;
    return 0;
}

// --- The construction -------------------------------------------------------------------------

namespace {

// The state of one attempt: its two records, its temporary files and the
// file-server handle kept between its transfers.
struct construction_t {
    construction_t(vob_vob_h_t *handle, const credutl_whole_credentials_t *credentials)
        : h(handle), creds(credentials)
    {
    }
    ~construction_t() { release_vlfs(); }
    construction_t(const construction_t &) = delete;
    construction_t &operator=(const construction_t &) = delete;
    vob_vob_h_t *h;
    const credutl_whole_credentials_t *creds;
    bool formatting = false;
    bool use_vlfs = false;
    char stg[PNAME] = "";
    vob_cltxt_prep_t plain{};
    vob_cltxt_prep_t fmt{};
    bool plain_prepared = false; // given by the server and not yet given back
    bool fmt_prepared = false;
    tmp_file_t src_tmp;   // the type manager's source, fetched from the file server
    tmp_file_t dst_tmp;   // the type manager's destination (later the plain cleartext to format)
    tmp_file_t fsrc_tmp;  // the format source, fetched from the file server
    tmp_file_t fdst_tmp;  // the formatted cleartext before it is stored

    // Gives a prepared record back to the server: 0 or the cleanup's status
    // (reported); the record is given back either way.
    tbs_status_t give_back(vob_cltxt_prep_t &rec, bool &prepared, int size, char *pname)
    {
        prepared = false;
        const tbs_status_t st = vob_ver_construct_cltxt_cleanup(h, &rec, size, pname);
        if (st != 0)
            report(h, "vob_ver_construct_cltxt_cleanup", st);
        return st;
    }
    // Gives a record back emptied: nothing is to be kept.
    void abandon(vob_cltxt_prep_t &rec, bool &prepared)
    {
        if (!prepared)
            return;
        char scratch[PNAME];
        rec.cltxt_name[0] = '\0';
        (void)give_back(rec, prepared, PNAME, scratch);
    }
    vlfs_handle_t kept = nullptr; // the file-server handle between transfers

    void release_vlfs()
    {
        if (kept != nullptr)
            vlfs_free_handle(kept);
        kept = nullptr;
    }
    // Retrieves the storage file pool/pname into the new local temporary file t.
    tbs_status_t fetch(const char *pool, const char *pname, tmp_file_t &t)
    {
        char stg_path[PNAME];
        tbs_status_t st = pool != nullptr ? join(stg_path, PNAME, pool, pname, "lib/vob/vob_ver_n", 290)
                                          : join(stg_path, PNAME, pname, nullptr, "lib/vob/vob_ver_n", 290);
        if (st != 0)
            return st;
        t.path[0] = '\0';
        st = vob_xfer_recvfile_nowait(h, stg_path, PNAME, t.path, creds, &kept);
        t.adopt();
        return st;
    }
    // Stores the local file t into the storage file pool/container, then removes t.
    tbs_status_t store(tmp_file_t &t, const char *pool, const char *container)
    {
        char stg_path[PNAME];
        tbs_status_t st = join(stg_path, PNAME, pool, container, "lib/vob/vob_ver_n", 400);
        if (st == 0)
            st = vob_xfer_sendfile_nowait(h, t.path, stg_path, creds, &kept);
        t.remove();
        return st;
    }
};

} // namespace

tbs_status_t vob_ver_construct_cltxt_no_retry(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *ver_oid,
                                              vob_dbid_t elem, const credutl_whole_credentials_t *creds, int text_mode,
                                              int size, char *pname)
{
    trace("vob", 3, "%s called\n", "vob_ver_construct_cltxt_no_retry");
    if (h == nullptr || ver_oid == nullptr || pname == nullptr || size <= 0)
        return TBS_ST_EINVAL;
    pname[0] = '\0';
    trace("vob", 4, "text_mode=%s\n", tbs_text_mode_to_str(text_mode));
    construction_t c(h, creds);

    // Formatting only for a text file in a view with a text mode.
    if (text_mode != TBS_TEXT_MODE_NONE) {
        int is_text = 0;
        if (tbs_status_t st = vob_elem_is_text_file(h, elem, &is_text)) {
            report(h, "vob_elem_is_text_file", st);
            return st;
        }
        c.formatting = is_text != 0;
    }
    const char *which = c.formatting ? tbs_text_mode_to_str(text_mode) : nullptr;
    trace("vob", 4, "which_text_mode=%s\n", which != nullptr ? which : "");

    // The wanted cleartext, prepared or found.
    vob_cltxt_prep_t &first = c.formatting ? c.fmt : c.plain;
    bool &first_prepared = c.formatting ? c.fmt_prepared : c.plain_prepared;
    if (tbs_status_t st = vob_ver_construct_cltxt_prep_suf(h, ver, ver_oid, elem, 1, which, size, pname, &first)) {
        report(h, "vob_ver_construct_cltxt_prep_suf", st);
        pname[0] = '\0';
        return st;
    }
    if (pname[0] != '\0')
        return 0;
    first_prepared = true;

    // Before anything is made: the record, the final pathname's fit,
    // the way to storage. A failure gives the record back first.
    tbs_status_t st = check_record(h, first, !c.formatting);
    if (st == 0) {
        st = utl_concat_pname(first.cltxt_pool, first.cltxt_name, size, pname);
        pname[0] = '\0';
        if (st != 0)
            report(h, "utl_concat_pname", st);
    }
    if (st == 0)
        st = vob_ob_get_stg_pname(h, PNAME, c.stg);
    if (st == 0) {
        int use = 0;
        st = vob_ob_use_vlfs(h, &use);
        c.use_vlfs = use != 0;
    }
    if (st != 0) {
        c.abandon(first, first_prepared);
        pname[0] = '\0';
        return st;
    }

    char plain_pname[PNAME] = "";
    char src[PNAME] = "";
    char dst[PNAME] = "";
    char fsrc[PNAME] = "";
    char fdst[PNAME] = "";

    // Formatting needs the plain cleartext: prepared, or already there.
    if (c.formatting) {
        st = vob_ver_construct_cltxt_prep_suf(h, ver, ver_oid, elem, 1, nullptr, PNAME, plain_pname, &c.plain);
        if (st != 0) {
            report(h, "vob_ver_construct_cltxt_prep_suf", st);
            plain_pname[0] = '\0';
            goto fail;
        }
        if (plain_pname[0] != '\0') {
            if ((st = check_server_pname(h, c.stg, plain_pname)) != 0)
                goto fail;
            goto format;
        }
        c.plain_prepared = true;
        if ((st = check_record(h, c.plain, true)) != 0)
            goto fail;
    }

    // The type manager's source.
    if (!c.use_vlfs) {
        if ((st = vob_ob_translate_poolname(h, c.plain.src_pool, PNAME, src)) != 0)
            goto fail;
        if ((st = append_when_set(src, PNAME, c.plain.src_pname, "lib/vob/vob_ver_n", 300)) != 0)
            goto fail;
    } else {
        if ((st = c.fetch(c.plain.src_pool, c.plain.src_pname, c.src_tmp)) != 0)
            goto fail;
        strcpy(src, c.src_tmp.path);
    }
    // Its destination: the container itself, or a local file.
    if (!c.formatting && !c.use_vlfs) {
        if ((st = vob_ob_translate_poolname(h, c.plain.cltxt_pool, PNAME, dst)) != 0)
            goto fail;
        if ((st = append_when_set(dst, PNAME, c.plain.cltxt_container, "lib/vob/vob_ver_n", 320)) != 0)
            goto fail;
    } else {
        if ((st = c.dst_tmp.make()) != 0)
            goto fail;
        strcpy(dst, c.dst_tmp.path);
    }
    trace("vob", 4, "abs_unix_source_pname=%s abs_unix_cltxt_pname=%s\n", src, dst);
    // The type manager makes the plain cleartext.
    st = ver_construct_cltxt_invoke(c.stg, dst, src, &c.plain);
    c.src_tmp.remove();
    if (st != 0)
        goto fail;

    if (!c.formatting) {
        // The plain cleartext is the one wanted.
        if (c.use_vlfs && (st = c.store(c.dst_tmp, c.plain.cltxt_pool, c.plain.cltxt_container)) != 0)
            goto fail;
        st = c.give_back(c.plain, c.plain_prepared, PNAME, plain_pname);
        if (st != 0)
            goto fail;
        c.release_vlfs();
        trace("vob", 4, "unix_data_pname_buf=%s\n", plain_pname);
        if (strutl_cpy_buf(pname, plain_pname, (size_t)size) != 0) {
            pname[0] = '\0';
            return too_small("lib/vob/vob_ver_n", 448);
        }
        return 0;
    }
    // The plain cleartext was made only to be formatted: nothing of it is kept.
    c.plain.cltxt_name[0] = '\0';
    if ((st = c.give_back(c.plain, c.plain_prepared, PNAME, plain_pname)) != 0)
        goto fail;
    if ((st = join(plain_pname, PNAME, c.dst_tmp.path, nullptr, "lib/vob/vob_ver_n", 454)) != 0)
        goto fail;

format:
    // The format source.
    if (plain_pname[0] == '/') {
        if ((st = join(fsrc, PNAME, plain_pname, nullptr, "lib/vob/vob_ver_n", 471)) != 0)
            goto fail;
    } else if (!c.use_vlfs) {
        if ((st = vob_ob_translate_pathname(h, plain_pname, PNAME, fsrc)) != 0)
            goto fail;
        if (fsrc[0] == '\0' && (st = join(fsrc, PNAME, c.stg, plain_pname, "lib/vob/vob_ver_n", 480)) != 0)
            goto fail;
    } else {
        if ((st = c.fetch(nullptr, plain_pname, c.fsrc_tmp)) != 0)
            goto fail;
        strcpy(fsrc, c.fsrc_tmp.path);
    }
    // The format destination.
    if (!c.use_vlfs) {
        if ((st = vob_ob_translate_poolname(h, c.fmt.cltxt_pool, PNAME, fdst)) != 0)
            goto fail;
        if ((st = append_when_set(fdst, PNAME, c.fmt.cltxt_container, "lib/vob/vob_ver_n", 500)) != 0)
            goto fail;
    } else {
        if ((st = c.fdst_tmp.make()) != 0)
            goto fail;
        strcpy(fdst, c.fdst_tmp.path);
    }
    trace("vob", 4, "abs_formatted_source_pname=%s abs_formatted_cltxt_pname=%s\n", fsrc, fdst);
    // The line ends converted.
    st = ver_format_cltxt(c.stg, fsrc, fdst, text_mode, &c.fmt);
    c.dst_tmp.remove();
    c.fsrc_tmp.remove();
    if (st != 0)
        goto fail;
    // Through the file server the formatted cleartext is stored into its container.
    if (c.use_vlfs && (st = c.store(c.fdst_tmp, c.fmt.cltxt_pool, c.fmt.cltxt_container)) != 0)
        goto fail;
    // The formatted record goes back under its name.
    c.release_vlfs();
    c.fmt_prepared = false;
    st = vob_ver_construct_cltxt_cleanup(h, &c.fmt, size, pname);
    if (st != 0) {
        report(h, "vob_ver_construct_cltxt_cleanup", st);
        pname[0] = '\0';
    }
    return st;

fail:
    // Nothing is kept: both records go back emptied, the temporary files go.
    trace("vob", 4, "vst=%d (%s)\n", (int)st, tbs_strerror(st));
    c.plain.cltxt_name[0] = '\0';
    c.fmt.cltxt_name[0] = '\0';
    c.release_vlfs();
    c.src_tmp.remove();
    c.dst_tmp.remove();
    c.fsrc_tmp.remove();
    c.fdst_tmp.remove();
    c.abandon(c.plain, c.plain_prepared);
    c.abandon(c.fmt, c.fmt_prepared);
    pname[0] = '\0';
    return st;
}

tbs_status_t vob_ver_construct_cltxt(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *ver_oid, vob_dbid_t elem,
                                     const credutl_whole_credentials_t *creds, int text_mode, int size, char *pname)
{
    trace("vob", 3, "%s called\n", "vob_ver_construct_cltxt");
    tbs_status_t st = VOB_ST_TMGR_RETRY;
    for (int i = 0; i < VOB_CLTXT_TRIES && st == VOB_ST_TMGR_RETRY; i++)
        st = vob_ver_construct_cltxt_no_retry(h, ver, ver_oid, elem, creds, text_mode, size, pname);
    return st == VOB_ST_TMGR_RETRY ? TBS_ST_ERROR : st;
}
