/* The tests' reading of a hooks.h place, and (Linux) what binutils say about
 * the file it names: addr2line's function at an address, nm's address of a
 * symbol as linked. */
#ifndef ZEMBRIX_PLACE_PARTS_H
#define ZEMBRIX_PLACE_PARTS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#  include <sys/wait.h>
#  include <unistd.h>
#endif

/* A place, taken apart: "MODULE: SYMBOL+0xOFF [PATH+0xADDR]" or
 * "MODULE+0xOFF [PATH+0xADDR]". */
struct parts {
    char module[256], symbol[256], path[4096];
    unsigned long long offset, address;
};
static int take_apart(const char *place, struct parts *parts) {
    const char *open = strrchr(place, '['), *plus, *colon;
    size_t length;
    char tail[8];
    memset(parts, 0, sizeof *parts);
    if (!open || open == place || open[-1] != ' ') return 0;
    plus = strrchr(open, '+');
    if (!plus || (length = (size_t)(plus - open - 1)) >= sizeof parts->path) return 0;
    memcpy(parts->path, open + 1, length);
    if (sscanf(plus, "+0x%llx%7s", &parts->address, tail) != 2 || strcmp(tail, "]") != 0) return 0;
    colon = strstr(place, ": ");
    if (colon && colon < open) {
        const char *sym_plus;
        length = (size_t)(colon - place);
        if (length >= sizeof parts->module) return 0;
        memcpy(parts->module, place, length);
        sym_plus = strchr(colon, '+');
        if (!sym_plus || (length = (size_t)(sym_plus - colon - 2)) >= sizeof parts->symbol) return 0;
        memcpy(parts->symbol, colon + 2, length);
        return sscanf(sym_plus, "+0x%llx ", &parts->offset) == 1;
    }
    plus = strchr(place, '+');
    if (!plus || (length = (size_t)(plus - place)) >= sizeof parts->module) return 0;
    memcpy(parts->module, place, length);
    return sscanf(plus, "+0x%llx ", &parts->offset) == 1;
}

static const char *base_name(const char *path) {
    const char *name = path + strlen(path);
    while (name > path && name[-1] != '/' && name[-1] != '\\') --name;
    return name;
}

#if !defined(_WIN32)
/* A tool's standard output, run without a shell; 0 unless it exits 0. */
static int run_capture(char *const argv[], char *out, size_t capacity) {
    int pipes[2], status;
    pid_t child;
    ssize_t got;
    size_t used = 0;
    if (pipe(pipes) != 0) return 0;
    child = fork();
    if (child == 0) {
        dup2(pipes[1], 1);
        close(pipes[0]);
        close(pipes[1]);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(pipes[1]);
    while (child > 0 && used + 1 < capacity && (got = read(pipes[0], out + used, capacity - 1 - used)) > 0)
        used += (size_t)got;
    close(pipes[0]);
    out[used] = '\0';
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The function addr2line names at PATH's ADDR (its first line of output). */
static int addr2line_function(const char *path, unsigned long long address, char *function, size_t capacity) {
    char where[32];
    char *const argv[] = {"addr2line", "-f", "-e", (char *)path, where, NULL};
    snprintf(where, sizeof where, "0x%llx", address);
    if (!run_capture(argv, function, capacity)) return 0;
    function[strcspn(function, "\n")] = '\0';
    return 1;
}

/* The address `symbol` was linked at in PATH, by nm; 0 when nm does not
 * list it. */
static unsigned long long nm_address(const char *path, const char *symbol) {
    static char listing[1 << 20];
    char *const argv[] = {"nm", (char *)path, NULL};
    char *line;
    if (!run_capture(argv, listing, sizeof listing)) return 0;
    for (line = listing; *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : line + strlen(line)) {
        unsigned long long address;
        char type, name[256];
        if (sscanf(line, "%llx %c %255s", &address, &type, name) == 3 && strcmp(name, symbol) == 0) return address;
    }
    return 0;
}
#endif

#endif
