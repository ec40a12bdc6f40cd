import os


class Shape:
    @staticmethod
    def area(self, scale=1, *rest, key: int = 0, **opts) -> float:
        """Area of the shape."""
        def inner():
            return os.path.join("a", "b")
        return super().area() + compute(scale)

    def _private(self):
        return [f(x) for x in self.items]
