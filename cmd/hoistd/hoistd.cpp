// hoistd: the promote server. Serves one view, named by its storage
// directory, and copies derived objects from it into repository storage.
#include "lib/promote/promote_svr.h"

int main(int argc, char **argv) { hoistd_main(argc, argv); }
