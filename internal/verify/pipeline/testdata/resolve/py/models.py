class User:
    def save(self):
        return True


def get_user() -> User:
    return User()
