from models import get_user


def handle():
    user = get_user()
    user.save()
