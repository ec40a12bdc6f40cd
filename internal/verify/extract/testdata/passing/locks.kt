import kotlinx.coroutines.sync.Mutex
import kotlinx.coroutines.sync.withLock

class Counter(private val mutex: Mutex) {
    var total = 0
    var names = mutableListOf<String>()

    suspend fun add(n: Int) {
        mutex.withLock {
            total += n
        }
        total = total + 1
    }

    fun guarded(items: MutableList<String>, x: String) {
        synchronized(this) {
            this.names.add(x)
        }
        items.forEach { items.add(it) }
        val s: String? = null
    }

    fun launchIt(scope: CoroutineScope, items: MutableList<String>) {
        scope.launch {
            items.add("x")
        }
    }

    suspend fun waitAll(d: Deferred<Int>): Int {
        return d.await()
    }
}
