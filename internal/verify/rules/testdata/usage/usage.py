def parse(text):
    try:
        value = int(text)
        record(value)
    except (ValueError, KeyError):
        return None
    return value


def first(xs):
    for x in rows():
        if x is not None:
            keep(x)
    return pick(xs) or 0
