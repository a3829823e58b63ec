// vobtool: drives the repository client's storage operations from the
// command line, for tests. The replica is opened as cfstool eval opens it
// (its registry records and broker, by replica uuid).
//
//   vobtool send REPLICA LOCAL STGPATH [-nowait] [-unshared]
//                      store the local file into the storage path through
//                      the replica's file server
//   vobtool recv REPLICA LOCAL STGPATH [-nowait] [-unshared]
//                      retrieve the storage file into LOCAL ("" makes a
//                      temporary file); prints "path P", P the local path
//                      afterwards (empty after a failure into a temporary)
//   vobtool cltxt REPLICA VER ELEM [-text-mode N] [-size N]
//                      build the cleartext of version dbid VER of element
//                      dbid ELEM (text mode N, default 0; a pathname buffer
//                      of N bytes, default 1024); prints "path P", P the
//                      cleartext's pathname (empty after a failure)
//
// -nowait retries a busy server 60 times 500 ms apart and carries this
// process's credentials; -unshared asks for an unshared server handle.
// Every command ends with the line "status N" on standard output (N the
// library's status) and exits 0 when N is 0, 1 otherwise, 2 on a usage error.
// Messages of the library go to standard error.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_cltxt.h"
#include "lib/vob/vob_xfer.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: vobtool send|recv REPLICA LOCAL STGPATH [-nowait] [-unshared]\n"
                    "       vobtool cltxt REPLICA VER ELEM [-text-mode N] [-size N]\n");
    return 2;
}

int finish(tbs_status_t st)
{
    printf("status %d\n", st);
    fflush(stdout);
    return st == 0 ? 0 : 1;
}

// Opens the replica named by its uuid text: 0 with *vob, else the status.
tbs_status_t open_replica(const char *text, vob_vob_h_t **vob)
{
    tbs_uuid_t replica;
    if (tbs_str_to_uuid(text, &replica) != 0)
        return TBS_ST_EINVAL;
    return vob_ob_open_replica(&replica, nullptr, vob);
}

// send and recv: argv holds REPLICA LOCAL STGPATH and the options.
int transfer(int direction, int argc, char **argv)
{
    if (argc < 3)
        return usage();
    int nowait = 0, unshared = 0;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "-nowait") == 0)
            nowait = 1;
        else if (strcmp(argv[i], "-unshared") == 0)
            unshared = 1;
        else
            return usage();
    }
    char local[1024];
    if (snprintf(local, sizeof local, "%s", argv[1]) >= (int)sizeof local)
        return usage();
    vob_vob_h_t *vob = nullptr;
    tbs_status_t st = open_replica(argv[0], &vob);
    if (st != 0)
        return finish(st);

    credutl_whole_credentials_t creds{};
    const bool have_creds = nowait != 0 && credutl_get_whole_credentials(&creds) == 0;
    if (nowait != 0 && !have_creds) {
        st = TBS_ST_ERROR;
    } else {
        st = vob_xfer_file(vob, argv[2], direction, nowait, unshared, have_creds ? &creds : nullptr,
                           (int)sizeof local, local, nullptr);
    }
    if (have_creds)
        credutl_free_whole_credentials(&creds);
    if (direction == VOB_XFER_RETRIEVE)
        printf("path %s\n", local);
    (void)vob_ob_destroy_handle(&vob);
    return finish(st);
}

// A whole decimal number in [0, max]: true with *out.
bool number(const char *text, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (text[0] == '\0' || *end != '\0' || errno != 0 || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

// cltxt: argv holds REPLICA VER ELEM and the options.
int cltxt(int argc, char **argv)
{
    long ver = 0, elem = 0, text_mode = 0, size = 1024;
    if (argc < 3 || !number(argv[1], UINT32_MAX, &ver) || !number(argv[2], UINT32_MAX, &elem))
        return usage();
    for (int i = 3; i < argc; i += 2) {
        long *opt = strcmp(argv[i], "-text-mode") == 0 ? &text_mode : strcmp(argv[i], "-size") == 0 ? &size : nullptr;
        if (opt == nullptr || i + 1 >= argc || !number(argv[i + 1], 1 << 20, opt))
            return usage();
    }
    vob_vob_h_t *vob = nullptr;
    tbs_status_t st = open_replica(argv[0], &vob);
    if (st != 0)
        return finish(st);
    tbs_oid_t oid{};
    std::string path(size > 0 ? (size_t)size : 1, '\0');
    // File-server transfers carry this process's credentials, as the view server's its own.
    credutl_whole_credentials_t creds{};
    const bool have_creds = credutl_get_whole_credentials(&creds) == 0;
    st = have_creds ? vob_obj_get_oid(vob, (vob_dbid_t)ver, &oid) : TBS_ST_ERROR;
    if (st == 0)
        st = vob_ver_construct_cltxt(vob, (vob_dbid_t)ver, &oid, (vob_dbid_t)elem, &creds, (int)text_mode, (int)size,
                                     path.data());
    if (have_creds)
        credutl_free_whole_credentials(&creds);
    printf("path %s\n", st == 0 ? path.c_str() : "");
    (void)vob_ob_destroy_handle(&vob);
    return finish(st);
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    imsg_set_app_name("vobtool");
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "send")
        return transfer(VOB_XFER_STORE, argc - 2, argv + 2);
    if (cmd == "recv")
        return transfer(VOB_XFER_RETRIEVE, argc - 2, argv + 2);
    if (cmd == "cltxt")
        return cltxt(argc - 2, argv + 2);
    return usage();
}
