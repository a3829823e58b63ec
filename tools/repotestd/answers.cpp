// Answers worked out from several fixture records.
#include "tools/repotestd/answers.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace repotestd {

namespace {

// Functions below return 0 on success and hand the answer back through a pointer. NOT_FOUND means
// the request was readable but nothing matched, BAD_TEXT that the text itself could not be parsed.
constexpr int NOT_FOUND = 1002;
constexpr int BAD_TEXT = 1072;

// The dbid of the first object of that meta type and name, or 0. The meta
// type matters: a label type and a branch type may share a name.
uint32_t type_named(const replica_t &r, int mtype, const std::string &name)
{
    auto it = r.index.obj_named.find({mtype, name});
    return it != r.index.obj_named.end() ? it->second : 0;
}

constexpr int BRANCH_TYPE = 14;
constexpr int LABEL_TYPE = 20;

// The limit of nine digits keeps the value under 1000000000, so the later atoi cannot overflow an
// int. Signs and empty text fail; leading zeros pass, so "007" equals 7.
bool is_number(const std::string &s)
{
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Elements are tried before branches. A stored type of 0 counts as no type, and *type is left
// untouched on NOT_FOUND.
int obj_get_type(const replica_t &r, uint32_t obj, uint32_t *type)
{
    if (auto e = r.elems.find(obj); e != r.elems.end() && e->second.eltype != 0) {
        *type = e->second.eltype;
        return 0;
    }
    if (auto b = r.branches.find(obj); b != r.branches.end() && b->second.type != 0) {
        *type = b->second.type;
        return 0;
    }
    return NOT_FOUND;
}

int oid_to_dbid(const replica_t &r, const tbs_oid_t &oid, uint32_t *dbid)
{
    auto it = r.index.dbid_of_oid.find(oid_key(oid));
    if (it == r.index.dbid_of_oid.end())
        return NOT_FOUND;
    *dbid = it->second;
    return 0;
}

// A time of 0 or less means no cutoff. *later can be 1 on success as well as on NOT_FOUND, since
// it only records that a matching version was too new.
int idstr_time_to_version(const replica_t &r, uint32_t elem, const char *idstr, int32_t time, uint32_t *ver,
                          uint32_t *later)
{
    *ver = 0;
    *later = 0;
    const std::string text = idstr != nullptr ? idstr : "";
    // The element's versions: those on its branches. Which one wins below
    // does not depend on the order they are met in.
    std::vector<const ver_t *> vers;
    if (auto bs = r.index.branches_of_elem.find(elem); bs != r.index.branches_of_elem.end())
        for (uint32_t branch : bs->second)
            if (auto vs = r.index.vers_of_branch.find(branch); vs != r.index.vers_of_branch.end())
                for (uint32_t d : vs->second)
                    vers.push_back(&r.vers.at(d));
    std::vector<const ver_t *> matches;
    if (text.rfind("branch:", 0) == 0) {
        // The search starts at 7, just past "branch:". "branch:main:3" splits into "main" and "3",
        // while "branch:main" has no second colon and is BAD_TEXT.
        const size_t colon = text.find(':', 7);
        if (colon == std::string::npos)
            return BAD_TEXT;
        const std::string type = text.substr(7, colon - 7), num = text.substr(colon + 1);
        if (num != "last" && !is_number(num))
            return BAD_TEXT;
        const uint32_t brtype = type_named(r, BRANCH_TYPE, type);
        // An unknown branch type gives brtype 0 and so no matches, ending in NOT_FOUND. With
        // "last" each numbered version on the branch matches, and the loop over matches picks one.
        for (const ver_t *v : vers)
            if (brtype != 0 && v->numbered && r.branches.at(v->branch).type == brtype &&
                (num == "last" || v->num == (uint32_t)atoi(num.c_str())))
                matches.push_back(v);
    } else if (text.rfind("label:", 0) == 0) {
        const uint32_t lbtype = type_named(r, LABEL_TYPE, text.substr(6));
        for (const ver_t *v : vers)
            if (lbtype != 0 && v->numbered && std::find(v->labels.begin(), v->labels.end(), lbtype) != v->labels.end())
                matches.push_back(v);
    } else {
        return BAD_TEXT;
    }
    const ver_t *best = nullptr;
    for (const ver_t *v : matches) {
        // With time 100 and mtimes 90, 100 and 110, the last is skipped and sets *later, and 100
        // wins.
        if (time > 0 && v->attrs.mtime > time) {
            *later = 1;
            continue;
        }
        // The newest mtime wins; on a tie the higher dbid does, which makes the result independent
        // of the order.
        if (best == nullptr || v->attrs.mtime > best->attrs.mtime ||
            (v->attrs.mtime == best->attrs.mtime && v->dbid > best->dbid))
            best = v;
    }
    if (best == nullptr)
        return NOT_FOUND;
    *ver = best->dbid;
    return 0;
}

int idstr_to_version(const replica_t &r, uint32_t elem, const char *idstr, uint32_t *ver)
{
    *ver = 0;
    std::string text = idstr != nullptr ? idstr : "";
    if (text.rfind("branch:", 0) != 0 && text.rfind("label:", 0) != 0) {
        // A bare name is a label type's.
        if (text.empty() || type_named(r, LABEL_TYPE, text) == 0)
            return NOT_FOUND;
        text = "label:" + text;
    }
    uint32_t later = 0;
    // Time 0 switches the cutoff off, so later stays 0 and can be dropped.
    return idstr_time_to_version(r, elem, text.c_str(), 0, ver, &later);
}

} // namespace repotestd
