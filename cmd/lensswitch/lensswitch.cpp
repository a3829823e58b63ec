// lensswitch: switches a view to other replicas of the repository families
// it uses (lensswitch <view-tag> <repository-tag> ...).
#include "lib/ks/proc/pfm.h"
#include "cmd/lensswitch/lensswitch_run.h"

int main(int argc, char **argv)
{
    const int status = lensswitch_main(argc, argv);
    pfm_exit(status);
    return status;
}
