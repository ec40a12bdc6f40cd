import java.util.Optional;

class Usage {
    Optional<String> opt() {
        return Optional.empty();
    }

    void check() {
        if (opt().isPresent()) {
            System.out.println("present");
        }
        try {
            load();
        } catch (java.io.IOException | SQLException e) {
            report(e);
        }
    }
}
