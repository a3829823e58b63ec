// lensexport_11: writes a view database of schema 11 or 10, named by its
// storage directory, as dump files, so that the view server can reload an
// old view into the current schema.
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/dump/tessel_dump.h"

int main(int argc, char **argv)
{
    const int status = lensexport_main(argc, argv, LENSEXPORT_11);
    pfm_exit(status);
    return status;
}
