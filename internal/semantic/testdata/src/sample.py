"""Sample module for the Python builder."""
from __future__ import annotations
import os.path
from .models import User as U
from m import *

x = 1
counter = 0
key = "k"
value = "v"
d = {}


def fetch():
    return None


def f(a, b=x, *rest, **kw):
    return fetch(x) + os.path.join(a)


def bump():
    global counter
    counter += 1


def outer(items):
    total = 0

    def inner():
        nonlocal total
        total = 0
        return U()

    _ = [y for y in items]
    d[key] = value
    with open(a) as fh:
        pass
    try:
        pass
    except ValueError as err:
        return err, {key: value}
    return inner


def shadow():
    x = 0

    def setx():
        global x
        x = 2

    return setx


class Service:
    limit = 3

    def run(self):
        self.state = limit
        return lambda q: q + x


handler = lambda e: fetch()
