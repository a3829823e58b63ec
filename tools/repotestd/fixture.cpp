// Reading the test double's fixture file.
#include "tools/repotestd/fixture.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "lib/ks/cred/sysutl.h"

namespace repotestd {

// Walks the replicas in file order. The loader refuses a second replica of the same name, so at
// most one can match in a loaded fixture. The pointer goes into the replicas vector, so adding a
// replica may leave it dangling.
const replica_t *fixture_t::by_name(const std::string &name) const
{
    for (const replica_t &r : replicas)
        if (r.name == name)
            return &r;
    return nullptr;
}

// Compares the raw bytes of the uuids. The loader calls this before it appends a replica, which
// keeps uuids unique across one fixture file.
const replica_t *fixture_t::by_uuid(const tbs_uuid_t &uuid) const
{
    for (const replica_t &r : replicas)
        if (memcmp(&r.uuid, &uuid, sizeof uuid) == 0)
            return &r;
    return nullptr;
}

namespace {

// A line that cannot be taken; the loader adds the file and line.
struct bad_line : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value 0 to 15 of a hex digit of either case, or -1 for another character, which unescape
// uses to tell a bad escape from a zero digit.
int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes (a blank is "%20"); a '%' without two hex digits is an error.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the string. For "a%2" the '%' is at 1 and 1 + 2 is not below
        // the size 3, so hi and lo stay -1 and the line is refused.
        int hi = i + 2 < s.size() ? hexval(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
        // A NUL would cut the text short.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            throw bad_line("bad escape in \"" + s + "\"");
        // For "a%20b", hi is 2 and lo is 0, giving 32, a blank. The index then skips the two
        // digits, so decoded text is not scanned again and "%2541" yields "%41".
        out += (char)(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// One record: the keyword, its bare words in order and its key=value fields.
class line_t {
public:
    // Needs at least one token, since tokens[0] is read unchecked; fixture_load skips lines that
    // have none. Each further token with a '=' becomes a field, and one without becomes a bare
    // word.
    explicit line_t(const std::vector<std::string> &tokens)
    {
        keyword = tokens[0];
        for (size_t i = 1; i < tokens.size(); i++) {
            const std::string &t = tokens[i];
            // The split happens at the first '=' and before unescaping. So "data=a=b" has the
            // value "a=b", and a bare word can hold an equals sign when it is written "%3D".
            size_t eq = t.find('=');
            if (eq == std::string::npos) {
                words.push_back(unescape(t));
                continue;
            }
            std::string key = t.substr(0, eq);
            // emplace leaves an existing key alone and reports false, so a repeated field is an
            // error rather than one value silently winning. Only the value is unescaped; the key
            // is taken as written.
            if (key.empty() || !kv_.emplace(key, unescape(t.substr(eq + 1))).second)
                throw bad_line("bad or repeated field \"" + t + "\"");
        }
    }

    std::string keyword;
    std::vector<std::string> words;

    // Asking whether a field is present does not mark it as taken. A field that is tested here but
    // not read with need or opt still makes done fail.
    bool has(const char *key) const { return kv_.count(key) != 0; }
    const std::string &need(const char *key)
    {
        auto it = kv_.find(key);
        if (it == kv_.end())
            throw bad_line(keyword + ": missing " + key + "=");
        // Records that the field was read; done compares this set with the fields given to find
        // those no handler knows.
        used_.insert(key);
        return it->second;
    }
    // The value, or def when the field is absent.
    std::string opt(const char *key, const std::string &def = "")
    {
        return has(key) ? need(key) : def;
    }
    // Bare words have no such bookkeeping as fields have, so a record kind must check their number
    // itself before it indexes into words.
    void words_exactly(size_t n) const
    {
        if (words.size() != n)
            throw bad_line(keyword + ": expects " + std::to_string(n) + " positional field(s)");
    }
    // Every field was taken.
    void done() const
    {
        // Runs after the record's handler. A misspelt optional field would otherwise just leave
        // its default in place, and the fixture would differ from what its text says.
        for (const auto &kv : kv_)
            if (used_.count(kv.first) == 0)
                throw bad_line(keyword + ": unknown field " + kv.first + "=");
    }

private:
    std::map<std::string, std::string> kv_;
    std::set<std::string> used_;
};

// Converts the whole text or throws; what names the value in the message. The range test happens
// here, before the callers narrow the result to 32 bits or to int.
uint64_t parse_unsigned(const std::string &s, const char *what, uint64_t max, int base = 10)
{
    // strtoull itself skips leading blanks and accepts a sign, turning "-1" into the largest
    // value, so these are refused before the call. The empty text is refused too, as it would
    // convert to 0 with nothing left over.
    if (s.empty() || s[0] == '-' || s[0] == '+' || isspace((unsigned char)s[0]))
        throw bad_line(std::string("bad ") + what + " \"" + s + "\"");
    // strtoull sets errno on overflow but does not clear it on success, so a stale value from an
    // earlier call would look like a failure here.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, base);
    // A character that is no digit of the base stops the conversion and leaves *end on it. In base
    // 8, "648" stops at the 8 and is refused, while "644" gives 420.
    if (errno != 0 || *end != '\0' || v > max)
        throw bad_line(std::string("bad ") + what + " \"" + s + "\"");
    return v;
}

uint32_t u32(const std::string &s, const char *what) { return (uint32_t)parse_unsigned(s, what, UINT32_MAX); }
// For fields kept as int: the limit INT_MAX makes the cast exact and the result is not negative.
int small(const std::string &s, const char *what) { return (int)parse_unsigned(s, what, INT_MAX); }

// The signed counterpart, used where a negative value has a meaning, such as a time before the
// epoch or a clock offset.
int64_t i64(const std::string &s, const char *what)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    // The test for an empty text is needed because strtoll then returns 0 with *end already at the
    // terminator, which looks like a complete number.
    if (s.empty() || errno != 0 || *end != '\0')
        throw bad_line(std::string("bad ") + what + " \"" + s + "\"");
    return v;
}

int flag01(const std::string &s, const char *what)
{
    if (s != "0" && s != "1")
        throw bad_line(std::string("bad ") + what + " \"" + s + "\" (0 or 1)");
    return s[0] - '0';
}

tbs_uuid_t uuid(const std::string &s, const char *what)
{
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(s.c_str(), &u) != 0)
        throw bad_line(std::string("bad ") + what + " \"" + s + "\"");
    return u;
}

tbs_oid_t oid(const std::string &s, const char *what)
{
    tbs_oid_t o{};
    if (tbs_str_to_oid(s.c_str(), &o) != 0)
        throw bad_line(std::string("bad ") + what + " \"" + s + "\"");
    return o;
}

// Splits at commas and converts each piece. "3,7" gives 3 and 7, while "3," and the empty text
// both contain an empty piece, which u32 refuses. A caller that allows an empty list must test for
// it first.
std::vector<uint32_t> dbid_list(const std::string &s, const char *what)
{
    std::vector<uint32_t> out;
    size_t start = 0;
    // The comparison includes the size itself, so the piece after a trailing comma is still looked
    // at. After the last piece start is size + 1, which ends the loop.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            comma = s.size();
        out.push_back(u32(s.substr(start, comma - start), what));
        start = comma + 1;
    }
    return out;
}

// mode is octal, as the default given.
tbs_oid_t need_oid(line_t &l) { return oid(l.need("oid"), "oid"); }

// Reads the status fields shared by several record kinds; mode is the caller's default, written in
// octal digits. Absent owner fields fall back to the real ids of the running process, so a fixture
// need not name the user who runs it.
attrs_t attrs(line_t &l, const char *mode)
{
    attrs_t a;
    a.mode = (uint32_t)parse_unsigned(l.opt("mode", mode), "mode", 07777, 8);
    a.uid = u32(l.opt("uid", std::to_string(getuid())), "uid");
    a.gid = u32(l.opt("gid", std::to_string(getgid())), "gid");
    a.size = parse_unsigned(l.opt("size", "0"), "size", UINT64_MAX);
    a.mtime = i64(l.opt("mtime", "0"), "mtime");
    return a;
}

// A relative path that stays below its base: no empty, "." or ".." part.
void check_relative(const std::string &p, const char *what)
{
    if (p.empty() || p[0] == '/')
        throw bad_line(std::string(what) + " must be a relative path: \"" + p + "\"");
    size_t start = 0;
    // As in dbid_list, the end position is included. For "a/" the second round starts at 2, the
    // size, finds an empty part and throws, so a trailing or doubled slash is refused as well.
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string::npos)
            slash = p.size();
        std::string part = p.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            throw bad_line(std::string(what) + " must stay below the storage directory: \"" + p + "\"");
        start = slash + 1;
    }
}

// Turns parsed lines into records of one fixture. take is called for each line in file order,
// because object records go to the replica line last seen, and finish once after the last line.
// The fixture is held by pointer and must outlive the loader. A thrown bad_line leaves the fixture
// partly filled, so the caller has to discard it.
class loader {
public:
    loader(fixture_t *fx, std::string dir) : fx_(fx), dir_(std::move(dir)) {}

    void take(line_t &l)
    {
        // A new kind of object record needs its keyword both in this list and in object, whose
        // last branch takes whatever is left as a wk record.
        const std::string &k = l.keyword;
        if (k == "replica")
            replica(l);
        else if (k == "revision")
            revision(l);
        else if (k == "fault")
            fault(l);
        else if (k == "obj" || k == "elem" || k == "branch" || k == "ver" || k == "entry" || k == "slink" ||
                 k == "ckout" || k == "view" || k == "do" || k == "event" || k == "pool" || k == "wk" ||
                 k == "rolemap" || k == "prep")
            object(l, current());
        else
            throw bad_line("unknown record \"" + k + "\"");
        // Checked centrally for every kind, so a handler must read each field it accepts, even one
        // it has no use for.
        l.done();
    }

    // Checks that need every line: faults name known replicas.
    void finish() const
    {
        // Done at the end so that a fault line may stand before the replica it names. An empty
        // name means any replica and is not looked up.
        for (const fault_t &f : fx_->faults)
            if (!f.replica.empty() && fx_->by_name(f.replica) == nullptr)
                throw bad_line("fault names an unknown replica \"" + f.replica + "\"");
    }

private:
    // The reference is good for the current line only: the next replica line appends to the vector
    // and may move its elements.
    replica_t &current()
    {
        if (fx_->replicas.empty())
            throw bad_line("object record before any replica line");
        return fx_->replicas.back();
    }

    // Fills a local replica and appends it as the last step, so the uniqueness tests compare
    // against earlier replicas only and a refused line adds none.
    void replica(line_t &l)
    {
        l.words_exactly(1);
        replica_t r;
        r.name = l.words[0];
        if (fx_->by_name(r.name) != nullptr)
            throw bad_line("replica \"" + r.name + "\" given twice");
        r.uuid = uuid(l.need("uuid"), "uuid");
        if (fx_->by_uuid(r.uuid) != nullptr)
            throw bad_line("replica uuid given twice");
        r.family = oid(l.need("family"), "family");
        r.tag = l.need("tag");
        std::string stg = l.need("stg");
        // A relative directory is taken from the fixture file's own directory, not from the
        // working directory: "stg" in a fixture in /t/fx becomes "/t/fx/stg". An empty value stays
        // empty, so that stat refuses it instead of accepting the fixture's directory.
        r.stg = stg.empty() || stg[0] == '/' ? stg : dir_ + "/" + stg;
        struct stat st;
        if (stat(r.stg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw bad_line("storage directory \"" + r.stg + "\" is not a directory");
        r.host = l.opt("host", sysutl_myhostname());
        // Uses the completed path as the default, so this has to come after r.stg is set.
        r.gpath = l.opt("gpath", r.stg);
        r.mntopts = l.opt("mntopts");
        r.root = u32(l.opt("root", "0"), "root");
        r.gen = u32(l.opt("gen", "0"), "gen");
        r.replicated = flag01(l.opt("replicated", "0"), "replicated");
        const std::string acl_mtypes = l.opt("acl_mtypes", "");
        // dbid_list refuses the empty text, so the absent field, which means no protected types,
        // must be kept away from it.
        if (!acl_mtypes.empty())
            for (uint32_t m : dbid_list(acl_mtypes, "acl_mtypes"))
                r.acl_mtypes.push_back((int)m);
        const std::string access = l.opt("access", "owner");
        if (access == "owner")
            r.access = ACCESS_OWNER;
        else if (access == "all")
            r.access = ACCESS_ALL;
        else if (access == "none")
            r.access = ACCESS_NONE;
        else
            throw bad_line("access must be owner, all or none");
        r.owner = u32(l.opt("owner", std::to_string(getuid())), "owner");
        r.group = u32(l.opt("group", std::to_string(getgid())), "group");
        if (l.has("clock")) {
            const std::string c = l.need("clock");
            const size_t dot = c.find('.');
            r.clock_set = true;
            // Without a dot, find gives npos and substr returns the whole text, so "100" sets the
            // seconds and leaves the microseconds at 0.
            r.clock_sec = (int32_t)parse_unsigned(c.substr(0, dot), "clock", INT32_MAX);
            // The part after the dot is a count of microseconds, not a decimal fraction: "100.5"
            // is 100 seconds and 5 microseconds, and half a second is written "100.500000".
            if (dot != std::string::npos)
                r.clock_usec = (int32_t)parse_unsigned(c.substr(dot + 1), "clock", 999999);
        }
        if (l.has("clock_offset")) {
            // An offset is added to the real clock, which a fixed clock replaces, so the two
            // cannot both apply.
            if (r.clock_set)
                throw bad_line("clock= and clock_offset= together");
            const int64_t off = i64(l.need("clock_offset"), "clock_offset");
            // The limit also keeps the cast exact, since 10^9 is below the largest 32-bit signed
            // value, 2147483647.
            if (off < -1000000000 || off > 1000000000)
                throw bad_line("clock_offset out of range (at most 10^9 seconds either way)");
            r.clock_offset = (int32_t)off;
        }
        fx_->replicas.push_back(std::move(r));
    }

    // Sets the fixture as a whole, not the current replica, so it may come before any replica
    // line. A later revision line replaces the list of an earlier one rather than adding to it.
    void revision(line_t &l)
    {
        l.words_exactly(0);
        std::vector<int> accept;
        for (uint32_t v : dbid_list(l.need("accept"), "revision"))
            accept.push_back((int)v);
        fx_->accept = accept;
        fx_->offer = small(l.need("offer"), "revision");
    }

    void fault(line_t &l)
    {
        fault_t f;
        f.proc = small(l.need("proc"), "procedure");
        if (f.proc < 1 || f.proc > 87) // the protocol's last number
            throw bad_line("fault: procedure out of range");
        f.replica = l.opt("replica");
        // Counts the kinds of fault the line asks for. Each match overwrites f.kind, so the last
        // one would win; the test for exactly one below turns "delay=5 status=3", which counts 2,
        // into an error.
        int kinds = 0;
        if (l.words.size() == 1 && l.words[0] == "unavailable") {
            f.kind = FAULT_UNAVAILABLE;
            kinds++;
        } else if (l.words.size() == 1 && l.words[0] == "unbounded") {
            f.kind = FAULT_UNBOUNDED;
            kinds++;
        } else if (!l.words.empty()) {
            throw bad_line("fault: unknown word \"" + l.words[0] + "\"");
        }
        if (l.has("delay")) {
            f.kind = FAULT_DELAY;
            f.value = small(l.need("delay"), "delay");
            kinds++;
        }
        if (l.has("status")) {
            f.kind = FAULT_STATUS;
            f.value = (int)i64(l.need("status"), "status");
            kinds++;
        }
        // Broken values: the key names what breaks, its value what it becomes.
        static constexpr struct {
            const char *key;
            fault_kind_t kind;
        } broken[] = {{"dbid", FAULT_DBID},       {"elem", FAULT_ELEM},       {"mtype", FAULT_MTYPE},
                      {"entries", FAULT_ENTRIES}, {"textlen", FAULT_TEXTLEN}};
        for (const auto &b : broken)
            if (l.has(b.key)) {
                f.kind = b.kind;
                f.word = u32(l.need(b.key), b.key);
                kinds++;
            }
        // These limits bound how large an answer the fault can demand. They apply to the two kinds
        // whose word is a length; the other broken values may be any 32-bit number.
        if (f.kind == FAULT_ENTRIES && f.word > 65536)
            throw bad_line("fault: entries= is at most 65536");
        if (f.kind == FAULT_TEXTLEN && f.word > 65535)
            throw bad_line("fault: textlen= is at most 65535");
        if (kinds != 1)
            throw bad_line("fault: give exactly one of unavailable, unbounded, delay=, status=, dbid=, elem=, mtype=, "
                           "entries=, textlen=");
        // Without count= the field keeps its default of -1, which means all matching requests. As
        // small takes no sign, the -1 cannot be written out in the file.
        if (l.has("count"))
            f.count = small(l.need("count"), "count");
        fx_->faults.push_back(f);
    }

    // The one positional field of an object record, its dbid; each dbid
    // names one object of a replica.
    uint32_t new_dbid(line_t &l, replica_t &r)
    {
        l.words_exactly(1);
        const uint32_t dbid = u32(l.words[0], "dbid");
        // Dbids are claimed across all record kinds that call this, so an elem and a ver of one
        // replica cannot share one. Zero is kept out because other records use it for none. The
        // claims are kept by replica name, which is unique, so two replicas may use the same dbid.
        if (dbid == 0 || !claimed_[r.name].insert(dbid).second)
            throw bad_line("dbid " + std::to_string(dbid) + " is zero or given twice");
        return dbid;
    }

    // Stores one object record in the replica. Dbids that refer to other records, such as a
    // version's branch, are stored without a look-up, so records may stand in any order within
    // their replica.
    void object(line_t &l, replica_t &r)
    {
        const std::string &k = l.keyword;
        if (k == "obj") {
            obj_t o;
            o.dbid = new_dbid(l, r);
            o.mtype = small(l.need("mtype"), "mtype");
            o.oid = need_oid(l);
            o.name = l.opt("name");
            o.mgr = l.opt("mgr");
            o.text = flag01(l.opt("text", "0"), "text");
            o.occurs = u32(l.opt("occurs", "0"), "occurs");
            o.elem = u32(l.opt("elem", "0"), "elem");
            o.data = l.opt("data");
            if (!o.data.empty())
                check_relative(o.data, "data");
            // Presence is kept apart from the value, so that vermap=0 differs from no vermap at
            // all.
            o.has_vermap = l.has("vermap");
            if (o.has_vermap)
                o.vermap = u32(l.need("vermap"), "vermap");
            // Only an object given one of the status fields has a status,
            // so types and replica objects keep answering without one.
            o.has_attrs = l.has("mode") || l.has("uid") || l.has("gid") || l.has("size") || l.has("mtime");
            // One status field is enough to give the object a full status; the others then take
            // their defaults. With size=10 alone the mode is 0444 and mtime is 0.
            if (o.has_attrs)
                o.attrs = attrs(l, "444");
            r.objs[o.dbid] = o;
        } else if (k == "elem") {
            elem_t e;
            e.dbid = new_dbid(l, r);
            e.mtype = small(l.need("mtype"), "mtype");
            if (e.mtype != 2 && e.mtype != 5)
                throw bad_line("elem: mtype must be 2 or 5");
            e.oid = need_oid(l);
            e.main = u32(l.need("main"), "main");
            e.eltype = u32(l.opt("eltype", "0"), "eltype");
            if (l.has("rolemap"))
                e.rolemap = oid(l.need("rolemap"), "rolemap");
            e.attrs = attrs(l, "444");
            r.elems[e.dbid] = e;
        } else if (k == "branch") {
            branch_t b;
            b.dbid = new_dbid(l, r);
            b.oid = need_oid(l);
            b.elem = u32(l.need("elem"), "elem");
            b.type = u32(l.need("type"), "type");
            b.parent = u32(l.opt("parent", "0"), "parent");
            b.attrs = attrs(l, "444");
            r.branches[b.dbid] = b;
        } else if (k == "ver") {
            ver_t v;
            v.dbid = new_dbid(l, r);
            v.oid = need_oid(l);
            v.branch = u32(l.need("branch"), "branch");
            // A version without num= is a checked-out one. Its num stays 0, so code that reads num
            // has to test numbered first to tell it from a real version 0.
            v.numbered = l.has("num");
            if (v.numbered)
                v.num = u32(l.need("num"), "num");
            v.mtype = small(l.opt("mtype", "3"), "mtype");
            if (v.mtype != 3 && v.mtype != 8)
                throw bad_line("ver: mtype must be 3 or 8");
            if (l.has("labels"))
                v.labels = dbid_list(l.need("labels"), "label");
            v.data = l.opt("data");
            // data is optional, and check_relative refuses an empty path, so only a given one is
            // checked.
            if (!v.data.empty())
                check_relative(v.data, "data");
            v.attrs = attrs(l, "444");
            r.vers[v.dbid] = v;
        } else if (k == "entry") {
            // An entry has no dbid of its own: its words are the directory version, the name and
            // the dbid of the object named. It therefore does not go through new_dbid, and several
            // entries may name one object.
            l.words_exactly(3);
            entry_t e;
            e.dir = u32(l.words[0], "directory version");
            e.name = l.words[1];
            e.dbid = u32(l.words[2], "dbid");
            // Looked up with find because operator[] would create an empty list, whose back() must
            // not be read. As lists are created only by the append below, one that is found has at
            // least one position.
            auto last = r.index.entries_of_dir.find(e.dir);
            // The numbering is kept per directory version even when entry lines are mixed. Entries
            // for directories 10, 20, 10 get the cookies 2, 2 and 3.
            e.cookie = last == r.index.entries_of_dir.end() ? 2 : r.entries[last->second.back()].cookie + 1;
            // Must come before the push_back into entries: the size at this point is the position
            // the new entry is about to take.
            r.index.entries_of_dir[e.dir].push_back(r.entries.size());
            r.entries.push_back(e);
        } else if (k == "slink") {
            slink_t s;
            s.dbid = new_dbid(l, r);
            s.oid = need_oid(l);
            s.text = l.need("text");
            s.attrs = attrs(l, "777");
            r.slinks[s.dbid] = s;
        } else if (k == "ckout") {
            l.words_exactly(1);
            ckout_t c;
            c.elem = u32(l.words[0], "element");
            c.branch = u32(l.need("branch"), "branch");
            c.ver = u32(l.need("ver"), "ver");
            c.view = uuid(l.need("view"), "view");
            r.ckouts.push_back(c);
        } else if (k == "view") {
            view_t v;
            v.dbid = new_dbid(l, r);
            v.uuid = uuid(l.need("uuid"), "uuid");
            v.work = flag01(l.opt("work", "0"), "work");
            v.hlink = flag01(l.opt("hlink", "0"), "hlink");
            r.views[v.dbid] = v;
        } else if (k == "do") {
            l.words_exactly(0);
            do_t d;
            d.oid = need_oid(l);
            d.refs = small(l.need("refs"), "refs");
            r.dos.push_back(d);
        } else if (k == "event") {
            l.words_exactly(1);
            event_t e;
            e.serial = u32(l.words[0], "serial");
            e.op = small(l.need("op"), "op");
            e.oid = need_oid(l);
            e.elem = u32(l.need("elem"), "elem");
            e.mtype = small(l.need("mtype"), "mtype");
            e.kind = small(l.opt("kind", "0"), "kind");
            e.obj = u32(l.opt("obj", "0"), "obj");
            e.aux = u32(l.opt("aux", "0"), "aux");
            e.time = (int32_t)parse_unsigned(l.opt("time", "0"), "time", INT32_MAX);
            r.events.push_back(e);
        } else if (k == "rolemap") {
            l.words_exactly(0);
            rolemap_t m;
            m.oid = need_oid(l);
            m.policy = oid(l.need("policy"), "policy");
            const std::string t = l.opt("time", "0");
            const size_t dot = t.find('.');
            // The same form as clock=, with whole seconds and an optional count of microseconds
            // after the dot.
            m.time_sec = (int32_t)parse_unsigned(t.substr(0, dot), "time", INT32_MAX);
            if (dot != std::string::npos)
                m.time_usec = (int32_t)parse_unsigned(t.substr(dot + 1), "time", 999999);
            // pairs=KIND/UID/PERMS,...
            const std::string pairs = l.opt("pairs", "");
            size_t start = 0;
            // Here start must be below the size, unlike in dbid_list, so an empty text gives no
            // pairs.
            while (start < pairs.size()) {
                size_t comma = pairs.find(',', start);
                if (comma == std::string::npos)
                    comma = pairs.size();
                const std::string one = pairs.substr(start, comma - start);
                // The first and last slash delimit the three parts. "1/500/7" gives kind 1, uid
                // 500 and perms 7. A further slash would end up in the middle part, which u32 then
                // refuses.
                const size_t a = one.find('/'), b = one.rfind('/');
                if (a == std::string::npos || a == b)
                    throw bad_line("rolemap: a pair is KIND/UID/PERMS");
                eacl_pair_t p;
                p.kind = small(one.substr(0, a), "kind");
                p.uid = u32(one.substr(a + 1, b - a - 1), "uid");
                p.perms = u32(one.substr(b + 1), "perms");
                m.pairs.push_back(p);
                start = comma + 1;
            }
            if (m.pairs.size() > 4)
                throw bad_line("rolemap: at most four pairs");
            r.rolemaps.push_back(m);
        } else if (k == "prep") {
            l.words_exactly(1);
            prep_t p;
            p.ver = u32(l.words[0], "version");
            // Only fields that were given enter the map, so an empty text given on purpose stays
            // distinct from an absent one. A key outside this list is left unread, and done
            // reports it.
            for (const char *key : {"text", "src_pool", "src_path", "cltxt_pool", "cltxt_name", "container", "mgr"})
                if (l.has(key))
                    p.fields[key] = l.need(key);
            if (!r.preps.emplace(p.ver, p).second)
                throw bad_line("prep: version given twice");
        } else if (k == "pool") {
            l.words_exactly(1);
            pool_t p;
            p.name = l.words[0];
            // A pool name may have several parts, such as "s/sdft", but has to stay below the
            // storage directory like the data paths.
            check_relative(p.name, "pool");
            const std::string &kind = l.need("kind");
            if (kind == "source")
                p.kind = POOL_SOURCE;
            else if (kind == "derived")
                p.kind = POOL_DERIVED;
            else if (kind == "cleartext")
                p.kind = POOL_CLEARTEXT;
            else
                throw bad_line("pool: kind must be source, derived or cleartext");
            r.pools.push_back(p);
        } else { // wk
            l.words_exactly(2);
            uint32_t index = u32(l.words[0], "index");
            if (!r.wks.emplace(index, u32(l.words[1], "dbid")).second)
                throw bad_line("wk: index given twice");
        }
    }

    fixture_t *fx_;
    std::string dir_;
    // Dbids taken so far, by replica name. This is needed only while loading and is not part of
    // the fixture.
    std::map<std::string, std::set<uint32_t>> claimed_;
};

// Splits at blanks, tabs and line ends. Escapes are still undecoded here, so a "%20" stays inside
// its token. A blank or comment line gives an empty list.
std::vector<std::string> tokens_of(const char *line)
{
    std::vector<std::string> out;
    const char *p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        // A '#' opens a comment only where a token would start: "a #b" gives just "a", while "a#b"
        // is one token.
        if (*p == '\0' || *p == '#')
            break;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            p++;
        out.emplace_back(start, p);
    }
    return out;
}

// The directory of path, absolute.
std::string dir_of(const std::string &path)
{
    // "x.txt" gives ".", and "/x.txt" gives an empty text that the next step turns into "/".
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty())
        dir = "/";
    char buf[PATH_MAX];
    // If the path cannot be resolved, the unresolved directory is returned, so the failure shows
    // up later as a storage directory that stat does not find.
    if (realpath(dir.c_str(), buf) == nullptr)
        return dir;
    return buf;
}

// Builds the replica's index from its records (entries_of_dir is kept as
// the entry lines are read).
void index_build(replica_t &r)
{
    index_t &x = r.index;
    // A std::map is walked in ascending key order, which is what puts each branch's versions in
    // dbid order without a sort.
    for (const auto &[dbid, v] : r.vers)
        x.vers_of_branch[v.branch].push_back(dbid);
    for (const auto &[dbid, b] : r.branches)
        x.branches_of_elem[b.elem].push_back(dbid);
    for (size_t i = 0; i < r.entries.size(); i++) {
        x.entries_naming[r.entries[i].dbid].push_back(i);
        // emplace does nothing when the key exists, so the first entry in file order wins when a
        // directory version has the same name twice.
        x.entry_named.emplace(std::make_pair(r.entries[i].dir, r.entries[i].name), r.entries[i].dbid);
    }
    for (const auto &[dbid, o] : r.objs) {
        x.dbid_of_oid.emplace(oid_key(o.oid), dbid);
        x.obj_named.emplace(std::make_pair(o.mtype, o.name), dbid);
    }
    auto by_oid = [&](const auto &table) {
        for (const auto &[dbid, rec] : table)
            x.dbid_of_oid.emplace(oid_key(rec.oid), dbid);
    };
    // The order of these calls, after the objs above, decides which record answers for an oid that
    // several carry, since the first one entered stays.
    by_oid(r.elems);
    by_oid(r.branches);
    by_oid(r.vers);
    by_oid(r.slinks);
}

} // namespace

// Makes the oid usable as a std::map key, as std::array has an ordering. The index and its users
// must build keys through this function so that equal oids give equal keys.
std::array<uint8_t, 16> oid_key(const tbs_oid_t &oid)
{
    std::array<uint8_t, 16> key;
    memcpy(key.data(), &oid, key.size());
    return key;
}

bool fixture_load(const std::string &path, fixture_t *fx, std::string *err)
{
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    // Everything is built here and moved to *fx only on success, which is what keeps *fx unchanged
    // on failure.
    fixture_t made;
    loader load(&made, dir_of(path));
    char *line = nullptr;
    size_t cap = 0;
    int lineno = 0;
    bool ok = true;
    try {
        // getline allocates and grows the buffer itself and reuses it for the next line. It
        // returns -1 both at the end of the file and on a read error, which ferror tells apart
        // later.
        while (getline(&line, &cap, in) >= 0) {
            lineno++;
            std::vector<std::string> tokens = tokens_of(line);
            if (tokens.empty())
                continue;
            line_t l(tokens);
            load.take(l);
        }
        // Zero marks errors that belong to no single line, so a message from finish reads "PATH:
        // reason" instead of naming the last line.
        lineno = 0;
        load.finish();
        for (replica_t &r : made.replicas)
            index_build(r);
    } catch (const bad_line &e) {
        *err = path + (lineno > 0 ? ":" + std::to_string(lineno) : std::string()) + ": " + e.what();
        ok = false;
    }
    // An earlier message about a bad line is kept; a read error is reported only when the lines
    // read so far were all good.
    if (ok && ferror(in)) {
        *err = path + ": read error";
        ok = false;
    }
    // Both the buffer and the stream are released here, after the catch, so a refused line takes
    // the same way out as a good file.
    free(line);
    fclose(in);
    if (ok)
        *fx = std::move(made);
    return ok;
}

} // namespace repotestd
