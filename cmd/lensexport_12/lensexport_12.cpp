// lensexport_12: writes a schema-12 view database, named by its storage
// directory, as dump files. The view server runs it before a reload.
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/dump/tessel_dump.h"

int main(int argc, char **argv)
{
    const int status = lensexport_main(argc, argv, LENSEXPORT_12);
    pfm_exit(status);
    return status;
}
