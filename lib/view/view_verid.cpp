// Version banners of the view library.
#include "lib/view/view_verid.h"

#include "lib/tbs/tbs_product.h"

// Supplies fixed component names and the shared build stamp to the common tbs version routines,
// which do the formatting.
void libnorvikview_print_verid(void) { tbs_print_verid("libnorvikview", TBS_BUILD_STAMP); }

char *libnorvikview_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, "libnorvikview", TBS_BUILD_STAMP); }

void libnorvikxdr_print_verid(void) { tbs_print_verid("libnorvikxdr", TBS_BUILD_STAMP); }
