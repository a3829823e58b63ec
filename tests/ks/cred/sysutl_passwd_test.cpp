// Password checks: the PAM conversation alone; real PAM with a throw-away
// service file "vellum", throw-away accounts and a PAM module of the tests'
// own; the local hash check when PAM cannot be used. Everything that touches
// accounts or PAM configuration runs as root in a private mount namespace,
// where copies are bound over /etc/passwd, /etc/shadow and /etc/pam.d, so
// nothing of the host changes and nothing needs restoring.
#include <crypt.h>
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/msg/imsg.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every password of the accounts below; none may appear in a trace.
const char *const PASSWORDS[] = {"right-pw", "des-pw", "yes-pw", "pw-only", "wrong-pw"};

struct Prompt {
    int style;
    const char *text;
};

// Runs the conversation over prompts; the answers, or the failure.
int converse(const std::vector<Prompt> &prompts, void *appdata, std::vector<std::string> *answers)
{
    std::vector<pam_message> msgs;
    for (const auto &p : prompts) msgs.push_back({p.style, p.text});
    std::vector<const pam_message *> ptrs;
    for (auto &m : msgs) ptrs.push_back(&m);
    pam_response *resp = nullptr;
    const int r = PAM_conv((int)prompts.size(), ptrs.data(), &resp, appdata);
    if (r == PAM_SUCCESS && resp != nullptr) {
        for (size_t i = 0; i < prompts.size(); i++) {
            answers->push_back(resp[i].resp != nullptr ? resp[i].resp : "<null>");
            EXPECT_EQ(resp[i].resp_retcode, 0);
            free(resp[i].resp);
        }
        free(resp);
    }
    return r;
}

TEST(SysutlPamConv, AnswersPromptsAndFailsOnTexts)
{
    static const char subsystems[] = "ks:ks/sysutl";
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys(subsystems);
    sysutl_pam_conv_data_t data{"right-pw", "someone"};
    std::vector<std::string> answers;
    CaptureStderr();
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_ON, "login: "}, {PAM_PROMPT_ECHO_OFF, "Password: "}}, &data, &answers),
              PAM_SUCCESS);
    EXPECT_EQ(answers, (std::vector<std::string>{"someone", "right-pw"}));
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}, {PAM_TEXT_INFO, "Hello"}}, &data, &answers),
              PAM_CONV_ERR);
    EXPECT_EQ(converse({{PAM_ERROR_MSG, "Bad"}}, &data, &answers), PAM_CONV_ERR);
    EXPECT_EQ(converse({}, &data, &answers), PAM_CONV_ERR);
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}, nullptr, &answers), PAM_SYSTEM_ERR);
    sysutl_pam_conv_data_t no_password{nullptr, "someone"};
    answers.clear();
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}, &no_password, &answers), PAM_SUCCESS);
    EXPECT_EQ(answers, std::vector<std::string>{""});
    const std::string err = GetCapturedStderr();
    imsg_set_trace_verbosity(0);

    for (const char *line : {"Message style is: 2.\n Message string is: login: .\n", "Error returned by PAM.\n",
                             "Unable to process message style.\n", "No messages passed from application.\n",
                             "Data pointer not initialized.\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
    EXPECT_EQ(err.find("right-pw"), std::string::npos) << err;
}

// --- Accounts and PAM in a private mount namespace -----------------------------------

bool in_child() { return getenv("VLM_NS_CHILD") != nullptr; }

std::string hash(const char *password, const char *setting)
{
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *h = crypt_r(password, setting, &data);
    return h != nullptr && h[0] != '*' ? h : "";
}

// Binds copies of /etc/passwd and /etc/shadow holding the test accounts, and
// a /etc/pam.d holding only the service file, over the real ones.
class Accounts {
public:
    explicit Accounts(const std::string &dir) : dir_(dir)
    {
        std::string passwd = vlmtest::read_file("/etc/passwd"), shadow = vlmtest::read_file("/etc/shadow");
        struct User {
            const char *name;
            std::string passwd_field, shadow_hash;
            bool in_shadow;
            const char *expire;
        } users[] = {
            {"vlmpam", "x", hash("right-pw", "$6$saltsalt$"), true, ""},
            {"vlmold", "x", hash("right-pw", "$6$saltsalt$"), true, "1"}, // expired in 1970
            {"vlmdes", "x", hash("des-pw", "ab"), true, ""},
            {"vlmyes", "x", hash("yes-pw", "$y$j9T$abcdefghijklmnopqrstu.$"), true, ""},
            {"vlmempty", "x", "", true, ""},
            {"vlmlocked", "x", "!" + hash("right-pw", "$6$saltsalt$"), true, ""},
            {"vlmpwonly", hash("pw-only", "ab"), "", false, ""},
            {"vlmnoshadow", "x", "", false, ""},
        };
        int uid = 42001;
        for (const auto &u : users) {
            passwd += std::string(u.name) + ":" + u.passwd_field + ":" + std::to_string(uid) + ":" +
                      std::to_string(uid) + "::/nonexistent:/usr/sbin/nologin\n";
            if (u.in_shadow) shadow += std::string(u.name) + ":" + u.shadow_hash + ":19000:0:99999:7::" + u.expire + ":\n";
            uid++;
        }
        ok_ = mkdir((dir + "/pam.d").c_str(), 0755) == 0;
        vlmtest::write_file(dir + "/passwd", passwd);
        vlmtest::write_file(dir + "/shadow", shadow);
        ok_ = ok_ && chmod((dir + "/shadow").c_str(), 0600) == 0 && bind("/passwd", "/etc/passwd") &&
              bind("/shadow", "/etc/shadow") && bind("/pam.d", "/etc/pam.d");
    }
    bool ok() const { return ok_; }
    std::string error() const { return error_; }
    // Writes the service file "vellum".
    void service(const std::string &text) { vlmtest::write_file(dir_ + "/pam.d/vellum", text); }

private:
    bool bind(const char *copy, const char *target)
    {
        if (mount((dir_ + copy).c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
        error_ += std::string("bind over ") + target + ": " + strerror(errno) + "\n";
        return false;
    }
    std::string dir_, error_;
    bool ok_ = false;
};

struct Check {
    const char *user, *password;
    int result;
};

// Checks each case with traces on; the traces must never hold a password.
std::string run_checks(const std::vector<Check> &checks)
{
    static const char subsystems[] = "ks:ks/sysutl";
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys(subsystems);
    CaptureStderr();
    for (const auto &c : checks)
        EXPECT_EQ(sysutl_check_password(c.user, c.password), c.result)
            << (c.user != nullptr ? c.user : "NULL") << " / " << (c.password != nullptr ? c.password : "NULL");
    const std::string err = GetCapturedStderr();
    imsg_set_trace_verbosity(0);
    for (const char *pw : PASSWORDS) EXPECT_EQ(err.find(pw), std::string::npos) << pw << " in " << err;
    return err;
}

const std::string MODULE = std::string(VLM_TEST_LIB_DIR) + "/pam_vlm_test.so";

TEST(SysutlPasswordNs, ChildOnlyPam)
{
    if (!in_child()) GTEST_SKIP() << "runs inside PamDecides";
    Accounts accounts(getenv("VLM_NS_DIR"));
    ASSERT_TRUE(accounts.ok()) << accounts.error();

    accounts.service("auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
    std::string err = run_checks({
        {"vlmpam", "right-pw", 1},
        {"vlmpam", "wrong-pw", 0},
        {"vlmdes", "des-pw", 1},
        {"vlmold", "right-pw", 0}, // the account check refuses an expired account
        {"vlmlocked", "right-pw", 0},
        {"vlmnobody", "right-pw", 0},
        {nullptr, "right-pw", 0},
    });
    EXPECT_NE(err.find("Passed on PAM auth!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("pam_authenticate, response is: ("), std::string::npos) << err;
    EXPECT_NE(err.find("pam_acct_mgmt, response is: ("), std::string::npos) << err;
    EXPECT_NE(err.find("PAM authentication result is: 1.\n"), std::string::npos) << err;

    // PAM's no is final, even where the stored hash would match.
    accounts.service("auth required pam_deny.so\naccount required pam_permit.so\n");
    run_checks({{"vlmpam", "right-pw", 0}});

    // A module that sends an information or error text fails the conversation.
    accounts.service("auth required " + MODULE + " info\naccount required pam_permit.so\n");
    err = run_checks({{"vlmpam", "right-pw", 0}});
    EXPECT_NE(err.find("Unable to process message style.\n"), std::string::npos) << err;
    accounts.service("auth required " + MODULE + " error\naccount required pam_permit.so\n");
    err = run_checks({{"vlmpam", "right-pw", 0}});
    EXPECT_NE(err.find("Error returned by PAM.\n"), std::string::npos) << err;

    // A module that asks for the user name gets it; PAM decides for an
    // account whose stored hash could not be checked at all.
    accounts.service("auth required " + MODULE + " ask right-pw\naccount required pam_permit.so\n");
    run_checks({{"vlmnoshadow", "right-pw", 1}, {"vlmnoshadow", "wrong-pw", 0}});
}

TEST(SysutlPasswordNs, ChildOnlyLocal)
{
    if (!in_child()) GTEST_SKIP() << "runs inside LocalHashesWhenPamCannotBeUsed";
    Accounts accounts(getenv("VLM_NS_DIR"));
    ASSERT_TRUE(accounts.ok()) << accounts.error();
    const std::string err = run_checks({
        {"vlmdes", "des-pw", 1}, // a traditional two-character salt
        {"vlmdes", "wrong-pw", 0},
        {"vlmpam", "right-pw", 1}, // modern schemes: the whole hash is the setting
        {"vlmyes", "yes-pw", 1},
        {"vlmyes", "right-pw", 0},
        {"vlmempty", "", 1}, // an empty stored password takes only the empty one
        {"vlmempty", nullptr, 1},
        {"vlmempty", "x", 0},
        {"vlmlocked", "right-pw", 0},
        {"vlmpwonly", "pw-only", 1}, // no shadow entry: the passwd field
        {"vlmnoshadow", "x", 0},
        {"vlmnobody", "right-pw", 0},
    });
    EXPECT_NE(err.find("pam_acct_mgt access failed.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Passed on local auth!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Mismatched passwd on local auth!\n"), std::string::npos) << err;
}

// Runs a child-only test as root in a private mount namespace.
void run_as_root_in_namespace(const std::string &test, std::vector<std::string> env)
{
    if (getuid() != 0) GTEST_SKIP() << "changes accounts and PAM configuration: root only";
    vlmtest::TempDir dir;
    env.push_back("VLM_NS_CHILD=1");
    env.push_back("VLM_NS_DIR=" + dir.path());
    bool refused = false;
    const std::string out = vlmtest::run_test_in_mount_namespace(test, env, &refused);
    if (refused) GTEST_SKIP() << "private mount namespace refused: " << out;
    EXPECT_EQ(out, "");
}

TEST(SysutlPassword, PamDecides) { run_as_root_in_namespace("SysutlPasswordNs.ChildOnlyPam", {}); }

TEST(SysutlPassword, LocalHashesWhenPamCannotBeUsed)
{
    // A "libpam.so.0" that lacks the account check comes first on the library path.
    run_as_root_in_namespace("SysutlPasswordNs.ChildOnlyLocal",
                             {std::string("LD_LIBRARY_PATH=") + VLM_TEST_LIB_DIR + "/fakepam"});
}

} // namespace
