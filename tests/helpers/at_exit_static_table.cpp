// A container built before main, in a source file of its own that includes
// the at-exit helper (as a library's source would, to hand its counting
// procedure on) without asking for the check. The container's destructor
// releases its blocks after main has returned: they are no leak.
#include "at_exit_static_table.h"

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

namespace {

class NameTable {
public:
    NameTable() {
        for (char *&name : names_) name = XZ_STRDUP("static name");
    }
    ~NameTable() {
        for (char *name : names_) XZ_FREE(name);
    }
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;

    int Filled() const {
        int filled = 0;
        for (const char *name : names_) filled += name != nullptr;
        return filled;
    }

private:
    char *names_[3];
};

NameTable table;

}  // namespace

int StaticTableEntries() { return table.Filled(); }
