object App {
  def main(args: Array[String]): Unit = println(args)
}
