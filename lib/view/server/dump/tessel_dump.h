// The dumpers lensexport_12, lensexport_11 and lensexport_10: one writer that
// writes a view database of schema 12, 11 or 10 as dump files that
// db_load_db reads back.
#pragma once

#include "lib/view/server/db/tessel_db.h"

// What makes one dumper program of the shared writer.
struct dump_program_t {
    const char *name;          // banner, and argv[0] when there is none
    db_schema_accept_t accept; // the schemas it opens
    const char *source;        // the source its internal errors name
};

// lensexport_12: schema 12.
extern const dump_program_t LENSEXPORT_12;
// lensexport_11: schemas 10 and 11.
extern const dump_program_t LENSEXPORT_11;
// lensexport_10: schema 10; schema 9 is refused with a warning.
extern const dump_program_t LENSEXPORT_10;

// The program: <name> <view directory>. Exits 0 after a complete dump, 2 on
// any failure (an unaccepted schema included), after which no dump file is
// left (the files are written under temporary names). A record whose text
// or links it cannot read is reported and passed over; their number is left in
// "view_db.dump_skipped" beside the dump, so that whoever moves the old
// database aside knows the dump is not whole. A record it cannot read ends
// the dump (exit 2) and is counted there too, so that its caller knows the
// database itself could not be read whole.
int lensexport_main(int argc, char **argv, const dump_program_t &program);
