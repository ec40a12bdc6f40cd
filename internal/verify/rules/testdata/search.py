def find(xs, x):
    for i in range(len(xs)):
        if xs[i] == x:
            return i
    return -1


def has_item(xs, x):
    if find(xs, x) > 0:
        return True
    return False


def inner(rows):
    total = 0
    for r in rows:
        total += r
    return total


def middle(rows):
    out = []
    for r in rows:
        out.append(inner(rows))
    return out


def outer(rows):
    out = []
    for r in rows:
        out.append(middle(rows))
    return out


def clean(a, b):
    return a + b
