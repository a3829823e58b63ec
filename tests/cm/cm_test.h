// Shared by the config-spec tests: compiled spec texts (the header and
// element rules written as the compiled file has them) and the capture of
// what the library prints.
#pragma once

#include <string>

#include "lib/ks/msg/imsg.h"

namespace cmtest {

const std::string VIEW = "12345678.9abcdef0.1234.56:78:9a:bc:de:f0";
const std::string NUL_OID = "00000000.00000000.0000.00:00:00:00:00:00";
const std::string FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";

// The eight numbers of an element rule without any flag, and its three texts all absent.
const std::string PLAIN = "0 0 0 0 0 0 0 0";
const std::string NO_TEXTS = "0: 0: 0:";

// A compiled spec of the given format and rule count for the view VIEW.
inline std::string spec(int version, long long count, const std::string &rules)
{
    return std::to_string(version) + "\n" + VIEW + "\n" + std::to_string(count) + "\n" + rules;
}

// Element rule n: pattern text, repository oid, prefix length, the numbers,
// the three texts and the selector (kind and value), then its newline.
inline std::string elem(int n, const std::string &pattern, const std::string &oid, int prefix,
                        const std::string &nums, const std::string &texts, const std::string &sel)
{
    return std::to_string(n) + " 1 " + std::to_string(pattern.size()) + ":" + pattern + " " + oid + " " +
           std::to_string(prefix) + " " + nums + " " + texts + " " + sel + "\n";
}

// What the message front end was handed, out and err types apart.
struct Captured {
    std::string out, err;
    static void out_proc(void *info, const char *text) { static_cast<Captured *>(info)->out += text; }
    static void err_proc(void *info, const char *text) { static_cast<Captured *>(info)->err += text; }
    void start() { imsg_redirect_output(out_proc, this, err_proc, this); }
    static void stop() { imsg_redirect_output(nullptr, nullptr, nullptr, nullptr); }
};

} // namespace cmtest
