"""Routes of the stand-in service (filled in with the namespace they serve)."""


def install(service):
    pass
