def total_small(xs, limit):
    """Adds the small values below the limit."""
    label = "sum!"
    total = 0
    for i in range(min(len(xs), limit)):
        if xs[i] <= 0x10:
            total += xs[i]
    return label, total
