import os, sys as system
from ..pkg import thing


class Job:
    def _private(self):
        pass

    def __init__(self):
        pass

    async def run(self, n) -> int:
        """Run the job.

            Indented detail.
        """
        def inner():
            yield 1
        while n > 0 and n < 10 or n == 42:
            n -= 1
        return n


def raw():
    r"""raw docstring"""
    if not os:
        return 1
    return 2


def gen():
    yield 1
