class Greeter {
    func greet(name: String) -> String {
        return "Hello " + name
    }
}
