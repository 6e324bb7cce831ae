// A C++ host that opts its own objects in with zembrix/new.h: a class with
// the library's new and delete, containers with its allocator, and smart
// pointers from its makers. It forgets one of each and asks for the check.
// One source for both libraries, like the C demo.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zembrix/new.h>

#ifdef ZEMBRIX_LOCATED
#define BUILD "ZembrixSite"
#else
#define BUILD "ZembrixBare"
#endif

namespace {

struct Order : zembrix::tracked<Order> {
    int id;
    double amount;
    Order(int id_, double amount_) : id(id_), amount(amount_) {}
};

using Text = std::basic_string<char, std::char_traits<char>, zembrix::allocator<char>>;
using Ledger = std::map<int, Text, std::less<int>, zembrix::allocator<std::pair<const int, Text>>>;

// Leaves its buffer behind: the vector object itself is never destroyed.
void forget_a_vector() {
    using Ids = std::vector<int, zembrix::allocator<int>>;
    static unsigned char storage[sizeof(Ids)];
    Ids *ids = new (storage) Ids(ZEMBRIX_PLACE);
    ids->assign(8, 1);
}

}  // namespace

int main() {
    std::printf("== C++ demo against %s ==\n", BUILD);

    Order *kept = ZEMBRIX_NEW Order(1, 9.5);  // forgotten
    delete ZEMBRIX_NEW Order(2, 3.0);         // released properly
    Order *plain = new Order(3, 1.0);         // forgotten; its place: see docs/cxx.md
    {
        Ledger ledger(ZEMBRIX_PLACE);
        for (int i = 0; i < 3; ++i) ledger[i] = Text("an entry long enough for the heap", ledger.get_allocator());
        auto owned = ZEMBRIX_MAKE_UNIQUE(Order, 4, 2.5);
        std::shared_ptr<Order> shared = ZEMBRIX_MAKE_SHARED(Order, 5, 7.0);
        std::printf("-- working: %zu entries, orders %d and %d\n", ledger.size(), owned->id, shared->id);
    }  // the map, its strings and both smart pointers are released here
    forget_a_vector();
    Order *dropped = ZEMBRIX_MAKE_UNIQUE(Order, 6, 1.0).release();  // forgotten

    std::printf("-- checking for leaks (orders %d, %d and %d forgotten)\n", kept->id, plain->id, dropped->id);
    std::fflush(stdout);  // the report goes to stderr: keep the two in order
    std::printf("ZembrixCheckAndFree() released %d leaked blocks\n", ZembrixCheckAndFree());
    return 0;
}
