import java.util.List;
import java.util.concurrent.locks.ReentrantLock;

class Account {
    private int balance;
    private List<String> log;
    private final ReentrantLock lock = new ReentrantLock();

    synchronized void deposit(int amount) {
        this.balance = this.balance + amount;
    }

    void withdraw(int amount) {
        lock.lock();
        try {
            this.balance -= amount;
        } finally {
            lock.unlock();
        }
        this.log = null;
    }

    void record(String entry) {
        synchronized (this) {
            this.log.add(entry);
        }
        List<String> copy = new ArrayList<>();
        Thread t = new Thread(() -> System.out.println(entry));
        t.start();
    }

    List<String> wrap(String a) {
        return List.of(a);
    }

    void sortAll(List<Integer> xs) {
        Collections.sort(xs);
    }
}
