// cfstool: drives the config-spec library from the command line, for tests.
//
//   cfstool load FILE                       load, say the status
//   cfstool dump FILE                       print the whole spec
//   cfstool format FILE RULE [-follow] [-selector] [-size N]
//                                           one rule's text (N bytes of buffer, default 2146)
//   cfstool identity FILE                   the identity rule's kind, id and version
//   cfstool scope FILE                      the load rules' path names
//   cfstool eval FILE REPLICA DBID MTYPE PATH [-checkedout] [-limit S.US] [-frozen]
//                                           walk the rules for one element of the replica
//                                           (found through the registry and the broker)
//                                           until one matches: per rule "rule N kind K info 0xI: "
//                                           and "match" or "no match" with the result's eight
//                                           words, or "status S" when the evaluation fails
//
// Every command ends with the line "status N" on standard output (N the
// library's status) and exits 0 when N is 0, 1 otherwise, 2 on a usage error.
// Messages of the library go to standard error.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/cm/cfs.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/rgy.h"
#include "lib/vob/vob_client.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: cfstool load|dump|identity|scope FILE\n"
                    "       cfstool format FILE RULE [-follow] [-selector] [-size N]\n"
                    "       cfstool eval FILE REPLICA DBID MTYPE PATH [-checkedout] [-limit S.US] [-frozen]\n");
    return 2;
}

int finish(tbs_status_t st)
{
    printf("status %d\n", st);
    fflush(stdout);
    return st == 0 ? 0 : 1;
}

// A whole decimal number in [lo, hi].
bool number(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

int format(cfs_t *cfs, int argc, char **argv)
{
    long rule, size = CFS_DUMP_BUF_SIZE;
    int follow = 0, selector = 0;
    if (argc < 1 || !number(argv[0], INT32_MIN, INT32_MAX, &rule))
        return usage();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-follow") == 0)
            follow = 1;
        else if (strcmp(argv[i], "-selector") == 0)
            selector = 1;
        else if (strcmp(argv[i], "-size") == 0 && i + 1 < argc && number(argv[i + 1], 0, 1 << 20, &size))
            i++;
        else
            return usage();
    }
    std::string buf((size_t)size + 1, '\0');
    const tbs_status_t st = cfs_format_rule(cfs, (int)rule, follow, selector, (int)size, buf.data());
    if (st == 0)
        printf("text: %s\n", buf.c_str());
    return finish(st);
}

int identity(cfs_t *cfs)
{
    char kind[CFS_TEXT_MAX + 1], id[CFS_TEXT_MAX + 1];
    int version = 0;
    const tbs_status_t st = cfs_get_identity(cfs, sizeof kind, kind, sizeof id, id, &version);
    if (st == 0)
        printf("kind: %s\nid: %s\nversion: %d\n", kind, id, version);
    return finish(st);
}

int scope(cfs_t *cfs)
{
    uint32_t cursor = 0, rule = 0;
    list_t *pnames = nullptr;
    for (;;) {
        const tbs_status_t st = cfs_next_scope_rule(cfs, &cursor, &rule, &pnames);
        if (st != 0 || rule == 0)
            return finish(st);
        printf("rule %u:", rule);
        void *data = nullptr;
        for (list_elem_t *it = list_next(pnames, nullptr, &data); it != nullptr; it = list_next(pnames, it, &data))
            printf(" %s", static_cast<const char *>(data));
        printf("\n");
    }
}

int eval(cfs_t *cfs, int argc, char **argv)
{
    if (argc < 4)
        return usage();
    tbs_uuid_t replica;
    long dbid, mtype;
    if (tbs_str_to_uuid(argv[0], &replica) != 0 || !number(argv[1], 0, UINT32_MAX, &dbid) ||
        !number(argv[2], 0, 100, &mtype))
        return usage();
    const char *pname = argv[3];
    int view_ckout = 0, frozen = 0;
    tbs_timeval_t limit{0, 0};
    for (int i = 4; i < argc; i++) {
        long sec, usec;
        char *dot;
        if (strcmp(argv[i], "-checkedout") == 0) {
            view_ckout = 1;
        } else if (strcmp(argv[i], "-frozen") == 0) {
            frozen = 1;
        } else if (strcmp(argv[i], "-limit") == 0 && i + 1 < argc && (dot = strchr(argv[i + 1], '.')) != nullptr) {
            const std::string s(argv[i + 1], dot);
            if (!number(s.c_str(), INT32_MIN, INT32_MAX, &sec) || !number(dot + 1, 0, 999999, &usec))
                return usage();
            limit = tbs_timeval_t{(int32_t)sec, (int32_t)usec};
            i++;
        } else {
            return usage();
        }
    }
    // The repository's oid comes from the replica's registry object record,
    // as the open-repository table reads it.
    tbs_oid_t vob_oid{};
    vob_vob_h_t *vob = nullptr;
    tbs_status_t st = vob_ob_open_replica(&replica, &vob_oid, &vob);
    if (st != 0)
        return finish(st);

    uint32_t cursor = 0, rule = 0, info_mask = 0;
    int kind = 0;
    for (;;) {
        if ((st = cfs_next_rule(cfs, &cursor, &rule, &kind, &info_mask)) != 0 || rule == 0)
            break;
        int matched = 0;
        cfs_eval_info_t info;
        st = (frozen ? cfs_frz_eval_rule : cfs_eval_rule)(cfs, rule, vob, &vob_oid, pname, (vob_dbid_t)dbid,
                                                          (int)mtype, 0, view_ckout, limit, &matched, &info);
        printf("rule %u kind %d info 0x%x: ", rule, kind, info_mask);
        if (st != 0) {
            printf("status %d\n", st);
            break;
        }
        printf("%s %u %u %u %u %u %u %u %u\n", matched ? "match" : "no match", info.kind, info.reserved,
               info.checked_out, info.nocheckout, info.extra, info.mkbranch, info.time_limited, info.ver_dbid);
        if (matched)
            break;
    }
    (void)cfs_cursor_close(&cursor);
    (void)vob_ob_destroy_handle(&vob);
    return finish(st);
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    imsg_set_app_name("cfstool");
    if (argc < 3)
        return usage();
    const std::string cmd = argv[1];
    if (cmd != "load" && cmd != "dump" && cmd != "format" && cmd != "identity" && cmd != "scope" && cmd != "eval")
        return usage();
    if ((cmd == "load" || cmd == "dump" || cmd == "identity" || cmd == "scope") && argc != 3)
        return usage();
    cfs_t *cfs = nullptr;
    tbs_status_t st = cfs_load_compiled(argv[2], &cfs);
    if (st != 0)
        return finish(st);
    int rc;
    if (cmd == "load")
        rc = finish(0);
    else if (cmd == "dump")
        rc = finish(cfs_dump(cfs));
    else if (cmd == "format")
        rc = format(cfs, argc - 3, argv + 3);
    else if (cmd == "identity")
        rc = identity(cfs);
    else if (cmd == "scope")
        rc = scope(cfs);
    else
        rc = eval(cfs, argc - 3, argv + 3);
    (void)cfs_free(&cfs);
    return rc;
}
