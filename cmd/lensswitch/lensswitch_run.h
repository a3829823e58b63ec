// lensswitch: moves a view from the replicas of repository families it uses
// to the replicas named by repository tags on this host.
#pragma once

// The program: 0 when every planned switch was made (or none was needed),
// 2 for a usage error, a view that cannot be reached, a failed inventory or
// a refused switch.
int lensswitch_main(int argc, char **argv);

void lensswitch_print_verid(void);
char *lensswitch_sprintf_verid(char *buf);
