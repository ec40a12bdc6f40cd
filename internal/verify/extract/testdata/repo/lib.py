from typing import Optional, Dict, List, Tuple


class Box:
    def f(self, a: int, /, b=None, *args, c, **kw):
        """Sorts items
        in place"""
        return self.cache, None

    def get(self) -> Optional[str]:
        return None


async def fetch(x):
    return await x


def g(async_=1) -> None:
    pass


def check(v: Dict[str, List[int]], t: Tuple[int, str], u: "str | None") -> int:
    raise ValueError("bad")


def guarded(v):
    try:
        raise ValueError("bad")
    except ValueError:
        return 0


def sentinel(v):
    try:
        return int(v)
    except Exception:
        return -1


def reraise(v):
    try:
        return int(v)
    except Exception:
        raise errors.NotFound(v)


@decorator
def decorated(x: int) -> int:
    return len(x)
