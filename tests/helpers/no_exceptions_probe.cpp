// zembrix/faults.h in a C++ program built without exceptions: the callable
// sweep and a nothrow zembrix/new.h form under it. Exits 0 when the sweep
// finds the one leaking run.
#include <cstdio>
#include <new>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#include <zembrix/new.h>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#  error "built to run without exceptions"
#endif

namespace {

struct Node : zembrix::tracked<Node> {
    int value = 1;
};

int runs = 0;

// The second allocation's refusal loses the first block.
void Body() {
    ++runs;
    void *first = XZ_MALLOC(8);
    if (!first) return;
    Node *second = new (std::nothrow) Node;
    if (!second) return;
    delete second;
    XZ_FREE(first);
}

}  // namespace

int main() {
    const int leaking = zembrix::FailSweep(Body, 100);
    std::printf("sweep without exceptions: %d runs, %d leaking\n", runs, leaking);
    return leaking == 1 && runs == 3 ? 0 : 1;
}
