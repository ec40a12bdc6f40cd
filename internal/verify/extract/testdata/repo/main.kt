enum class Color { RED }

data class Pt(val a: Int)

data class Qt(var a: Int)

object Registry

/** Builds names. */
fun f(a: Int, b: String? = null, vararg rest: Long): List<String>? {
    return null
}

fun maps(x: MutableMap<String, Int>, y: Map<String, Int>, z: IntArray, w: kotlin.collections.List<T>) {}

fun classes(c: Color, p: Pt, q: Qt, r: Registry, s: S) {}

fun empty() { }

fun <T> constrained(x: T) where T : Any {}

fun expr(x: Int) = x + 1

fun thrower(x: Int): Int {
    throw IllegalStateException()
}
