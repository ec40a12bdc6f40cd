def total_small(xs, limit):
    """Adds the small values below the limit."""
    # the label of the result
    name = 'sum!'

    acc = 0
    for k in range(min(len(xs), limit)):  # prefix only
        if xs[k] < 16:
            acc += xs[k]
    return name, acc
