// Environment blocks, the override of the process environment, and the
// guarded read and write under environ_crit.
#include "lib/ks/proc/evutl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs /usr/bin/env in a child with the given environment (NULL: the
// process environment as it stands) and returns its output.
std::string run_env(char **envp)
{
    int fds[2];
    // On failure the marker text comes back instead of output, so a comparison in the calling test
    // fails rather than passing by accident.
    if (pipe(fds) != 0) return "<pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        char *argv[] = {(char *)"env", nullptr};
        if (envp != nullptr)
            execve("/usr/bin/env", argv, envp);
        else
            execv("/usr/bin/env", argv);
        // Reached if the exec failed. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the test process. The parent does not look at the status, so a
        // failed exec shows up as empty output.
        _exit(127);
    }
    // The parent has to drop its own write end first: read reports end of file once no write end
    // is open, so the loop below would otherwise hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid. With the order reversed, a child writing more than the
    // pipe holds would block while the parent waited for it to end.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// Copies the strings, so a list taken earlier stays comparable after the block changes. A NULL
// vector, as in a block with nothing set yet, gives an empty list.
std::vector<std::string> entries(char **v)
{
    std::vector<std::string> out;
    for (int i = 0; v != nullptr && v[i] != nullptr; i++) out.push_back(v[i]);
    return out;
}

// Runs each case twice, once with the block on the heap and once in a storage area of its own.
class EvutlBlock : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            area = STG_AREA_HEAP;
        } else {
            area = stg_create_area(1024);
        }
        ASSERT_EQ(evutl_alloc(area, &env), 0);
    }
    void TearDown() override
    {
        // The block is freed before the area it was allocated from is deleted; the reverse order
        // would hand evutl_free a pointer into a deleted area.
        EXPECT_EQ(evutl_free(env), 0);
        if (area != STG_AREA_HEAP) stg_delete_area(&area);
    }
    stg_area_t area = STG_AREA_NULL;
    evutl_env_t *env = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Areas, EvutlBlock, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Heap" : "Area"; });

TEST_P(EvutlBlock, NamesMatchWholeAndValuesMayBeEmpty)
{
    EXPECT_EQ(evutl_getenv(env, "PATH"), nullptr); // no vector yet
    EXPECT_EQ(evutl_unsetenv(env, "PATH"), 0);
    // PATHEXT starts with PATH, so a lookup that compared just the length of the wanted name would
    // wrongly find it.
    ASSERT_EQ(evutl_setenv(env, "PATHEXT=x"), 0);
    EXPECT_EQ(evutl_getenv(env, "PATH"), nullptr);
    ASSERT_STREQ(evutl_getenv(env, "PATHEXT"), "x");
    // An empty value still counts as set: the lookup yields a pointer to an empty string, not
    // NULL.
    ASSERT_EQ(evutl_setenv(env, "PATH="), 0);
    ASSERT_NE(evutl_getenv(env, "PATH"), nullptr);
    EXPECT_STREQ(evutl_getenv(env, "PATH"), "");
    EXPECT_EQ(evutl_setenv(env, "NOEQUALS"), 1);
    // The count includes the terminating NULL: PATHEXT=x, PATH= and the NULL make 3. The refused
    // NOEQUALS added nothing.
    EXPECT_EQ(env->count, 3);
}

TEST_P(EvutlBlock, SetReplacesInPlaceAndUnsetRemovesTheFirst)
{
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    ASSERT_EQ(evutl_setenv(env, "B=x"), 0);
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    EXPECT_EQ(entries(env->vector), (std::vector<std::string>{"A=1", "B=x"}));
    ASSERT_EQ(evutl_setenv(env, "A=2"), 0);
    EXPECT_EQ(entries(env->vector), (std::vector<std::string>{"A=2", "B=x"}));
    // Name and value are separate here, so the value may hold an equals sign itself. The lookup
    // splits B=y=z at the first one and returns y=z.
    ASSERT_EQ(evutl_setenv2(env, "B", "y=z"), 0);
    ASSERT_EQ(evutl_setenv2(env, "C", ""), 0);
    EXPECT_EQ(entries(env->vector), (std::vector<std::string>{"A=2", "B=y=z", "C="}));
    EXPECT_STREQ(evutl_getenv(env, "B"), "y=z");
    ASSERT_EQ(evutl_unsetenv(env, "A"), 0);
    EXPECT_EQ(entries(env->vector), (std::vector<std::string>{"B=y=z", "C="}));
    EXPECT_EQ(env->count, 3);
    // Removing a name that is not there is a success, not an error.
    EXPECT_EQ(evutl_unsetenv(env, "A"), 0);
}

TEST_P(EvutlBlock, GrowthKeepsOrder)
{
    std::vector<std::string> want;
    // Comparing the whole list after each addition catches an entry lost or moved at the very step
    // where the vector grows. After step i there are i + 1 entries and the NULL, hence i + 2.
    for (int i = 0; i < 100; i++) {
        std::string e = "V";
        e += std::to_string(i);
        e += '=';
        e += std::to_string(i * 7);
        ASSERT_EQ(evutl_setenv(env, e.c_str()), 0);
        want.push_back(e);
        ASSERT_EQ(entries(env->vector), want) << i;
        ASSERT_EQ(env->count, i + 2);
    }
    EXPECT_STREQ(evutl_getenv(env, "V31"), "217");
}

TEST_P(EvutlBlock, FrozenBlockRefusesChanges)
{
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    // The result is the block's own vector, not a copy. From here on the block refuses changes
    // with 1, so whoever holds the pointer keeps a stable list, while lookups go on working.
    char **v = evutl_env2environ(env);
    EXPECT_EQ(v, env->vector);
    EXPECT_EQ(evutl_setenv(env, "A=2"), 1);
    EXPECT_EQ(evutl_setenv2(env, "B", "1"), 1);
    EXPECT_EQ(evutl_unsetenv(env, "A"), 1);
    EXPECT_EQ(entries(v), std::vector<std::string>{"A=1"});
    EXPECT_STREQ(evutl_getenv(env, "A"), "1");
}

TEST_P(EvutlBlock, ChildGetsTheBlockAsItsEnvironment)
{
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    // The exact match also proves that nothing of the test's own environment leaks into the child.
    EXPECT_EQ(run_env(evutl_env2environ(env)), "A=1\n");
}

TEST_P(EvutlBlock, CopiesOfVectors)
{
    char *src[] = {(char *)"X=1", (char *)"Y=2", nullptr};
    evutl_env_t *copy = nullptr;
    ASSERT_EQ(evutl_copy_environ(area, src, &copy), 0);
    EXPECT_EQ(entries(copy->vector), (std::vector<std::string>{"X=1", "Y=2"}));
    // A different address shows that the strings were duplicated, not just the array of pointers.
    EXPECT_NE(copy->vector[0], src[0]);
    EXPECT_EQ(copy->count, 3);
    ASSERT_EQ(evutl_setenv(copy, "Z=3"), 0); // grows from an exact-size vector
    EXPECT_EQ(entries(copy->vector), (std::vector<std::string>{"X=1", "Y=2", "Z=3"}));
    evutl_free(copy);

    setenv("EVUTL_COPY_TEST", "yes", 1);
    ASSERT_EQ(evutl_copy_default_environ(area, &copy), 0);
    EXPECT_STREQ(evutl_getenv(copy, "EVUTL_COPY_TEST"), "yes");
    evutl_free(copy);
}

TEST(Evutl, OverrideHoldingOnlyAIsWhatAChildSees)
{
    setenv("EVUTL_BEFORE", "kept", 1);
    // Keeps the full output, so that the comparison after the restore covers the entries and their
    // order, not one variable.
    const std::string before = run_env(nullptr);
    ASSERT_NE(before.find("EVUTL_BEFORE=kept\n"), std::string::npos);

    evutl_env_t *env = nullptr;
    ASSERT_EQ(evutl_alloc(STG_AREA_HEAP, &env), 0);
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    ASSERT_EQ(evutl_override_default_environ(env), 0);
    EXPECT_EQ(run_env(nullptr), "A=1\n");
    char buf[8];
    EXPECT_STREQ(getenv_safe("A", buf, sizeof buf, nullptr), "1");
    EXPECT_EQ(getenv_safe("EVUTL_BEFORE", buf, sizeof buf, nullptr), nullptr);
    EXPECT_EQ(evutl_setenv(env, "A=2"), 1); // frozen while in force

    // A second override changes nothing.
    evutl_env_t *other = nullptr;
    ASSERT_EQ(evutl_alloc(STG_AREA_HEAP, &other), 0);
    ASSERT_EQ(evutl_setenv(other, "B=2"), 0);
    // The call reports success although the block is not taken. The return value therefore does
    // not tell whether an override came into force; the unfrozen block and the child's output do.
    ASSERT_EQ(evutl_override_default_environ(other), 0);
    EXPECT_EQ(run_env(nullptr), "A=1\n");
    EXPECT_EQ(other->frozen, 0);

    ASSERT_EQ(evutl_restore_default_environ(), 0);
    EXPECT_EQ(env->frozen, 0);
    EXPECT_EQ(evutl_setenv(env, "A=2"), 0);
    EXPECT_EQ(run_env(nullptr), before);
    EXPECT_STREQ(getenv_safe("EVUTL_BEFORE", buf, sizeof buf, nullptr), "kept");
    EXPECT_EQ(evutl_restore_default_environ(), 0); // nothing in force: nothing happens
    EXPECT_EQ(run_env(nullptr), before);
    // Freed after the restore, because the process environment points at this block's vector while
    // the override is in force.
    evutl_free(env);
    evutl_free(other);
}

TEST(Evutl, OverrideOfAnEmptyEnvironmentIsRestored)
{
    char **saved = environ;
    // With NULL as the value to put back, the restore cannot use a NULL saved pointer as its sign
    // that no override is in force.
    environ = nullptr;
    evutl_env_t *env = nullptr;
    ASSERT_EQ(evutl_alloc(STG_AREA_HEAP, &env), 0);
    ASSERT_EQ(evutl_setenv(env, "A=1"), 0);
    evutl_override_default_environ(env);
    EXPECT_EQ(environ, env->vector);
    evutl_restore_default_environ();
    EXPECT_EQ(environ, nullptr);
    EXPECT_EQ(env->frozen, 0);
    environ = saved;
    evutl_free(env);
}

TEST(Evutl, GetenvSafeSizesAndLengths)
{
    setenv("SIX", "abcdef", 1);
    size_t len = 99;
    EXPECT_EQ(getenv_safe("SIX", nullptr, 0, &len), nullptr);
    // The length is the room needed with the terminator, 6 + 1, whether or not a buffer is given.
    EXPECT_EQ(len, 7u);
    char buf[8];
    memset(buf, 'Q', sizeof buf);
    // Four bytes hold three characters and the terminator. The length still says 7, so a length
    // above the buffer size tells the caller that the value was cut.
    EXPECT_EQ(getenv_safe("SIX", buf, 4, &len), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(len, 7u);
    memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(getenv_safe("SIX", buf, sizeof buf, nullptr), buf);
    EXPECT_EQ(std::string(buf, 8), std::string("abcdef\0\0", 8)); // padded to the last byte
    buf[0] = 'Q';
    // With size 0 the buffer is returned but not written to, not even a terminator.
    EXPECT_EQ(getenv_safe("SIX", buf, 0, &len), buf);
    EXPECT_EQ(buf[0], 'Q');
    unsetenv("SIX");
    len = 99;
    // An unset variable and a call without a buffer both return NULL; the length tells them apart,
    // 0 here against 7 above.
    EXPECT_EQ(getenv_safe("SIX", buf, sizeof buf, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Evutl, PutenvSafeAndUnsetDefault)
{
    static char a1[] = "EVDUP=first";
    ASSERT_EQ(putenv_safe(a1), 0);
    char buf[16];
    EXPECT_STREQ(getenv_safe("EVDUP", buf, sizeof buf, nullptr), "first");

    // A variable that occurs twice: only the first entry goes.
    char **saved = environ;
    char *vec[] = {(char *)"D=1", (char *)"E=x", (char *)"D=2", nullptr};
    environ = vec;
    // The later entries move down over the gap inside the vector, so D=1, E=x, D=2 becomes E=x,
    // D=2 and the second D comes into view.
    EXPECT_EQ(evutl_unsetenv_default_environ("D"), 0);
    EXPECT_EQ(entries(environ), (std::vector<std::string>{"E=x", "D=2"}));
    EXPECT_EQ(evutl_unsetenv_default_environ("NOPE"), 0);
    EXPECT_EQ(entries(environ), (std::vector<std::string>{"E=x", "D=2"}));
    // vec lives on this stack frame, so environ must stop pointing at it before the test returns.
    environ = saved;
}

TEST(Evutl, ReadsWaitForTheEnvironmentLock)
{
    setenv("LOCKED", "v", 1);
    ASSERT_EQ(evutl_lock_environ(), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[4];
        getenv_safe("LOCKED", buf, sizeof buf, nullptr);
        done = true;
    });
    // Gives the reader time to reach the lock. A slow start of the thread cannot fail the test; it
    // would merely make the check below prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // Must come before the join: the reader cannot finish while this thread holds the lock.
    ASSERT_EQ(evutl_unlock_environ(), 0);
    reader.join();
    EXPECT_TRUE(done.load());
}

} // namespace
