// A check that each test gives back the process-wide state it changed, so
// that a program run whole as one process gives every test what a process
// of its own would: each probe reads one piece of state as text before a
// test and after it, and a difference fails that test, naming the probe and
// both readings. A program turns the check on once, with a namespace-scope
// StateChecked in one of its files; the probes only read, nothing is reset.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vlmtest {

struct StateProbe {
    std::string name;
    std::function<std::string()> read;
};

// The probes of the state every process has: the working directory, the
// umask, the environment and the signal dispositions.
std::vector<StateProbe> process_probes();

// Checks the probes around every test of the program (a test framework
// listener, made at static initialization before the tests run). The
// process probes come first, then the program's own.
struct StateChecked {
    explicit StateChecked(std::vector<StateProbe> own = {});
};

} // namespace vlmtest
