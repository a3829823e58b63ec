// The record-marking XDR stream of stream connections (RFC 5531 section
// 11): a record is a sequence of fragments, each behind a 4-byte big-endian
// header whose top bit marks the last fragment and whose low 31 bits give
// its length. The stream runs on libtirpc's public XDR interface, so the
// library's codecs (call and reply headers, results) read and write it.
//
// Two input modes share one stream:
// - blocking (the default): fragments are read piece by piece through the
//   read callback as the decoder asks for bytes; the callback may wait;
// - non-blocking (ks_xdrrec_setnonblock): ks_xdrrec_getrec assembles a whole
//   record from what the socket has, never waiting, and the decoder then
//   reads that record from memory.
// Both modes bound a record by a maximum size and refuse zero-length
// fragments; a framing error marks the stream broken for good. In
// non-blocking mode a record may also get a limit of its own from its first
// bytes (ks_xdrrec_setlimiter), and the record buffers of all streams share
// one process-wide budget (ks_xdrrec_set_budget).
//
// Output is buffered; a full buffer goes out as a non-final fragment, so a
// reply of any size can be streamed, and ks_xdrrec_endofrecord sends the rest
// as the last fragment.
//
// This module uses libc, the C++ library and libtirpc's XDR types only.
#pragma once

#include <rpc/xdr.h>
#include <stddef.h>

#include <atomic>

// Read callback: up to len bytes into buf. Returns the count (> 0), 0 when a
// non-blocking socket has nothing now, -1 at end of file or on an error.
typedef int (*ks_xdrrec_read_t)(void *handle, char *buf, int len);
// Write callback: all len bytes of buf; returns len, or -1 on failure.
typedef int (*ks_xdrrec_write_t)(void *handle, const char *buf, int len);

// Largest record a blocking stream accepts when no maximum is set.
#define KS_XDRREC_DEFAULT_MAXREC (16 * 1024 * 1024)

// Outcome of ks_xdrrec_getrec, in the numbering of the transport status.
#define KS_XDRREC_DIED 0     // end of file, read error, or a framing error
#define KS_XDRREC_MOREREQS 1 // the record is not complete yet
#define KS_XDRREC_IDLE 2

// Makes the stream. Buffer sizes below 100 become 4000; others are rounded
// up to a multiple of 4. Returns FALSE (stream unusable, nothing to free)
// when out of memory.
bool_t ks_xdrrec_create(XDR *xdrs, unsigned sendsize, unsigned recvsize, void *handle, ks_xdrrec_read_t readit,
                        ks_xdrrec_write_t writeit);

// Switches input to non-blocking record assembly with the given maximum
// record size (> 0). The receive buffer is not made larger than maxrec.
void ks_xdrrec_setnonblock(XDR *xdrs, int maxrec);
// Sets the maximum record size of a blocking stream (> 0).
void ks_xdrrec_setmaxrec(XDR *xdrs, int maxrec);

// Non-blocking mode: a record's own limit, from its first head_len bytes.
// Once a record holds that many bytes (a shorter record needs none), the
// limiter is called with them and returns the record's limit (0, or one
// above the maximum record size, keeps the maximum); a record whose
// announced size (its bytes so far and the rest of the fragment being
// read) passes the limit breaks the stream. So no record holds more than
// head_len bytes before its limit is known.
typedef unsigned (*ks_xdrrec_limit_t)(void *handle, const char *head, unsigned head_len);
void ks_xdrrec_setlimiter(XDR *xdrs, unsigned head_len, ks_xdrrec_limit_t limiter);

// Bytes of record buffer the first this many bytes of each stream's buffer
// do not count against the budget: a stream keeps a buffer this small
// between records, as it keeps its input and output buffers.
#define KS_XDRREC_FREE_BYTES 8192u
// Four records of the largest size.
#define KS_XDRREC_DEFAULT_BUDGET ((size_t)4 * KS_XDRREC_DEFAULT_MAXREC)
// The budget of record-buffer bytes over all non-blocking streams of the
// process (each buffer counted whole once it is larger than
// KS_XDRREC_FREE_BYTES); 0 for none. KS_XDRREC_DEFAULT_BUDGET until set. A stream whose buffer
// would pass it breaks, and ks_xdrrec_over_budget says so. A buffer larger
// than KS_XDRREC_FREE_BYTES is released when its record has been decoded.
void ks_xdrrec_set_budget(size_t bytes);
size_t ks_xdrrec_budget(void);
// The record-buffer bytes counted against the budget now.
size_t ks_xdrrec_held(void);
// TRUE when the stream broke because its record would have passed the budget.
bool_t ks_xdrrec_over_budget(XDR *xdrs);

// A share of the budget: the streams given one account (the connections of
// one peer) hold together at most a KS_XDRREC_PEER_SHARES-th of the budget,
// or one record of their maximum size when that is more, so that no peer
// holds it all.
#define KS_XDRREC_PEER_SHARES 4
struct ks_xdrrec_account_t {
    std::atomic<size_t> held{0}; // what its streams count against the budget
};
// Puts the stream's record buffer on an account (null: none). A privileged
// stream (a caller the server trusts) is counted against the budget and its
// account like the others, but never refused for them, so that a budget that
// others fill does not starve it. The account must outlive the stream's
// buffer (ks_xdrrec_set_account(xdrs, nullptr, ...) or the stream's end).
void ks_xdrrec_set_account(XDR *xdrs, ks_xdrrec_account_t *account, bool privileged);
// TRUE when the stream broke because its record would have passed its
// account's share.
bool_t ks_xdrrec_over_share(XDR *xdrs);

// Non-blocking mode: assembles the next record from buffered and newly
// readable bytes. TRUE when a whole record is ready to decode; otherwise
// FALSE with *status KS_XDRREC_MOREREQS (wait for more input) or
// KS_XDRREC_DIED. A record already decoded is discarded first.
bool_t ks_xdrrec_getrec(XDR *xdrs, int *status);

// Non-blocking mode: TRUE while part of a record has arrived and the rest
// has not (a whole record waiting to be decoded does not count).
bool_t ks_xdrrec_partial(XDR *xdrs);

// Moves input to the start of the next record (blocking mode: skips the
// rest of the current one, reading as needed). FALSE on a read or framing
// failure.
bool_t ks_xdrrec_skiprecord(XDR *xdrs);
// TRUE when the current record has been read or skipped and no further
// input is buffered (blocking mode: no buffered byte; non-blocking: no
// complete record among the buffered bytes). Skips the rest of the current
// record. A broken stream is at end.
bool_t ks_xdrrec_eof(XDR *xdrs);

// Ends the output record. sendnow: the buffered bytes (records kept back
// before included) go out, this one as its record's last fragment. Otherwise
// the record is kept back and goes out with the next one sent (sent at once
// when the buffer has no room for another). FALSE when the write callback failed.
bool_t ks_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow);
// Throws away the output not yet sent.
void ks_xdrrec_discard_output(XDR *xdrs);

// TRUE once a framing error (zero-length fragment, record over the maximum)
// or a failed callback has broken the stream.
bool_t ks_xdrrec_broken(XDR *xdrs);

// Blocking mode: makes a stream usable again that the read callback broke
// while it waited for the first byte of a record (a client's reply that did
// not come in time), so the connection stays in step. TRUE when the stream
// is usable; FALSE when it broke anywhere else (mid-record, framing, output).
bool_t ks_xdrrec_resume(XDR *xdrs);
