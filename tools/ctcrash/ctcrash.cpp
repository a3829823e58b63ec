// ctcrash: commits numbered transactions on a small database so that a test
// can kill it, or fail one of its writes, at any write and check what the
// database holds afterwards.
//
//   ctcrash init <dir> <blobs> [notes]        make the database (the dictionary
//                                             <dir>/crash.dbd must exist)
//   ctcrash run <dir> <first> <count> [notes] transactions first .. first+count-1
//   ctcrash verify <dir>                      open (recovering), check, report
//
// Dictionary (512-byte pages, one record per data page):
//   database crash 512 / file cr.d data / file cr.k key / file tg.k key
//   record counter cr.d: id int unique cr.k, n int
//   record blob cr.d:    slot int unique cr.k, txn int, fill char[440]
//   record mark cr.d:    seq int unique cr.k, txn int
//   record tag cr.d:     tag int unique tg.k, idx int
//
// Transaction i sets the counter to i, rewrites every blob with txn i and the
// fill pattern of i (more pages than the 8-page cache holds, so they spill
// into the overflow log), moves tag 16 + i to -i, adds mark i on a page of
// its own, commits and prints "ack i". The tags were inserted 1 .. 34, then
// 0 (a root split away from the right edge takes the middle entry up), then
// 35 .. 39, so 16 + i is the root's only entry of tg.k (35 slots a node)
// and -i goes into the left leaf: deleting 16 + i fetches the right leaf, the leftmost of its
// right subtree, while every cached page is modified, and that fetch must
// write one out. With notes, "rekey i" and "rekeyed i" go to standard error
// around that change.
//
// A failed call prints "fail i <what> <status>", abandons the transaction,
// closes and exits 1; a failed acknowledgement exits 3 at once. verify prints
// "counter c" when the counter is c, every blob carries transaction c whole,
// marks 1 .. c exist and no other, the tags are those of transaction c, and
// every key file holds exactly one entry for each record of its fields;
// otherwise it prints what is wrong and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/ct/ct.h"

namespace {

constexpr int COUNTER = 10000, BLOB = 10001, MARK = 10002, TAG = 10003;
constexpr int F_ID = 0, F_N = 1, F_SLOT = 1000, F_SEQ = 2000, F_TAG = 3000;
constexpr int FILL = 440;
// Tags 0 .. TAGS-1; the first root split of tg.k, made by the ROOT_SPLIT-th
// insertion (tag 0), leaves ROOT_TAG alone in the root.
constexpr int TAGS = 40, ROOT_TAG = 17, ROOT_SPLIT = 35;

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
struct Tag {
    int32_t tag;
    int32_t idx;
};

// The tag of record idx once transaction txn has committed.
int32_t tag_of(int idx, int txn)
{
    return idx >= ROOT_TAG && idx < ROOT_TAG + txn ? ROOT_TAG - 1 - idx : idx;
}

Blob blob_of(int slot, int txn)
{
    Blob b{};
    b.slot = slot;
    b.txn = txn;
    for (int k = 0; k < FILL - 1; ++k)
        b.fill[k] = static_cast<char>('a' + (txn * 7 + slot + k) % 26);
    return b;
}

// One write per line, so a kill at that write loses the whole line; false
// when the line was not written.
bool say(const std::string &line, int fd = 1)
{
    std::string s = line + "\n";
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

int fail(const std::string &what)
{
    say("bad " + what);
    return 1;
}

bool open_db(DB_TASK *task, const char *dir)
{
    (void)d_setpages(8, 2); // refused only when the caches exist already
    return dt_opentask(task) == S_OKAY && dt_dbwdir(dir, task) == S_OKAY && dt_open("crash", "o", task) == S_OKAY;
}

// The addresses of the blobs, in slot order.
std::vector<int32_t> blob_dbas(DB_TASK *task)
{
    std::vector<int32_t> dbas;
    int32_t dba = 0;
    for (int st = dt_keyfrst(F_SLOT, task, 0); st == S_OKAY && dt_crget(&dba, task, 0) == S_OKAY;
         st = dt_keynext(F_SLOT, task, 0))
        dbas.push_back(dba);
    return dbas;
}

// Makes the database without a transaction, as a load does: pages go to
// their files as the cache makes room, and the close writes the rest. With
// notes, "closing" goes to standard error before the close.
int init(const char *dir, int blobs, bool notes)
{
    DB_TASK task{};
    if (!open_db(&task, dir) || dt_initialize(&task, 0) != S_OKAY)
        return fail("init open");
    Counter c{1, 0};
    if (dt_fillnew(COUNTER, &c, &task, 0) != S_OKAY)
        return fail("init counter");
    for (int b = 0; b < blobs; ++b) {
        Blob rec = blob_of(b, 0);
        if (dt_fillnew(BLOB, &rec, &task, 0) != S_OKAY)
            return fail("init blob");
    }
    for (int n = 1; n <= TAGS; ++n) {
        int i = n < ROOT_SPLIT ? n : n == ROOT_SPLIT ? 0 : n - 1;
        Tag tag{i, i};
        if (dt_fillnew(TAG, &tag, &task, 0) != S_OKAY)
            return fail("init tag");
    }
    if (notes)
        say("closing", 2);
    int st = dt_close(&task);
    (void)dt_closetask(&task); // closed above: it only frees
    if (st != S_OKAY)
        return fail("init close " + std::to_string(st));
    return 0;
}

// Runs transactions first .. first+count-1 (see the top of the file).
int run(const char *dir, int first, int count, bool notes)
{
    DB_TASK task{};
    if (!open_db(&task, dir))
        return fail("open");
    // Records are reached by address inside the transactions, so that the
    // cache holds nothing but modified pages when the tag's key moves.
    std::vector<int32_t> blobs = blob_dbas(&task);
    int32_t one = 1, counter = 0;
    if (dt_keyfind(F_ID, &one, &task, 0) != S_OKAY || dt_crget(&counter, &task, 0) != S_OKAY)
        return fail("counter");
    for (int i = first; i < first + count; ++i) {
        // A failed step abandons the transaction: nothing of it may remain.
        auto failed = [&](const char *what, int st) {
            say("fail " + std::to_string(i) + " " + what + " " + std::to_string(st));
            (void)dt_trabort(&task); // the step's failure is the one said
            (void)dt_close(&task); // the step's failure is the one said
            (void)dt_closetask(&task); // closed above: it only frees
            return 1;
        };
        int st = dt_trbegin("crash", &task);
        if (st != S_OKAY)
            return failed("begin", st);
        if ((st = dt_crset(&counter, &task, 0)) != S_OKAY || (st = dt_crwrite(F_N, &i, &task, 0)) != S_OKAY)
            return failed("counter", st);
        for (size_t b = 0; b < blobs.size(); ++b) {
            Blob rec = blob_of(static_cast<int>(b), i);
            if ((st = dt_crset(&blobs[b], &task, 0)) != S_OKAY || (st = dt_recwrite(&rec, &task, 0)) != S_OKAY)
                return failed("blob", st);
        }
        int idx = ROOT_TAG + i - 1;
        Tag tag{tag_of(idx, i - 1), idx};
        if ((st = dt_keyfind(F_TAG, &tag.tag, &task, 0)) != S_OKAY)
            return failed("tag", st);
        if (notes)
            say("rekey " + std::to_string(i), 2);
        tag.tag = tag_of(idx, i);
        st = dt_recwrite(&tag, &task, 0);
        if (notes)
            say("rekeyed " + std::to_string(i), 2);
        if (st != S_OKAY)
            return failed("rekey", st);
        Mark m{i, i};
        if ((st = dt_fillnew(MARK, &m, &task, 0)) != S_OKAY)
            return failed("mark", st);
        if ((st = dt_trend(&task)) != S_OKAY)
            return failed("commit", st);
        if (!say("ack " + std::to_string(i)))
            return 3;
    }
    int st = dt_close(&task);
    (void)dt_closetask(&task); // closed above: it only frees
    if (st != S_OKAY) {
        say("fail close " + std::to_string(st));
        return 1;
    }
    return 0;
}

// Every record of rectype has exactly one entry under its key field, holding
// its value and address, and the key field has no other entry. The records
// found, or -1 after a "bad" line.
int check_keys(DB_TASK *task, int rectype, int field, const std::string &name)
{
    auto bad = [](const std::string &what) {
        fail(what);
        return -1;
    };
    int records = 0;
    for (int st = dt_recfrst(rectype, task, 0); st == S_OKAY; st = dt_recnext(task, 0), ++records) {
        int32_t dba = 0, found = 0, value = 0;
        if (dt_crget(&dba, task, 0) != S_OKAY || dt_crread(field, &value, task, 0) != S_OKAY)
            return bad(name + " record read");
        if (dt_keyfind(field, &value, task, 0) != S_OKAY || dt_crget(&found, task, 0) != S_OKAY || found != dba)
            return bad(name + " " + std::to_string(value) + " has no key entry");
        // The scan goes on from the record itself.
        if (dt_crset(&dba, task, 0) != S_OKAY)
            return bad(name + " record lost");
    }
    int keys = 0;
    for (int st = dt_keyfrst(field, task, 0); st == S_OKAY; st = dt_keynext(field, task, 0))
        ++keys;
    if (keys != records)
        return bad(std::to_string(keys) + " " + name + " keys beside " + std::to_string(records) + " records");
    return records;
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
    int tags = 0;
    for (int st = dt_recfrst(TAG, &task, 0); st == S_OKAY; st = dt_recnext(&task, 0), ++tags) {
        Tag t{};
        if (dt_recread(&t, &task, 0) != S_OKAY)
            return fail("tag read");
        if (t.tag != tag_of(t.idx, c.n))
            return fail("tag " + std::to_string(t.idx) + " holds " + std::to_string(t.tag) + " beside counter " +
                        std::to_string(c.n));
    }
    if (tags != TAGS)
        return fail(std::to_string(tags) + " tags");
    if (check_keys(&task, COUNTER, F_ID, "counter") != 1 || check_keys(&task, BLOB, F_SLOT, "blob") != blobs ||
        check_keys(&task, MARK, F_SEQ, "mark") != marks || check_keys(&task, TAG, F_TAG, "tag") != tags)
        return 1;
    int st = dt_close(&task);
    (void)dt_closetask(&task); // closed above: it only frees
    if (st != S_OKAY)
        return fail("close " + std::to_string(st));
    say("counter " + std::to_string(c.n));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 2 ? argv[1] : "";
    if (cmd == "init" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "notes") == 0)))
        return init(argv[2], std::atoi(argv[3]), argc == 5);
    if (cmd == "run" && (argc == 5 || (argc == 6 && std::strcmp(argv[5], "notes") == 0)))
        return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc == 6);
    if (cmd == "verify" && argc == 3)
        return verify(argv[2]);
    std::fprintf(stderr, "usage: ctcrash init <dir> <blobs> [notes] | run <dir> <first> <count> [notes] | verify <dir>\n");
    return 2;
}
