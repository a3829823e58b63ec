// ctcrash: commits numbered transactions on a small database so that a test
// can kill it at any write and check what the database holds afterwards.
//
//   ctcrash init <dir> <blobs>          make the database (the dictionary
//                                       <dir>/crash.dbd must exist)
//   ctcrash run <dir> <first> <count>   transactions first .. first+count-1
//   ctcrash verify <dir>                open (recovering), check, report
//
// Dictionary (512-byte pages, one record per data page):
//   database crash 512 / file cr.d data / file cr.k key
//   record counter cr.d: id int unique cr.k, n int
//   record blob cr.d:    slot int unique cr.k, txn int, fill char[440]
//   record mark cr.d:    seq int unique cr.k, txn int
//
// Transaction i sets the counter to i, rewrites every blob with txn i and the
// fill pattern of i (more pages than the 8-page cache holds, so they spill
// into the overflow log), adds mark i on a page of its own, commits and
// prints "ack i". verify prints "counter c" when the counter is c, every blob
// carries transaction c whole, and marks 1 .. c exist and no other;
// otherwise it prints what is wrong and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/ct/ct.h"

namespace {

constexpr int COUNTER = 10000, BLOB = 10001, MARK = 10002;
constexpr int F_ID = 0, F_N = 1, F_SLOT = 1000, F_SEQ = 2000;
constexpr int FILL = 440;

struct Counter {
    int32_t id;
    int32_t n;
};
struct Blob {
    int32_t slot;
    int32_t txn;
    char fill[FILL];
};
struct Mark {
    int32_t seq;
    int32_t txn;
};

Blob blob_of(int slot, int txn)
{
    Blob b{};
    b.slot = slot;
    b.txn = txn;
    for (int k = 0; k < FILL - 1; ++k)
        b.fill[k] = static_cast<char>('a' + (txn * 7 + slot + k) % 26);
    return b;
}

// One write per line, so a kill at that write loses the whole line.
void say(const std::string &line)
{
    std::string s = line + "\n";
    ssize_t w = ::write(1, s.data(), s.size());
    (void)w;
}

int fail(const std::string &what)
{
    say("bad " + what);
    return 1;
}

bool open_db(DB_TASK *task, const char *dir)
{
    d_setpages(8, 2);
    return dt_opentask(task) == S_OKAY && dt_dbwdir(dir, task) == S_OKAY && dt_open("crash", "o", task) == S_OKAY;
}

int blob_count(DB_TASK *task)
{
    int n = 0;
    for (int st = dt_keyfrst(F_SLOT, task, 0); st == S_OKAY; st = dt_keynext(F_SLOT, task, 0))
        ++n;
    return n;
}

int init(const char *dir, int blobs)
{
    DB_TASK task{};
    if (!open_db(&task, dir) || dt_initialize(&task, 0) != S_OKAY || dt_trbegin("init", &task) != S_OKAY)
        return fail("init open");
    Counter c{1, 0};
    if (dt_fillnew(COUNTER, &c, &task, 0) != S_OKAY)
        return fail("init counter");
    for (int b = 0; b < blobs; ++b) {
        Blob rec = blob_of(b, 0);
        if (dt_fillnew(BLOB, &rec, &task, 0) != S_OKAY)
            return fail("init blob");
    }
    if (dt_trend(&task) != S_OKAY || dt_close(&task) != S_OKAY)
        return fail("init commit");
    dt_closetask(&task);
    return 0;
}

int run(const char *dir, int first, int count)
{
    DB_TASK task{};
    if (!open_db(&task, dir))
        return fail("open");
    int blobs = blob_count(&task);
    for (int i = first; i < first + count; ++i) {
        if (dt_trbegin("crash", &task) != S_OKAY)
            return fail("begin");
        int32_t one = 1;
        if (dt_keyfind(F_ID, &one, &task, 0) != S_OKAY || dt_crwrite(F_N, &i, &task, 0) != S_OKAY)
            return fail("counter");
        for (int b = 0; b < blobs; ++b) {
            Blob rec = blob_of(b, i);
            if (dt_keyfind(F_SLOT, &b, &task, 0) != S_OKAY || dt_recwrite(&rec, &task, 0) != S_OKAY)
                return fail("blob");
        }
        Mark m{i, i};
        if (dt_fillnew(MARK, &m, &task, 0) != S_OKAY)
            return fail("mark");
        if (dt_trend(&task) != S_OKAY)
            return fail("commit");
        say("ack " + std::to_string(i));
    }
    dt_close(&task);
    dt_closetask(&task);
    return 0;
}

int verify(const char *dir)
{
    DB_TASK task{};
    if (!open_db(&task, dir))
        return fail("open");
    int32_t one = 1;
    Counter c{};
    if (dt_keyfind(F_ID, &one, &task, 0) != S_OKAY || dt_recread(&c, &task, 0) != S_OKAY)
        return fail("counter");
    int blobs = 0;
    for (int st = dt_keyfrst(F_SLOT, &task, 0); st == S_OKAY; st = dt_keynext(F_SLOT, &task, 0), ++blobs) {
        Blob got{};
        if (dt_recread(&got, &task, 0) != S_OKAY)
            return fail("blob read");
        Blob want = blob_of(got.slot, c.n);
        if (std::memcmp(&got, &want, sizeof got) != 0)
            return fail("blob " + std::to_string(got.slot) + " carries txn " + std::to_string(got.txn) +
                        " beside counter " + std::to_string(c.n));
    }
    if (blobs == 0)
        return fail("no blobs");
    int marks = 0;
    for (int st = dt_keyfrst(F_SEQ, &task, 0); st == S_OKAY; st = dt_keynext(F_SEQ, &task, 0)) {
        Mark m{};
        if (dt_recread(&m, &task, 0) != S_OKAY || m.seq != ++marks || m.txn != m.seq)
            return fail("mark " + std::to_string(marks) + " holds " + std::to_string(m.seq));
    }
    if (marks != c.n)
        return fail(std::to_string(marks) + " marks beside counter " + std::to_string(c.n));
    dt_close(&task);
    dt_closetask(&task);
    say("counter " + std::to_string(c.n));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 2 ? argv[1] : "";
    if (cmd == "init" && argc == 4)
        return init(argv[2], std::atoi(argv[3]));
    if (cmd == "run" && argc == 5)
        return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (cmd == "verify" && argc == 3)
        return verify(argv[2]);
    std::fprintf(stderr, "usage: ctcrash init <dir> <blobs> | run <dir> <first> <count> | verify <dir>\n");
    return 2;
}
