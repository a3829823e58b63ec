// Host names: whether two names name the same machine, and whether a name
// names this one (its host name or a line of the alternate host names file).
#include <ctype.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "lib/ks/proc/ks_product.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/cred/sysutl.h"

namespace {

// Cleared when the alternate names file cannot be opened and not set again here, so later calls
// skip the attempt. A thread that reads an old value only tries the open once more.
int alternate_hostfile_exists = 1;

constexpr size_t HOST_BUF = 64;
constexpr int ALT_LINE = 1023;

// Lower case (locale-aware), cut to HOST_BUF - 1 bytes.
void lower_into(const char *name, char *out) { (void)strutl_cvt_case_string(name, 0, HOST_BUF, out); }

} // namespace

int fileutl_hostnames_equal(const char *a, const char *b)
{
    if (strcmp(a, b) == 0) return 1;
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return 0;
    // At least one name has ended: "ab" against "abc" compares NUL with "c" and gives 0.
    return *a == *b ? 1 : 0;
}

// Text is compared first, so equal names need no lookup. Otherwise one shared address is enough,
// and a name that cannot be resolved counts as a different host.
int fileutl_hosts_equal(const char *a, const char *b)
{
    char la[HOST_BUF], lb[HOST_BUF];
    lower_into(a, la);
    lower_into(b, lb);
    if (strcmp(la, lb) == 0) return 1;
    struct addrinfo *l1 = nullptr, *l2 = nullptr;
    if (sysutl_host_addr(la, nullptr, 0, &l1) != 0) return 0;
    if (sysutl_host_addr(lb, nullptr, 0, &l2) != 0) {
        freeaddrinfo(l1);
        return 0;
    }
    int same = 0;
    if (l1->ai_family == l2->ai_family && sysutl_sockaddr_host_equal(l1->ai_addr, l2->ai_addr)) same = 1;
    // The heads were compared above; the full cross comparison is needed only when a list has more
    // entries.
    if (!same && (l1->ai_next != nullptr || l2->ai_next != nullptr)) {
        for (struct addrinfo *x = l1; x != nullptr && !same; x = x->ai_next)
            for (struct addrinfo *y = l2; y != nullptr && !same; y = y->ai_next)
                if (x->ai_family == y->ai_family && sysutl_sockaddr_host_equal(x->ai_addr, y->ai_addr)) same = 1;
    }
    freeaddrinfo(l1);
    freeaddrinfo(l2);
    return same;
}

int fileutl_is_localhost(const char *name)
{
    if (name == nullptr) return 0;
    if (fileutl_hosts_equal(name, sysutl_myhostname())) return 1;
    if (!__atomic_load_n(&alternate_hostfile_exists, __ATOMIC_RELAXED)) return 0;
    FILE *f = fileutl_set_alt_hostname();
    if (f == nullptr) {
        __atomic_store_n(&alternate_hostfile_exists, 0, __ATOMIC_RELAXED);
        return 0;
    }
    char line[ALT_LINE];
    int found = 0;
    while (fileutl_get_alt_hostname(f, line, sizeof line) != nullptr) {
        if (fileutl_hosts_equal(name, line)) {
            found = 1;
            break;
        }
    }
    fileutl_end_alt_hostname(f);
    return found;
}

// Returns 0 both when the path was copied and when the host is null or not this one. In the latter
// case out is untouched, so a caller must set it beforehand to tell the two apart. Only a path
// that does not fit gives -1.
int fileutl_pick_path(const char *host, const char *local_path, char *out, size_t size)
{
    if (host == nullptr || !fileutl_is_localhost(host)) return 0;
    if (strlen(local_path) >= size) return -1;
    memcpy(out, local_path, strlen(local_path) + 1);
    return 0;
}

FILE *fileutl_set_alt_hostname(void)
{
    char path[KS_PRODUCT_DIR_SIZE];
    return fopen(ks_host_config_dir(path, "alternate_hostnames"), "re");
}

char *fileutl_get_alt_hostname(FILE *stream, char *buf, int size)
{
    if (fgets(buf, size, stream) == nullptr) return nullptr;
    size_t n = strlen(buf);
    // The last line of a file may lack the newline, so it is cut only when present.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    return buf;
}

int fileutl_end_alt_hostname(FILE *stream) { return fclose(stream); }
