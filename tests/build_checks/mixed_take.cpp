// Half of a program whose other half (mixed_call.cpp) may be compiled for
// the other Zembrix library: it takes a container across the boundary.
#include <zembrix/new.h>

#include <vector>

using Numbers = std::vector<int, zembrix::allocator<int>>;

void take_numbers(Numbers &numbers) { numbers.push_back(1); }
