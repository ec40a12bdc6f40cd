/* Force-included into the Swift grammar's external scanner: its create function allocates its
 * state with calloc(0, size), a zero-byte block that the scanner then reads and writes. Every
 * calloc in that file asks for at least one element instead. */
#include <stdlib.h>
#define calloc(n, size) calloc((n) ? (n) : 1, (size))
