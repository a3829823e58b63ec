// libtirpc's RPC headers with libtirpc's client handle renamed, so that the
// runtime's own CLIENT (ks_clnt.h) can stand beside them: for the runtime's
// sources that use libtirpc's portmap and rpcbind records, and for code that
// also runs libtirpc's own clients (tests, benchmark anchors), which name
// libtirpc's handle __ks_tirpc_CLIENT.
#pragma once

#define CLIENT __ks_tirpc_CLIENT
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>
#undef CLIENT

#include "lib/rpc/ks_clnt.h"
