def ping(n):
    if n > 0:
        return pong(n - 1)
    return 0


def pong(n):
    return ping(n)
