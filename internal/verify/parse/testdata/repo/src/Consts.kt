import a.b.C as D
import a.b.*
import kotlinx.coroutines.launch

const val A = 1
private val C = 3
val B = "b"
var V = 4

object Registry {
    fun lookup(id: Int): Int {
        return id
    }
}
