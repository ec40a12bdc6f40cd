import os


@cached
def build_report(path, retries=3, *args, **kwargs):
    if path is None:
        raise ValueError("path")
    data = read_all(path)
    items = [1, 2]
    items.append(len(data))
    out = Path(path) / "out"
    if data and retries > 0:
        write(out, data, mode="w", *args)
    elif not data:
        os.remove(path)
    return summarise(items, kwargs)


async def poll(client):
    resp = await client.get("/status")
    resp.raise_for_status()
    await client.close()
