from a.b import c
from a import c as d
from . import x
from .. import *
from pkg.sub import deep, other as o
import os
import pytest
import unittest

MAX = 10
X = None
NAME = "a b"
SHORT = 'ok'
A, B = 1, 2
CALL = foo()
service = Service()
client = api.Client()
a = b = Foo()
typed: Foo = Foo()

if os.environ:
    HIDDEN = 1


def test_a():
    from inner.mod import helper

    def test_inner():
        helper()

    run(1)


def test():
    pass


def testCase():
    pass


async def test_async():
    await go()


class TestFoo:
    def test_b(self):
        self.check()


@pytest.mark.skip(reason="slow")
class TestSkipped:
    def test_c(self):
        pass


@unittest.skipIf(True, "never")
def test_skip_if():
    pass


@pytest.mark.xfail
def test_xfail():
    pass


@pytest.mark.only
def test_focused():
    pass


class Outer:
    """Outer class."""

    class Inner:
        def method(self):
            a = 1
            return a

    def work(self):
        try:
            from never.found import n
        except ImportError:
            pass
        return 2
