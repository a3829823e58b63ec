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
//
// -nowait retries a busy server 60 times 500 ms apart and carries this
// process's credentials; -unshared asks for an unshared server handle.
// Every command ends with the line "status N" on standard output (N the
// library's status) and exits 0 when N is 0, 1 otherwise, 2 on a usage error.
// Messages of the library go to standard error.
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/ks/credutl.h"
#include "lib/ks/imsg.h"
#include "lib/ks/pfm.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_xfer.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: vobtool send|recv REPLICA LOCAL STGPATH [-nowait] [-unshared]\n");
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
        return 1072;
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
        st = 1001;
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
    return usage();
}
