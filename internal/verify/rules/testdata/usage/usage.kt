fun find(): String? = null

fun show() {
    find()?.let { println(it) }
}
