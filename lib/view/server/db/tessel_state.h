// The view database's state: what "view_db.state" records about the files
// in "db", one letter and a newline on disk. The letters are named here
// only; everything else speaks of the enumeration.
//
// The transitions db_state_change makes (any other is refused as an
// internal error):
//   empty    -> created    a new database was asked for (".new_db")
//   created  -> modified   the new database was made
//   idle     -> modified   the first write since the files were synced
//   modified -> idle       the files were synced
//   any but dumped or recovery -> recovery
//                          a modified database found at start, a reload cut
//                          off, a failed recovery: no write until rebuilt
//   any but dumped -> dumped
//                          the dump files were written and "db" moved aside
//   any      -> idle       the loader rebuilt "db" from the dump files
// Nothing moves to the empty state: it is what a new or unreadable state
// file reads as. A letter that names no state reads as `unknown` and can be
// left only by a rebuild (recovery, dumped, idle).
#pragma once

#include <stddef.h>

enum class db_state_t : unsigned char {
    empty,    // no state yet: no database, or one not asked for
    created,  // 'n': a new database is being made
    idle,     // 'i': all files synced
    modified, // 'm': written since the last sync
    recovery, // 'r': must be dumped and reloaded before the next write
    dumped,   // 'd': "db" moved aside, the dump files wait for their load
    unknown,  // a letter that names no state
};

struct db_state_letter_t {
    db_state_t state;
    char letter; // the stored form; '\0' writes no bytes
};

inline constexpr db_state_letter_t DB_STATE_LETTERS[] = {
    {db_state_t::empty, '\0'},   {db_state_t::created, 'n'},  {db_state_t::idle, 'i'},
    {db_state_t::modified, 'm'}, {db_state_t::recovery, 'r'}, {db_state_t::dumped, 'd'},
};

// The letter a state is stored as; '?' for `unknown`, which is never stored.
constexpr char db_state_letter(db_state_t state)
{
    for (const db_state_letter_t &l : DB_STATE_LETTERS)
        if (l.state == state)
            return l.letter;
    return '?';
}

// The state a stored letter stands for; `unknown` for any other letter.
constexpr db_state_t db_state_of_letter(char letter)
{
    for (const db_state_letter_t &l : DB_STATE_LETTERS)
        if (l.letter == letter)
            return l.state;
    return db_state_t::unknown;
}

// Whether db_state_change may move the database from `from` to `to`.
constexpr bool db_state_allowed(db_state_t from, db_state_t to)
{
    switch (to) {
    case db_state_t::created:
        return from == db_state_t::empty;
    case db_state_t::modified:
        return from == db_state_t::created || from == db_state_t::idle;
    case db_state_t::idle:
        return true; // a sync from modified; a load from anything
    case db_state_t::recovery:
        return from != db_state_t::dumped && from != db_state_t::recovery;
    case db_state_t::dumped:
        return from != db_state_t::dumped;
    case db_state_t::empty:
    case db_state_t::unknown:
        return false;
    }
    return false;
}

static_assert(db_state_of_letter('m') == db_state_t::modified && db_state_letter(db_state_t::dumped) == 'd');
static_assert(db_state_of_letter('\n') == db_state_t::unknown, "a bare newline is no state");
