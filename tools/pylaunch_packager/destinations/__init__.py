"""Where the files of an installation are written: a directory, or a zip
archive, each taking a name and its bytes."""
