// ctdict: writes a database dictionary (<name>.dbd) from a plain text
// description of one database.
//
//   usage: ctdict <description> <output.dbd> [<version file>]
//
// With a version file, the description's schema number is written there as
// decimal text without a newline.
//
// Input: one statement per line; '#' starts a comment; words are separated by
// blanks. Statements, in any order except that fields follow their record:
//
//   database <name> <page size>
//       The database; its page size is the default of every file.
//   version <number>
//       The schema number of the description (needed for a version file).
//   file <name> data|key [static] [page <bytes>]
//       A data or key file, numbered in order of appearance (file 0, 1, ...).
//       "static" sets the static-file flag.
//   record <name> <data file> [timestamped] [static]
//       A record type stored in the named data file. Record types are
//       numbered in order of appearance.
//   system <name> <data file> [timestamped]
//       The system record type (no fields; at most one).
//   field <name> <type>[<dim>]... [unique|dup <key file> [optional]]
//       A field of the last record. Types: char uchar short ushort int uint
//       long ulong float double dba (u... types compare unsigned). char[n] is
//       a string of n bytes, char[a][b] a character array of a*b bytes; other
//       types take up to three dimensions as arrays. "unique" or "dup" makes
//       the field a key indexed in the named key file; "optional" makes the
//       key optional.
//   group <name>[<dim>]... [unique|dup <key file> [optional]]
//   end
//       A group field; the fields up to "end" are its members.
//   compound <name> unique|dup <key file> <component>[:desc]...
//       A compound key of the last record over the named fields of that
//       record; ":desc" orders a component descending. Compound keys follow
//       the record's ordinary fields in the field numbering.
//   set <name> first|last|next|asc|desc <owner record> [timestamped]
//       A set type owned by the named record (the system record may own sets).
//   member <record> [sort <field>...]
//       A member record type of the last set, with its sort fields for
//       ascending and descending sets.
//
// Layout of a record's slot: record id (2 bytes) and own address (4); a
// timestamped record type then has creation and update timestamps (4 + 4);
// then the optional-key bits (one bit per optional key, whole bytes); then a
// set pointer for every set the record owns, in set order (16 bytes for a
// timestamped set, else 12); then a member pointer (12 bytes) for every
// member entry naming the record, in set order; then the data area. In the
// data area every field is aligned to its type's natural alignment (char 1,
// short 2, int, long, float and dba 4, double 8; a group to its largest
// member) and the area is padded to its largest alignment, so a record
// buffer is laid out as the equivalent C structure.
//
// Files: a data file's slot size is the longest slot of its record types and
// its slots per page (page - 4) / slot size; a key file's slot size is 10 +
// its longest key and its slots per node (page - 10) / slot size, at least 3.
// Key numbers count the key fields of the database in field order.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ct/dbtype.h"

namespace {

struct FileDef {
    std::string name;
    char type = DATA;
    bool is_static = false;
    int page = 0;
    int slot_size = 0;
    int slots = 0;
};

struct FieldDef {
    std::string name;
    char type = CHARACTER;
    bool is_unsigned = false;
    std::vector<int> dims;
    char key = NOKEY;
    int keyfile = -1;
    bool optional = false;
    int group = -1;                                 // index of the enclosing group field in the record
    std::vector<std::pair<std::string, bool>> comp; // compound key components (name, descending)
    // computed
    int len = 0;
    int align = 1;
    int offset = 0; // in the data area
    uint16_t flags = 0;
    int optno = 0;
};

struct RecordDef {
    std::string name;
    int file = -1;
    bool timestamped = false;
    bool is_static = false;
    bool system = false;
    std::vector<FieldDef> fields;   // ordinary fields, groups and members in order
    std::vector<FieldDef> compounds;
};

struct MemberDef {
    int record = -1;
    std::vector<std::string> sort;
};

struct SetDef {
    std::string name;
    char order = 'l';
    int owner = -1;
    bool timestamped = false;
    std::vector<MemberDef> members;
};

struct Schema {
    std::string name;
    int page = 0;
    int version = -1;
    std::vector<FileDef> files;
    std::vector<RecordDef> records;
    std::vector<SetDef> sets;
};

[[noreturn]] void fail(int line, const std::string &msg)
{
    throw std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + msg : msg);
}

int to_int(int line, const std::string &s)
{
    try {
        size_t pos;
        int v = std::stoi(s, &pos);
        if (pos != s.size())
            throw std::invalid_argument(s);
        return v;
    } catch (const std::exception &) {
        fail(line, "not a number: " + s);
    }
}

template <typename T> int find_named(const std::vector<T> &v, const std::string &name)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].name == name)
            return static_cast<int>(i);
    return -1;
}

void parse_dims(int line, const std::string &s, FieldDef &f);

// Parses "type[a][b]" into the field's type and dimensions.
void parse_type(int line, const std::string &tspec, FieldDef &f)
{
    size_t br = tspec.find('[');
    std::string base = tspec.substr(0, br);
    static const std::map<std::string, std::pair<char, bool>> types = {
        {"char", {CHARACTER, false}}, {"uchar", {CHARACTER, true}}, {"short", {SHORTINT, false}},
        {"ushort", {SHORTINT, true}}, {"int", {REGINT, false}},     {"uint", {REGINT, true}},
        {"long", {LONGINT, false}},   {"ulong", {LONGINT, true}},   {"float", {FLOAT, false}},
        {"double", {DOUBLE, false}},  {"dba", {DBADDR, false}},
    };
    auto it = types.find(base);
    if (it == types.end())
        fail(line, "unknown type: " + base);
    f.type = it->second.first;
    f.is_unsigned = it->second.second;
    parse_dims(line, br == std::string::npos ? "" : tspec.substr(br), f);
}

// Parses "[a][b]..." into the field's dimensions.
void parse_dims(int line, const std::string &s, FieldDef &f)
{
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '[')
            fail(line, "bad dimension: " + s);
        size_t j = s.find(']', i);
        if (j == std::string::npos)
            fail(line, "bad dimension: " + s);
        int d = to_int(line, s.substr(i + 1, j - i - 1));
        if (d <= 0 || d > 32767)
            fail(line, "bad dimension: " + s);
        f.dims.push_back(d);
        i = j + 1;
    }
    if (f.dims.size() > 3)
        fail(line, "more than three dimensions");
}

// Reads key words after a field's type: unique|dup <keyfile> [optional].
void parse_key(int line, const Schema &db, std::istringstream &in, FieldDef &f)
{
    std::string w;
    while (in >> w) {
        if (w == "unique" || w == "dup") {
            std::string kf;
            if (!(in >> kf))
                fail(line, "key file missing");
            f.key = w == "unique" ? UNIQUE : DUPLICATES;
            f.keyfile = find_named(db.files, kf);
            if (f.keyfile < 0 || db.files[f.keyfile].type != KEY)
                fail(line, "not a key file: " + kf);
        } else if (w == "optional") {
            f.optional = true;
        } else {
            fail(line, "unexpected word: " + w);
        }
    }
    if (f.optional && f.key == NOKEY)
        fail(line, "optional needs a key");
}

Schema parse(std::istream &is)
{
    Schema db;
    std::string text;
    int line = 0;
    std::vector<int> open_groups; // field indexes of groups being filled
    while (std::getline(is, text)) {
        ++line;
        if (size_t h = text.find('#'); h != std::string::npos)
            text.erase(h);
        std::istringstream in(text);
        std::string kw;
        if (!(in >> kw))
            continue;
        if (kw == "database") {
            std::string pg;
            if (!(in >> db.name >> pg))
                fail(line, "database <name> <page size>");
            db.page = to_int(line, pg);
            if (db.name.empty() || db.name.size() > 11)
                fail(line, "database name must have 1 to 11 characters");
            if (db.page < 64 || db.page > 32767)
                fail(line, "page size out of range");
        } else if (kw == "version") {
            std::string v;
            if (!(in >> v))
                fail(line, "version <number>");
            db.version = to_int(line, v);
            if (db.version < 0)
                fail(line, "version must not be negative");
        } else if (kw == "file") {
            FileDef f;
            std::string type;
            if (!(in >> f.name >> type) || (type != "data" && type != "key"))
                fail(line, "file <name> data|key");
            if (f.name.size() >= FT_NAMELEN)
                fail(line, "file name too long");
            f.type = type == "data" ? DATA : KEY;
            std::string w;
            while (in >> w) {
                if (w == "static") {
                    f.is_static = true;
                } else if (w == "page") {
                    std::string v;
                    if (!(in >> v))
                        fail(line, "page <bytes>");
                    f.page = to_int(line, v);
                    if (f.page < 64 || f.page > 32767)
                        fail(line, "page size out of range");
                } else {
                    fail(line, "unexpected word: " + w);
                }
            }
            if (find_named(db.files, f.name) >= 0)
                fail(line, "duplicate file " + f.name);
            db.files.push_back(f);
        } else if (kw == "record" || kw == "system") {
            if (!open_groups.empty())
                fail(line, "group not ended");
            RecordDef r;
            std::string file;
            if (!(in >> r.name >> file))
                fail(line, kw + " <name> <data file>");
            r.system = kw == "system";
            r.file = find_named(db.files, file);
            if (r.file < 0 || db.files[r.file].type != DATA)
                fail(line, "not a data file: " + file);
            std::string w;
            while (in >> w) {
                if (w == "timestamped")
                    r.timestamped = true;
                else if (w == "static" && !r.system)
                    r.is_static = true;
                else
                    fail(line, "unexpected word: " + w);
            }
            if (find_named(db.records, r.name) >= 0)
                fail(line, "duplicate record " + r.name);
            if (r.system)
                for (const RecordDef &o : db.records)
                    if (o.system)
                        fail(line, "second system record");
            db.records.push_back(r);
        } else if (kw == "field" || kw == "group") {
            if (db.records.empty() || db.records.back().system)
                fail(line, "field outside a record");
            RecordDef &r = db.records.back();
            FieldDef f;
            std::string tspec;
            if (!(in >> f.name))
                fail(line, kw + " <name> ...");
            if (kw == "field") {
                if (!(in >> tspec))
                    fail(line, "field <name> <type>");
                parse_type(line, tspec, f);
            } else {
                size_t br = f.name.find('[');
                if (br != std::string::npos) {
                    parse_dims(line, f.name.substr(br), f);
                    f.name.erase(br);
                }
                f.type = GROUPED;
            }
            parse_key(line, db, in, f);
            if (find_named(r.fields, f.name) >= 0)
                fail(line, "duplicate field " + f.name);
            f.group = open_groups.empty() ? -1 : open_groups.back();
            r.fields.push_back(f);
            if (kw == "group")
                open_groups.push_back(static_cast<int>(r.fields.size()) - 1);
        } else if (kw == "end") {
            if (open_groups.empty())
                fail(line, "end without group");
            if (static_cast<int>(db.records.back().fields.size()) - 1 == open_groups.back())
                fail(line, "empty group");
            open_groups.pop_back();
        } else if (kw == "compound") {
            if (!open_groups.empty())
                fail(line, "group not ended");
            if (db.records.empty() || db.records.back().system)
                fail(line, "compound key outside a record");
            RecordDef &r = db.records.back();
            FieldDef f;
            std::string kind, kf, c;
            if (!(in >> f.name >> kind >> kf) || (kind != "unique" && kind != "dup"))
                fail(line, "compound <name> unique|dup <key file> <component>...");
            f.type = COMKEY;
            f.key = kind == "unique" ? UNIQUE : DUPLICATES;
            f.keyfile = find_named(db.files, kf);
            if (f.keyfile < 0 || db.files[f.keyfile].type != KEY)
                fail(line, "not a key file: " + kf);
            while (in >> c) {
                bool desc = false;
                if (size_t k = c.find(':'); k != std::string::npos) {
                    if (c.substr(k + 1) != "desc")
                        fail(line, "bad component order: " + c);
                    desc = true;
                    c.erase(k);
                }
                int idx = find_named(r.fields, c);
                if (idx < 0)
                    fail(line, "no field " + c + " in " + r.name);
                f.comp.emplace_back(c, desc);
            }
            if (f.comp.empty())
                fail(line, "compound key without components");
            if (find_named(r.fields, f.name) >= 0 || find_named(r.compounds, f.name) >= 0)
                fail(line, "duplicate field " + f.name);
            r.compounds.push_back(f);
        } else if (kw == "set") {
            if (!open_groups.empty())
                fail(line, "group not ended");
            SetDef s;
            std::string order, owner;
            if (!(in >> s.name >> order >> owner))
                fail(line, "set <name> <order> <owner>");
            static const std::map<std::string, char> orders = {
                {"first", 'f'}, {"last", 'l'}, {"next", 'n'}, {"asc", 'a'}, {"desc", 'd'}};
            auto it = orders.find(order);
            if (it == orders.end())
                fail(line, "bad set order: " + order);
            s.order = it->second;
            s.owner = find_named(db.records, owner);
            if (s.owner < 0)
                fail(line, "no record " + owner);
            std::string w;
            while (in >> w) {
                if (w == "timestamped")
                    s.timestamped = true;
                else
                    fail(line, "unexpected word: " + w);
            }
            if (find_named(db.sets, s.name) >= 0)
                fail(line, "duplicate set " + s.name);
            db.sets.push_back(s);
        } else if (kw == "member") {
            if (db.sets.empty())
                fail(line, "member outside a set");
            MemberDef m;
            std::string rec, w;
            if (!(in >> rec))
                fail(line, "member <record>");
            m.record = find_named(db.records, rec);
            if (m.record < 0 || db.records[m.record].system)
                fail(line, "not a member record: " + rec);
            if (in >> w) {
                if (w != "sort")
                    fail(line, "unexpected word: " + w);
                while (in >> w) {
                    if (find_named(db.records[m.record].fields, w) < 0)
                        fail(line, "no field " + w + " in " + rec);
                    m.sort.push_back(w);
                }
            }
            for (const MemberDef &o : db.sets.back().members)
                if (o.record == m.record)
                    fail(line, "duplicate member " + rec);
            db.sets.back().members.push_back(m);
        } else {
            fail(line, "unknown statement: " + kw);
        }
    }
    if (!open_groups.empty())
        fail(line, "group not ended");
    if (db.name.empty())
        fail(0, "no database statement");
    if (db.files.empty() || db.records.empty())
        fail(0, "a database needs at least one file and one record type");
    return db;
}

int type_size(char t)
{
    switch (t) {
    case CHARACTER:
        return 1;
    case SHORTINT:
        return 2;
    case DOUBLE:
        return 8;
    default:
        return 4;
    }
}

int count_of(const FieldDef &f)
{
    int n = 1;
    for (int d : f.dims)
        n *= d;
    return n;
}

int round_up(int v, int a) { return (v + a - 1) / a * a; }

// Lays out the fields of a record's data area from index i at level `group`;
// returns the next index. Offsets are relative to the start of the group.
size_t layout(std::vector<FieldDef> &fs, size_t i, int group, int *size, int *align)
{
    int off = 0, al = 1;
    while (i < fs.size() && fs[i].group == group) {
        FieldDef &f = fs[i];
        size_t idx = i;
        if (f.type == GROUPED) {
            int gsize, galign;
            i = layout(fs, i + 1, static_cast<int>(idx), &gsize, &galign);
            f.align = galign;
            f.len = round_up(gsize, galign) * count_of(f);
        } else {
            f.align = type_size(f.type);
            f.len = type_size(f.type) * count_of(f);
            ++i;
        }
        off = round_up(off, f.align);
        f.offset = off;
        off += f.len;
        if (f.align > al)
            al = f.align;
    }
    *size = off;
    *align = al;
    return i;
}

// Makes member offsets absolute within the data area.
void absolutise(std::vector<FieldDef> &fs)
{
    for (FieldDef &f : fs)
        if (f.group >= 0)
            f.offset += fs[f.group].offset; // groups precede their members
}

void put16(std::string &out, int v)
{
    auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
}

std::string build(Schema &db)
{
    const int nrec = static_cast<int>(db.records.size());
    for (FileDef &f : db.files)
        if (f.page == 0)
            f.page = db.page;

    // Field layout and slot layout of every record.
    std::vector<int> data_off(nrec), slot_len(nrec), first_field(nrec), nfields(nrec);
    std::vector<std::vector<int>> set_ptr(nrec), mem_ptr(nrec); // offsets by set index
    int keyno = 0;
    std::vector<int> longest_key(db.files.size(), 0);
    for (int r = 0; r < nrec; ++r) {
        RecordDef &rd = db.records[r];
        int size = 0, align = 1;
        layout(rd.fields, 0, -1, &size, &align);
        size = round_up(size, align);
        absolutise(rd.fields);
        int opt = 0;
        for (FieldDef &f : rd.fields)
            if (f.optional)
                f.optno = ++opt;
        for (FieldDef &f : rd.compounds)
            if (f.optional)
                f.optno = ++opt;
        if (opt > 63)
            fail(0, "more than 63 optional keys in " + rd.name);
        int off = 6 + (rd.timestamped ? 8 : 0) + (opt + 7) / 8;
        set_ptr[r].assign(db.sets.size(), -1);
        mem_ptr[r].assign(db.sets.size(), -1);
        for (size_t s = 0; s < db.sets.size(); ++s)
            if (db.sets[s].owner == r) {
                set_ptr[r][s] = off;
                off += db.sets[s].timestamped ? 16 : 12;
            }
        for (size_t s = 0; s < db.sets.size(); ++s)
            for (const MemberDef &m : db.sets[s].members)
                if (m.record == r) {
                    mem_ptr[r][s] = off;
                    off += 12;
                }
        data_off[r] = off;
        slot_len[r] = off + size;
        if (slot_len[r] > 32767)
            fail(0, "record " + rd.name + " too long");
        FileDef &df = db.files[rd.file];
        if (slot_len[r] > df.slot_size)
            df.slot_size = slot_len[r];
    }

    // Compound key lengths, key file slot sizes.
    for (RecordDef &rd : db.records) {
        for (FieldDef &c : rd.compounds) {
            c.len = 0;
            for (auto &[name, desc] : c.comp)
                c.len += rd.fields[find_named(rd.fields, name)].len;
        }
        for (auto *list : {&rd.fields, &rd.compounds})
            for (FieldDef &f : *list)
                if (f.key != NOKEY) {
                    if (f.len > 256)
                        fail(0, "key " + f.name + " longer than 256 bytes");
                    if (f.len > longest_key[f.keyfile])
                        longest_key[f.keyfile] = f.len;
                }
    }
    for (size_t i = 0; i < db.files.size(); ++i) {
        FileDef &f = db.files[i];
        if (f.type == KEY) {
            f.slot_size = 10 + longest_key[i];
            f.slots = (f.page - 10) / f.slot_size;
            if (f.slots < 3)
                fail(0, "page of key file " + f.name + " holds fewer than 3 keys");
        } else {
            if (f.slot_size == 0)
                f.slot_size = 6;
            f.slots = (f.page - 4) / f.slot_size;
            if (f.slots < 1)
                fail(0, "page of data file " + f.name + " holds no slot");
        }
    }

    // Sort flags.
    for (SetDef &s : db.sets)
        for (MemberDef &m : s.members)
            for (const std::string &n : m.sort)
                db.records[m.record].fields[find_named(db.records[m.record].fields, n)].flags |= SORTFLD;

    // Field table.
    std::string fields, keys;
    int nfld = 0, nkey = 0;
    for (int r = 0; r < nrec; ++r) {
        RecordDef &rd = db.records[r];
        first_field[r] = nfld;
        nfields[r] = rd.system ? -1 : static_cast<int>(rd.fields.size() + rd.compounds.size());
        for (FieldDef &c : rd.compounds)
            for (auto &[name, desc] : c.comp)
                rd.fields[find_named(rd.fields, name)].flags |= COMKEYFLD;
        auto emit = [&](FieldDef &f, int ptr) {
            fields.push_back(f.key);
            fields.push_back(f.type);
            put16(fields, f.len);
            for (int d = 0; d < 3; ++d)
                put16(fields, d < static_cast<int>(f.dims.size()) ? f.dims[d] : 0);
            put16(fields, f.key != NOKEY ? f.keyfile : 0);
            put16(fields, f.key != NOKEY ? keyno++ : 0);
            put16(fields, ptr);
            put16(fields, r);
            uint16_t fl = f.flags;
            if (f.group >= 0)
                fl |= STRUCTFLD;
            if (f.is_unsigned)
                fl |= UNSIGNEDFLD;
            fl = static_cast<uint16_t>(fl | (f.optno << OPTKEYSHIFT));
            put16(fields, fl);
            ++nfld;
        };
        for (FieldDef &f : rd.fields)
            emit(f, data_off[r] + f.offset);
        for (FieldDef &c : rd.compounds) {
            int base = nkey, off = 0;
            emit(c, base);
            for (auto &[name, desc] : c.comp) {
                int idx = find_named(rd.fields, name);
                put16(keys, nfld - 1);
                put16(keys, first_field[r] + idx);
                put16(keys, off);
                put16(keys, desc ? 'd' : 'a');
                off += rd.fields[idx].len;
                ++nkey;
            }
        }
    }

    // Set, member and sort tables.
    std::string sets, members, sorts;
    int nmem = 0, nsort = 0;
    for (size_t s = 0; s < db.sets.size(); ++s) {
        SetDef &sd = db.sets[s];
        sets.push_back(sd.order);
        sets.push_back('\0');
        put16(sets, sd.owner);
        put16(sets, set_ptr[sd.owner][s]);
        put16(sets, nmem);
        put16(sets, static_cast<int>(sd.members.size()));
        put16(sets, sd.timestamped ? TIMESTAMPED : 0);
        for (MemberDef &m : sd.members) {
            put16(members, m.record);
            put16(members, mem_ptr[m.record][s]);
            put16(members, nsort);
            put16(members, static_cast<int>(m.sort.size()));
            ++nmem;
            for (const std::string &n : m.sort) {
                put16(sorts, first_field[m.record] + find_named(db.records[m.record].fields, n));
                put16(sorts, static_cast<int>(s));
                ++nsort;
            }
        }
    }

    std::string out(dbd_VERSION, 6);
    put16(out, db.page);
    put16(out, static_cast<int>(db.files.size()));
    put16(out, nrec);
    put16(out, nfld);
    put16(out, static_cast<int>(db.sets.size()));
    put16(out, nmem);
    put16(out, nsort);
    put16(out, nkey);
    for (const FileDef &f : db.files) {
        std::string name(FT_NAMELEN, '\0');
        std::memcpy(name.data(), f.name.data(), f.name.size());
        out += name;
        put16(out, -1);
        out.push_back(CLOSED);
        out.push_back(f.type);
        put16(out, f.slots);
        put16(out, f.slot_size);
        put16(out, f.page);
        put16(out, f.is_static ? STATIC : 0);
    }
    for (int r = 0; r < nrec; ++r) {
        const RecordDef &rd = db.records[r];
        put16(out, rd.file);
        put16(out, slot_len[r]);
        put16(out, data_off[r]);
        put16(out, first_field[r]);
        put16(out, nfields[r]);
        put16(out, (rd.timestamped ? TIMESTAMPED : 0) | (rd.is_static ? STATIC_REC : 0) |
                       (rd.compounds.empty() ? 0 : COMKEYED));
    }
    out += fields + sets + members + sorts + keys;
    return out;
}

} // namespace

// Writes bytes to path through a temporary file renamed into place, so a
// reader never sees a partly written file; throws on failure.
static void write_whole(const std::string &path, const std::string &bytes)
{
    std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: ctdict <description> <output.dbd> [<version file>]\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in)
            throw std::runtime_error(std::string("cannot read ") + argv[1]);
        Schema db = parse(in);
        if (argc == 4 && db.version < 0)
            throw std::runtime_error("a version file needs a version statement");
        write_whole(argv[2], build(db));
        if (argc == 4)
            write_whole(argv[3], std::to_string(db.version));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ctdict: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
