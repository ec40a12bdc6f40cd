class Outer {
    class Inner {
        // Runs the task.
        void method(int x) {
            this.compute();
            get().run();
            new java.util.ArrayList<>();
        }
    }
}
