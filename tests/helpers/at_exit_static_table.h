// The blocks held by a container that lives as long as the program.
#ifndef ZEMBRIX_TESTS_AT_EXIT_STATIC_TABLE_H
#define ZEMBRIX_TESTS_AT_EXIT_STATIC_TABLE_H

// How many blocks the container holds (3 once it is built).
int StaticTableEntries();

#endif
