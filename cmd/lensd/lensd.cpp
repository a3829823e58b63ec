// lensd: the view server. Serves one view, named by its storage directory,
// over the view protocol until told to stop.
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/view_server.h"

int main(int argc, char **argv)
{
    const int status = lensd_main(argc, argv);
    pfm_exit(status);
    return status;
}
