import asyncio
import threading

counter = 0


class Cache:
    def put(self, key, value):
        with self._lock:
            self.items[key] = value
        self.size = len(self.items)

    async def refresh(self, loader):
        async with self._alock:
            data = await loader()
            self.data = data
        await asyncio.sleep(1)
        asyncio.create_task(loader())

    def acquire_release(self, v):
        self.lock.acquire()
        self.value = v
        self.lock.release()
        self.after = v

    def opened(self, path):
        with open(path) as fh:
            self.text = fh.read()


def bump(n):
    global counter
    counter = counter + n
    return counter


def keep(items, extra, limit: int):
    total: int = 0
    user: Optional[User] = None
    name: str | None = None
    items.append(extra)
    f(x=limit)
    return items, extra


def start(target):
    t = threading.Thread(target=target)
    t.start()
