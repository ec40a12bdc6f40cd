defmodule Greeter do
  def hello(name), do: "Hello " <> name
end
