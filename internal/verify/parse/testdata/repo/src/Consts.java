package demo;

import java.util.List;
import java.util.*;
import static org.junit.Assert.assertEquals;

public class Consts {
    public static final int MAX = 5;
    static int counter = 1;
    private static final String NAME = "x";
    public static final long BIG = 1L << 40;

    static class Nested {
        static final int DEEP = 1;
    }

    int run() {
        return MAX;
    }
}

interface Shape {
    double area();
}

record Point(int x, int y) {
    Point {
        check(x);
    }
}
