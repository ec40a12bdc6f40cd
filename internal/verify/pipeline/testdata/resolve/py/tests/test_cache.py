from cache import get


def test_get():
    assert get("a") == "a"
