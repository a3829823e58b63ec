// Error and notice lines of the engine. The reporters never fail and keep errno,
// so a caller can still read the errno of the failing system call afterwards.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/ct/dbxtrn.h"

namespace {

constexpr const char *user_error[] = {
    "database not opened",
    "invalid set",
    "invalid record",
    "invalid database",
    "invalid field name",
    "invalid db_address",
    "no current record",
    "set has no current owner",
    "set has no current member",
    "key value required",
    "invalid lock value",
    "record is owner of non-empty set(s)",
    "record is member of set(s)",
    "member already owned",
    "field is a compound key",
    "record not connected to set",
    "field is not a valid key",
    "record not legal owner of set",
    "record not legal member of set",
    "error in d_setpages (database open or bad param)",
    "incompatible dictionary file",
    "illegal attempt to delete system record",
    "illegal attempt to lock locked set/record",
    "attempt to access unlocked set/record",
    "transaction id not supplied",
    "transaction already active",
    "transaction not active",
    "transaction cannot begin due to locked files",
    "cannot free locks within a transaction",
    "too many changed database pages",
    "cannot update database outside a transaction",
    "exclusive access required",
    "write locks not allowed on static files",
    "unspecified or duplicate user id",
    "database, path or file name too long",
    "invalid file number was passed to d_renfile",
    "field is not an optional key field",
    "field is not defined in current record type",
    "record/field has/in a compound key",
    "invalid record or set number",
    "record/set not timestamped",
    "bad DBUSERID (contains non-alphanumeric)",
    "NetBIOS has not been installed on machine",
    "wrong # of elements in DBDPATH",
    "wrong # of elements in DBFPATH",
    "no current record type",
    "invalid country table sort string",
    "database not closed",
    "invalid pointer",
    "invalid internal ID",
};
static_assert(std::size(user_error) == 50);

constexpr const char *system_error[] = {
    "no more space on file",
    "system error",
    "page fault",
    "no working file in dio",
    "unable to allocate sufficient memory",
    "error opening file",
    "unable to get access to database taf file",
    "database taf/log file error",
    "inconsistent database locks",
    "file record limit exceeded",
    "key file inconsistency",
    "maximum concurrent user limit exceeded",
    "error seeking in database file",
    "invalid file specified",
    "error reading from a database/overflow file",
    "lock manager synchronization error",
    "debug check interrupt",
    "network communications error",
    "auto-recovery in process",
    "error writing to a database/overflow file",
    "no lock manager is installed",
    "DBUSERID is already being used",
    "the lock manager is busy",
    "attempt to lock discarded memory",
    "db_QUARRY Semaphore error",
    "error in Transaction Journaling File",
    "problem in shared memory lock manager",
};
static_assert(std::size(system_error) == 27);

} // namespace

// Text of an error code; codes outside the two tables get a text of their own.
const char *dberr_text(int code)
{
    if (code <= -1 && code >= -50)
        return user_error[-code - 1];
    if (code <= -900 && code >= -926)
        return system_error[-code - 900];
    if (code == S_READONLY)
        return "database opened read-only";
    return "unknown error";
}

namespace {

// A reported error inside a transaction marks it failed (the test
// interrupt and the recovery notice are no failures): its changes may be
// half made, so it can only be abandoned.
void mark_failed(int code)
{
    TASK &t = db_global;
    if (code < 0 && code != S_DEBUG && code != S_RECOVERY && t.db_txid[0] != '\0' && t.tx_failed == 0)
        t.tx_failed = code;
}

int report(int code, int msgno, const char *fmt, va_list ap)
{
    int saved = errno;
    mark_failed(code);
    if (code < 0) {
        const char *text = dberr_text(code);
        if (db_global.error_func) {
            db_global.error_func(code, text);
        } else {
            std::fprintf(stderr, "%s%04d%c *** db_QUARRY database error %d - %s", "QXDBM", msgno,
                         code == S_RECOVERY ? 'I' : 'E', code, text);
            if (fmt && *fmt) {
                std::fputs(": ", stderr);
                std::vfprintf(stderr, fmt, ap);
            }
            std::fputc('\n', stderr);
        }
    }
    db_status = code == S_DEBUG ? S_OKAY : code;
    errno = saved;
    return db_status;
}

} // namespace

// Reports a negative code as "QXDBM<nnnn><E|I> *** db_QUARRY database error ..."
// on stderr (or to the installed handler) and stores the code in db_status;
// a non-empty format adds ": " and the formatted detail.
int dberr_code(int code, int msgno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int st = report(code, msgno, fmt, ap);
    va_end(ap);
    return st;
}

int dberr_vcode(int code, int msgno, const char *fmt, va_list ap) { return report(code, msgno, fmt, ap); }

int dberr_write(int msgno, const char *name, bool short_write)
{
    const int err = short_write ? ENOSPC : errno;
    const int code = err == ENOSPC || err == EDQUOT ? S_NOSPACE : S_BADWRITE;
    const int st = dberr_code(code, msgno, "%s: %s", name != nullptr ? name : "", std::strerror(err));
    errno = err;
    return st;
}

int dberr_code(int code, int msgno)
{
    va_list ap{};
    return report(code, msgno, nullptr, ap);
}

// Older reporter used by the lock-manager client calls; prints on stdout.
int dberr(int code)
{
    int saved = errno;
    mark_failed(code);
    if (code < 0) {
        const char *text = dberr_text(code);
        if (db_global.error_func)
            db_global.error_func(code, text);
        else
            std::printf("\n*** db_QUARRY database error %d - %s\n", code, text);
        std::fflush(stdout);
    }
    db_status = code == S_DEBUG ? S_OKAY : code;
    errno = saved;
    return db_status;
}

// Prints a notice line on stdout: kind 1 warning, 2 information, else error.
void dbout_code(int msgno, int kind, const char *fmt, ...)
{
    int saved = errno;
    std::printf("%s%04d%c ", "QXDBM", msgno, kind == 1 ? 'W' : kind == 2 ? 'I' : 'E');
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::putchar('\n');
    std::fflush(stdout);
    errno = saved;
}

void dbautorec() { dberr_code(S_RECOVERY, 498); }
