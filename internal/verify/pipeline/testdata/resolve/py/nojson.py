def parse_plain(text):
    return json.loads(text)
