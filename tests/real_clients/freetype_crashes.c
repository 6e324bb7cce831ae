/* FreeType 2.12 under the isolated sweep with bytecode hinting on: a
 * library over the hooks' FT_MemoryRec_, a TrueType face read from memory,
 * glyphs loaded hinted and rendered, every allocation failing in turn. A
 * failure in TT_New_Context leaves the size's execution context null, and
 * tt_size_run_fpgm goes on to read it: the run dies by SIGSEGV, told at the
 * allocation inside libfreetype, and the sweep goes on. */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include "crash_verdict.h"

struct font {
    const unsigned char *bytes;
    long size;
};

static struct FT_MemoryRec_ hooks;

static void render_hinted(void *ctx) {
    const struct font *font = (const struct font *)ctx;
    static const char kText[] = "Leak@42";
    FT_Library library = NULL;
    FT_Face face = NULL;
    size_t i;
    if (FT_New_Library(&hooks, &library) != 0) return;
    FT_Add_Default_Modules(library);
    if (FT_New_Memory_Face(library, font->bytes, font->size, 0, &face) != 0 ||
        FT_Set_Char_Size(face, 0, 16 * 64, 96, 96) != 0)
        goto done;
    for (i = 0; i < sizeof kText - 1; ++i)
        if (FT_Load_Char(face, (FT_ULong)kText[i], FT_LOAD_DEFAULT) != 0 ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            break;
done:
    FT_Done_Library(library);
}

int main(void) {
    static const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    struct zembrix_freetype_memory memory;
    struct font font;
    FT_Library probe;
    FT_Int major, minor, patch;
    FILE *file;
    unsigned char *bytes;
    int failed;
    if (FT_Init_FreeType(&probe) != 0) return 2;
    FT_Library_Version(probe, &major, &minor, &patch);
    FT_Done_FreeType(probe);
    if (major != 2 || minor != 12) {
        printf("freetype crashes: skipped, FreeType %d.%d.%d installed; the crash in tt_size_run_fpgm is 2.12's\n",
               major, minor, patch);
        return 77;
    }
    file = fopen(kFont, "rb");
    if (!file) {
        printf("freetype crashes: skipped, no font at %s (the fonts-dejavu-core package)\n", kFont);
        return 77;
    }
    fseek(file, 0, SEEK_END);
    font.size = ftell(file);
    rewind(file);
    bytes = (unsigned char *)malloc((size_t)font.size);
    if (!bytes || fread(bytes, 1, (size_t)font.size, file) != (size_t)font.size) return 2;
    fclose(file);
    font.bytes = bytes;
    zembrix_hook_freetype_memory(&memory);
    hooks.user = memory.user;
    hooks.alloc = memory.alloc;
    hooks.free = memory.free;
    hooks.realloc = memory.realloc;
    printf("freetype crashes: FreeType %d.%d.%d\n", major, minor, patch);
    failed = crash_verdict("freetype crashes", render_hinted, &font, 20000, segv_cause(), "libfreetype.so.6");
    free(bytes);
    return failed;
}
