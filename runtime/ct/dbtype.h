// Types, constants and the task context of the network-model database engine.
// Every stored structure here is little-endian and laid out byte for byte as
// in the engine's files; the static_asserts pin the sizes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "the engine reads its little-endian files straight into memory");

// ---------------------------------------------------------------- sizes

constexpr int FILENMLEN = 1025;    // every path buffer of the engine
constexpr int DBDPATHLEN = 2050;   // dictionary and file path lists
constexpr int DBNMLEN = 12;        // database name, at most 11 characters
constexpr int DBDIRLEN = 1012;     // directory part of a database name
constexpr int TRIDLEN = 21;        // transaction id
constexpr int FT_NAMELEN = 1026;   // file name field of a dictionary file entry
constexpr int CTBLEN = 1025;       // country table block: 256 entries of 4 bytes + 1
constexpr int DESC_MAP_INIT = 19;  // highest descriptor of a fresh descriptor map
constexpr int MAX_OPEN_FILES = 8;  // default open-file limit

constexpr char dbd_VERSION[] = "V3.00\x1a";
constexpr char db_VERSION[] = "db_QUARRY Version 3.20";
constexpr int DICT_HDRLEN = 22;

// ---------------------------------------------------------------- options

constexpr int32_t DCHAINUSE = 0x1;   // reuse the delete chain before extending
constexpr int32_t TRLOGGING = 0x2;   // transactions through the overflow log and activity file
constexpr int32_t TXTRACE = 0x4;     // transaction trace
constexpr int32_t IGNORECASE = 0x8;  // fold a-z onto A-Z in string comparisons
constexpr int32_t SYNCFILES = 0x10;  // fsync changed files at commit
constexpr int32_t CLOSEFILES = 0x20; // close each file after every access
constexpr int32_t TRJOURNAL = 0x100; // transaction journal
constexpr int32_t READONLY = 0x800;  // files opened without write access
constexpr int32_t DEFAULT_OPTS = DCHAINUSE | TRLOGGING;

// ---------------------------------------------------------------- status codes

enum : int {
    S_OKAY = 0,
    S_EOS = 1,
    S_NOTFOUND = 2,
    S_DUPLICATE = 3,
    S_KEYSEQ = 4,
    S_UNAVAIL = 5,
    S_DELETED = 6,
    S_LOCKED = 8,
    S_UNLOCKED = 9,

    S_DBOPEN = -1,
    S_INVSET = -2,
    S_INVREC = -3,
    S_INVDB = -4,
    S_INVFLD = -5,
    S_INVADDR = -6,
    S_NOCR = -7,
    S_NOCO = -8,
    S_NOCM = -9,
    S_KEYREQD = -10,
    S_BADTYPE = -11,
    S_HASMEM = -12,
    S_ISMEM = -13,
    S_ISOWNED = -14,
    S_ISCOMKEY = -15,
    S_NOTCON = -16,
    S_NOTKEY = -17,
    S_INVOWN = -18,
    S_INVMEM = -19,
    S_SETPAGES = -20,
    S_INCOMPAT = -21,
    S_DELSYS = -22,
    S_NOTFREE = -23,
    S_NOTLOCKED = -24,
    S_TRANSID = -25,
    S_TRACTIVE = -26,
    S_TRNOTACT = -27,
    S_TRLOCKS = -28,
    S_TRFREE = -29,
    S_TRCHANGES = -30,
    S_NOTRANS = -31,
    S_EXCLUSIVE = -32,
    S_STATIC = -33,
    S_USERID = -34,
    S_NAMELEN = -35,
    S_RENAME = -36,
    S_NOTOPTKEY = -37,
    S_BADFIELD = -38,
    S_COMKEY = -39,
    S_INVNUM = -40,
    S_TIMESTAMP = -41,
    S_BADUSERID = -42,
    S_NONETBIOS = -43,
    S_BADDBDPATH = -44,
    S_BADDBFPATH = -45,
    S_NOTYPE = -46,
    S_INVSORT = -47,
    S_DBCLOSE = -48,
    S_INVPTR = -49,
    S_INVID = -50,

    S_NOSPACE = -900,
    S_SYSERR = -901,
    S_FAULT = -902,
    S_NOWORK = -903,
    S_NOMEMORY = -904,
    S_NOFILE = -905,
    S_DBLACCESS = -906,
    S_TAFSYNC = -907,
    S_LOCKDB = -908,
    S_RECLIMIT = -909,
    S_KEYERR = -910,
    S_USERLIMIT = -911,
    S_BADSEEK = -912,
    S_INVFILE = -913,
    S_BADREAD = -914,
    S_NETSYNC = -915,
    S_DEBUG = -916,
    S_NETERR = -917,
    S_RECOVERY = -918,
    S_BADWRITE = -919,
    S_NOLOCKMGR = -920,
    S_DUPUSERID = -921,
    S_LMBUSY = -922,
    S_DISCARDED = -923,
    S_SEMAPHORE = -924,
    S_TJFERR = -925,
    S_LMERR = -926,
    S_READONLY = -939,
};

// ---------------------------------------------------------------- numbering

constexpr int RECMARK = 10000;
constexpr int SETMARK = 20000;
constexpr int FLDMARK = 1000;
constexpr int32_t ADDRMASK = 0x00FFFFFF;
constexpr int FILESHIFT = 24;

// ---------------------------------------------------------------- dictionary entries
// The dictionary file holds these entries as they are; the task-wide tables hold
// the same entries with their indexes made task-wide.

struct FILE_ENTRY {
    char ft_name[FT_NAMELEN]; // path, NUL-terminated
    int16_t ft_desc;          // open descriptor, -1 when closed
    char ft_status;           // 'o' open, 'c' closed
    char ft_type;             // 'd' data, 'k' key
    int16_t ft_slots;         // slots per page (key slots per node)
    int16_t ft_slsize;        // slot size
    int16_t ft_pgsize;        // page size
    uint16_t ft_flags;        // STATIC and run-time marks
};
static_assert(sizeof(FILE_ENTRY) == 1038 && offsetof(FILE_ENTRY, ft_desc) == 1026 &&
              offsetof(FILE_ENTRY, ft_flags) == 1036);

constexpr char DATA = 'd';
constexpr char KEY = 'k';
constexpr char OPEN = 'o';
constexpr char CLOSED = 'c';

// File entry flags.
constexpr uint16_t NEEDS_COMMIT = 0x1; // written since the last sync
constexpr uint16_t STATIC = 0x2;       // read without locks in shared mode
constexpr uint16_t TJF_JOURNALED = 0x8; // has journal entries in the running transaction

struct RECORD_ENTRY {
    int16_t rt_file;   // data file
    int16_t rt_len;    // slot length, header included
    int16_t rt_data;   // offset of the data area in the slot
    int16_t rt_fields; // first field
    int16_t rt_fdtot;  // number of fields; -1 the system record
    uint16_t rt_flags;
};
static_assert(sizeof(RECORD_ENTRY) == 12);

constexpr uint16_t TIMESTAMPED = 0x1;
constexpr uint16_t STATIC_REC = 0x2;
constexpr uint16_t COMKEYED = 0x10;

struct FIELD_ENTRY {
    char fd_key;        // 'n' not a key, 'u' unique, other: duplicates allowed
    char fd_type;       // c s i l f F d g k
    int16_t fd_len;     // whole field, all elements
    int16_t fd_dim[3];  // array dimensions, 0 ends
    int16_t fd_keyfile; // key file of a key field
    int16_t fd_keyno;   // key number of a key field
    int16_t fd_ptr;     // slot offset; compound key: its first key entry
    int16_t fd_rec;     // record type
    uint16_t fd_flags;
};
static_assert(sizeof(FIELD_ENTRY) == 20 && offsetof(FIELD_ENTRY, fd_flags) == 18);

constexpr char NOKEY = 'n';
constexpr char UNIQUE = 'u';
constexpr char DUPLICATES = 'd';

constexpr char CHARACTER = 'c';
constexpr char SHORTINT = 's';
constexpr char REGINT = 'i';
constexpr char LONGINT = 'l';
constexpr char FLOAT = 'f';
constexpr char DOUBLE = 'F';
constexpr char DBADDR = 'd';
constexpr char GROUPED = 'g';
constexpr char COMKEY = 'k';

constexpr uint16_t SORTFLD = 0x1;
constexpr uint16_t STRUCTFLD = 0x2;
constexpr uint16_t UNSIGNEDFLD = 0x4;
constexpr uint16_t COMKEYFLD = 0x10;
constexpr int OPTKEYSHIFT = 10;

struct SET_ENTRY {
    char st_order;      // f l n a d
    char st_unused;
    int16_t st_own_rt;  // owner record type
    int16_t st_own_ptr; // set pointer offset in the owner's slot
    int16_t st_members; // first member entry
    int16_t st_memtot;  // number of member entries
    uint16_t st_flags;  // TIMESTAMPED
};
static_assert(sizeof(SET_ENTRY) == 12);

struct MEMBER_ENTRY {
    int16_t mt_record;   // member record type
    int16_t mt_mem_ptr;  // member pointer offset in the member's slot
    int16_t mt_sort_fld; // first sort entry
    int16_t mt_totsf;    // number of sort fields
};
static_assert(sizeof(MEMBER_ENTRY) == 8);

struct SORT_ENTRY {
    int16_t se_fld;
    int16_t se_set;
};
static_assert(sizeof(SORT_ENTRY) == 4);

struct KEY_ENTRY {
    int16_t kt_key;   // the compound key field
    int16_t kt_field; // the component field
    int16_t kt_ptr;   // offset of the component in the key value
    int16_t kt_sort;  // 'd' descending
};
static_assert(sizeof(KEY_ENTRY) == 8);

// ---------------------------------------------------------------- run-time records

// One entry per open database, in opening order.
struct DB_ENTRY {
    char db_name[DBNMLEN];
    char db_path[DBDIRLEN];
    int32_t sysdba;        // system record, 0 when none
    int32_t curr_dbt_rec;  // current record while another database is selected
    int16_t Page_size;
    int16_t Size_ft, ft_offset;
    int16_t Size_rt, rt_offset;
    int16_t Size_fd, fd_offset;
    int16_t Size_st, st_offset;
    int16_t Size_mt, mt_offset;
    int16_t Size_srt, srt_offset;
    int16_t Size_kt, kt_offset;
    int16_t key_offset; // key fields of all earlier databases
};

// Record-type scan position of one database.
struct RN_ENTRY {
    int16_t rn_type; // record index within the database, -1 none
    int32_t rn_dba;  // scan position
};
static_assert(sizeof(RN_ENTRY) == 8);

// Descriptor-to-file map entry.
struct DESC_MAP {
    int32_t file; // -1 when the descriptor is not a database file of the task
    int16_t used;
};
static_assert(sizeof(DESC_MAP) == 8);

constexpr int PGZEROSZ = 12;
constexpr int PZTAILMAX = 44;

// Page-zero table entry: the first three words of page 0 and a modified flag;
// then what the rest of page 0 held when it was read (bytes 12.. up to the
// last non-zero one, all zero after), so that a commit can rewrite page 0
// whole in the write of page 1; and the header such a write put there.
struct PGZERO {
    int32_t pz_dchain;
    int32_t pz_next;
    int32_t pz_timestamp;
    int32_t pz_modified;
    int16_t pz_tailknown; // 0: the rest of page 0 is not known
    int16_t pz_taillen;
    int32_t pz_joined; // 1: pz_written went out with page 1 in this flush
    char pz_written[PGZEROSZ];
    char pz_tail[PZTAILMAX];
};
static_assert(sizeof(PGZERO) == 80);
static_assert(offsetof(PGZERO, pz_modified) == PGZEROSZ);

// Lists: header of three words, nodes of two.
struct ll_elem {
    ll_elem *next;
    void *data;
};
struct llist {
    ll_elem *head;
    ll_elem *tail;
    ll_elem *curr;
};

// Records owned by modules that keep only pointers in the task.
struct KEY_INFO;     // key position of one key field
struct LOCK_DESCR;   // lock descriptor of a record, set or key
struct FILE_NO_INFO; // overflow descriptor of one database file
using ERRORPROC = void (*)(int code, const char *text);

// Task context. Plain data: a task switch copies it whole.
struct TASK {
    // lock-manager mapping
    void *lm_base;
    int32_t lm_fd;
    int64_t lm_len;
    int32_t lm_maxusers, lm_maxfiles, lm_queue_len;
    int32_t lm_version;

    int32_t dbopen; // 0 closed, 1 shared through the lock manager, 2 any other mode
    char dbuserid[FILENMLEN];
    char dbdpath[DBDPATHLEN];
    char dbfpath[DBDPATHLEN];
    char dbwdir[FILENMLEN];
    char dblmfile[FILENMLEN];
    char dbtaf[FILENMLEN];
    char dbtcf[FILENMLEN];
    char dbtjf[FILENMLEN];

    // page cache
    int32_t cache_ovfl;  // changed pages of this transaction have begun to spill
    PGZERO *pgzero;      // one entry per dictionary file

    // activity file
    int32_t taf_fd;
    int32_t taf_stamp;
    int16_t taf_version;

    // journal
    int32_t tjf_fd, tcf_fd;
    int32_t tjf_tid;
    char *tjf_buf, *tjf_bufp;
    int32_t tjf_bufsize;
    int32_t tjf_fsblock;
    int32_t tjf_limit;
    int32_t db_checkpoint_needed;

    // keys
    int32_t no_of_keys;   // key fields over the open databases
    KEY_INFO *key_info;   // key positions, by key number
    int32_t key_cnt;      // entries allocated in key_info
    char *keyl_slot;      // last key slot
    int32_t keyl_size;

    int32_t db_opts;

    // overflow log
    int32_t ov_initaddr;
    int32_t ov_rootaddr;
    int32_t ov_nextaddr;
    FILE_NO_INFO *ov_file_info;

    llist ren_list;
    int16_t page_size; // largest page size over the open databases

    int32_t curr_rec;
    int32_t *curr_own;
    int32_t *curr_mem;

    int16_t ov_file;
    int32_t ov_header_written;
    int32_t ov_setup_done;
    char *ov_head; // the log's header as o_init wrote it, for o_flush to rewrite in one run

    FILE_ENTRY *file_table;
    uint32_t *fdtm;      // per-file modification stamps
    int16_t size_ft;
    RECORD_ENTRY *record_table;
    int16_t size_rt;
    SET_ENTRY *set_table;
    int16_t size_st;
    MEMBER_ENTRY *member_table;
    int16_t size_mt;
    SORT_ENTRY *sort_table;
    int16_t size_srt;
    FIELD_ENTRY *field_table;
    int16_t size_fd;
    KEY_ENTRY *key_table;
    int16_t size_kt;

    llist sk_list;
    ERRORPROC error_func;

    unsigned char *country_tbl;
    int32_t ctbl_activ;
    char ctbpath[FILENMLEN];

    uint32_t cr_time;
    uint32_t *co_time, *cm_time, *cs_time;
    int32_t db_tsrecs, db_tssets;

    int32_t curr_db;
    DB_ENTRY *curr_db_table;
    int32_t set_db;
    int16_t no_of_dbs;
    RN_ENTRY *rn_table;
    RN_ENTRY *curr_rn_table;
    DB_ENTRY *db_table;

    char db_txid[TRIDLEN];
    // The first error a call reported inside the active transaction (0
    // none): dt_trend refuses to commit a transaction that has one.
    int32_t tx_failed;
    char dblog[FILENMLEN];

    // locks
    int32_t lock_tries;    // pause between lock retries, seconds
    int32_t db_timeout;    // lock time-out, seconds
    int32_t db_lockmgr;    // use the lock manager
    int32_t *app_locks, *excl_locks, *kept_locks;
    LOCK_DESCR *rec_locks, *set_locks, *key_locks;
    int32_t lp_size, fp_size;
    char *lock_pkt, *free_pkt;
    int16_t *lmc_fileids;
    int32_t lm_userno;
    int32_t session_active;

    // open-file table
    DESC_MAP *desc_map;
    int32_t max_desc;
    int32_t max_open_files;
    int32_t cnt_open_files;
    int32_t last_file; // clock hand over the descriptor map

    int32_t taf_delay_ms;
    int32_t taf_tries;
    int32_t taf_slot; // entry this task's committed log holds, -1 none

    char dbopen_mode[2];
};
static_assert(std::is_trivially_copyable_v<TASK> && std::is_standard_layout_v<TASK>);

// Task handle owned by the caller: the first word is the context's memory
// (null when the task is not open); the second is not used by the engine.
struct DB_TASK {
    TASK *v;
    int32_t spare;
};

// Database address helpers.
inline int dba_file(int32_t dba) { return static_cast<int>(static_cast<uint32_t>(dba) >> FILESHIFT); }
inline int32_t dba_slot(int32_t dba) { return dba & ADDRMASK; }
inline int32_t make_dba(int file, int32_t slot)
{
    return static_cast<int32_t>((static_cast<uint32_t>(file) << FILESHIFT) | static_cast<uint32_t>(slot & ADDRMASK));
}

// Unaligned little-endian access to page and slot bytes.
inline int16_t get16(const void *p)
{
    int16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}
inline int32_t get32(const void *p)
{
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void put16(void *p, int16_t v) { __builtin_memcpy(p, &v, 2); }
inline void put32(void *p, int32_t v) { __builtin_memcpy(p, &v, 4); }

// memcpy of the short runs that slots, keys and records are, inline: 16-byte
// moves from both ends, overlapping in the middle. dst and src must not overlap.
inline void copy16(char *d, const char *s) { __builtin_memcpy(d, s, 16); }
__attribute__((always_inline)) inline void copy_short(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<char *>(dst);
    auto *s = static_cast<const char *>(src);
    if (n > 128) {
        __builtin_memcpy(d, s, n);
    } else if (n > 64) {
        for (size_t i : {0, 16, 32, 48})
            copy16(d + i, s + i);
        for (size_t i : {64, 48, 32, 16})
            copy16(d + n - i, s + n - i);
    } else if (n > 32) {
        copy16(d, s);
        copy16(d + 16, s + 16);
        copy16(d + n - 32, s + n - 32);
        copy16(d + n - 16, s + n - 16);
    } else if (n >= 16) {
        copy16(d, s);
        copy16(d + n - 16, s + n - 16);
    } else if (n >= 8) {
        __builtin_memcpy(d, s, 8);
        __builtin_memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        __builtin_memcpy(d, s, 4);
        __builtin_memcpy(d + n - 4, s + n - 4, 4);
    } else if (n >= 2) {
        __builtin_memcpy(d, s, 2);
        __builtin_memcpy(d + n - 2, s + n - 2, 2);
    } else if (n == 1) {
        *d = *s;
    }
}
