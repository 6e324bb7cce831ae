/* FreeType under the fault sweep: a library made with FT_New_Library over
 * the hooks' FT_MemoryRec_ and given the default modules, a TrueType face
 * read from memory, glyphs loaded unhinted and rendered, every allocation
 * failing in turn. Unhinted, so the bytecode interpreter is never started
 * (FreeType 2.12 dereferences a failed TT_New_Context there; freetype_crashes.c
 * sweeps that path hinted, each run isolated). */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_MODULE_H
#include <stddef.h>

#include "hooked_verdict.h"

/* The adapter's record is FreeType's, field for field. */
_Static_assert(sizeof(struct zembrix_freetype_memory) == sizeof(struct FT_MemoryRec_), "the records differ");
_Static_assert(offsetof(struct zembrix_freetype_memory, realloc) == offsetof(struct FT_MemoryRec_, realloc),
               "the records differ");
static void as_freetype_memory(const struct zembrix_freetype_memory *from, struct FT_MemoryRec_ *to) {
    to->user = from->user;
    to->alloc = from->alloc;
    to->free = from->free;
    to->realloc = from->realloc;
}

static struct FT_MemoryRec_ hooks;

TRACKED void *tracked_ft_alloc(FT_Memory memory, long size) {
    void *block = hooks.alloc(memory, size);
    hold(block);
    return block;
}
TRACKED void tracked_ft_free(FT_Memory memory, void *block) {
    release(block);
    hooks.free(memory, block);
}
TRACKED void *tracked_ft_realloc(FT_Memory memory, long cur_size, long new_size, void *block) {
    void *moved;
    if (block && !let_go(block)) ++tracker.refused;
    moved = hooks.realloc(memory, cur_size, new_size, block);
    if (moved || block) hold(moved ? moved : block);
    return moved;
}

static const char *const kTracking[] = {"tracked_ft_alloc", "tracked_ft_free", "tracked_ft_realloc", NULL};

struct run {
    const unsigned char *font;
    long font_size;
    int plant; /* keep a copy of the last glyph when all went well */
};

static void render(void *ctx) {
    const struct run *run = (const struct run *)ctx;
    struct FT_MemoryRec_ tracking = {NULL, tracked_ft_alloc, tracked_ft_free, tracked_ft_realloc};
    static const char kText[] = "Leak@42 ";
    FT_Library library = NULL;
    FT_Face face = NULL;
    FT_Glyph copy;
    FT_Error error;
    size_t i;
    if ((error = FT_New_Library(&tracking, &library)) != 0) goto done;
    /* A module that finds no memory is left out: the face may then be
     * in no format the library knows. */
    FT_Add_Default_Modules(library);
    if ((error = FT_New_Memory_Face(library, run->font, run->font_size, 0, &face)) != 0) goto done;
    if ((error = FT_Set_Char_Size(face, 0, 16 * 64, 96, 96)) != 0) goto done;
    for (i = 0; i < sizeof kText - 1; ++i) {
        const FT_UInt glyph = FT_Get_Char_Index(face, (FT_ULong)kText[i]);
        if ((error = FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING)) != 0) goto done;
        if ((error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) != 0) goto done;
        if (glyph == 0 || (kText[i] != ' ' && face->glyph->bitmap.rows == 0)) {
            printf("freetype: '%c' rendered as glyph %u, %u rows\n", kText[i], glyph, face->glyph->bitmap.rows);
            exit(1);
        }
    }
    if (run->plant) error = FT_Get_Glyph(face->glyph, &copy);
done:
    tracker.told += error == FT_Err_Out_Of_Memory;
    FT_Done_Library(library); /* and its faces */
}

int main(void) {
    static const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    struct zembrix_freetype_memory memory;
    struct run run = {NULL, 0, 0};
    FILE *file = fopen(kFont, "rb");
    unsigned char *font;
    int failed;
    if (!file) {
        printf("freetype: skipped, no font at %s (the fonts-dejavu-core package)\n", kFont);
        return 77;
    }
    fseek(file, 0, SEEK_END);
    run.font_size = ftell(file);
    rewind(file);
    font = (unsigned char *)malloc((size_t)run.font_size);
    if (!font || fread(font, 1, (size_t)run.font_size, file) != (size_t)run.font_size) return 2;
    fclose(file);
    run.font = font;
    zembrix_hook_freetype_memory(&memory);
    as_freetype_memory(&memory, &hooks);
    track_through(kTracking);
    failed = hooked_verdict("freetype", render, &run, 20000, "libfreetype.so.6", NULL);
    run.plant = 1;
    failed |= hooked_verdict("freetype", render, &run, 20000, "libfreetype.so.6", "File: libfreetype.so.6");
    free(font);
    return failed;
}
