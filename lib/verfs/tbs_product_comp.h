// The product's components installed on this host: the servers and tools
// found in the installation tree, and the versioning file system when one of
// its control devices opens.
#pragma once

// Installed-component bits of tbs_product_comp_test.
#define TBS_COMP_LOCBROKER 0x0001
#define TBS_COMP_STEWARDD 0x0002
#define TBS_COMP_WARRANTD 0x0004
#define TBS_COMP_VLFS_SERVER 0x0008
#define TBS_COMP_LENSD 0x0010
#define TBS_COMP_REPOSITORY 0x0020
#define TBS_COMP_VERFS 0x0040
#define TBS_COMP_TENDERD 0x0080
#define TBS_COMP_RELAYTOOL 0x0100
#define TBS_COMP_PORTERD 0x0200
#define TBS_COMP_WAYFINDER 0x0400
#define TBS_COMP_ALWAYS_1 0x0800
#define TBS_COMP_ALWAYS_2 0x1000

// The requested component bits that are installed on this host. A brokered
// server counts only where the location broker is installed too; the two
// ALWAYS bits are always installed. Never fails: what cannot be seen is not
// installed.
unsigned tbs_product_comp_test(unsigned requested);
