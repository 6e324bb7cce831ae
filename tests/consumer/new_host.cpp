// A consumer's C++ host of zembrix/new.h: one source for both libraries,
// leaving one tracked object behind.
#include <cstdio>
#include <vector>

#include <zembrix/new.h>

struct Item : zembrix::tracked<Item> {
    long a = 1;
    long b = 2;
};

int main() {
    {
        std::vector<int, zembrix::allocator<int>> values(ZEMBRIX_PLACE);
        values.assign(10, 1);
        auto owned = ZEMBRIX_MAKE_UNIQUE(Item);
        delete ZEMBRIX_NEW Item;
        if (values.size() != 10 || owned->a != 1) return 1;
    }
    Item *kept = ZEMBRIX_NEW Item;  // consumer: leaked here
    if (kept == nullptr) return 1;
    std::printf("C++ new.h host: ZembrixCheckAndFree() released %d\n", ZembrixCheckAndFree());
    return 0;
}
