// The dumper lensexport_12: writes a schema-12 view database as dump files
// that db_load_db reads back.
#pragma once

// The program: lensexport_12 <view directory>. Exits 0 after a complete
// dump, 2 on any failure. Records it cannot read are reported and passed
// over; their number is left in "view_db.dump_skipped" beside the dump, so
// that whoever moves the old database aside knows the dump is not whole.
int lensexport_main(int argc, char **argv);
