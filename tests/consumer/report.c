/* A consumer library built on the located library. */
#include <zembrix/calls.h>

char *consumer_report_title(void);
char *consumer_report_title(void) { return XZ_STRDUP("report"); }
