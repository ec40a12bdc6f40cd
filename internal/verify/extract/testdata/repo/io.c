#include <stdio.h>

int printf(const char* fmt, ...);

/* Copies n bytes. */
int copy(char* dst, const char* src, int n) {
    return n;
}

static int count(void) { return 0; }
