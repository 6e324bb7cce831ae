/* Built with and without ZEMBRIX_LOCATED, against either library: it allocates, releases and
 * checks, and exits 0 when the library held exactly the one block it leaks on purpose. */
#include <zembrix.h>

#ifdef ZEMBRIX_LOCATED
#define HERE , __FILE__, __LINE__
#else
#define HERE
#endif

int main(void) {
    char *kept = xz_strdup("kept" HERE);
    void *gone = xz_malloc(16 HERE);
    xz_free(gone HERE);
    return kept && ZembrixCheckAndFree() == 1 ? 0 : 1;
}
