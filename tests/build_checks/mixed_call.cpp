// The other half of mixed_take.cpp's program: hands it a container.
#include <zembrix/new.h>

#include <vector>

using Numbers = std::vector<int, zembrix::allocator<int>>;

void take_numbers(Numbers &numbers);

int main() {
    Numbers numbers(ZEMBRIX_PLACE);
    take_numbers(numbers);
    return numbers.size() == 1 ? 0 : 1;
}
