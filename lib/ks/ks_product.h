// Product directories, interface switches and library start-up.
#pragma once

#include "lib/ks/vlthread.h"

// Guards the message layer and the product directories (raise mode).
extern vlthread_mutex_t ks_product_crit;

// 1 when NORVIK_NO_BOLD asks for no bold highlighting; read once.
int ks_no_bold(void);
