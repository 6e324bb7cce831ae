// A consumer's C++ host: one source for both libraries through zembrix/calls.h.
#include <cstdio>
#include <string>

#include <zembrix/calls.h>

int main() {
    const std::string name = "kept by the C++ host";
    auto *kept = static_cast<char *>(XZ_MALLOC(name.size() + 1));  // consumer: leaked here
    char *gone = XZ_STRDUP(name.c_str());
    if (kept == nullptr || gone == nullptr) return 1;
    name.copy(kept, name.size());
    kept[name.size()] = '\0';
    XZ_FREE(gone);
    std::printf("C++ host: ZembrixCheckAndFree() released %d\n", ZembrixCheckAndFree());
    return 0;
}
