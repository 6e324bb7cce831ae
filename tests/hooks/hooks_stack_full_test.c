/* zembrix/hooks.h's table of stacks, its cap made small here: it takes
 * exactly that many stacks, and a later one is placed at its first frame
 * alone, said once on standard error. Its own program, so that nothing
 * else has filled the table. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define ZEMBRIX_HOOKS_MAX_STACKS 3
#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

#define HOST_API __attribute__((visibility("default"), noinline))

/* Each its own stack: one call of the hook from each. */
HOST_API void *from_1(void) { return zembrix_hook_malloc(8); }
HOST_API void *from_2(void) { return zembrix_hook_malloc(8); }
HOST_API void *from_3(void) { return zembrix_hook_malloc(8); }
HOST_API void *from_4(void) { return zembrix_hook_malloc(8); }
HOST_API void *from_5(void) { return zembrix_hook_malloc(8); }

static const char *place_of(const void *block) {
    zbx_block_header header;
    memcpy(&header, (const char *)block - ZEMBRIX_HEADER_SIZE, sizeof header);
    return header.file;
}

int main(void) {
    void *(*const from[])(void) = {from_1, from_2, from_3, from_4, from_5};
    const int count = (int)(sizeof from / sizeof from[0]);
    void *blocks[sizeof from / sizeof from[0]];
    char said[1024] = "";
    FILE *errors = tmpfile();
    int saved = dup(2), i;
    fflush(stderr);
    dup2(fileno(errors), 2);
    for (i = 0; i < count; ++i) blocks[i] = from[i]();
    fflush(stderr);
    dup2(saved, 2);
    rewind(errors);
    said[fread(said, 1, sizeof said - 1, errors)] = '\0';
    for (i = 0; i < count; ++i) {
        const char *text = place_of(blocks[i]);
        char function[32];
        snprintf(function, sizeof function, ": from_%d+0x", i + 1);
        printf("stack %d: %s\n", i + 1, text);
        if (i < ZEMBRIX_HOOKS_MAX_STACKS)
            CHECK(strstr(text, "] <- ") && strstr(text, ": main+0x"), "stack %d of at most %d: %s", i + 1,
                  ZEMBRIX_HOOKS_MAX_STACKS, text);
        else
            CHECK(!strstr(text, " <- ") && strstr(text, function), "stack %d, past the cap: %s", i + 1, text);
        zembrix_hook_free(blocks[i]);
    }
    printf("said: %s", said);
    {
        const char *first = strstr(said, "stack table full");
        CHECK(first && !strstr(first + 1, "stack table full"), "not said once: %s", said);
    }
    printf("hooks stack table: %d failed checks\n", failures);
    return failures != 0;
}
