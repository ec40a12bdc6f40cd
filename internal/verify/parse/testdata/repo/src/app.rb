class Greeter
  def greet(name)
    puts name
  end
end
