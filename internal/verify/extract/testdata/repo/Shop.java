import java.util.*;

public record Point(int x, int y) {}

final class Mutable {}

class Shop {
    void f(@Nullable String s, int... xs) {}

    List<String> names(List<String> names, Map<String, List<Integer>> m, Optional<User> u) {
        return names;
    }

    <T> void g(T item, Object o, Point p, Mutable q, Widget w) {}

    Shop() {}

    int check(int v) throws IOException {
        return v;
    }

    int guarded(int v) {
        try {
            throw new IllegalStateException();
        } catch (Exception e) {
            return -1;
        }
    }

    int rethrow(int v) {
        try {
            return v;
        } catch (Exception e) {
            throw new IllegalStateException();
        }
    }

    int finallyOnly(int v) {
        try {
            throw new IllegalStateException();
        } finally {
            v++;
        }
    }
}
