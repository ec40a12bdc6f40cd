def f(a):
    def g():
        pass


def f(a, b):
    def h():
        pass


def f(a):
    pass
