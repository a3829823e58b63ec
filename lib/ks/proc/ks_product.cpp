// Product directories, interface switches and library start-up.
#include "lib/ks/proc/ks_product.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/proc/evutl.h"

// Reads one switch from the environment on first use and keeps the answer under ks_product_crit,
// which is taken before environ_crit.
vlthread_mutex_t ks_product_crit = VLTHREAD_MUTEX_INITIALIZER;

// Interface switch variables are named "NORVIK_" + suffix.
static const char ks_switch_prefix[] = "NORVIK_";

static int ks_no_bold_value = 0;
static int ks_no_bold_read = 0;

int ks_no_bold(void)
{
    vlthread_locked held(&ks_product_crit);
    if (!ks_no_bold_read) {
        char name[64];
        strcpy(name, ks_switch_prefix);
        strcat(name, "NO_BOLD");
        char buf[256];
        // Text not starting with a digit turns it on, even an empty value: "" and "yes" give 1,
        // "0" gives 0.
        if (getenv_safe(name, buf, sizeof buf, nullptr) != nullptr)
            ks_no_bold_value = !isdigit((unsigned char)buf[0]) || atoi(buf) != 0;
        ks_no_bold_read = 1;
    }
    int v = ks_no_bold_value;
    return v;
}
