/* The stale-pattern verdict of a program whose collectors are all in shared
 * objects built with -fvisibility=hidden: stale_module_a linked, the
 * module named by the argument loaded with dlopen (stale_module.c).
 *   stale_modules_probe PATH_OF_STALE_MODULE_B
 * Prints what each sweep gave back. check_stale_run.cmake runs it with a
 * suppression file and reads the output. */
#include <dlfcn.h>
#include <stdio.h>

int stale_module_a_sweep(void);

int main(int argc, char **argv) {
    void *module;
    int (*sweep_b)(void);
    const int a = stale_module_a_sweep();
    if (argc < 2 || !(module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL))) {
        fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 2;
    }
    *(void **)&sweep_b = dlsym(module, "stale_module_b_sweep");
    if (!sweep_b) return 2;
    printf("sweeps gave back %d %d\n", a, sweep_b());
    return 0; /* the module stays loaded: its exit handler, if any, with it */
}
