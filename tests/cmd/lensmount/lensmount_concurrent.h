// The concurrent checker's plain part: the 64-byte records its processes
// write, and the judgements of what a read returned against what a local
// file system guarantees. Several processes work on the same names at once,
// so traces are not compared: each read is judged by what was complete
// before it, and the end states are compared after a barrier.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace conctest {

constexpr size_t REC = 64;

// A record: its kind ('V' a version of a file replaced whole, 'A' an
// appended record, 'L' a ledger's entry, 'K' a lock's content, 'H' a file
// held open across a restart), who wrote it, and three numbers (for a
// version: generation, index, count).
struct Rec {
    char kind = 0;
    int who = 0;
    long a = 0, b = 0, n = 0;
    bool operator==(const Rec &o) const
    {
        return kind == o.kind && who == o.who && a == o.a && b == o.b && n == o.n;
    }
};

inline uint32_t rec_sum(const char *p, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ (unsigned char)p[i]) * 16777619u;
    return h;
}

// The 64 bytes of r: its fields as text, letters drawn from them, a sum
// of the bytes before it and a newline, so that a record cut, shifted or
// mixed with another does not pass as one.
inline std::string rec_bytes(const Rec &r)
{
    char b[REC + 1];
    int at = snprintf(b, sizeof b, "%c %03d %07ld %07ld %07ld ", r.kind, r.who % 1000, r.a % 10000000,
                      r.b % 10000000, r.n % 10000000);
    uint32_t x = rec_sum(b, (size_t)at);
    for (; at < 55; at++) {
        x = x * 1103515245u + 12345u;
        b[at] = (char)('a' + (x >> 16) % 26);
    }
    snprintf(b + 55, 10, "%08x", rec_sum(b, 55));
    b[63] = '\n';
    return std::string(b, REC);
}

// The record at p (64 bytes), when they are one.
inline bool rec_parse(const char *p, Rec *r)
{
    char sum[9];
    snprintf(sum, sizeof sum, "%08x", rec_sum(p, 55));
    if (p[63] != '\n' || memcmp(p + 55, sum, 8) != 0)
        return false;
    char kind;
    int who;
    long a, b, n;
    if (sscanf(p, "%c %d %ld %ld %ld ", &kind, &who, &a, &b, &n) != 5)
        return false;
    *r = Rec{kind, who, a, b, n};
    return rec_bytes(*r) == std::string(p, REC);
}

// A version of a file written whole: count records of writer who's
// generation gen.
inline std::string version_bytes(int who, long gen, long count)
{
    std::string s;
    for (long i = 0; i < count; i++)
        s += rec_bytes({'V', who, gen, i, count});
    return s;
}

inline bool zeros(std::string_view s)
{
    for (char c : s)
        if (c != 0)
            return false;
    return true;
}

// Where data stops being records: the offset of its first byte that is
// not part of a whole record, and what is there.
inline std::string bad_at(std::string_view data, size_t off)
{
    const std::string_view chunk = data.substr(off, REC);
    size_t z = off;
    while (z < data.size() && data[z] == 0)
        z++;
    if (z > off)
        return "zeros at " + std::to_string(off) + ".." + std::to_string(z) + " of " + std::to_string(data.size()) +
               " bytes";
    if (chunk.size() < REC)
        return "a record cut short at " + std::to_string(off) + " (" + std::to_string(data.size()) + " bytes)";
    return "bytes that no write put there at " + std::to_string(off) + " [" +
           std::string(chunk.substr(0, 30)) + "...]";
}

// What is wrong with data read whole from a file only ever replaced whole
// (written, closed and renamed over its name): "" when it is one version,
// whole.
inline std::string judge_whole_version(std::string_view data)
{
    if (data.empty())
        return "0 bytes read: a name that always holds a whole file read empty";
    Rec first;
    if (!rec_parse(data.data(), &first) || first.kind != 'V')
        return bad_at(data, 0);
    for (size_t off = 0; off < data.size(); off += REC) {
        Rec r;
        if (data.size() - off < REC || !rec_parse(data.data() + off, &r))
            return bad_at(data, off);
        if (r.kind != 'V' || r.who != first.who || r.a != first.a || r.n != first.n)
            return "two versions mixed: record " + std::to_string(off / REC) + " is of writer " +
                   std::to_string(r.who) + " generation " + std::to_string(r.a) + ", record 0 of writer " +
                   std::to_string(first.who) + " generation " + std::to_string(first.a);
        if (r.b != (long)(off / REC))
            return "record " + std::to_string(off / REC) + " holds record " + std::to_string(r.b);
    }
    if ((long)(data.size() / REC) != first.n)
        return std::to_string(data.size() / REC) + " records of writer " + std::to_string(first.who) + "'s version " +
               std::to_string(first.a) + " of " + std::to_string(first.n) + ": cut short";
    return "";
}

// What is wrong with data read from a file that writers create or truncate
// and write whole while others unlink it: "" when it holds only whole
// records of some writer, or zeros (a truncation under a write leaves a
// hole), or bytes two overlapping writes left (any record's bytes).
inline std::string judge_records_or_zeros(std::string_view data)
{
    for (size_t off = 0; off < data.size(); off += REC) {
        const std::string_view chunk = data.substr(off, REC);
        Rec r;
        if (chunk.size() < REC)
            return bad_at(data, off);
        if (zeros(chunk) || rec_parse(chunk.data(), &r))
            continue;
        for (char c : chunk)
            if (c != 0 && c != ' ' && c != '\n' && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != 'V')
                return bad_at(data, off);
    }
    return "";
}

// What is wrong with data read whole from a log that one process appends
// numbered records to, completed of them written before the open: "" when
// it holds records 0, 1, ... in order, at least completed of them, and
// nothing else (no zeros: past those completed before the open are
// appends completed since, or the end).
inline std::string judge_appended(std::string_view data, long completed)
{
    for (size_t off = 0; off < data.size(); off += REC) {
        Rec r;
        if (data.size() - off < REC || !rec_parse(data.data() + off, &r) || r.kind != 'A')
            return bad_at(data, off) + " (" + std::to_string(completed) + " records' writes had completed before the open)";
        if (r.b != (long)(off / REC))
            return "record " + std::to_string(off / REC) + " holds record " + std::to_string(r.b);
    }
    if ((long)(data.size() / REC) < completed)
        return std::to_string(data.size()) + " bytes read, though the writes of " + std::to_string(completed) +
               " records (" + std::to_string(completed * (long)REC) + " bytes) had completed before the open";
    return "";
}

// An errno as its name.
inline std::string err_name(int err)
{
    const char *n = strerrorname_np(err);
    return n != nullptr ? n : "errno " + std::to_string(err);
}

// Whether err is one of those a call may answer there.
inline bool allowed(int err, std::initializer_list<int> errs)
{
    for (int e : errs)
        if (e == err)
            return true;
    return false;
}

} // namespace conctest
