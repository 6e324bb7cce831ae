/*
 * unwind_rules.c - capture_rules of unwinders.h: a walk that keeps, per
 * return address, the rule that takes a frame's (rip, rsp, rbp) to its
 * caller's, and steps by it. x86-64 Linux, GCC or Clang.
 *
 * A rule is found the first time its address is met: libgcc's
 * _Unwind_Find_FDE gives the address's FDE in the module's .eh_frame, and
 * a small interpreter runs the CIE's and the FDE's call-frame instructions
 * up to the call. Only what a plain function's tables say is kept: the CFA
 * is rsp or rbp plus an offset, the return address is at CFA-8, and rbp is
 * saved at CFA plus an offset or left alone. Anything else (an expression,
 * another CFA register, a signal frame, rbp or the return address kept in
 * another register) is "no rule": that walk takes the rest of its stack
 * from libunwind, and the reason is counted (unwind_rules_stats).
 *
 * The table is per thread (4,096 rules of 16 bytes), never locked. A dlclose moves a
 * process-wide generation on, and a thread that sees a new one forgets
 * every rule before its next step: a module unloaded and another mapped at
 * its addresses must not be stepped through with the first one's rules.
 * The generation only moves for dlclose calls that reach the wrapper below
 * (the program's own, and those of the libraries that bind to it).
 */
#define _GNU_SOURCE
#include "unwinders.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define CAPTURE __attribute__((noinline, optimize("no-optimize-sibling-calls", "no-omit-frame-pointer")))

/* libgcc's, declared in its own unwind-dw2-fde.h, which is not installed. */
struct dwarf_eh_bases {
    void *tbase, *dbase, *func;
};
extern const void *_Unwind_Find_FDE(void *pc, struct dwarf_eh_bases *bases);

/* A step's CFA is rsp or rbp plus the offset; END: the outermost frame. */
enum { RULE_EMPTY, RULE_RSP, RULE_RBP, RULE_END, RULE_NONE };
enum { TABLE_BITS = 12, TABLE_SIZE = 1 << TABLE_BITS, PROBES = 4, RAW_MAX = 96 };
enum { DW_RBP = 6, DW_RSP = 7, DW_RA = 16 };

/* 16 bytes: a step reads one entry, from one cache line. */
struct rule {
    uintptr_t pc;       /* the return address; 0: empty */
    int32_t cfa_offset; /* CFA = (cfa_reg) + cfa_offset */
    int16_t rbp_offset; /* the caller's rbp at CFA + rbp_offset; 0: rbp unchanged */
    uint8_t kind;       /* RULE_ */
    uint8_t why;        /* for RULE_NONE, a RULES_WHY_ */
};

static __thread struct rule t_rules[TABLE_SIZE];
static __thread unsigned t_generation;
static unsigned g_generation;
static int g_keep; /* UNWINDERS_RULES_KEEP: never forget, to show what forgetting is for */
static unsigned long g_fallbacks[RULES_WHY_COUNT];
static unsigned long g_found, g_disagreed;

const char *const rules_why_names[RULES_WHY_COUNT] = {
    "none",           "no FDE",        "signal frame",       "CIE or FDE not read", "CFA not rsp/rbp",
    "CFA expression", "rbp elsewhere", "return address odd", "other instruction",   "outside the stack",
};

/* ---- reading the tables */
static uint64_t uleb(const uint8_t **at, const uint8_t *end, int *bad) {
    uint64_t value = 0;
    unsigned shift = 0;
    while (*at < end) {
        const uint8_t byte = *(*at)++;
        if (shift < 64) value |= (uint64_t)(byte & 0x7f) << shift;
        shift += 7;
        if (!(byte & 0x80)) return value;
    }
    *bad = 1;
    return 0;
}
static int64_t sleb(const uint8_t **at, const uint8_t *end, int *bad) {
    int64_t value = 0;
    unsigned shift = 0;
    while (*at < end) {
        const uint8_t byte = *(*at)++;
        if (shift < 64) value |= (int64_t)(byte & 0x7f) << shift;
        shift += 7;
        if (!(byte & 0x80)) {
            if (shift < 64 && (byte & 0x40)) value |= -((int64_t)1 << shift);
            return value;
        }
    }
    *bad = 1;
    return 0;
}

/* The size of a pointer in DW_EH_PE encoding `encoding`; 0 when unknown. */
static size_t encoded_size(uint8_t encoding) {
    if (encoding == 0xff) return 0;
    switch (encoding & 0x0f) {
        case 0x00:
            return sizeof(void *); /* absptr */
        case 0x02:
        case 0x0a:
            return 2;
        case 0x03:
        case 0x0b:
            return 4;
        case 0x04:
        case 0x0c:
            return 8;
        default:
            return 0;
    }
}
/* Its value as a plain number (pc_range has no application part). */
static uint64_t read_plain(const uint8_t *at, uint8_t encoding) {
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    switch (encoding & 0x0f) {
        case 0x02:
            memcpy(&u16, at, 2);
            return u16;
        case 0x0a:
            memcpy(&u16, at, 2);
            return (uint64_t)(int64_t)(int16_t)u16;
        case 0x03:
            memcpy(&u32, at, 4);
            return u32;
        case 0x0b:
            memcpy(&u32, at, 4);
            return (uint64_t)(int64_t)(int32_t)u32;
        default:
            memcpy(&u64, at, 8);
            return u64;
    }
}

/* One entry of a length-prefixed .eh_frame record: its contents and end. */
static const uint8_t *record(const uint8_t *at, const uint8_t **end) {
    uint32_t length;
    memcpy(&length, at, 4);
    if (length == 0 || length == 0xffffffffu) return NULL; /* a terminator, or 64-bit DWARF */
    *end = at + 4 + length;
    return at + 4;
}

/* What the instructions say of the three registers the walk needs. */
struct state {
    int cfa_reg; /* DWARF number */
    int64_t cfa_offset;
    int rbp_how, ra_how; /* 0 same value, 1 at CFA + offset, 2 undefined, 3 anything else */
    int64_t rbp_offset, ra_offset;
};
enum { HOW_SAME, HOW_OFFSET, HOW_UNDEFINED, HOW_OTHER };
enum { STATES = 8 };

struct program {
    const uint8_t *at, *end;
    uint64_t code_align;
    int64_t data_align;
};

static void set_how(struct state *s, uint64_t reg, int how, int64_t offset) {
    if (reg == DW_RBP) {
        s->rbp_how = how;
        s->rbp_offset = offset;
    } else if (reg == DW_RA) {
        s->ra_how = how;
        s->ra_offset = offset;
    } /* the others are not needed to step */
}

/* Runs `p` from `loc` while the location stays at or before `target`;
 * returns a RULES_WHY_ (0 when it ran). `initial` is the CIE's state, for
 * DW_CFA_restore. */
static int run(struct program *p, struct state *s, const struct state *initial, uintptr_t loc, uintptr_t target) {
    struct state stack[STATES];
    int depth = 0, bad = 0;
    while (p->at < p->end && !bad) {
        const uint8_t op = *p->at++;
        const uint8_t low = op & 0x3f;
        uint64_t reg, delta = 0;
        int64_t offset;
        switch (op >> 6) {
            case 1:
                delta = low;
                goto advance;
            case 2:
                offset = (int64_t)uleb(&p->at, p->end, &bad) * p->data_align;
                set_how(s, low, HOW_OFFSET, offset);
                continue;
            case 3:
                if (initial)
                    set_how(s, low, low == DW_RBP ? initial->rbp_how : initial->ra_how,
                            low == DW_RBP ? initial->rbp_offset : initial->ra_offset);
                continue;
            default:
                break;
        }
        switch (op) {
            case 0x00:
                continue; /* nop */
            case 0x02:
                if (p->end - p->at < 1) return RULES_WHY_TABLES;
                delta = p->at[0];
                p->at += 1;
                goto advance;
            case 0x03: {
                uint16_t v;
                if (p->end - p->at < 2) return RULES_WHY_TABLES;
                memcpy(&v, p->at, 2);
                p->at += 2;
                delta = v;
                goto advance;
            }
            case 0x04: {
                uint32_t v;
                if (p->end - p->at < 4) return RULES_WHY_TABLES;
                memcpy(&v, p->at, 4);
                p->at += 4;
                delta = v;
                goto advance;
            }
            case 0x05: /* offset_extended */
                reg = uleb(&p->at, p->end, &bad);
                set_how(s, reg, HOW_OFFSET, (int64_t)uleb(&p->at, p->end, &bad) * p->data_align);
                continue;
            case 0x11: /* offset_extended_sf */
                reg = uleb(&p->at, p->end, &bad);
                set_how(s, reg, HOW_OFFSET, sleb(&p->at, p->end, &bad) * p->data_align);
                continue;
            case 0x06: /* restore_extended */
                reg = uleb(&p->at, p->end, &bad);
                if (initial && (reg == DW_RBP || reg == DW_RA))
                    set_how(s, reg, reg == DW_RBP ? initial->rbp_how : initial->ra_how,
                            reg == DW_RBP ? initial->rbp_offset : initial->ra_offset);
                continue;
            case 0x07:
                set_how(s, uleb(&p->at, p->end, &bad), HOW_UNDEFINED, 0);
                continue;
            case 0x08:
                set_how(s, uleb(&p->at, p->end, &bad), HOW_SAME, 0);
                continue;
            case 0x09: /* register: kept in another register */
                reg = uleb(&p->at, p->end, &bad);
                (void)uleb(&p->at, p->end, &bad);
                set_how(s, reg, HOW_OTHER, 0);
                continue;
            case 0x0a:
                if (depth == STATES) return RULES_WHY_OTHER;
                stack[depth++] = *s;
                continue;
            case 0x0b:
                if (depth == 0) return RULES_WHY_TABLES;
                *s = stack[--depth];
                continue;
            case 0x0c: /* def_cfa */
                s->cfa_reg = (int)uleb(&p->at, p->end, &bad);
                s->cfa_offset = (int64_t)uleb(&p->at, p->end, &bad);
                continue;
            case 0x12: /* def_cfa_sf */
                s->cfa_reg = (int)uleb(&p->at, p->end, &bad);
                s->cfa_offset = sleb(&p->at, p->end, &bad) * p->data_align;
                continue;
            case 0x0d:
                s->cfa_reg = (int)uleb(&p->at, p->end, &bad);
                continue;
            case 0x0e:
                s->cfa_offset = (int64_t)uleb(&p->at, p->end, &bad);
                continue;
            case 0x13:
                s->cfa_offset = sleb(&p->at, p->end, &bad) * p->data_align;
                continue;
            case 0x0f:
                return RULES_WHY_EXPRESSION; /* def_cfa_expression */
            case 0x10:                       /* expression */
            case 0x16:                       /* val_expression */
                reg = uleb(&p->at, p->end, &bad);
                delta = uleb(&p->at, p->end, &bad);
                if (bad || delta > (uint64_t)(p->end - p->at)) return RULES_WHY_TABLES;
                p->at += delta;
                set_how(s, reg, HOW_OTHER, 0);
                continue;
            case 0x14: /* val_offset */
                reg = uleb(&p->at, p->end, &bad);
                (void)uleb(&p->at, p->end, &bad);
                set_how(s, reg, HOW_OTHER, 0);
                continue;
            case 0x15: /* val_offset_sf */
                reg = uleb(&p->at, p->end, &bad);
                (void)sleb(&p->at, p->end, &bad);
                set_how(s, reg, HOW_OTHER, 0);
                continue;
            case 0x2e:
                (void)uleb(&p->at, p->end, &bad);
                continue; /* GNU_args_size */
            default:
                return RULES_WHY_OTHER; /* set_loc, and whatever else */
        }
    advance:
        loc += delta * p->code_align;
        if (loc > target) return 0;
    }
    return bad ? RULES_WHY_TABLES : 0;
}

/* The rule for the frame whose return address is `pc`; out of the walk
 * loop, which it would only crowd. */
__attribute__((noinline, cold)) static void find_rule(uintptr_t pc, struct rule *rule) {
    struct dwarf_eh_bases bases;
    const uint8_t *fde, *fde_end, *cie, *cie_end, *at, *aug_end;
    const char *augmentation;
    uint32_t cie_offset;
    uint8_t fde_encoding = 0, version;
    int bad = 0, why;
    size_t size;
    struct program cie_program, fde_program;
    struct state state, initial;
    uint64_t range;
    /* The call is the instruction before the return address. */
    const uintptr_t target = pc - 1;

    memset(rule, 0, sizeof *rule);
    rule->pc = pc;
    rule->kind = RULE_NONE;
    fde = (const uint8_t *)_Unwind_Find_FDE((void *)target, &bases);
    if (!fde) {
        rule->why = RULES_WHY_NO_FDE;
        return;
    }
    rule->why = RULES_WHY_TABLES;
    if (!(at = record(fde, &fde_end)) || fde_end - at < 4) return;
    memcpy(&cie_offset, at, 4);
    cie = at - cie_offset;
    at += 4;
    if (!(cie = record(cie, &cie_end)) || cie_end - cie < 5) return;

    /* The CIE: id, version, augmentation, alignments, return column. */
    version = cie[4];
    if (version != 1 && version != 3) return;
    augmentation = (const char *)cie + 5;
    cie_program.at = (const uint8_t *)augmentation + strnlen(augmentation, (size_t)(cie_end - cie - 5)) + 1;
    cie_program.end = cie_end;
    if (augmentation[0] != 'z' && augmentation[0] != '\0') return;
    cie_program.code_align = uleb(&cie_program.at, cie_end, &bad);
    cie_program.data_align = sleb(&cie_program.at, cie_end, &bad);
    if (version == 1) {
        if (cie_program.at >= cie_end) return;
        if (*cie_program.at++ != DW_RA) return;
    } else if (uleb(&cie_program.at, cie_end, &bad) != DW_RA) {
        return;
    }
    if (augmentation[0] == 'z') {
        const char *c;
        const uint64_t length = uleb(&cie_program.at, cie_end, &bad);
        if (bad || length > (uint64_t)(cie_end - cie_program.at)) return;
        aug_end = cie_program.at + length;
        for (c = augmentation + 1; *c; ++c) {
            if (*c == 'R') {
                if (cie_program.at >= aug_end) return;
                fde_encoding = *cie_program.at++;
            } else if (*c == 'L') {
                if (cie_program.at >= aug_end) return;
                ++cie_program.at;
            } else if (*c == 'P') {
                if (cie_program.at >= aug_end || (*cie_program.at & 0x70) == 0x50) return; /* aligned */
                size = encoded_size(*cie_program.at++);
                if (size == 0) return;
                cie_program.at += size;
            } else if (*c == 'S') {
                rule->why = RULES_WHY_SIGNAL;
                return;
            } else {
                return;
            }
        }
        cie_program.at = aug_end;
    }
    if (bad) return;

    /* The FDE: pc_begin is libgcc's bases.func; its size, the range, the
     * augmentation data. */
    size = encoded_size(fde_encoding);
    if (size == 0 || (size_t)(fde_end - at) < 2 * size) return;
    range = read_plain(at + size, fde_encoding);
    at += 2 * size;
    if (target < (uintptr_t)bases.func || target - (uintptr_t)bases.func >= range) {
        rule->why = RULES_WHY_NO_FDE;
        return;
    }
    if (augmentation[0] == 'z') {
        const uint64_t length = uleb(&at, fde_end, &bad);
        if (bad || length > (uint64_t)(fde_end - at)) return;
        at += length;
    }
    fde_program.at = at;
    fde_program.end = fde_end;
    fde_program.code_align = cie_program.code_align;
    fde_program.data_align = cie_program.data_align;

    memset(&state, 0, sizeof state);
    state.cfa_reg = -1;
    if ((why = run(&cie_program, &state, NULL, (uintptr_t)bases.func, UINTPTR_MAX)) != 0) {
        rule->why = (uint8_t)why;
        return;
    }
    initial = state;
    if ((why = run(&fde_program, &state, &initial, (uintptr_t)bases.func, target)) != 0) {
        rule->why = (uint8_t)why;
        return;
    }

    if (state.ra_how == HOW_UNDEFINED) { /* the outermost frame: _start, a thread's start */
        rule->kind = RULE_END;
        rule->why = RULES_WHY_NONE;
        return;
    }
    if (state.cfa_reg != DW_RSP && state.cfa_reg != DW_RBP) {
        rule->why = RULES_WHY_CFA_REG;
        return;
    }
    if (state.ra_how != HOW_OFFSET || state.ra_offset != -8) {
        rule->why = RULES_WHY_RETURN;
        return;
    }
    if (state.rbp_how == HOW_OTHER || state.rbp_how == HOW_UNDEFINED ||
        (state.rbp_how == HOW_OFFSET && (state.rbp_offset == 0 || state.rbp_offset < INT16_MIN))) {
        rule->why = RULES_WHY_RBP;
        return;
    }
    if (state.cfa_offset < 8 || state.cfa_offset > INT32_MAX) {
        rule->why = RULES_WHY_CFA_REG;
        return;
    }
    rule->kind = state.cfa_reg == DW_RBP ? RULE_RBP : RULE_RSP;
    rule->why = RULES_WHY_NONE;
    rule->cfa_offset = (int32_t)state.cfa_offset;
    rule->rbp_offset = state.rbp_how == HOW_OFFSET ? (int16_t)state.rbp_offset : 0;
}

/* ---- the walk */
/* Short, as it lies on the walk's chain of loads: a return address's low
 * bits. Addresses that share them go to the next slots (probe_rule). */
static inline size_t slot_of(uintptr_t pc) { return (size_t)(pc & (TABLE_SIZE - 1)); }

/* The rule for `pc` when its first slot holds another: one of the next
 * PROBES slots, or read into an empty one of them, or into one taken in
 * turn. */
__attribute__((noinline)) static struct rule *probe_rule(uintptr_t pc, size_t slot) {
    static __thread unsigned t_evict;
    struct rule *empty = NULL, *rule;
    int i;
    for (i = 0; i < PROBES; ++i) {
        rule = &t_rules[(slot + (size_t)i) & (TABLE_SIZE - 1)];
        if (rule->pc == pc) return rule;
        if (!empty && rule->pc == 0) empty = rule;
    }
    rule = empty ? empty : &t_rules[(slot + t_evict++ % PROBES) & (TABLE_SIZE - 1)];
    find_rule(pc, rule);
    __atomic_fetch_add(&g_found, 1, __ATOMIC_RELAXED);
    return rule;
}

/* The rest of the walk from libunwind, after the `count` frames of ours.
 * libunwind's first two entries are here and in capture_rules. */
__attribute__((noinline)) static int fall_back(void **frames, int max, int skip, int count, int why) {
    void *raw[RAW_MAX];
    int taken, i;
    __atomic_fetch_add(&g_fallbacks[why], 1, __ATOMIC_RELAXED);
    taken = capture_libunwind(raw, max > RAW_MAX ? RAW_MAX : max, skip + 2);
    for (i = 0; i < count && i < taken; ++i)
        if (raw[i] != frames[i]) {
            __atomic_fetch_add(&g_disagreed, 1, __ATOMIC_RELAXED);
            break;
        }
    for (i = count; i < taken; ++i) frames[i] = raw[i];
    return taken > count ? taken : count;
}

CAPTURE int capture_rules(void **frames, int max, int skip) {
    /* This function keeps its frame pointer: its caller's registers are
     * read from it, the one step taken without a rule. */
    uintptr_t *const frame = (uintptr_t *)__builtin_frame_address(0);
    uintptr_t pc = frame[1], rsp = (uintptr_t)(frame + 2), rbp = frame[0];
    const uintptr_t low = rsp;
    const unsigned generation = __atomic_load_n(&g_generation, __ATOMIC_ACQUIRE);
    const int skip_asked = skip;
    int count = 0;
    uintptr_t high;
    if (max <= 0) return 0;
    if (!unwinders_stack_high) unwinders_read_stack_bounds();
    high = unwinders_stack_high;
    if (t_generation != generation && !g_keep) {
        memset(t_rules, 0, sizeof t_rules);
        t_generation = generation;
    }
    while (pc != 0) {
        struct rule *rule;
        uintptr_t cfa, ra_at, rbp_at;
        if (skip > 0) {
            --skip;
        } else {
            frames[count++] = (void *)pc;
            if (count == max) break;
        }
        rule = &t_rules[slot_of(pc)];
        if (__builtin_expect(rule->pc != pc, 0)) rule = probe_rule(pc, slot_of(pc));
        if (rule->kind != RULE_RSP && rule->kind != RULE_RBP) {
            if (rule->kind == RULE_END) break;
            return fall_back(frames, max, skip_asked, count, rule->why);
        }
        cfa = (rule->kind == RULE_RBP ? rbp : rsp) + (uintptr_t)(intptr_t)rule->cfa_offset;
        ra_at = cfa - 8;
        rbp_at = cfa + (uintptr_t)(intptr_t)rule->rbp_offset;
        /* Every read stays inside this thread's stack, and the frames go
         * up it. */
        if (cfa <= rsp || ra_at < low || cfa > high ||
            (rule->rbp_offset != 0 && (rbp_at < low || rbp_at + 8 > high)))
            return fall_back(frames, max, skip_asked, count, RULES_WHY_BOUNDS);
        if (rule->rbp_offset != 0) rbp = *(const uintptr_t *)rbp_at;
        pc = *(const uintptr_t *)ra_at;
        rsp = cfa;
    }
    return count;
}

void unwind_rules_init(void) { g_keep = getenv("UNWINDERS_RULES_KEEP") != NULL; }

void unwind_rules_stats(struct unwind_rules_stats *stats) {
    int i;
    for (i = 0; i < RULES_WHY_COUNT; ++i) stats->fallbacks[i] = __atomic_load_n(&g_fallbacks[i], __ATOMIC_RELAXED);
    stats->found = __atomic_load_n(&g_found, __ATOMIC_RELAXED);
    stats->disagreed = __atomic_load_n(&g_disagreed, __ATOMIC_RELAXED);
}

/* Every dlclose moves the generation on, after the module is gone. */
int dlclose(void *handle) {
    static int (*next)(void *);
    int result;
    if (!next) next = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
    result = next ? next(handle) : -1;
    __atomic_fetch_add(&g_generation, 1, __ATOMIC_RELEASE);
    return result;
}
