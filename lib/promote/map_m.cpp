// Repository identity files "vob_oid" and "replica_uuid".
#include "lib/promote/map_m.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_msg.h"

namespace {

// Both identity files are read by one template, which checks the directory, then the file, reads
// one token and parses it into the caller's id. A failing step reports through a shared reporter
// unless the caller asked for quiet. The map_read functions null the id on failure, while the
// map_stg ones read into a local and leave the caller's value alone.
constexpr const char *MAP_SUBSYS = "vob/map";
constexpr int TBS_MSG_CLOSE_FILE = 19;
// The token buffer: 50 characters and the terminator, with room to spare.
constexpr size_t TOKEN_SIZE = 64;

struct id_file_t {
    const char *name;
    // Selects the scanner, and the message and status for a file that is not there.
    bool is_oid;
};

// The failure report of one reading: the line of the failing step, then the
// not-found line naming the storage.
class reporter {
public:
    reporter(const char *storage, int quiet) : storage_(storage), quiet_(quiet != 0) {}
    template <class... A>
    void tbs(int index, A... args) const
    {
        if (!quiet_)
            imsg_print_shared(IMSG_ERROR, MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table, index, args...);
    }
    template <class... A>
    void map(int index, A... args) const
    {
        if (!quiet_)
            imsg_print(IMSG_ERROR, &_map_vob_msg_table, index, args...);
    }
    void not_found() const { map(MAP_MSG_VOB_NOT_FOUND, storage_); }

private:
    // Borrowed, so the string must outlive the reporter.
    const char *storage_;
    bool quiet_;
};

// Reads and parses one identity file into the 16 bytes at *id.
template <class Id>
tbs_status_t read_id(const char *storage, int quiet, const id_file_t &f, Id *id,
                     tbs_status_t (*parse)(const char *, Id *))
{
    const reporter rep(storage, quiet);
    // Tested before the file, so that a missing directory is not reported as a missing identity
    // file.
    if (access(storage, F_OK) != 0) {
        // Saved at once, since the reporting calls may change errno.
        const int err = errno;
        rep.tbs(TBS_MSG_ACCESS, storage, imsg_strerror(err));
        rep.not_found();
        return tbs_errno2status(err);
    }
    const std::string file = std::string(storage) + "/" + f.name;
    if (access(file.c_str(), F_OK) != 0) {
        const int err = errno;
        if (f.is_oid)
            rep.map(MAP_MSG_NOT_A_VOB, storage);
        else
            rep.map(MAP_MSG_NO_REPLICA_ID, storage);
        rep.not_found();
        return f.is_oid ? TBS_ST_ERROR : tbs_errno2status(err);
    }
    // access asked only about existence, so an unreadable file is caught here.
    FILE *in = fopen(file.c_str(), "r");
    if (in == nullptr) {
        const int err = errno;
        rep.tbs(TBS_MSG_OPEN_FILE, file.c_str(), imsg_strerror(err));
        rep.not_found();
        return tbs_errno2status(err);
    }

    char token[TOKEN_SIZE];
    errno = 0;
    const int got = f.is_oid ? tbs_fscanf_oid(in, sizeof token, 0, token) : tbs_fscanf_uuid(in, sizeof token, 0, token);
    tbs_status_t st = 0;
    if (got != 1) {
        // errno counts only after a stream error; an empty file gives 0, and the message text then
        // comes from the status.
        const int err = ferror(in) ? errno : 0;
        st = tbs_errno2status(err);
        rep.tbs(TBS_MSG_READ_FILE, file.c_str(), err != 0 ? imsg_strerror(err) : tbs_strerror(st));
        rep.not_found();
    }
    // A token cut at 50 characters is not the id the file holds.
    const int next = st == 0 ? getc(in) : EOF;
    // With 60 characters in the file, the scan stops after 50 and next is the 51st, so cut is
    // true; 50 and a newline pass.
    const bool cut = next != EOF && !isspace(next);
    // fclose stands first in the condition so the stream is closed after a failed read too, whose
    // status is then kept.
    if (fclose(in) != 0 && st == 0) {
        const int err = errno;
        rep.tbs(TBS_MSG_CLOSE_FILE, file.c_str(), imsg_strerror(err));
        rep.not_found();
        st = tbs_errno2status(err);
    }
    // cut is tested first, so a shortened token is never parsed.
    if (st == 0 && (cut || parse(token, id) != 0)) {
        rep.map(MAP_MSG_TROUBLE, token);
        rep.not_found();
        st = TBS_ST_ERROR;
    }
    return st;
}

} // namespace

tbs_status_t map_read_vob_oid(const char *storage, int quiet, tbs_oid_t *oid)
{
    const tbs_status_t st = read_id(storage, quiet, {MAP_VOB_OID_FILE, true}, oid, tbs_str_to_oid);
    // A failed parse may already have written to the id.
    if (st != 0)
        *oid = TBS_OID_NULL;
    return st;
}

tbs_status_t map_read_replica_uuid(const char *storage, int quiet, tbs_uuid_t *uuid)
{
    const tbs_status_t st = read_id(storage, quiet, {MAP_REPLICA_UUID_FILE, false}, uuid, tbs_str_to_uuid);
    if (st != 0)
        *uuid = TBS_UUID_NULL;
    return st;
}

tbs_status_t map_stg_pname_to_vob_uuid(const char *storage, tbs_oid_t *out)
{
    tbs_oid_t oid;
    const tbs_status_t st = map_read_vob_oid(storage, 0, &oid);
    if (st == 0)
        *out = oid;
    return st;
}

tbs_status_t map_stg_pname_to_replica_uuid(const char *storage, tbs_uuid_t *out)
{
    tbs_uuid_t uuid;
    const tbs_status_t st = map_read_replica_uuid(storage, 0, &uuid);
    if (st == 0)
        *out = uuid;
    return st;
}
