/* Adds. */
int add(int a, int b) {
    return compute(a) + make().run();
}
