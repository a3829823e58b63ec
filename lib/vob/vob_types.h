// The repository client library's records: the repository handle, the
// iteration cursor, and the repository values that pass through the
// repository protocol unchanged (checkout and event records, the cleartext
// preparation record, effective-ACL information, directory entries).
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/rpc/ks_clnt.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_uuid.h"

// The repository protocol: ONC RPC program, version (TCP only), and the
// revisions this client offers and accepts.
#define VOBRPC_PROGRAM 390518u
#define VOBRPC_VERSION 2u
#define VOBRPC_REVISION 7
#define VOBRPC_REVISION_MIN 4

// Operation-group states of a repository handle.
#define VOB_GROUP_NONE 0
#define VOB_GROUP_OPEN 1
#define VOB_GROUP_ENDS_NEXT 2 // the group ends with the next request
#define VOB_GROUP_SINGLE 3    // a single transactional call is in flight

// A repository object's number within its repository.
typedef uint32_t vob_dbid_t;

// Meta types: what kind of object a repository or view object is, as the
// mtype words of records and replies carry it. The numbers travel in
// protocol replies and stored records and never change; their catalogue
// texts are UTL_MTYPES in vob_utl_texts.h.
enum vob_mtype : int32_t {
    VOB_MTYPE_NONE = 0,
    VOB_MTYPE_VOB = 1,
    VOB_MTYPE_DIR_ELEM = 2,
    VOB_MTYPE_DIR_VERSION = 3,
    VOB_MTYPE_TREE_ELEM = 4,
    VOB_MTYPE_FILE_ELEM = 5,
    VOB_MTYPE_DO_VERSION = 6,
    VOB_MTYPE_SLINK = 7,
    VOB_MTYPE_VERSION = 8,        // a file version
    VOB_MTYPE_DO = 9,             // a derived object
    VOB_MTYPE_HLINK = 10,
    VOB_MTYPE_BRANCH = 11,
    VOB_MTYPE_POOL = 12,
    VOB_MTYPE_ELTYPE = 13,
    VOB_MTYPE_BRTYPE = 14,
    VOB_MTYPE_ATTYPE = 15,
    VOB_MTYPE_HLTYPE = 16,
    VOB_MTYPE_TRTYPE = 17,
    VOB_MTYPE_RPTYPE = 18,
    VOB_MTYPE_VIEW_PRIVATE = 19,  // a view-private object made outside a build session, or a directory
    VOB_MTYPE_LBTYPE = 20,
    VOB_MTYPE_VIEW_DO = 21,       // a file built in a session that keeps derived objects
    VOB_MTYPE_VIEW_SHARED_DO = 22, // a view's derived object the repository knows too
    VOB_MTYPE_VIEW_BUILT = 23,    // a file built in a session that keeps no derived objects
    VOB_MTYPE_REPLICA = 24,
    VOB_MTYPE_VIEW_DB_OBJECT = 25,
    VOB_MTYPE_VIEW_UNSHAREABLE_DO = 26, // a view's derived object made unshareable
    VOB_MTYPE_ACTYPE = 27,
    VOB_MTYPE_ACTIVITY = 28,
    VOB_MTYPE_STTYPE = 29,
    VOB_MTYPE_STATE = 30,
    VOB_MTYPE_ROLE = 31,
    VOB_MTYPE_USER = 32,
    VOB_MTYPE_CHECKPOINT = 33,    // "baseline"
    VOB_MTYPE_DOMAIN = 34,
    VOB_MTYPE_COMPONENT = 35,
    VOB_MTYPE_FOLDER = 36,
    VOB_MTYPE_PROJECT = 37,
    VOB_MTYPE_ACTIVITY_38 = 38,   // "activity", the older code
    VOB_MTYPE_STREAM = 39,
    VOB_MTYPE_TIMELINE = 40,
    VOB_MTYPE_BASELINE = 41,
    VOB_MTYPE_STRM_LEGACY = 42,
    VOB_MTYPE_POLICY = 43,
    VOB_MTYPE_ROLEMAP = 44,
};

struct poolmap_entry_t; // the storage pool map's entries, owned by its area

// The pool map of a repository's storage, made from the tag record's mount
// options; base 0 means empty.
struct vob_poolmaps_t {
    uintptr_t base;
    int count;
    poolmap_entry_t *entries;
};

// Cached address of a repository's storage file server: a zero family means
// that no address is cached.
union vob_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    uint8_t bytes[32];
};
static_assert(sizeof(vob_sockaddr_t) == 32, "a cached socket address is 32 bytes");

// One open repository (one replica) on one connection to its server. Made
// by the reply of the registration procedure (server_handle only), completed
// by the opener; the handle, its three strings and its pool-map area are
// freed together.
struct vob_vob_h_t {
    uint32_t server_handle;   // the server's number for this open repository
    CLIENT *clnt;             // TCP client connected to the repository server
    char *host;               // heap: the server's host (registry object record)
    int fd;                   // the socket of clnt (close-on-exec)
    int revision;             // negotiated protocol revision, 4 to 7
    int group_state;          // VOB_GROUP_*
    int group_used;           // 1 once a request has carried the handle in this group
    int is_local;             // 1 when host names this machine
    char *stg_pname;          // heap: storage path on this host, or "<no-gpath>"
    char *host_pname;         // heap: storage path on host
    tbs_uuid_t replica_uuid;  // the replica this handle serves
    stg_area_t poolmap_area;  // 1024-byte chunks, holds the pool map
    vob_poolmaps_t *poolmaps; // in poolmap_area
    int vlfs_probed;          // the storage file server has been probed
    int vlfs_ok;              // the last probe was answered
    vob_sockaddr_t vlfs_addr; // cached storage file server address
    time_t vlfs_time;         // when vlfs_addr was cached, or the last probe failed
    uint32_t vlfs_attr;       // the storage file server's attribute word
    credutl_sid_credentials_t owner_sid_creds; // the repository owner, mapped to this host
};

// A server cursor: a pointer to a heap cell (stg_malloc) holding the
// server's cursor number, or NULL for none (start, or end of the iteration).
typedef uint32_t *vob_cursor_h_t;

// --- Repository values carried unchanged ------------------------------------------------

// One checkout of an element.
struct vob_ckout_t {
    vob_dbid_t elem;       // the element checked out
    vob_dbid_t branch;     // the branch the checkout is on
    vob_dbid_t ver;        // the checked-out version
    tbs_uuid_t view_uuid;  // the view that made the checkout
};

// A repository event, long form (revision 5 on): 72 bytes.
struct vob_event_t {
    uint32_t word1;      // not used by the client
    uint32_t event_num;  // increasing per repository
    int32_t kind;        // event kind
    int32_t time;        // event time (seconds)
    uint32_t word5;      // 0 in records widened from the short form
    vob_dbid_t obj;
    tbs_oid_t obj_oid;
    int32_t mtype;
    vob_dbid_t elem;
    tbs_oid_t elem_oid;
    vob_dbid_t aux;      // type, label type, branch type or view concerned
    int32_t op;          // operation
};
static_assert(sizeof(vob_event_t) == 72, "a long event record is 72 bytes");

// A repository event, short form (before revision 5): the long form without word5.
struct vob_event_legacy_t {
    uint32_t word1;
    uint32_t event_num;
    int32_t kind;
    int32_t time;
    vob_dbid_t obj;
    tbs_oid_t obj_oid;
    int32_t mtype;
    vob_dbid_t elem;
    tbs_oid_t elem_oid;
    vob_dbid_t aux;
    int32_t op;
};
static_assert(sizeof(vob_event_legacy_t) == 68, "a short event record is 68 bytes");

#define VOB_PNAME_SIZE 1024
#define VOB_TMGR_SIZE 256

// The cleartext preparation record: made by the server when it prepares a
// cleartext, sent back when the construction is cleaned up.
struct vob_cltxt_prep_t {
    tbs_oid_t ver_oid;
    int32_t src_form; // 0: src_container is an absolute local path
    int32_t word;     // not read by the client
    char cltxt_pool[VOB_PNAME_SIZE];
    char cltxt_name[VOB_PNAME_SIZE]; // emptied by the client: nothing to keep
    char src_pool[VOB_PNAME_SIZE];
    char src_pname[VOB_PNAME_SIZE];
    char tmgr[VOB_TMGR_SIZE];
    char cltxt_container[VOB_PNAME_SIZE];
    char src_container[VOB_PNAME_SIZE];
};

// Effective-ACL information of a rolemap: count pairs of four in use. The
// ACLs are the reply's until a caller takes them (and clears the pair).
#define VOB_EACL_PAIRS 4
struct vob_eacl_pair_t {
    int32_t kind;
    tbs_sid_acl_h acl;
};
struct vob_eacl_info_t {
    int32_t count;
    vob_eacl_pair_t pairs[VOB_EACL_PAIRS];
};

// A directory entry as a directory read returns it: its position, its
// object and its name (inside the reply's name buffer).
struct vob_nsdir_entry_t {
    uint32_t cookie;
    vob_dbid_t dbid;
    char *name;
};
