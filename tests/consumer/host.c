/* A consumer's C host: one source for both libraries through zembrix/calls.h. */
#include <stdio.h>

#include <zembrix/calls.h>

int main(void) {
    char *kept = XZ_STRDUP("kept by the C host"); /* consumer: leaked here */
    char *gone = (char *)XZ_MALLOC(16);
    if (!kept || !gone) return 1;
    XZ_FREE(gone);
    printf("C host: ZembrixCheckAndFree() released %d\n", ZembrixCheckAndFree());
    return 0;
}
