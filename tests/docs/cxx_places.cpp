// The places C++ code gets in reports, as the C++ guide shows them: a
// tracked object deleted twice, a container whose blocks name the line it
// was built on, not the line of the insert that allocated them.
#include <cstdio>
#include <vector>

#include <zembrix/new.h>

namespace {

struct Point : zembrix::tracked<Point> {
    int x = 0;
    int y = 0;
};

using Ids = std::vector<int, zembrix::allocator<int>>;

void fill(Ids &ids) {
    for (int i = 0; i < 10; ++i) ids.push_back(i);  // the allocations happen here
}

}  // namespace

int main() {
    Point *p = new Point;
    delete p;
    delete p;  // refused: the place is the operator's, not this line
    std::fflush(stdout);

    alignas(Ids) static unsigned char storage[sizeof(Ids)];
    Ids *ids = new (storage) Ids(ZEMBRIX_PLACE);  // the place its blocks report
    fill(*ids);                                   // never destroyed: a leak
    std::printf("ZembrixCheckAndFree() released %d leaked blocks\n", ZembrixCheckAndFree());
    return 0;
}
