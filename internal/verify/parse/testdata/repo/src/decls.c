#include "util/log.h"
#include <stdio.h>

#define SIZE 64
#define PAREN (64)
#define EMPTY

const int K = 7;
int k = 7;
const char *const P = 0;

struct S {
    int a;
    struct Inner {
        int b;
    } inner;
};

struct S;

typedef struct {
    int x;
} T;

typedef int (*Fn)(int);

union U {
    int i;
    float f;
};

enum Mode { ON, OFF };
