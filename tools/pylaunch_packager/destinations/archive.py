"""Writing the members of a zip archive of the installation."""

import zipfile


# Every member gets the same date, so that the same input gives the same archive.
MEMBER_DATE = (1980, 1, 1, 0, 0, 0)


class ArchiveDestination:
    """Members of a zip archive made at path, stored, in the order they are
    put, every one with the same date."""

    def __init__(self, path):
        self.archive = zipfile.ZipFile(path, "w")

    def put(self, name, data, mode):
        info = zipfile.ZipInfo(name, MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = mode << 16
        self.archive.writestr(info, data)

    def close(self):
        self.archive.close()
