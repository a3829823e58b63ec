// Host-qualified path names: where (local path to host:path), unwhere
// (host:path to a local path) and locate.
//
// Bind mounts: their options in the mount table do not say "bind", so a
// mount is taken as a bind mount when /proc/self/mountinfo shows another
// mount of the same file system whose root holds this mount's root; the
// source directory is that mount's point plus the rest of the root.
#include "lib/ks/file/fileutl_paths.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/evutl.h"

// Translates path names between a local spelling and a host:path spelling by way of the mount
// table. The where direction makes the path absolute, finds its longest mount, and puts either the
// remote special or this machine's name, with bind mounts followed to their source, in front of
// the rest. The reverse first looks for a mount whose special covers the name, then guesses
// candidates and keeps one only if where turns it back into an equal name. Locating a path chains
// both directions. Results go to caller buffers, with -1 for failure.
extern const imsg_msg_table_t _ks_ks_msg_table;

namespace {

constexpr int KS_MSG_OPERATION = 2;     // "Operation %s: %s\n"
constexpr int KS_MSG_UNABLE_TO_OPEN = 4; // "Unable to open %s: %s\n"
constexpr size_t BUF = 1024;
const char *const lead_names[] = {"/net", "/hosts", "/nfs"};

int fail(int err)
{
    errno = err;
    return -1;
}

int put(const std::string &text, char *out, size_t size)
{
    // The terminator needs a byte too, so a text of exactly size characters is refused. Nothing is
    // written in that case, unlike put_cut, which shortens.
    if (text.size() >= size) return fail(ENAMETOOLONG);
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// Copies text cut to size bytes, always terminated.
void put_cut(const std::string &text, char *out, size_t size)
{
    if (size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool own_hostname(std::string *name)
{
    char buf[BUF];
    if (gethostname(buf, sizeof buf) != 0) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "gethostname", imsg_strerror(errno));
        return false;
    }
    // gethostname need not terminate a name that it had to cut, so the last byte is forced to zero
    // before the buffer is read as a string.
    buf[sizeof buf - 1] = '\0';
    *name = buf;
    return true;
}

void mount_table_failed(void)
{
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, "mount table", imsg_strerror(errno));
}

// Host part (text before the first ":") and the rest from the ":" on; a text
// without ":" has no host and is its own rest.
std::string host_of(const std::string &g)
{
    const size_t c = g.find(':');
    return c == std::string::npos ? std::string() : g.substr(0, c);
}
// The colon stays in the result, so ":/x" and "/x" compare as different: "beta:/x" gives ":/x",
// while "/x" gives "/x".
std::string from_colon(const std::string &g)
{
    const size_t c = g.find(':');
    return c == std::string::npos ? g : g.substr(c);
}
// A colon in first place, as in ":/x", does not count as a host.
bool has_host(const std::string &g) { return g.find(':') != std::string::npos && g.find(':') > 0; }

// The rule every translation is checked with.
bool globally_equal(const std::string &a, const std::string &b)
{
    // The cheap text comparison comes first; host names are compared only when the path parts
    // match. A name with a host never equals one without.
    if (from_colon(a) != from_colon(b)) return false;
    const bool ha = has_host(a), hb = has_host(b);
    if (!ha && !hb) return true;
    if (ha != hb) return false;
    return fileutl_hosts_equal(host_of(a).c_str(), host_of(b).c_str()) == 1;
}

// Hosts equal when both texts carry one.
bool hosts_agree(const std::string &a, const std::string &b)
{
    // More lenient than globally_equal: a missing host on either side counts as agreement, so a
    // mount or home name without one is not ruled out here.
    if (!has_host(a) || !has_host(b)) return true;
    return fileutl_hosts_equal(host_of(a).c_str(), host_of(b).c_str()) == 1;
}

bool is_this_host(const std::string &host) { return fileutl_hosts_equal(host.c_str(), sysutl_myhostname()) == 1; }

// --- /proc/self/mountinfo ----------------------------------------------------------

struct mountinfo_t {
    std::string dev;   // major:minor
    std::string root;  // the mount's root within its file system
    std::string point; // mount point
};

// Undoes the octal escapes of the kernel (\040 for a blank and the like).
std::string unescape(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        // A first digit of at most 3 keeps the value within one byte. For \040 the sum is 0, 4 <<
        // 3 and 0, which is 32, a blank. A backslash with fewer than three characters after it is
        // copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            r += (char)(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Returns the mounts in the order the kernel lists them, which bind_source relies on. If the file
// cannot be opened the list is empty, and bind_source then reports no source.
std::vector<mountinfo_t> read_mountinfo(void)
{
    std::vector<mountinfo_t> v;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return v;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        char id[32], parent[32], dev[64];
        char *root = nullptr, *point = nullptr;
        // The widths leave room for the terminator in the fixed buffers, while %ms allocates root
        // and point. Splitting at blanks works because the kernel escapes blanks inside paths, so
        // unescape must come after the split.
        if (sscanf(line, "%31s %31s %63s %ms %ms", id, parent, dev, &root, &point) == 5)
            v.push_back({dev, unescape(root), unescape(point)});
        // Freed on a short match as well; both start as null, so a field that was not reached is
        // harmless here.
        free(root);
        free(point);
    }
    free(line);
    fclose(f);
    return v;
}

// root holds sub as a run of whole components.
bool root_holds(const std::string &root, const std::string &sub)
{
    // "/" needs its own case because the test below looks for a separator after the root: for
    // "/srv" the character at index 1 is "s". Otherwise "/srv" holds "/srv" and "/srv/data" but
    // not "/srvx".
    if (root == "/") return !sub.empty() && sub[0] == '/';
    return sub.compare(0, root.size(), root) == 0 && (sub.size() == root.size() || sub[root.size()] == '/');
}

// The source directory of the bind mount at point, or "" when the mount is
// the file system's own (or its source cannot be seen from here).
std::string bind_source(const std::string &point)
{
    const std::vector<mountinfo_t> all = read_mountinfo();
    int t = -1;
    // No break on a match: when several mounts are stacked on one point, the last one listed is
    // taken, as it covers the others.
    for (int i = 0; i < (int)all.size(); i++)
        if (all[i].point == point) t = i;
    if (t < 0) return "";
    const mountinfo_t &me = all[(size_t)t];
    int src = -1;
    for (int i = 0; i < (int)all.size(); i++) {
        if (i == t || all[i].dev != me.dev || !root_holds(all[i].root, me.root)) continue;
        // The same root only counts for a mount made before this one.
        if (all[i].root == me.root && i > t) continue;
        // The shortest root wins, being the widest view of the file system; on a tie the earlier
        // entry stays.
        if (src < 0 || all[i].root.size() < all[(size_t)src].root.size()) src = i;
    }
    if (src < 0) return "";
    const mountinfo_t &s = all[(size_t)src];
    // With root "/srv" mounted at "/mnt" and this mount's root "/srv/data", the rest is "/data"
    // and the source "/mnt/data". A root of "/" is not cut off, since that would take the leading
    // separator of the rest.
    const std::string rest = s.root == "/" ? me.root : me.root.substr(s.root.size());
    if (rest.empty() || rest == "/") return s.point;
    return s.point == "/" ? rest : s.point + rest;
}

} // namespace

// --- Where --------------------------------------------------------------------------

int fileutl_where_int(const char *path, char *out, size_t size, int host_only)
{
    // Shared by the full translation and the host query; a non-zero host_only stops once the host
    // is known and puts just that. A size of 0 is refused first, as not even a terminator would
    // fit.
    if (size == 0) return fail(EINVAL);
    char abs_buf[BUF];
    if (fileutl_abspn(path, abs_buf, sizeof abs_buf) != 0) return -1;
    const std::string a = abs_buf;
    fileutl_mount_info_t m;
    const int r = fileutl_longest_mount(abs_buf, &m);
    if (r < 0) {
        mount_table_failed();
        return -1;
    }
    // m is read only when r is 1. A colon in the special marks a remote mount, whose host and
    // directory replace the mount point.
    if (r == 1 && m.special.find(':') != std::string::npos) {
        const std::string &s = m.special;
        if (host_only) return put(host_of(s), out, size);
        const std::string rest = a.substr(m.dir.size());
        const std::string remote = s.substr(s.find(':') + 1);
        if (remote == "/" && !rest.empty() && rest[0] == '/') return put(host_of(s) + ":" + rest, out, size);
        return put(s + rest, out, size);
    }
    std::string host;
    if (!own_hostname(&host)) return -1;
    if (host_only) return put(host, out, size);
    std::string local = a;
    if (r == 1) {
        std::string source;
        // For these mounts the table itself names the source directory; for the others it has to
        // be worked out from mountinfo.
        if (m.type == "lofs" || m.type == "namefs" || fileutl_has_whole_option(m.opts.c_str(), "bind"))
            source = m.special;
        else
            source = bind_source(m.dir);
        if (!source.empty()) {
            // Replace the mount point by the source; a source of "/" takes
            // the separator after the mount point with it.
            size_t cut = m.dir == "/" ? 0 : m.dir.size();
            // With "/" bound at /mnt/root, /mnt/root/etc has cut 9, raised to 10, giving "/" plus
            // "etc". For the mount point itself cut equals the length, stays put, and the result
            // is "/".
            if (source == "/" && cut < a.size()) cut++;
            local = source + a.substr(cut);
        }
    }
    return put(host + ":" + local, out, size);
}

int fileutl_where(const char *path, char *out, size_t size) { return fileutl_where_int(path, out, size, 0); }

int fileutl_path_host(const char *path, char *out, size_t size)
{
    // Emptied beforehand so that the caller finds an empty string, not old contents, when the
    // lookup fails.
    if (size > 0) out[0] = '\0';
    return fileutl_where_int(path, out, size, 1);
}

namespace {

// where of a candidate as text; false when it cannot be translated.
bool where_text(const std::string &local, std::string *w)
{
    char buf[BUF];
    if (fileutl_where_int(local.c_str(), buf, sizeof buf, 0) != 0) return false;
    *w = buf;
    return true;
}

// The round trip that guards the heuristics: a guessed local name is accepted only if where gives
// back the name asked for.
bool translates_to(const std::string &candidate, const std::string &g)
{
    std::string w;
    return where_text(candidate, &w) && globally_equal(w, g);
}

} // namespace

// --- Unwhere ------------------------------------------------------------------------

int mtab_unwhere(const char *global, char *out, size_t size)
{
    (void)fileutl_automount_prefix();
    const std::string g = global;
    std::string me;
    if (!own_hostname(&me)) return -1;
    const size_t colon = g.find(':');
    if (colon != std::string::npos) {
        const std::string h = g.substr(0, colon);
        const std::string p = g.substr(colon + 1);
        // A name on this machine, or with an empty host, is already local once the host is
        // dropped, so the mount table is not consulted. The list of alternative host names below
        // gets the same treatment.
        if (h.empty() || fileutl_hosts_equal(h.c_str(), me.c_str()) == 1) return put(p, out, size);
        if (FILE *alt = fileutl_set_alt_hostname()) {
            char line[BUF];
            bool match = false;
            while (!match && fileutl_get_alt_hostname(alt, line, sizeof line) != nullptr)
                match = fileutl_hosts_equal(h.c_str(), line) == 1;
            // Reached with or without a match, so the list is closed before either way out.
            fileutl_end_alt_hostname(alt);
            if (match) return put(p, out, size);
        }
    }
    fileutl_mnt_handle_t *hd = fileutl_setmntent();
    if (hd == nullptr) {
        mount_table_failed();
        return -1;
    }
    const std::string prefix = fileutl_automount_prefix();
    const std::string gtail = from_colon(g);
    std::string best_dir;
    size_t best_len = 0;
    bool found = false;
    fileutl_mntent_t *e;
    while ((e = fileutl_getmntent(hd)) != nullptr) {
        // Entries whose directory starts with the automounter's prefix are passed over, so the
        // answer is not built on such a directory.
        if (!prefix.empty() && strncmp(e->mnt_dir, prefix.c_str(), prefix.size()) == 0) continue;
        const std::string s = e->mnt_special;
        const std::string stail = from_colon(s);
        if (stail.empty()) continue;
        // For "beta:/export/src/a.c" and special "beta:/export", the tails are ":/export/src/a.c"
        // and ":/export". The check on next then keeps "/export" from covering "/export2".
        if (gtail.compare(0, stail.size(), stail) != 0) continue;
        // The covered part ends at a separator, the end, or after a remote root "/".
        const char next = gtail.size() > stail.size() ? gtail[stail.size()] : '\0';
        if (next != '\0' && next != '/' && stail.back() != '/') continue;
        if (!hosts_agree(s, g)) continue;
        // The longest covering special wins, and the first entry listed wins among equals.
        if (found && stail.size() <= best_len) continue;
        found = true;
        best_len = stail.size();
        best_dir = e->mnt_dir;
    }
    fileutl_endmntent(hd);
    if (!found) return -1;
    std::string rest = gtail.substr(best_len);
    // A remote root ":/" swallows the separator: ":/src" leaves "src", so it is put back before
    // joining.
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
    // Joining "/" and "/src" would double the separator; with an empty rest the line below yields
    // "/" itself.
    if (best_dir == "/" && !rest.empty()) return put(rest, out, size);
    return put(best_dir + rest, out, size);
}

namespace {

// The candidates and checks shared by both heuristics.
int heuristic(const std::string &g, char *out, size_t size, bool hints)
{
    const size_t colon = g.find(':');
    if (colon == std::string::npos) return fail(EINVAL);
    const std::string h = g.substr(0, colon);
    const std::string r = g.substr(colon + 1);
    if (h.size() > BUF) return fail(ENAMETOOLONG);

    // The plain path is the first guess. With hints on and the host being this one it is left out,
    // so that names under the prefixes get their chance; fileutl_path_locate falls back on the
    // plain path itself.
    if (!hints || !is_this_host(h)) {
        if (translates_to(r, g)) return put(r, out, size);
    }

    std::vector<std::string> prefixes;
    if (hints) {
        char buf[BUF];
        if (getenv_safe("VLM_GPATH_HINTS", buf, sizeof buf, nullptr) != nullptr && buf[0] != '\0') {
            // Splits at colons and drops empty pieces, so "/a::/b" gives "/a" and "/b". These go
            // before the built-in prefixes and are therefore tried first.
            for (const char *p = buf; *p != '\0';) {
                const char *c = strchr(p, ':');
                const size_t n = c != nullptr ? (size_t)(c - p) : strlen(p);
                if (n > 0) prefixes.emplace_back(p, n);
                p = c != nullptr ? c + 1 : p + n;
            }
        }
    }
    for (const char *l : lead_names) prefixes.emplace_back(l);
    for (const std::string &p : prefixes) {
        // Prefixes that do not exist or cannot be searched are skipped before a candidate is built
        // from them.
        if (access(p.c_str(), X_OK) != 0) continue;
        // For "beta:/src" under "/net" this is "/net/beta/src"; a remote path of "/" gives
        // "/net/beta" without a trailing separator.
        const std::string cand = p + "/" + h + (r == "/" ? std::string() : r);
        std::string w;
        if (!where_text(cand, &w)) continue;
        // With hints, a candidate is also taken when it translates to itself on the host asked
        // for, such as "/net/beta/src" giving "beta:/net/beta/src".
        if (globally_equal(w, g) || (hints && globally_equal(w, h + ":" + cand))) return put(cand, out, size);
    }

    // The user's home directory, when it holds the path by whole components
    // and the name made from it translates back to the one asked for.
    const char *login = sysutl_myloginname();
    if (login == nullptr) return -1;
    char home[BUF];
    if (!sysutl_get_homedir(login, sizeof home, home)) return -1;
    std::string hw;
    if (!where_text(home, &hw)) return -1;
    const std::string htail = from_colon(hw), gtail = from_colon(g);
    if (gtail.compare(0, htail.size(), htail) != 0) return -1;
    if (gtail.size() > htail.size() && gtail[htail.size()] != '/' && htail.back() != '/') return -1;
    if (!hosts_agree(hw, g)) return -1;
    // If /home/u translates to "beta:/export/u", then "beta:/export/u/src" leaves "/src" and
    // becomes "/home/u/src", which must still pass the round trip below.
    const std::string cand = std::string(home) + gtail.substr(htail.size());
    if (!translates_to(cand, g)) return -1;
    return put(cand, out, size);
}

} // namespace

int heuristic_unwhere(const char *global, char *out, size_t size) { return heuristic(global, out, size, false); }

int global_heuristic_unwhere(const char *global, char *out, size_t size)
{
    return heuristic(global, out, size, true);
}

int fileutl_unwhere(const char *global, char *out, size_t size)
{
    // The mount table goes first because it needs no guessing; the heuristic runs on any failure
    // of it, and its result is then the final one.
    if (mtab_unwhere(global, out, size) == 0) return 0;
    return heuristic_unwhere(global, out, size);
}

// --- Locate and location --------------------------------------------------------------

int fileutl_path_host_cmp(const char *path, const char *host, int *same)
{
    char h[BUF];
    // On failure *same is left untouched. A null host means this machine.
    if (fileutl_where_int(path, h, sizeof h, 1) != 0) return -1;
    *same = fileutl_hosts_equal(h, host != nullptr ? host : sysutl_myhostname()) == 1 ? 1 : 0;
    return 0;
}

// Returns 0 when a local name was found, 1 with the three outputs empty when the translated name
// has no host, and -1 on failure, also with empty outputs. Results too long for a caller's buffer
// are cut without an error.
int fileutl_path_locate(const char *path, char *host, size_t host_size, char *host_path, size_t host_path_size,
                        char *local, size_t local_size)
{
    auto clear = [&] {
        put_cut("", host, host_size);
        put_cut("", host_path, host_path_size);
        put_cut("", local, local_size);
    };
    clear();
    std::string w;
    {
        char buf[BUF];
        if (fileutl_where_int(path, buf, sizeof buf, 0) != 0) return -1;
        w = buf;
    }
    const size_t colon = w.find(':');
    if (colon == std::string::npos) return 1;
    const std::string h = w.substr(0, colon);
    put_cut(h, host, host_size);
    put_cut(w.substr(colon + 1), host_path, host_path_size);

    char hints[BUF];
    // A hints variable that is present but empty turns the search off: the path is handed back as
    // it was passed, not made absolute.
    if (getenv_safe("VLM_GPATH_HINTS", hints, sizeof hints, nullptr) != nullptr && hints[0] == '\0') {
        put_cut(path, local, local_size);
        return 0;
    }
    char buf[BUF];
    std::string kept;
    if (mtab_unwhere(w.c_str(), buf, sizeof buf) == 0) {
        // For another host the mount table's answer is final. For this host it is merely the bare
        // path, so it is kept in reserve while the hinted prefixes are tried.
        if (!is_this_host(h)) {
            put_cut(buf, local, local_size);
            return 0;
        }
        kept = buf;
    }
    if (global_heuristic_unwhere(w.c_str(), buf, sizeof buf) == 0) {
        put_cut(buf, local, local_size);
        return 0;
    }
    if (!kept.empty()) {
        put_cut(kept, local, local_size);
        return 0;
    }
    // host and host_path were already filled in above, so they are emptied again to leave no half
    // result behind.
    clear();
    return -1;
}

// Gives the host and the remote directory of the mount, or an empty host and a local mount point.
// Once the path has been made absolute the result is 0, even on the fallback ways that set errno.
int fileutl_get_location(const char *path, char *host, size_t host_size, char *mount, size_t mount_size)
{
    char abs[BUF];
    if (fileutl_abspn(path, abs, sizeof abs) != 0) return -1;
    put_cut("", host, host_size);
    char host_path[BUF], local[BUF];
    auto local_mount = [&](const char *name) {
        char m[BUF];
        // Falls back on "/" when no mount point can be determined.
        put_cut(fileutl_mount_pname(name, m, sizeof m) == 0 ? m : "/", mount, mount_size);
    };
    // A result of 1, a name without a host, is treated like a failure: the mount point of the path
    // itself is reported.
    if (fileutl_path_locate(abs, host, host_size, host_path, sizeof host_path, local, sizeof local) != 0) {
        local_mount(abs);
        return 0;
    }
    if (fileutl_is_localhost(host)) {
        put_cut("", host, host_size);
        // Uses the translated path, not the one passed in, so a path under a bind mount reports
        // the mount that holds its source.
        local_mount(host_path);
        return 0;
    }
    if (mount_size == 0) {
        errno = EINVAL;
        local_mount(local);
        return 0;
    }
    fileutl_mount_info_t m;
    const int r = fileutl_longest_mount(abs, &m);
    if (r < 0) {
        mount_table_failed();
        local_mount(local);
        return 0;
    }
    std::string remote;
    if (r == 1 && m.special.find(':') != std::string::npos) remote = m.special.substr(m.special.find(':') + 1);
    // A remote directory that does not fit is not cut, as a shortened one would name a different
    // directory; the mount point of the local name is reported instead.
    if (remote.size() >= mount_size) {
        errno = ENAMETOOLONG;
        local_mount(local);
        return 0;
    }
    put_cut(remote, mount, mount_size);
    return 0;
}

int fileutl_get_local_path(const void *anything, int *out)
{
    (void)anything;
    *out = 0;
    return 0;
}
