// Environment variables set (or removed) for one scope and put back as
// they were at its end, so that a test leaves the environment it found.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vlmtest {

// Sets (or with a null value removes) environment variables for one scope.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (auto &[k, v] : vars)
            set(k, v);
    }
    ~EnvGuard()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            auto &[k, v, had] = *it;
            if (had)
                setenv(k.c_str(), v.c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

    // Sets (or with a null value removes) one more variable, put back at
    // the end of the scope.
    void set(const char *name, const char *value)
    {
        const char *old = std::getenv(name);
        saved_.emplace_back(name, old ? std::string(old) : std::string(), old != nullptr);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

} // namespace vlmtest
