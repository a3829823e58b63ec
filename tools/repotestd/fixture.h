// The repository test double's fixture: repository replicas and their
// objects, and the switches that shape its answers, read from a text file
// (the format is in docs/repotestd.md).
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/tbs/tbs_uuid.h"

namespace repotestd {

// Attributes of elements, branches, versions and symbolic links.
struct attrs_t {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
};

// Types (13 element type, 14 branch type, 20 label type), replica objects
// (24) and any other object named only by its dbid.
struct obj_t {
    uint32_t dbid = 0;
    int mtype = 0;
    tbs_oid_t oid{};
    std::string name;
    std::string mgr; // type manager of an element type
    int text = 0;    // an element type of text files
    uint32_t occurs = 0; // a type's occurrence kind (procedure 41)
    uint32_t elem = 0;      // the element of a derived-object version (meta type 6)
    bool has_attrs = false; // a file status was given (a derived object's, say)
    attrs_t attrs;
    std::string data;      // data container, POOL/PATH under the storage directory (procedure 49)
    bool has_vermap = false;
    uint32_t vermap = 0;   // a type's version-map information (procedure 66)
};

struct elem_t {
    uint32_t dbid = 0;
    int mtype = 2; // 2 directory element, 5 file element
    tbs_oid_t oid{};
    uint32_t main = 0;   // main branch
    uint32_t eltype = 0; // element type
    tbs_oid_t rolemap{}; // the element's rolemap, null when none
    attrs_t attrs;
};

struct branch_t {
    uint32_t dbid = 0;
    tbs_oid_t oid{};
    uint32_t elem = 0;
    uint32_t type = 0;   // branch type
    uint32_t parent = 0; // parent branch, 0 for a main branch
    attrs_t attrs;
};

struct ver_t {
    uint32_t dbid = 0;
    tbs_oid_t oid{};
    uint32_t branch = 0;
    uint32_t num = 0;
    bool numbered = true; // false: a checked-out version, which has no number yet
    int mtype = 3; // 3 directory version, 8 (file) version
    std::vector<uint32_t> labels; // label types
    std::string data;             // data container, POOL/PATH under the storage directory
    attrs_t attrs;
};

// A directory version's entry; cookies count from 2 in file order.
struct entry_t {
    uint32_t dir = 0;
    std::string name;
    uint32_t dbid = 0;
    uint32_t cookie = 0;
};

struct slink_t {
    uint32_t dbid = 0;
    tbs_oid_t oid{};
    std::string text;
    attrs_t attrs;
};

struct ckout_t {
    uint32_t elem = 0;
    uint32_t branch = 0;
    uint32_t ver = 0;
    tbs_uuid_t view{};
};

struct view_t {
    uint32_t dbid = 0;
    tbs_uuid_t uuid{};
    int work = 0;  // the view has set-work marks here
    int hlink = 0; // the view has hyperlinks here
};

struct do_t {
    tbs_oid_t oid{};
    int refs = 0;
};

struct event_t {
    uint32_t serial = 0;
    int op = 0;
    tbs_oid_t oid{};
    uint32_t elem = 0;
    int mtype = 0;
    int kind = 0;
    uint32_t obj = 0;
    uint32_t aux = 0; // the type, label type, branch type or view concerned
    int32_t time = 0;
};

// One {kind, ACL} pair of a rolemap's effective ACL; the ACL has one entry
// granting perms to a user.
struct eacl_pair_t {
    int kind = 0;
    uint32_t uid = 0;
    uint32_t perms = 0;
};

// A rolemap and the effective ACL it gives.
struct rolemap_t {
    tbs_oid_t oid{};
    tbs_oid_t policy{};
    int32_t time_sec = 0;
    int32_t time_usec = 0;
    std::vector<eacl_pair_t> pairs; // at most four
};

// A `prep` line: what procedure 55 answers for a version instead of what it
// would make, field by field (a field not given keeps its usual value), as a
// broken or hostile server would; 54 then touches no file for the version.
struct prep_t {
    uint32_t ver = 0;
    std::map<std::string, std::string> fields; // text, src_pool, src_path, cltxt_pool, cltxt_name, container, mgr
};

// Who may use a replica (procedures 84 and 86).
enum access_rule_t { ACCESS_OWNER, ACCESS_ALL, ACCESS_NONE };

// Look-up tables over a replica's records, built when the fixture is read
// so that a request costs about the same whatever the fixture's size. Each
// keeps the order a walk of its table would meet the records in.
struct index_t {
    std::map<uint32_t, std::vector<uint32_t>> vers_of_branch;   // a branch's versions, by dbid
    std::map<uint32_t, std::vector<uint32_t>> branches_of_elem; // an element's branches, by dbid
    std::map<uint32_t, std::vector<size_t>> entries_of_dir;     // positions in entries, file order
    std::map<uint32_t, std::vector<size_t>> entries_naming;     // an object's entries' positions, file order
    std::map<std::pair<uint32_t, std::string>, uint32_t> entry_named; // (dir, name) -> the first entry's dbid
    // oid -> dbid of the first record with it: objs, elems, branches, vers,
    // slinks in that order, each by dbid.
    std::map<std::array<uint8_t, 16>, uint32_t> dbid_of_oid;
    std::map<std::pair<int, std::string>, uint32_t> obj_named; // (meta type, name) -> first obj by dbid
};

enum pool_kind_t { POOL_SOURCE, POOL_DERIVED, POOL_CLEARTEXT };

struct pool_t {
    std::string name;
    pool_kind_t kind = POOL_SOURCE;
};

struct replica_t {
    std::string name;
    tbs_uuid_t uuid{};
    tbs_oid_t family{};  // the repository's oid, shared by its replicas
    std::string tag;
    std::string stg;     // absolute storage directory
    std::string host;
    std::string gpath;   // the tag record's storage path (default stg)
    std::string mntopts;
    uint32_t root = 0;   // root directory element
    uint32_t gen = 0;    // generation number
    int replicated = 0;
    uint32_t owner = 0;  // the repository owner's uid and group's gid
    uint32_t group = 0;
    bool clock_set = false; // the server time is clock_sec.clock_usec, else the real clock
    int32_t clock_sec = 0;
    int32_t clock_usec = 0;
    int32_t clock_offset = 0; // seconds added to the real clock when clock_set is false

    std::map<uint32_t, obj_t> objs;
    std::map<uint32_t, elem_t> elems;
    std::map<uint32_t, branch_t> branches;
    std::map<uint32_t, ver_t> vers;
    std::map<uint32_t, slink_t> slinks;
    std::map<uint32_t, view_t> views;
    std::vector<entry_t> entries;
    std::vector<ckout_t> ckouts;
    std::vector<do_t> dos;
    std::vector<event_t> events;
    std::vector<pool_t> pools;
    std::map<uint32_t, uint32_t> wks; // well-known index -> dbid
    std::vector<int> acl_mtypes;      // meta types whose objects the replica protects with ACLs
    std::vector<rolemap_t> rolemaps;
    std::map<uint32_t, prep_t> preps; // by version
    access_rule_t access = ACCESS_OWNER;
    index_t index; // over the records above; fixture_load builds it
};

enum fault_kind_t {
    FAULT_UNAVAILABLE,
    FAULT_DELAY,
    FAULT_STATUS,
    FAULT_UNBOUNDED,
    // A normal answer with one kind of its values broken (a server that
    // does not hold together): every dbid, every element dbid, every meta
    // type set to `word`; every array of `word` entries; every text and
    // name `word` bytes long.
    FAULT_DBID,
    FAULT_ELEM,
    FAULT_MTYPE,
    FAULT_ENTRIES,
    FAULT_TEXTLEN,
};

// A switch on one procedure: the next `count` matching requests (all when
// count is -1) are answered PROC_UNAVAIL, delayed, given a status, sent
// their texts whole whatever size the request gave (as a server that does
// not keep to it), or answered with broken values.
struct fault_t {
    int proc = 0;
    std::string replica; // empty: any
    fault_kind_t kind = FAULT_UNAVAILABLE;
    int value = 0;       // milliseconds or status
    uint32_t word = 0;   // the broken value
    int count = -1;
};

struct fixture_t {
    std::vector<replica_t> replicas;
    std::vector<int> accept{7}; // revisions contact accepts
    int offer = 7;              // revision offered otherwise
    std::vector<fault_t> faults;

    const replica_t *by_name(const std::string &name) const;
    const replica_t *by_uuid(const tbs_uuid_t &uuid) const;
};

// The key of an oid in index_t::dbid_of_oid.
std::array<uint8_t, 16> oid_key(const tbs_oid_t &oid);

// Reads the fixture at path and builds each replica's index. True, or false with "PATH:LINE: reason" (or
// "PATH: reason") in *err and *fx unchanged.
bool fixture_load(const std::string &path, fixture_t *fx, std::string *err);

} // namespace repotestd
