// The tests of this directory that run a test of their own program again in
// a child process (under setpriv, prlimit or a fresh namespace) mark the
// child with VLM_I5_CHILD.
#pragma once

#include <stdlib.h>

namespace credtest {

// Whether this process is such a child.
inline bool is_child() { return getenv("VLM_I5_CHILD") != nullptr; }

} // namespace credtest
