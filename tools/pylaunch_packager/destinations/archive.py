"""Writing the members of a zip archive of the installation."""

import zipfile


# Every member gets the same date, so that the same input gives the same archive.
MEMBER_DATE = (1980, 1, 1, 0, 0, 0)


class ArchiveSink:
    """Members of library.zip, stored, each name written once."""

    def __init__(self, path):
        self.archive = zipfile.ZipFile(path, "w")
        self.names = set()

    def has(self, name):
        return name in self.names

    def put(self, name, data, mode=0o644):
        self.names.add(name)
        info = zipfile.ZipInfo(name, MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = mode << 16
        self.archive.writestr(info, data)

    def close(self):
        self.archive.close()
