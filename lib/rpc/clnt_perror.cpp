// Texts of RPC errors, in the classic "text: RPC: ..." form.
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/rpc/ks_clnt_int.h"

namespace {

// Turns RPC statuses into readable text for callers and for stderr. ks_clnt_sperror takes the last
// call's error from a handle, while ks_clnt_spcreateerror takes the calling thread's creation
// record, so the latter must run before another creation on that thread. Both start from the
// shared status text and add details that depend on the status. The returned strings live in
// per-thread buffers: they must not be freed, and the next call of the same function on the thread
// overwrites them. This table is indexed by status value, so its order must follow the numbering.
constexpr const char *stat_texts[] = {
    "Success",                          // RPC_SUCCESS
    "Can't encode arguments",           // RPC_CANTENCODEARGS
    "Can't decode result",              // RPC_CANTDECODERES
    "Unable to send",                   // RPC_CANTSEND
    "Unable to receive",                // RPC_CANTRECV
    "Timed out",                        // RPC_TIMEDOUT
    "Incompatible versions of RPC",     // RPC_VERSMISMATCH
    "Authentication error",             // RPC_AUTHERROR
    "Program unavailable",              // RPC_PROGUNAVAIL
    "Program/version mismatch",         // RPC_PROGVERSMISMATCH
    "Procedure unavailable",            // RPC_PROCUNAVAIL
    "Server can't decode arguments",    // RPC_CANTDECODEARGS
    "Remote system error",              // RPC_SYSTEMERROR
    "Unknown host",                     // RPC_UNKNOWNHOST
    "Port mapper failure",              // RPC_PMAPFAILURE (also RPC_RPCBFAILURE)
    "Program not registered",           // RPC_PROGNOTREGISTERED
    "Failed (unspecified error)",       // RPC_FAILED
    "Unknown protocol",                 // RPC_UNKNOWNPROTO
    nullptr,                            // 18
    "Remote address unknown",           // RPC_UNKNOWNADDR
    "Misc error in the TLI library",    // RPC_TLIERROR
    nullptr,                            // 21
    "Name to address translation failed", // RPC_N2AXLATEFAILURE
};

// Indexed by re_why, from 0 to 7; ks_clnt_sperror checks the range before it looks here.
constexpr const char *auth_texts[] = {
    "Authentication OK",          "Invalid client credential", "Server rejected credential",
    "Invalid client verifier",    "Server rejected verifier",  "Client credential too weak",
    "Invalid server verifier",    "Failed (unspecified error)",
};

// The text of a status without the "RPC: " prefix.
const char *stat_text(int stat)
{
    // The range test must come before the lookup. Gaps in the numbering, such as 18, are null
    // entries and get the same fallback as a value past the end.
    if (stat >= 0 && stat < (int)(sizeof stat_texts / sizeof stat_texts[0]) && stat_texts[stat] != nullptr)
        return stat_texts[stat];
    return "(unknown error code)";
}

// One buffer for each function, so a text from ks_clnt_sperrno survives a call of ks_clnt_sperror
// on the same thread.
thread_local std::string errno_buf, error_buf, createerror_buf;

} // namespace

const char *ks_clnt_sperrno(enum clnt_stat stat)
{
    errno_buf = std::string("RPC: ") + stat_text(stat);
    return errno_buf.c_str();
}

char *ks_clnt_sperror(CLIENT *client, const char *text)
{
    // A null client or text gives null, which ks_clnt_perror takes as nothing to print.
    if (client == nullptr || text == nullptr) return nullptr;
    ks_rpc_err_t e;
    ks_clnt_geterr(client, &e);
    std::string s = std::string(text) + ": RPC: " + stat_text(e.re_status);
    // Stays empty for statuses that have no details to add; a longer detail is cut to fit.
    char tail[160] = "";
    switch (e.re_status) {
    case RPC_SUCCESS: case RPC_CANTENCODEARGS: case RPC_CANTDECODERES: case RPC_TIMEDOUT:
    case RPC_PROGUNAVAIL: case RPC_PROCUNAVAIL: case RPC_CANTDECODEARGS: case RPC_SYSTEMERROR:
    case RPC_UNKNOWNHOST: case RPC_UNKNOWNPROTO: case RPC_PMAPFAILURE: case RPC_PROGNOTREGISTERED:
    case RPC_FAILED:
        break;
    case RPC_CANTSEND:
    case RPC_CANTRECV:
        snprintf(tail, sizeof tail, "; errno = %s", strerror(e.re_errno));
        break;
    // The server's supported range is added, as in "add: RPC: Program/version mismatch; low
    // version = 1, high version = 3" for the text "add".
    case RPC_VERSMISMATCH:
    case RPC_PROGVERSMISMATCH:
        snprintf(tail, sizeof tail, "; low version = %u, high version = %u", e.re_vers.low, e.re_vers.high);
        break;
    case RPC_AUTHERROR:
        // The reason comes from the error record and may lie outside the table; 9 gives "(unknown
        // authentication error - 9)".
        if (e.re_why >= 0 && e.re_why < (int)(sizeof auth_texts / sizeof auth_texts[0]))
            snprintf(tail, sizeof tail, "; why = %s", auth_texts[e.re_why]);
        else
            snprintf(tail, sizeof tail, "; why = (unknown authentication error - %d)", e.re_why);
        break;
    // A status not listed above has no known kind of detail, so the record's two raw numbers are
    // shown.
    default:
        snprintf(tail, sizeof tail, "; s1 = %d, s2 = %d", e.re_lb.s1, e.re_lb.s2);
        break;
    }
    error_buf = s + tail;
    return error_buf.data();
}

void ks_clnt_perror(CLIENT *client, const char *text)
{
    const char *s = ks_clnt_sperror(client, text);
    if (s != nullptr) fprintf(stderr, "%s\n", s);
}

// Describes why the thread's last creation failed, using the record itself rather than a handle,
// as a failed creation leaves none.
char *ks_clnt_spcreateerror(const char *text)
{
    if (text == nullptr) return nullptr;
    const ks_rpc_createerr_t *ce = ks_rpc_get_createerr();
    std::string s = std::string(text) + ": RPC: " + stat_text(ce->cf_stat);
    switch (ce->cf_stat) {
    // The nested cf_error tells why the port lookup failed, so a time-out there reads "text: RPC:
    // Port mapper failure - Timed out". An errno follows only for send and receive failures.
    case RPC_PMAPFAILURE:
        s += std::string(" - ") + stat_text(ce->cf_error.re_status);
        if (ce->cf_error.re_status == RPC_CANTSEND || ce->cf_error.re_status == RPC_CANTRECV)
            s += ": errno " + std::to_string(ce->cf_error.re_errno) + " (" + strerror(ce->cf_error.re_errno) + ")";
        break;
    // cf_errno holds the cause: ENOMEM from ks_clnt_tli_create ends in " - " and the system's text
    // for that error.
    case RPC_SYSTEMERROR:
        s += std::string(" - ") + strerror(ce->cf_errno);
        break;
    default:
        break;
    }
    createerror_buf = s;
    return createerror_buf.data();
}

void ks_clnt_pcreateerror(const char *text)
{
    const char *s = ks_clnt_spcreateerror(text);
    if (s != nullptr) fprintf(stderr, "%s\n", s);
}
