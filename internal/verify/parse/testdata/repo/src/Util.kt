class Repo {
    companion object {
        fun create(): Repo = Repo()
    }

    fun load(id: Int) {
        svc.run(id)
        get().run()
    }
}

fun String.slug(): String {
    fun inner() = compute()
    return lowercase()
}
