// Duplicate-request cache of the view server: a stand-in of our own. Rows are
// keyed on the caller's address, the procedure, the request time and the
// transaction id (the procedure keeps a reused id from being answered with
// another procedure's reply record); a
// saved reply is kept until its row is evicted (least recently used first,
// at most NIRPC_ROWS rows, and the saved replies of finished requests at
// most NIRPC_MAX_BYTES together) and then released through the row's free
// routine with a non-zero flag. Used from the server's one request thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// nirpc_fetch answers.
#define NIRPC_NEW 0         // not seen: the caller runs it
#define NIRPC_IN_PROGRESS 1 // the same request is still running
#define NIRPC_ANSWERED 2    // answered before: the saved reply was copied out
#define NIRPC_DROP 3        // drop without a reply (never given by this cache)

#define NIRPC_ROWS 512
// Bytes the saved replies may hold together, their records and what they
// point to: a retransmission is answered from a recent reply, and large
// ones (directory reads) would otherwise stay resident with every row.
#define NIRPC_MAX_BYTES ((size_t)8 * 1024 * 1024)

// A reply's free routine: flag 0 does nothing, non-zero frees what the reply holds.
typedef void (*nirpc_free_fn_t)(void *reply, int flag);

// Looks the request up; a new one is entered as in progress. On
// NIRPC_ANSWERED the first size bytes of the saved reply are copied into reply
// (what they point to still belongs to the cache).
int nirpc_fetch(const struct sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, void *reply, size_t size,
                int flags);
// Keeps a copy of the size-byte reply record for the request (replacing an
// earlier one, which is freed); free_fn may be NULL. held: the bytes the
// reply's pointers hold, counted with the record. Past NIRPC_MAX_BYTES the
// least recently used replies of other, finished requests are released.
void nirpc_save(const struct sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, const void *reply, size_t size,
                size_t held, nirpc_free_fn_t free_fn);
// Marks the request done; a request without a saved reply is forgotten.
void nirpc_set_finish(const struct sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid);
// Frees every row (saved replies through their free routines).
void nirpc_flush(void);
// Number of rows held.
int nirpc_count(void);
// Bytes the saved replies hold (records and what they point to).
size_t nirpc_bytes(void);
