int compute(int x);

int check(int x) {
    if (compute(x) == -1) {
        return 0;
    }
    return compute(x + 1);
}
